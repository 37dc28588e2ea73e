// The built `corvane web` with a chat platform beside the browser: the fake Bot API as Telegram
// and corvane-fake-llm as the model, all on 127.0.0.1, in a temporary HOME.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "corvane/json/json.hpp"
#include "support/child_process.hpp"
#include "support/fake_telegram.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::testing::CommandProcess;
using corvane::testing::FakeLlmProcess;
using corvane::testing::FakeTelegramServer;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(CORVANE_BINARY).parent_path(); }

// The fakes' event loop on a thread of its own.
class FakeLoop {
 public:
  FakeLoop() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~FakeLoop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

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
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(home_ / ".corvane");
  }

  void write_config(int llm_port, const std::string& telegram) {
    std::string cfg =
        R"({"agents": {"defaults": {"provider": "custom", "model": "fake-model",
        "workspace": ")" +
        (home_ / "ws").string() +
        R"("}}, "providers": {"custom": {"apiKey": "k", "apiBase": "http://127.0.0.1:)" +
        std::to_string(llm_port) + R"(/v1"}}, "channels": {"telegram": )" + telegram + "}}";
    std::ofstream(home_ / ".corvane" / "config.json") << cfg;
  }

  std::unique_ptr<CommandProcess> start_web(const std::string& telegram_base) {
    auto web = std::make_unique<CommandProcess>(
        std::vector<std::string>{CORVANE_BINARY, "web", "--port", "0"},
        std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TERM=dumb",
                                 "CORVANE_TELEGRAM_API_BASE=" + telegram_base});
    std::string line = web->wait_for_line("Serving the API and WebSocket on http://127.0.0.1:");
    EXPECT_FALSE(line.empty()) << web->output();
    return web;
  }

  corvane::testing::TempHome temp_{"web-channels"};
  fs::path home_;
};

TEST_F(WebChannels, TelegramMessageIsAnsweredThroughTheWebRuntime) {
  FakeLlmProcess llm(build_dir(), home_, R"([{"text": "Answered from the web runtime."}])");
  FakeLoop loop;
  FakeTelegramServer telegram(loop.io.get_executor());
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
  const std::string& out = web->output();
  EXPECT_NE(out.find("Starting telegram channel in web runtime..."), std::string::npos) << out;
  // Channels stop after the engine, in the fixed shutdown order.
  EXPECT_NE(out.find("Stopped telegram channel"), std::string::npos) << out;
  EXPECT_EQ(out.find(telegram.token()), std::string::npos);  // the token is never printed

  std::promise<void> stopped;
  asio::co_spawn(
      loop.io, [t = &telegram]() -> corvane::async::Awaitable<void> { co_await t->stop(); },
      [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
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

}  // namespace
