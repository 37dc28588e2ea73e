// The built `corvane web` behind the settings, memory and statistics pages: every settings
// section read, changed and read back with secrets masked and kept, a channel that cannot be
// enabled, long-term memory edits, and token statistics that match the recorded calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::build_dir;
using corvane::testing::RawResponse;

// Checks the web process from two sides: what its REST answers show, and what lies on disk in the
// config file, the memory file and the usage database. Each test calls start with its script,
// which brings up the model server, writes a config with that server's port and a known key, and
// then launches the binary. Requests that must succeed go through ok, which yields the parsed
// object, while call keeps the raw response for refusals and text searches. Secrets must be stored
// whole but shown masked, and sending a mask back must keep the stored value.
class WebSettings : public ::testing::Test {
 public:
  void SetUp() override { home_ = temp_.home(); }

  void start(const std::string& script) {
    fake_ = std::make_unique<corvane::testing::FakeLlmProcess>(build_dir(), temp_.root(), script);
    corvane::testing::write_config(home_, corvane::testing::fake_model_config(
                                              fake_->port(), workspace(), "sk-fake-secret-key"));
    web_ = std::make_unique<corvane::testing::WebProcess>(CORVANE_BINARY, home_);
    ASSERT_NE(web_->port(), 0) << web_->output();
  }

  RawResponse call(std::string method, std::string target, std::string body = "") {
    return corvane::testing::http_call(web_->port(), std::move(method), std::move(target),
                                       std::move(body));
  }
  // A wrong status is recorded without ending the test, and a body that is not a JSON object gives
  // an empty one. The arguments are copied into call and not moved, because the failure message
  // still prints them.
  json::Object ok(std::string method, std::string target, std::string body = "") {
    RawResponse res = call(method, target, body);
    EXPECT_EQ(res.status, 200) << method << " " << target << " " << body << ": " << res.body;
    auto parsed = json::try_parse(res.body);
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object();
  }

  fs::path workspace() const { return home_ / "ws"; }
  fs::path config_path() const { return home_ / ".corvane" / "config.json"; }
  std::string file() const { return corvane::util::read_file(config_path()); }

  corvane::testing::TempHome temp_{"web-settings"};
  fs::path home_;
  std::unique_ptr<corvane::testing::FakeLlmProcess> fake_;
  std::unique_ptr<corvane::testing::WebProcess> web_;
};

TEST_F(WebSettings, EverySectionRoundTripsWithSecretsMaskedAndKept) {
  start("[]");
  json::Object view = ok("GET", "/api/config");
  // The mask is four stars and the last four characters: "sk-fake-secret-key" ends in "-key".
  EXPECT_EQ(view.at("providers").at("custom").at("api_key"), "****-key");

  // One change per section; each shows in the next read.
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::string> path;  // in GET /api/config
    // The value as the server shows it, so for a secret this is the mask and not what was sent.
    json::Value expected;
  };
  // The first case sends the masked key along with a real change; the file check after the loop
  // shows that the mask did not replace the key. The cases run in order against one server, so
  // their changes add up in the same file.
  const std::vector<Case> cases = {
      {"/api/config/providers/custom",
       R"({"api_key": "****-key", "default_model": "fm-2"})",
       {"providers", "custom", "default_model"},
       "fm-2"},
      {"/api/config/creative/tts",
       R"({"enabled": true, "api_key": "tts-secret-1234"})",
       {"creative", "tts", "api_key"},
       "****1234"},
      {"/api/config/defaults", R"({"model": "fake-model"})", {"defaults", "model"}, "fake-model"},
      {"/api/config/agent", R"({"max_tool_iterations": 12})", {"agent", "max_tool_iterations"}, 12},
      {"/api/config/tools",
       R"({"exec": {"approval_timeout_s": 120}})",
       {"tools", "exec", "approval_timeout_s"},
       120},
      {"/api/config/runtime",
       R"({"channels": {"send_progress": false}})",
       {"runtime", "channels", "send_progress"},
       false},
      {"/api/config/templates",
       R"({"memory_prompt": "Summarise {{ conversation }}"})",
       {"templates", "memory_prompt"},
       "Summarise {{ conversation }}"},
      {"/api/config/mcp-servers/docs",
       R"({"type": "streamableHttp", "url": "http://127.0.0.1:9/mcp",
           "headers": {"Authorization": "Bearer mcp-secret-5678"}})",
       {"tools", "mcp_servers", "docs", "headers", "Authorization"},
       "****5678"},
  };
  for (const auto& c : cases) {
    ok("PUT", c.target, c.body);
    json::Value v = ok("GET", "/api/config");
    // Each step goes one level down: "providers", "custom", "default_model" ends at "fm-2".
    for (const auto& key : c.path) v = v.at(key);
    EXPECT_EQ(v, c.expected) << c.target;
  }
  std::string saved = file();
  for (const char* secret : {"sk-fake-secret-key", "tts-secret-1234", "Bearer mcp-secret-5678"})
    EXPECT_NE(saved.find(secret), std::string::npos) << secret;
  RawResponse all = call("GET", "/api/config");
  // The token is searched for without its "Bearer" prefix, so an answer that hid only the prefix
  // would still fail.
  for (const char* secret : {"sk-fake-secret-key", "tts-secret-1234", "mcp-secret-5678"})
    EXPECT_EQ(all.body.find(secret), std::string::npos) << secret;

  // Channels: one without its required fields is not enabled; the masked secret stays.
  RawResponse refused =
      call("PUT", "/api/config/channels/wecom", R"({"enabled": true, "bot_id": "b1"})");
  EXPECT_EQ(refused.status, 400);
  // The message names just the two fields that the body lacks; bot_id was given and is not listed.
  EXPECT_EQ(json::parse(refused.body).at("detail"),
            "无法启用 企业微信：缺少必填项 secret, allow_from");
  // The list is sent as allowFrom and read back below as allow_from, so both spellings reach the
  // same field.
  json::Object wecom = ok("PUT", "/api/config/channels/wecom",
                          R"({"enabled": true, "bot_id": "b1", "secret": "wecom-secret-42",
                              "allowFrom": ["u1"]})");
  EXPECT_EQ(wecom.at("config").at("secret"), "****t-42");
  // Sends the answer back unchanged, mask included, as a settings page does when only other fields
  // are edited. The last check on the file shows that the full secret is still there.
  ok("PUT", "/api/config/channels/wecom", json::dump(wecom.at("config")));
  json::Object channels = ok("GET", "/api/config/channels");
  // The index relies on the order of the channel list; the name check on the next line exposes a
  // shift.
  const json::Value& entry = channels.at("channels").at(2);
  EXPECT_EQ(entry.at("name"), "wecom");
  EXPECT_EQ(entry.at("enabled"), true);
  EXPECT_EQ(entry.at("config").at("allow_from"), (json::Array{"u1"}));
  EXPECT_NE(file().find("wecom-secret-42"), std::string::npos);

  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

TEST_F(WebSettings, MemoryEditsAndTokenStatisticsOfRealTurns) {
  start(R"([{"text": "one", "usage": {"prompt_tokens": 100, "completion_tokens": 10}},
            {"text": "two", "usage": {"prompt_tokens": 200, "completion_tokens": 20}},
            {"text": "three", "usage": {"prompt_tokens": 400, "completion_tokens": 40}}])");
  // Inside the raw string \n is a JSON escape, so the content ends in two line breaks. They are
  // trimmed before saving: the answer, the file and the next read all hold "Likes tea."
  json::Object memory = ok("PUT", "/api/memory/long-term", R"({"content": "Likes tea.\n\n"})");
  EXPECT_EQ(memory.at("content"), "Likes tea.");
  EXPECT_EQ(corvane::util::read_file(workspace() / "memory" / "MEMORY.md"), "Likes tea.");
  EXPECT_EQ(ok("GET", "/api/memory").at("long_term").at("content"), "Likes tea.");

  // Two turns share one session and the third has its own, so grouping by session has to merge
  // some calls and separate others.
  for (auto [session, text] :
       std::vector<std::pair<std::string, std::string>>{{"web:aaaaaaaaaaaa", "first"},
                                                        {"web:aaaaaaaaaaaa", "second"},
                                                        {"web:bbbbbbbbbbbb", "third"}}) {
    json::Object body{{"message", text}, {"session_id", session}};
    ok("POST", "/api/chat/send", json::dump(body));
  }

  // New sessions get titles from a background call that records its usage too: wait until
  // both titles are there, so that every call is in the database.
  bool titled = corvane::testing::wait_until(
      [this] {
        RawResponse list = call("GET", "/api/sessions");
        int titles = 0;
        // The parsed value needs a name: the loop runs over a reference into it, and a temporary
        // would be gone before the first step.
        json::Value sessions = json::parse(list.body);
        for (const auto& s : sessions.at("sessions").as_array())
          if (!s.at("title").is_null()) ++titles;
        // Titles are counted per session, so three messages lead to two titles.
        return titles == 2;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(titled) << web_->output();

  // What the engine recorded, summed here by hand per dimension.
  std::map<std::string, std::map<std::string, std::pair<long long, long long>>> expected;
  {
    corvane::util::Sqlite db(workspace() / "usage.sqlite3");
    // The first ten characters of ts serve as the day, and the server's day buckets must use the
    // same text.
    auto stmt = db.prepare(
        "SELECT substr(ts, 1, 10), model, session_id, provider, total_tokens FROM token_usage");
    while (stmt.step()) {
      // The order must match the columns of the query, because the index i picks both the
      // dimension and the column; column 4 is the token total.
      const char* dims[] = {"day", "model", "session", "provider"};
      for (int i = 0; i < 4; ++i) {
        auto& cell = expected[dims[i]][stmt.column_text(i)];
        // Each cell holds the token sum first and the number of calls second.
        cell.first += stmt.column_int(4);
        cell.second += 1;
      }
    }
  }
  // Guards the loop below, which would prove little if the table held no calls.
  ASSERT_GE(expected["session"].size(), 2u);
  // The last scripted reply counts 400 + 40 = 440 tokens. The check allows more, because the title
  // call adds its own usage to the session.
  EXPECT_GE(expected["session"]["web:bbbbbbbbbbbb"].first, 440);
  for (const auto& [dimension, buckets] : expected) {
    json::Object answer = ok("GET", "/api/usage/aggregate?groupBy=" + dimension);
    std::map<std::string, std::pair<long long, long long>> got;
    for (const auto& item : answer.at("items").as_array())
      got[std::string(item.at("bucket").as_string())] = {
          item.at("totalTokens").to_number<long long>(),
          item.at("callCount").to_number<long long>()};
    // Comparing whole maps also catches a missing or an extra bucket, not just a wrong sum.
    EXPECT_EQ(got, buckets) << dimension;
  }
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

}  // namespace
