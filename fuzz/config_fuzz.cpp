// A configuration document to a Config: parsing, the repairs of older layouts and validation
// never crash (refusals are ConfigError or a JSON parse error), and what validates is stable:
// config_to_json(config_from_json(x)) validates again to the same document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/config/loader.hpp"
#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::init(corvane::log::Level::off);
  corvane::log::set_level(corvane::log::Level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = corvane::json::try_parse(text);
  if (!document) return 0;
  corvane::config::Config config;
  try {
    if (document->is_object()) corvane::config::migrate_config(document->as_object());
    config = corvane::config::config_from_json(*document);
  } catch (const corvane::config::ConfigError&) {
    return 0;
  }
  const corvane::json::Value first = corvane::config::config_to_json(config);
  const std::string first_text = corvane::json::dump(first);
  corvane::config::Config again;
  try {
    again = corvane::config::config_from_json(first);
  } catch (const corvane::config::ConfigError& e) {
    fail((std::string("a written configuration does not validate: ") + e.what()).c_str(),
         first_text);
  }
  if (corvane::json::dump(corvane::config::config_to_json(again)) != first_text)
    fail("configuration is not stable across a round trip", first_text);
  return 0;
}
