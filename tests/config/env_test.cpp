// ORL_AGENT_ environment values over the default tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "corvane/config/loader.hpp"
#include "corvane/config/schema.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

// Sets variables in the test process and looks at the config tree that results. The fixture first
// moves matching variables inherited from outside out of the way, so the tests see only what they
// set. In a name, a double underscore steps into a section and case does not matter; a value is
// converted to the type of its field, with JSON for lists, maps and whole sections. A variable
// that does not fit is left out with a warning while the others still apply. The declaration gives
// the fixture access to the process's variable list.
extern char** environ;

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// Hides every ORL_AGENT_ variable of the test process and restores them afterwards; variables
// set through set() are removed again.
class EnvOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      // Splitting at the first equals sign keeps any later ones in the value.
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      // The prefix is compared in upper case because the loader ignores case too, but the name is
      // saved as spelled so that it can be restored exactly.
      if (util::to_upper(name).rfind("ORL_AGENT_", 0) == 0) saved_[name] = entry.substr(eq + 1);
    }
    // Removal waits for a second loop, because unsetenv changes the list that the first one walks.
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  void TearDown() override {
    // Must come before the restore: a test may have set a name that was also saved, and clearing
    // later would remove the restored value.
    clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_names_.push_back(name);
  }
  // Also called between the cases of a table, so that one variable does not leak into the next. A
  // name recorded twice does no harm, since unsetting an absent variable has no effect.
  void clear() {
    for (const auto& name : set_names_) ::unsetenv(name.c_str());
    set_names_.clear();
  }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> set_names_;
};

TEST_F(EnvOverrides, ModelFromEnvironmentOnlyWhenAsked) {
  set("ORL_AGENT_AGENTS__DEFAULTS__MODEL", "openai/gpt-4.1");
  // Without an argument the environment is applied, just as with true.
  EXPECT_EQ(default_config().agents.defaults.model, "openai/gpt-4.1");
  EXPECT_EQ(default_config(true).agents.defaults.model, "openai/gpt-4.1");
  // The first default file must not pick up values that came only from the environment.
  EXPECT_EQ(default_config(false), Config{});
}

TEST_F(EnvOverrides, ValuesAreConvertedToTheFieldType) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const Config&)> holds;
  };
  // Numbers may have blanks around them, and "5.0" fits an integer field because nothing is lost.
  // Booleans accept words such as "no" and "YES" as well as "0".
  const Case cases[] = {
      {"ORL_AGENT_TOOLS__EXEC__TIMEOUT", "120",
       [](const Config& c) { return c.tools.exec.timeout == 120; }},
      {"orl_agent_tools__exec__timeout", "-3",  // names ignore case
       [](const Config& c) { return c.tools.exec.timeout == -3; }},
      {"Orl_Agent_Gateway__Port", " 8080 ", [](const Config& c) { return c.gateway.port == 8080; }},
      {"ORL_AGENT_AGENTS__DEFAULTS__MAX_TOKENS", "5.0",
       [](const Config& c) { return c.agents.defaults.max_tokens == 5; }},
      {"ORL_AGENT_AGENTS__DEFAULTS__TEMPERATURE", "0.25",
       [](const Config& c) { return c.agents.defaults.temperature == 0.25; }},
      {"ORL_AGENT_AGENTS__DEFAULTS__REASONING_EFFORT", "high",
       [](const Config& c) { return c.agents.defaults.reasoning_effort == "high"; }},
      {"ORL_AGENT_TOOLS__EXEC__CONFIRM_HIGH_RISK", "no",
       [](const Config& c) { return !c.tools.exec.confirm_high_risk; }},
      {"ORL_AGENT_TOOLS__AUDIT_ENABLED", "0",
       [](const Config& c) { return !c.tools.audit_enabled; }},
      {"ORL_AGENT_TOOLS__RESTRICT_TO_WORKSPACE", "YES",
       [](const Config& c) { return c.tools.restrict_to_workspace; }},
      {"ORL_AGENT_GATEWAY__HEARTBEAT__ENABLED", "False",
       [](const Config& c) { return !c.gateway.heartbeat.enabled; }},
      {"ORL_AGENT_TOOLS__EXEC__PATH_APPEND", " /opt/bin ",  // text is taken as is
       [](const Config& c) { return c.tools.exec.path_append == " /opt/bin "; }},
      {"ORL_AGENT_SKILLS__DISABLED", R"(["a", "b"])",
       [](const Config& c) {
         return c.skills.disabled == std::vector<std::string>{"a", "b"};
       }},
      {"ORL_AGENT_PROVIDERS__OPENAI__API_BASE", "http://127.0.0.1:1/v1",
       [](const Config& c) { return c.providers.openai.api_base == "http://127.0.0.1:1/v1"; }},
      {"ORL_AGENT_PROVIDERS__OPENAI__EXTRA_HEADERS", R"({"X-Key": "v", "A": "b"})",
       [](const Config& c) {
         return c.providers.openai.extra_headers == StringMap{{"X-Key", "v"}, {"A", "b"}};
       }},
      {"ORL_AGENT_TOOLS__MCP_SERVERS", R"({"Files": {"command": "srv", "type": "stdio"}})",
       [](const Config& c) {
         // A key inside a JSON value keeps its case, so the entry is "Files"; the timeout was not
         // given and comes from the defaults.
         const MCPServerConfig* s = c.tools.mcp_servers.find("Files");
         return s && s->command == "srv" && s->tool_timeout == 30;
       }},
      {"ORL_AGENT_TOOLS__MCP_SERVERS__FILES__URL", "http://127.0.0.1:2/mcp",
       [](const Config& c) {
         // Here the key is part of the variable's name and is lowered to "files".
         const MCPServerConfig* s = c.tools.mcp_servers.find("files");
         return s && s->url == "http://127.0.0.1:2/mcp" && s->enabled_tools.size() == 1;
       }},
      {"ORL_AGENT_CHANNELS__TELEGRAM__TOKEN", "123:abc",
       [](const Config& c) {
         // A channel without a field of its own is kept as JSON under its lowered name, and text
         // that is not JSON stays a string.
         return c.channels.extra.size() == 1 &&
                json::dump_compact(c.channels.extra.at("telegram")) == R"({"token":"123:abc"})";
       }},
      {"ORL_AGENT_CHANNELS__MAIL", R"({"enabled": true})",
       [](const Config& c) {
         return json::dump_compact(c.channels.extra.at("mail")) == R"({"enabled":true})";
       }},
      {"ORL_AGENT_CHANNELS__SEND_TOOL_HINTS", "true",
       [](const Config& c) { return c.channels.send_tool_hints && c.channels.extra.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    set(c.name, c.value);
    // Starts before the config is built, so that a warning raised during the conversion would be
    // caught.
    log::Capture capture;
    Config cfg = default_config();
    EXPECT_TRUE(c.holds(cfg));
    EXPECT_TRUE(capture.entries().empty());
    clear();
  }
}

TEST_F(EnvOverrides, SectionAsJsonIsRefinedByDeeperVariables) {
  // The deeper variable sorts first by name, but a whole section is applied before it.
  set("orl_agent_gateway", R"({"port": 1, "host": "127.0.0.1", "heartbeat": {"intervalS": 5}})");
  set("ORL_AGENT_GATEWAY__PORT", "2");
  set("ORL_AGENT_GATEWAY__HEARTBEAT__ENABLED", "false");
  Config cfg = default_config();
  EXPECT_EQ(cfg.gateway.port, 2);
  EXPECT_EQ(cfg.gateway.host, "127.0.0.1");
  // The section's 5 survives although a deeper variable changes enabled beside it: values are
  // merged, and the subsection is not replaced.
  EXPECT_EQ(cfg.gateway.heartbeat.interval_s, 5);
  EXPECT_FALSE(cfg.gateway.heartbeat.enabled);
}

TEST_F(EnvOverrides, UnfitVariablesAreSkippedWithAWarning) {
  const char* bad[][2] = {
      {"ORL_AGENT_GATEWAY__PORT", "abc"},
      {"ORL_AGENT_GATEWAY__HOST__X", "1"},
      {"ORL_AGENT_NOPE", "1"},
      {"ORL_AGENT_TOOLS__EXEC__CONFIRM_HIGH_RISK", "maybe"},
      {"ORL_AGENT_TOOLS__MCP_SERVERS__S__TYPE", "websocket"},
      {"ORL_AGENT_SKILLS__DISABLED", "a,b"},
      {"ORL_AGENT_AGENTS__DEFAULTS__TEMPERATURE", "nan"},
      // Valid JSON but an unfit field: nothing of this section may be applied.
      {"ORL_AGENT_TOOLS__UPLOADS", R"({"maxFileMb": 9, "retentionDays": "x"})"},
      {"ORL_AGENT_TOOLS____EXEC", "1"},
  };
  // All unfit variables are set together with one good one, so the test also shows that none of
  // them stops the rest.
  for (const auto& b : bad) set(b[0], b[1]);
  set("ORL_AGENT_AGENTS__DEFAULTS__MODEL", "still-applied");

  log::Capture capture;
  Config cfg = default_config();
  Config expected;
  expected.agents.defaults.model = "still-applied";
  // Comparing the full tree shows that nothing was applied in part: neither the valid maxFileMb of
  // 9 nor an entry for the server "S" may remain.
  EXPECT_EQ(cfg, expected);
  for (const auto& b : bad) {
    EXPECT_TRUE(capture.contains("warning", std::string("Ignoring environment variable ") + b[0]))
        << b[0];
  }
}

TEST_F(EnvOverrides, FileIsReadWithoutTheEnvironment) {
  testing::TempHome temp("config-env");
  fs::path dir = temp.root();
  set("ORL_AGENT_AGENTS__DEFAULTS__MODEL", "env-model");

  util::write_file_atomic(dir / "with_model.json",
                          R"({"agents": {"defaults": {"model": "doc-model"}}})");
  util::write_file_atomic(dir / "without_model.json", R"({"gateway": {"port": 1}})");
  EXPECT_EQ(load_config(dir / "with_model.json").agents.defaults.model, "doc-model");
  // The file exists but names no model, so the built-in default applies and not "env-model".
  EXPECT_EQ(load_config(dir / "without_model.json").agents.defaults.model, kDefaultModel);
  // No file at all: the default tree, with the environment applied.
  EXPECT_EQ(load_config(dir / "missing.json").agents.defaults.model, "env-model");
  // Loading a missing path must not create the file.
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
}

}  // namespace
}  // namespace corvane::config
