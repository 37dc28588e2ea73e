/*
 * Builds a settings object in memory, overlays changes onto it recursively and writes it to disk
 * as JSON, replacing any earlier file.
 */
#include "support/test_config.hpp"

#include <fstream>
#include <stdexcept>

namespace corvane::testing {

json::Object fake_model_config(int llm_port, const std::filesystem::path& workspace,
                               const std::string& api_key) {
  json::Object defaults{
      {"provider", "custom"}, {"model", "fake-model"}, {"workspace", workspace.string()}};
  json::Object custom{{"apiKey", api_key},
                      {"apiBase", "http://127.0.0.1:" + std::to_string(llm_port) + "/v1"}};
  return json::Object{{"agents", json::Object{{"defaults", std::move(defaults)}}},
                      {"providers", json::Object{{"custom", std::move(custom)}}}};
}

void merge_config(json::Object& config, const json::Object& extra) {
  for (const auto& member : extra) {
    auto it = config.find(member.key());
    // Merging {"agents": {"defaults": {"model": "x"}}} into the settings built above changes only
    // the model; provider and workspace stay. Arrays are replaced whole, and a null is stored as a
    // value rather than removing the key.
    if (it != config.end() && it->value().is_object() && member.value().is_object())
      merge_config(it->value().as_object(), member.value().as_object());
    else
      config[member.key()] = member.value();
  }
}

void write_config(const std::filesystem::path& home, const json::Object& config) {
  std::filesystem::create_directories(home / ".corvane");
  std::ofstream out(home / ".corvane" / "config.json");
  out << json::dump(config);
  // A failed open also leaves the stream in a failed state, so this check covers it.
  if (!out) throw std::runtime_error("cannot write the test configuration");
}

}  // namespace corvane::testing
