// The attachment tools in the engine's tool list: deliver_attachment always, generate_image while
// the image capability is configured, following edits of the configuration.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;

// Checks which attachment tools an agent loop lists while its configuration file changes
// underneath it. The test writes a config, builds a loop over a ConfigStore on that path, and then
// rewrites the file twice. After each rewrite it calls current_provider() before reading the tool
// names again. Each list of names is a separate copy, so an earlier one does not follow later
// changes.
std::vector<std::string> names(AgentLoop& loop) { return loop.tools().tool_names(); }

bool has(const std::vector<std::string>& all, const std::string& name) {
  return std::find(all.begin(), all.end(), name) != all.end();
}

TEST(EngineTools, GenerateImageFollowsTheImageCapability) {
  testing::TempHome home("engine-tools");
  fs::path cfg = home.root() / "config.json";
  config::set_config_path(cfg);
  auto write_config = [&](bool image_enabled) {
    std::string text = R"({"agents": {"defaults": {"provider": "custom", "model": "m"}},
      "providers": {"custom": {"apiKey": "k", "apiBase": "http://127.0.0.1:9/v1"}},
      "creative": {"image": {"enabled": )" +
                       std::string(image_enabled ? "true" : "false") +
                       R"(, "provider": "openai", "apiKey": "sk-test"}}})";
    util::write_file_atomic(cfg, text, 0600);
  };
  write_config(false);
  boost::asio::io_context io;
  bus::MessageBus bus;
  // The loop is given only the clock's address, so the clock is declared first and therefore
  // destroyed after the loop.
  testing::ManualClock clock;
  AgentServices services;
  services.config = std::make_shared<config::ConfigStore>(cfg);
  AgentLoopOptions options;
  options.workspace = home.workspace();
  options.clock = &clock;
  AgentLoop loop(io.get_executor(), bus, std::make_shared<testing::ScriptedProvider>(), options,
                 std::move(services));

  std::vector<std::string> before = names(loop);
  EXPECT_TRUE(has(before, "deliver_attachment"));
  EXPECT_FALSE(has(before, "generate_image"));
  auto message = std::find(before.begin(), before.end(), "message");
  // Stops the test if "message" is absent, because the next check steps on from this iterator.
  ASSERT_NE(message, before.end());
  EXPECT_EQ(*(message + 1), "deliver_attachment") << "registered right after message";
  EXPECT_FALSE(fs::exists(home.workspace() / "uploads")) << "the store opens on first use";

  write_config(true);
  loop.current_provider();  // what every turn does first
  std::vector<std::string> enabled = names(loop);
  ASSERT_TRUE(has(enabled, "generate_image"));
  // A tool switched on later goes to the end of the list, so the tools before it keep their
  // places.
  EXPECT_EQ(enabled.back(), "generate_image");

  write_config(false);
  // Same size as before: make the modification time differ for certain.
  fs::last_write_time(cfg, fs::last_write_time(cfg) + std::chrono::seconds(5));
  loop.current_provider();
  EXPECT_FALSE(has(names(loop), "generate_image"));
}

}  // namespace
}  // namespace corvane::agent
