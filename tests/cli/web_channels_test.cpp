// The built `corvane web` with a chat platform beside the browser: the fake Bot API as Telegram
// and corvane-fake-llm as the model, all on 127.0.0.1, in a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "corvane/json/json.hpp"
#include "support/child_process.hpp"
#include "support/fake_telegram.hpp"
#include "support/loop_thread.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::build_dir;
using corvane::testing::FakeLlmProcess;
using corvane::testing::FakeTelegramServer;
using corvane::testing::LoopThread;
using corvane::testing::RawResponse;
using corvane::testing::TelegramCall;
using corvane::testing::WebProcess;
using namespace std::chrono_literals;

json::Object text_update(int64_t from, const std::string& username, const std::string& text) {
  static int64_t next_id = 100;
  json::Object m;
  m["message_id"] = next_id++;
  m["from"] =
      json::Object{{"id", from}, {"is_bot", false}, {"first_name", "A"}, {"username", username}};
  m["chat"] = json::Object{{"id", from}, {"type", "private"}};
  m["date"] = 1767225600;
  m["text"] = text;
  return json::Object{{"message", std::move(m)}};
}

class WebChannels : public ::testing::Test {
 protected:
  void SetUp() override { home_ = temp_.home(); }

  void write_config(int llm_port, const std::string& telegram) {
    json::Object cfg = corvane::testing::fake_model_config(llm_port, home_ / "ws", "k");
    cfg["channels"] = json::Object{{"telegram", json::parse(telegram)}};
    corvane::testing::write_config(home_, cfg);
  }

  std::unique_ptr<WebProcess> start_web(const std::string& telegram_base) {
    auto web = std::make_unique<WebProcess>(
        CORVANE_BINARY, home_,
        std::vector<std::string>{"CORVANE_TELEGRAM_API_BASE=" + telegram_base});
    EXPECT_NE(web->port(), 0) << web->output();
    return web;
  }

  // PUT of the Telegram section through the settings API of the running server.
  RawResponse put_telegram(const WebProcess& web, const std::string& body) {
    return corvane::testing::http_call(web.port(), "PUT", "/api/config/channels/telegram", body);
  }

  // Stops the fake on its loop.
  static void stop(LoopThread& loop, FakeTelegramServer& telegram) {
    loop.run([t = &telegram]() -> corvane::async::Awaitable<void> { co_await t->stop(); });
  }

  corvane::testing::TempHome temp_{"web-channels"};
  fs::path home_;
};

std::optional<int64_t> offset_of(const TelegramCall& call) {
  const json::Value* v = json::find(call.params, "offset");
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_string()) return std::stoll(std::string(v->get_string()));
  return std::nullopt;
}

// A poll with `token` that asks for the updates after `update_id` (any poll when absent): the
// poller has handled that update and waits for the next.
std::function<bool(const std::vector<TelegramCall>&)> polled(
    const std::string& token, std::optional<int64_t> update_id = std::nullopt) {
  return [token, update_id](const std::vector<TelegramCall>& calls) {
    for (const auto& c : calls)
      if (c.method == "getUpdates" && c.token == token &&
          (!update_id || offset_of(c).value_or(0) > *update_id))
        return true;
    return false;
  };
}

TEST_F(WebChannels, TelegramMessageIsAnsweredThroughTheWebRuntime) {
  FakeLlmProcess llm(build_dir(), home_, R"([{"text": "Answered from the web runtime."}])");
  LoopThread loop;
  FakeTelegramServer telegram(loop.executor());
  telegram.start();
  write_config(llm.port(), R"({"enabled": true, "token": ")" + telegram.token() +
                               R"(", "allowFrom": ["alice"]})");

  auto web = start_web(telegram.base_url());
  EXPECT_NE(web->output().find("Channels enabled: telegram"), std::string::npos) << web->output();
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1, 30s)) << web->output();

  telegram.push_update(text_update(42, "alice", "hello from telegram"));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 1, 30s)) << web->output();
  auto sends = telegram.calls_of("sendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].params.at("chat_id").as_int64(), 42);
  EXPECT_EQ(sends[0].params.at("text").as_string(), "Answered from the web runtime.");

  auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string asked = json::dump(requests[0].at("body").at("messages").as_array().back());
  EXPECT_NE(asked.find("hello from telegram"), std::string::npos) << asked;
  // The turn ran in the chat's own session, beside the browser's.
  EXPECT_TRUE(fs::exists(home_ / "ws" / "sessions" / "telegram_42.jsonl"));

  EXPECT_EQ(web->terminate(), 0) << web->output();
  const std::string out = web->output();
  EXPECT_NE(out.find("Starting telegram channel in web runtime..."), std::string::npos) << out;
  // Channels stop after the engine, in the fixed shutdown order.
  EXPECT_NE(out.find("Stopped telegram channel"), std::string::npos) << out;
  EXPECT_EQ(out.find(telegram.token()), std::string::npos);  // the token is never printed

  stop(loop, telegram);
}

TEST_F(WebChannels, ChannelThatAdmitsNobodyIsOnlyAWarning) {
  FakeLlmProcess llm(build_dir(), home_, "[]");
  write_config(llm.port(), R"({"enabled": true, "token": "123:abc", "allowFrom": []})");
  // Nothing listens on port 9: the channel fails to poll, the web server serves all the same.
  auto web = start_web("http://127.0.0.1:9");
  EXPECT_NE(web->output().find("\"telegram\" has empty allowFrom (denies all)"), std::string::npos)
      << web->output();
  EXPECT_EQ(web->terminate(), 0) << web->output();
}

// Settings changed in the browser reach the running channel: enabling starts polling with the
// token, a new token moves polling to it (the old one is never used again), and turning it off
// stops polling; a sender outside allowFrom is never answered.
TEST_F(WebChannels, TelegramSettingsChangedThroughTheApiReachTheRunningChannel) {
  FakeLlmProcess llm(build_dir(), home_,
                     R"([{"text": "First answer."}, {"text": "Second answer."},
                         {"text": "Third answer."}])");
  LoopThread loop;
  FakeTelegramServer telegram(loop.executor());
  const std::string first_token = telegram.token();
  const std::string second_token = "654321:SECOND-secret-token";
  const std::string third_token = "777777:THIRD-secret-token";
  telegram.accept_token(second_token);
  telegram.accept_token(third_token);
  telegram.start();
  write_config(llm.port(), R"({"enabled": false, "token": "", "allowFrom": []})");
  auto web = start_web(telegram.base_url());
  ASSERT_NE(web->port(), 0) << web->output();
  EXPECT_EQ(web->output().find("Channels enabled"), std::string::npos) << web->output();

  auto sends_with = [](const std::string& token) {
    return [token](const std::vector<TelegramCall>& calls) {
      for (const auto& c : calls)
        if (c.method == "sendMessage" && c.token == token) return true;
      return false;
    };
  };
  auto both = [](auto a, auto b) {
    return [a, b](const std::vector<TelegramCall>& calls) { return a(calls) && b(calls); };
  };

  // Enabled with a token: polling starts.
  RawResponse enabled = put_telegram(
      *web, R"({"enabled": true, "token": ")" + first_token + R"(", "allowFrom": ["alice"]})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(telegram.wait_for(polled(first_token), 30s)) << web->output();
  // A stranger writes first: updates are handled in order, so by the time alice has her answer
  // the stranger's message has been judged.
  telegram.push_update(text_update(66, "mallory", "hello from a stranger"));
  int64_t first_id = telegram.push_update(text_update(42, "alice", "first message"));
  ASSERT_TRUE(telegram.wait_for(both(sends_with(first_token), polled(first_token, first_id)), 30s))
      << web->output();

  // A new token: by the answer the old poller has stopped; polling goes on with the new one.
  RawResponse changed = put_telegram(
      *web, R"({"enabled": true, "token": ")" + second_token + R"(", "allowFrom": ["alice"]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const size_t token_changed_at = telegram.calls().size();
  ASSERT_TRUE(telegram.wait_for(polled(second_token), 30s)) << web->output();
  int64_t second_id = telegram.push_update(text_update(42, "alice", "second message"));
  ASSERT_TRUE(
      telegram.wait_for(both(sends_with(second_token), polled(second_token, second_id)), 30s))
      << web->output();

  // Off: nobody polls; a message sent meanwhile waits for the next poller (here one with a third
  // token), which shows that it was not taken by a poller that should have stopped.
  RawResponse disabled = put_telegram(*web, R"({"enabled": false})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  const size_t disabled_at = telegram.calls().size();
  int64_t third_id = telegram.push_update(text_update(42, "alice", "third message"));
  RawResponse again = put_telegram(
      *web, R"({"enabled": true, "token": ")" + third_token + R"(", "allowFrom": ["alice"]})");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(telegram.wait_for(both(sends_with(third_token), polled(third_token, third_id)), 30s))
      << web->output();

  std::vector<TelegramCall> calls = telegram.calls();
  for (size_t i = token_changed_at; i < calls.size(); ++i)
    EXPECT_NE(calls[i].token, first_token) << i << " " << calls[i].method;
  for (size_t i = disabled_at; i < calls.size(); ++i)
    EXPECT_NE(calls[i].token, second_token) << i << " " << calls[i].method;
  // One answer per message of alice, each through the token in use; none for the stranger.
  struct Sent {
    std::string token;
    int64_t chat;
    std::string text;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  for (const auto& c : telegram.calls_of("sendMessage"))
    sent.push_back(
        {c.token, c.params.at("chat_id").as_int64(), std::string(c.params.at("text").as_string())});
  const std::vector<Sent> expected = {{first_token, 42, "First answer."},
                                      {second_token, 42, "Second answer."},
                                      {third_token, 42, "Third answer."}};
  EXPECT_TRUE(sent == expected) << sent.size() << " messages sent";
  auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests)
    EXPECT_EQ(json::dump(r).find("stranger"), std::string::npos) << json::dump(r);

  EXPECT_EQ(web->terminate(), 0) << web->output();
  const std::string out = web->output();
  for (const std::string& token : {first_token, second_token, third_token})
    EXPECT_EQ(out.find(token), std::string::npos);  // tokens are never printed

  stop(loop, telegram);
}

}  // namespace
