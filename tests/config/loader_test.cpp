// Reading, repairing and writing config.json, and the runtime paths derived from its place.
#include "corvane/config/loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// A temporary directory with HOME pointed at <dir>/home, and no configuration path set.
class ConfigFiles : public ::testing::Test {
 protected:
  // Puts the content at dir_/name and returns the full path, ready to hand to load_config. Writing
  // the same name again replaces the earlier content, which the table tests rely on.
  fs::path write(const std::string& name, std::string_view content) {
    fs::path p = dir_ / name;
    util::write_file_atomic(p, content);
    return p;
  }
  // Lists bare file names, without recursing. Directory iteration has no defined order, so the
  // names are sorted to let tests compare against a fixed list.
  std::vector<std::string> names_in(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay the first member: dir_ and home_ are initialized from it in declaration order, and
  // it is destroyed after them.
  testing::TempHome temp_{"config"};
  fs::path dir_ = temp_.root();
  fs::path home_ = temp_.home();
};

// Runs only the migration step, on a parsed document and without the schema check. migrate_config
// edits its argument in place, so the changed object is returned for comparison.
json::Object migrated(std::string_view text) {
  json::Object doc = json::parse(text).as_object();
  migrate_config(doc);
  return doc;
}

// Each row compares the whole document, so an unwanted change elsewhere fails as well. In the
// first row the provider is "auto" and the model is still the built-in default, so deepseek is
// adopted; " deepseek-chat " is trimmed in agents.defaults but keeps its blanks in the provider
// entry. With "my/model" in place of the default model, the same provider entry is not adopted.
TEST_F(ConfigFiles, MigrationRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // HOME differs from run to run, so the absolute path is built here and spliced into the rows.
  // One row appends "2" to it: only the exact path is shortened to ~, not a path that merely
  // starts with it.
  const std::string home_ws = (home_ / ".corvane" / "workspace").string();
  const Case cases[] = {
      {"first provider with a default model is adopted, trimmed",
       R"({"agents": {"defaults": {"provider": "auto", "model": "anthropic/claude-opus-4-5"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": " deepseek-chat "}}})",
       R"({"agents": {"defaults": {"provider": "deepseek", "model": "deepseek-chat"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": " deepseek-chat "}}})"},
      {"entries without a default model are skipped",
       R"({"providers": {"custom": {"apiBase": "http://127.0.0.1:1/v1"},
                         "deepseek": {"api_key": "k", "default_model": "deepseek-chat"}}})",
       R"({"agents": {"defaults": {"provider": "deepseek", "model": "deepseek-chat"}},
           "providers": {"custom": {"apiBase": "http://127.0.0.1:1/v1"},
                         "deepseek": {"api_key": "k", "default_model": "deepseek-chat"}}})"},
      {"an endpoint alone is a connection",
       R"({"providers": {"ollama": {"apiBase": "http://127.0.0.1:11434", "defaultModel": "q"},
                         "deepseek": {"apiKey": "k", "defaultModel": "d"}}})",
       R"({"agents": {"defaults": {"provider": "deepseek", "model": "d"}},
           "providers": {"ollama": {"apiBase": "http://127.0.0.1:11434", "defaultModel": "q"},
                         "deepseek": {"apiKey": "k", "defaultModel": "d"}}})"},
      {"a present camelCase key wins over snake_case, even when blank",
       R"({"providers": {"openai": {"apiKey": " ", "api_key": "k", "defaultModel": "m"}}})",
       R"({"agents": {"defaults": {}},
           "providers": {"openai": {"apiKey": " ", "api_key": "k", "defaultModel": "m"}}})"},
      {"a changed model keeps auto",
       R"({"agents": {"defaults": {"model": "my/model"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": "deepseek-chat"}}})",
       R"({"agents": {"defaults": {"model": "my/model"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": "deepseek-chat"}}})"},
      {"an explicit provider is not replaced by adoption",
       R"({"agents": {"defaults": {"provider": "gemini"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": "deepseek-chat"}}})",
       R"({"agents": {"defaults": {"provider": "gemini"}},
           "providers": {"deepseek": {"apiKey": "k", "defaultModel": "deepseek-chat"}}})"},
      {"a removed provider is replaced, model kept without a default model",
       R"({"agents": {"defaults": {"provider": "azure_openai", "model": "gpt-4o"}},
           "providers": {"openai": {"apiKey": "sk"}}})",
       R"({"agents": {"defaults": {"provider": "openai", "model": "gpt-4o"}},
           "providers": {"openai": {"apiKey": "sk"}}})"},
      {"a removed provider takes the default model when there is one",
       R"({"agents": {"defaults": {"provider": "azure_openai", "model": "gpt-4o"}},
           "providers": {"openai": {"apiKey": "", "apiBase": " "},
                         "gemini": {"api_key": "g", "default_model": " gemini-pro "}}})",
       R"({"agents": {"defaults": {"provider": "gemini", "model": "gemini-pro"}},
           "providers": {"openai": {"apiKey": "", "apiBase": " "},
                         "gemini": {"api_key": "g", "default_model": " gemini-pro "}}})"},
      {"a removed provider with nothing configured becomes auto",
       R"({"agents": {"defaults": {"provider": "azure_openai", "model": "gpt-4o"}},
           "providers": {"openai": {"apiKey": ""}, "custom": "not an object"}})",
       R"({"agents": {"defaults": {"provider": "auto", "model": "gpt-4o"}},
           "providers": {"openai": {"apiKey": ""}, "custom": "not an object"}})"},
      {"a removed provider without a providers object becomes auto",
       R"({"agents": {"defaults": {"provider": "azure_openai"}}, "providers": 5})",
       R"({"agents": {"defaults": {"provider": "auto"}}, "providers": 5})"},
      {"the restrict flag moves up from exec",
       R"({"tools": {"exec": {"restrictToWorkspace": true, "timeout": 5}}})",
       R"({"tools": {"exec": {"timeout": 5}, "restrictToWorkspace": true},
           "agents": {"defaults": {}}})"},
      {"an existing top-level restrict flag stays",
       R"({"tools": {"restrictToWorkspace": false, "exec": {"restrictToWorkspace": true}}})",
       R"({"tools": {"restrictToWorkspace": false, "exec": {"restrictToWorkspace": true}},
           "agents": {"defaults": {}}})"},
      {"only the camelCase restrict flag moves",
       R"({"tools": {"exec": {"restrict_to_workspace": true}}})",
       R"({"tools": {"exec": {"restrict_to_workspace": true}}, "agents": {"defaults": {}}})"},
      {"the absolute default workspace is written with ~",
       R"({"agents": {"defaults": {"workspace": ")" + home_ws + R"("}}})",
       R"({"agents": {"defaults": {"workspace": "~/.corvane/workspace"}}})"},
      {"another workspace is kept",
       R"({"agents": {"defaults": {"workspace": ")" + home_ws + R"(2"}}})",
       R"({"agents": {"defaults": {"workspace": ")" + home_ws + R"(2"}}})"},
      {"an empty document gains agents.defaults", "{}", R"({"agents": {"defaults": {}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through the parser, so the line breaks and indentation in the raw strings do
    // not matter.
    EXPECT_EQ(migrated(c.input), json::parse(c.expected).as_object());
  }
}

// These are the places migration has to look into: tools, tools.exec, agents, agents.defaults and
// the workspace string. A null there counts as a wrong shape, not as an absent key. Compare the
// MigrationRules row with "providers": 5, which is tolerated and left as it is.
TEST_F(ConfigFiles, MigrationRejectsWrongShapes) {
  const char* cases[] = {
      R"({"tools": []})",
      R"({"tools": null})",
      R"({"tools": {"exec": 1}})",
      R"({"agents": "x"})",
      R"({"agents": {"defaults": []}})",
      R"({"agents": {"defaults": {"workspace": 5}}})",
      R"({"agents": {"defaults": {"workspace": null}}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // Parsed outside the expectation, so only migrate_config can supply the ConfigError.
    json::Object doc = json::parse(c).as_object();
    EXPECT_THROW(migrate_config(doc), ConfigError);
  }
}

// Puts three repairs into one file to show they run before the schema is applied. The order
// matters for the restrict flag: the schema drops unknown keys inside sections, so a flag still
// sitting under tools.exec would be lost and the setting would stay false.
TEST_F(ConfigFiles, LoadAppliesRepairsBeforeValidation) {
  fs::path p = write("config.json", R"({
    "agents": {"defaults": {"workspace": ")" +
                                        (home_ / ".corvane" / "workspace").string() + R"("}},
    "providers": {"custom": {"apiBase": "http://127.0.0.1:1/v1"},
                  "deepseek": {"apiKey": "k", "defaultModel": " deepseek-chat "}},
    "tools": {"exec": {"restrictToWorkspace": true}}})");
  log::Capture capture;
  Config cfg = load_config(p);
  // "custom" comes first but has no default model, so it is skipped and deepseek is adopted.
  EXPECT_EQ(cfg.agents.defaults.provider, "deepseek");
  EXPECT_EQ(cfg.agents.defaults.model, "deepseek-chat");
  EXPECT_EQ(cfg.agents.defaults.workspace, "~/.corvane/workspace");
  EXPECT_TRUE(cfg.tools.restrict_to_workspace);
  // A repaired file loads silently; warnings are kept for files that cannot be used.
  EXPECT_TRUE(capture.entries().empty());
  // Repairs are not written back by loading.
  EXPECT_NE(util::read_file(p).find("deepseek-chat \""), std::string::npos);
}

// Bad content never reaches the caller as an exception: load_config logs two warnings and returns
// the defaults. The rows fail at different stages: parsing, a top level that is not an object,
// text encoding, the schema, and migration.
TEST_F(ConfigFiles, UnloadableFileGivesDefaultsAndStaysUntouched) {
  const std::string cases[] = {
      "{broken",
      "[1, 2]",
      "",
      "\xEF\xBB\xBF",
      "{\"agents\": {\"defaults\": {\"model\": \"\xFF\xFE\"}}}",  // not UTF-8
      R"({"bogus": 1})",
      R"({"providers": {"openai": {"apiKey": null}}})",
      R"({"tools": {"exec": []}})",
      R"({"agents": {"defaults": {"workspace": 1}}})",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    fs::path p = write("config.json", content);
    // Created anew on each pass, so the count of two below belongs to this row alone.
    log::Capture capture;
    Config cfg = load_config(p);
    EXPECT_EQ(cfg, default_config());
    auto entries = capture.entries();
    // Has to be an ASSERT, because the lines below index entries 0 and 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "warning");
    // rfind with position 0 can match only at the start of the string, so this is a "starts with"
    // test.
    EXPECT_EQ(entries[0].message.rfind("Failed to load config from " + p.string() + ": ", 0), 0u)
        << entries[0].message;
    // Some reason must follow the prefix. Its wording is left open because it differs with the
    // kind of failure.
    EXPECT_GT(entries[0].message.size(),
              ("Failed to load config from " + p.string() + ": ").size());
    EXPECT_EQ(entries[1].level, "warning");
    EXPECT_EQ(entries[1].message, "Using default configuration.");
    EXPECT_EQ(util::read_file(p), content);
    // "home" is the fixture's own directory. Loading makes no copy of a broken file; only saving
    // does, as BrokenFileIsKeptAsideBeforeSaving shows.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"config.json", "home"}));
  }
}

// The mark is skipped only as a prefix. On its own it leaves an empty document, which is one of
// the unloadable rows above.
TEST_F(ConfigFiles, ByteOrderMarkIsSkipped) {
  // A hex escape takes in as many hex digits as follow it. The brace ends \xBF here; a letter from
  // a to f in its place would become part of the escape.
  fs::path p = write("config.json", "\xEF\xBB\xBF{\"agents\": {\"defaults\": {\"model\": \"m\"}}}");
  log::Capture capture;
  EXPECT_EQ(load_config(p).agents.defaults.model, "m");
  EXPECT_TRUE(capture.entries().empty());
}

// Separates two kinds of failure: content that makes no sense gives defaults, but a file that
// cannot be read at all throws std::system_error. Falling back to defaults there would hide a
// settings file that may be perfectly good.
TEST_F(ConfigFiles, ReadErrorsReachTheCaller) {
  // A directory in the file's place fails to read for any user, root included, so this half needs
  // no permission tricks.
  fs::path as_dir = dir_ / "config.json";
  fs::create_directories(as_dir);
  EXPECT_THROW(load_config(as_dir), std::system_error);
  EXPECT_THROW(save_config(Config{}, as_dir), std::system_error);
  // The failed save must not have moved the directory aside or replaced it.
  EXPECT_TRUE(fs::is_directory(as_dir));

  if (::geteuid() == 0) return;  // root reads through permissions
  // The content is a valid document, so the exception can only come from reading it.
  fs::path locked = write("locked.json", "{}");
  fs::permissions(locked, fs::perms::none);
  EXPECT_THROW(load_config(locked), std::system_error);
}

TEST_F(ConfigFiles, SavedFileFormatAndMode) {
  fs::path p = write("config.json", "{}");
  // Starts from a wider mode on purpose: the 0600 check below then proves that saving sets the
  // mode and does not inherit that of the file it replaces.
  fs::permissions(p, fs::perms(0644));
  Config cfg;
  cfg.templates.response = "请用中文回答";
  cfg.channels.extra["telegram"] = json::parse(R"({"token": "t"})");
  // The previous file holds "{}", which loads, so there is nothing to keep aside and no path is
  // returned.
  EXPECT_EQ(save_config(cfg, p), std::nullopt);

  std::string text = util::read_file(p);
  // Fixes the layout at the top of the file: two spaces per level, a space after the colon, and
  // workspace before model.
  EXPECT_EQ(text.rfind("{\n  \"agents\": {\n    \"defaults\": {\n      \"workspace\": "
                       "\"~/.corvane/workspace\",\n      \"model\": ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"response\": \"请用中文回答\""), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_NE(text.find("\n    \"telegram\": {\n      \"token\": \"t\"\n    }"), std::string::npos);
  // The file ends at the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');

  // Sections are collected in file order, so the comparison also fixes the order in which they are
  // written.
  std::vector<std::string> keys;
  json::Value parsed = json::parse(text);
  for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "channels", "creative", "providers",
                                            "gateway", "tools", "templates", "skills"}));

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Only the owner may read or write, since the file holds API keys and channel tokens. The mask
  // drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary or set-aside file may be left behind by the save.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"config.json", "home"}));
  EXPECT_EQ(load_config(p), cfg);
}

// Snake-case spelling is accepted for schema fields on reading, and saving turns it into
// camelCase. Names chosen by the user must come through unchanged even when they look like fields:
// header names, MCP server names and everything inside a channel object.
TEST_F(ConfigFiles, HandWrittenSnakeCaseFileRoundTrips) {
  fs::path p = write("config.json", R"({
    "agents": {"defaults": {"model": "my/model", "max_tokens": 1000, "reasoning_effort": "low"}},
    "channels": {"send_tool_hints": true, "telegram": {"allow_from": ["1"], "token": "x"}},
    "providers": {"openai": {"api_key": "sk", "extra_headers": {"x_trace": "1"}}},
    "tools": {"exec": {"path_append": "/opt"}, "mcp_servers": {
      "Git-Hub": {"type": "sse", "url": "http://127.0.0.1:5/sse", "tool_timeout": 9,
                  "enabled_tools": ["read"], "headers": {"Auth_Key": "v"}}}},
    "skills": {"disabled": ["weather"]}})");
  Config first = load_config(p);
  EXPECT_EQ(first.agents.defaults.max_tokens, 1000);
  // x_trace is a header name, so it does not become xTrace.
  EXPECT_EQ(first.providers.openai.extra_headers, (StringMap{{"x_trace", "1"}}));
  EXPECT_EQ(first.tools.mcp_servers.at("Git-Hub").tool_timeout, 9);

  save_config(first, p);
  std::string text = util::read_file(p);
  // Searches the raw text, because loading accepts both spellings and would not show which one was
  // written.
  for (const char* snake : {"max_tokens", "send_tool_hints", "api_key", "path_append",
                            "mcp_servers", "tool_timeout", "enabled_tools", "reasoning_effort"})
    EXPECT_EQ(text.find(snake), std::string::npos) << snake;
  // User data keeps its spelling.
  for (const char* kept : {"\"allow_from\"", "\"x_trace\"", "\"Git-Hub\"", "\"Auth_Key\""})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  // The respelled file must load to the same values, so no setting was lost in the conversion.
  EXPECT_EQ(load_config(p), first);
}

// Loading a broken file yields defaults, and saving those would destroy what the user wrote.
// save_config therefore keeps the old content under a config.json.corrupt- name in the same
// directory and returns that path. The rows cover a syntax error and a document that parses but
// fails the schema.
TEST_F(ConfigFiles, BrokenFileIsKeptAsideBeforeSaving) {
  const std::string cases[] = {"{\"agents\": {broken", R"({"unknownSection": {}})"};
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    // Clears the result of the previous row; its set-aside file would otherwise be included in the
    // count of two at the end.
    fs::remove_all(dir_ / "inst");
    fs::path p = dir_ / "inst" / "config.json";
    util::write_file_atomic(p, content);
    Config loaded = load_config(p);
    EXPECT_EQ(util::read_file(p), content);

    // Starts after the load, so the load's own warnings cannot satisfy the check on the save's
    // warning.
    log::Capture capture;
    std::optional<fs::path> kept = save_config(loaded, p);
    // kept is dereferenced below, so the test has to stop here when it is empty.
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->parent_path(), p.parent_path());
    EXPECT_EQ(kept->filename().string().rfind("config.json.corrupt-", 0), 0u);
    EXPECT_EQ(util::read_file(*kept), content);
    // The warning has to name the new file, or the user could not find the old settings.
    EXPECT_TRUE(capture.contains("warning", kept->string()));

    capture.clear();
    EXPECT_EQ(load_config(p), loaded);
    EXPECT_TRUE(capture.entries().empty());
    // The next save has nothing to keep aside.
    EXPECT_EQ(save_config(loaded, p), std::nullopt);
    // The two are config.json and the one file set aside; the second save added nothing.
    EXPECT_EQ(names_in(p.parent_path()).size(), 2u);
  }
}

TEST_F(ConfigFiles, SaveCreatesParentDirectories) {
  fs::path p = dir_ / "a" / "b" / "config.json";
  // Neither a nor b exists yet. With no earlier file there is nothing to set aside, hence nullopt.
  EXPECT_EQ(save_config(default_config(false), p), std::nullopt);
  EXPECT_EQ(load_config(p), Config{});
}

TEST_F(ConfigFiles, DefaultLocationsUnderHome) {
  const fs::path app = home_ / ".corvane";
  EXPECT_EQ(get_app_dir(), app);
  EXPECT_EQ(get_config_path(), app / "config.json");
  EXPECT_EQ(get_legacy_sessions_dir(), app / "sessions");
  // Must come before get_data_dir(): the three getters above only compute paths, while
  // get_data_dir() also creates the directory.
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(get_data_dir(), app);
  EXPECT_TRUE(fs::is_directory(app));

  // Without arguments, loading and saving use the default location.
  Config cfg;
  cfg.gateway.port = 1234;
  save_config(cfg);
  EXPECT_TRUE(fs::exists(app / "config.json"));
  // The default port is 18790, so 1234 can only have come from the saved file.
  EXPECT_EQ(load_config().gateway.port, 1234);
}

// Runtime directories hang off the directory that holds the configuration file, whatever the file
// is called, so two instances with separate configs do not share data. The legacy sessions
// directory is the exception and stays under HOME.
TEST_F(ConfigFiles, RuntimePathsFollowTheConfigPath) {
  const fs::path inst = dir_ / "inst";
  set_config_path(inst / "other.json");
  EXPECT_EQ(get_config_path(), inst / "other.json");

  struct Case {
    const char* name;
    fs::path got;
    fs::path expected;
    // Whether the directory must exist once the getters have run.
    bool created;
  };
  // All getters run while this table is built, before the first check. A false in the last column
  // therefore means that none of the calls created that directory. An empty workspace counts as
  // not given, a leading ~ expands to HOME, and an absolute path is used as it stands.
  const Case cases[] = {
      {"data", get_data_dir(), inst, true},
      {"cron", get_cron_dir(), inst / "cron", true},
      {"logs", get_logs_dir(), inst / "logs", true},
      {"media", get_media_dir(), inst / "media", true},
      {"channel media", get_media_dir("telegram"), inst / "media" / "telegram", true},
      {"subdir", get_runtime_subdir("whatsapp-auth"), inst / "whatsapp-auth", true},
      {"workspace", get_workspace_path(), inst / "workspace", true},
      {"given workspace", get_workspace_path("~/my-ws"), home_ / "my-ws", true},
      {"empty workspace", get_workspace_path(""), inst / "workspace", true},
      {"absolute workspace", get_workspace_path((dir_ / "ws").string()), dir_ / "ws", true},
      {"bridge", get_bridge_install_dir(), inst / "bridge", false},
      {"browser", get_browser_runtime_install_dir(), inst / "browser_runtime", false},
      {"legacy sessions", get_legacy_sessions_dir(), home_ / ".corvane" / "sessions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(fs::is_directory(c.expected), c.created);
  }
  fs::path history = get_cli_history_path();
  EXPECT_EQ(history, inst / "history" / "cli_history");
  EXPECT_TRUE(fs::is_directory(inst / "history"));
  // Only the parent directory is made; the history file itself is left to whoever writes it.
  EXPECT_FALSE(fs::exists(history));
  // With another config path set, even asking for the legacy directory must not create anything
  // under HOME.
  EXPECT_FALSE(fs::exists(home_ / ".corvane"));

  save_config(Config{});
  EXPECT_TRUE(fs::exists(inst / "other.json"));
  EXPECT_FALSE(fs::exists(home_ / ".corvane" / "config.json"));
}

// A bare name has no parent directory to derive the runtime paths from, so get_config_path() makes
// it absolute against the current directory.
TEST_F(ConfigFiles, BareFileNameUsesTheCurrentDirectory) {
  set_config_path("config.json");
  EXPECT_EQ(get_config_path(), fs::current_path() / "config.json");
  EXPECT_EQ(get_data_dir(), fs::current_path());
}

}  // namespace
}  // namespace corvane::config
