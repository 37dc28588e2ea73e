// The built `corvane gateway` end to end: corvane-fake-llm as the model, the fake Bot API as
// Telegram and the fake transcription endpoint, all on 127.0.0.1, in a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "support/child_process.hpp"
#include "support/fake_openai.hpp"
#include "support/fake_telegram.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::testing::FakeLlmProcess;
using corvane::testing::FakeOpenAIServer;
using corvane::testing::FakeTelegramServer;
using corvane::testing::FakeTranscriptionServer;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(CORVANE_BINARY).parent_path(); }

// A child process with its own environment; output (both streams) goes to a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      std::vector<std::string> a = argv, e = env;
      std::vector<char*> args, envp;
      for (auto& s : a) args.push_back(s.data());
      args.push_back(nullptr);
      for (auto& s : e) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends `sig` (when non-zero) and waits for the exit status (-1 when killed by a signal or
  // still running after `limit`).
  int finish(int sig, std::chrono::milliseconds limit = 20s) {
    if (sig) ::kill(pid_, sig);
    // The pidfd becomes readable when the child ends: one bounded wait, no polling.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(limit.count()));
      ::close(fd);
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, fd >= 0 ? WNOHANG : 0) != pid_) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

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

json::Object private_message(int64_t from, const std::string& username) {
  static int64_t next_id = 10;
  json::Object m;
  m["message_id"] = next_id++;
  m["from"] =
      json::Object{{"id", from}, {"is_bot", false}, {"first_name", "A"}, {"username", username}};
  m["chat"] = json::Object{{"id", from}, {"type", "private"}};
  m["date"] = 1767225600;
  return m;
}

json::Object update_of(json::Object msg) { return json::Object{{"message", std::move(msg)}}; }

// The text of the last user message of a recorded model request (text blocks joined).
json::Value last_user_content(const json::Object& request) {
  const auto& messages = request.at("body").at("messages").as_array();
  return messages.back().as_object().at("content");
}

class GatewayCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(home_ / ".corvane");
  }
  // `extra` holds further top-level members (", \"gateway\": {...}").
  void write_config(int llm_port, const std::string& telegram, const std::string& extra = "") {
    std::string cfg =
        R"({"agents": {"defaults": {"provider": "custom", "model": "fake-model",
        "workspace": ")" +
        (home_ / "ws").string() +
        R"("}}, "providers": {"custom": {"apiKey": "k", "apiBase": "http://127.0.0.1:)" +
        std::to_string(llm_port) + R"(/v1"}}, "channels": {"telegram": )" + telegram + "}" + extra +
        "}";
    std::ofstream(home_ / ".corvane" / "config.json") << cfg;
  }
  std::vector<std::string> env(const std::string& telegram_base, const std::string& groq_base) {
    return {"HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "TERM=dumb",
            "CORVANE_TELEGRAM_API_BASE=" + telegram_base,
            "CORVANE_GROQ_API_BASE=" + groq_base,
            "GROQ_API_KEY=gsk-e2e"};
  }
  std::string output() const { return corvane::util::read_file(home_ / "gateway.log"); }

  corvane::testing::TempHome temp_{"gateway"};
  fs::path home_;
};

TEST_F(GatewayCommand, TelegramConversationEndToEnd) {
  std::string long_answer;
  while (long_answer.size() < 5000) long_answer += "**Step** with `x<y` done.\n";
  json::Array script;
  script.push_back(json::Object{{"text", long_answer}});
  script.push_back(json::Object{{"text", "Reminder noted."}});
  script.push_back(json::Object{{"text", "A lovely photo."}});
  FakeLlmProcess llm(build_dir(), home_, json::dump(script));

  FakeLoop loop;
  FakeTelegramServer telegram(loop.io.get_executor());
  FakeTranscriptionServer groq(loop.io.get_executor());
  telegram.start();
  groq.start();
  groq.set_text("remind me to water the plants");
  write_config(llm.port(), R"({"enabled": true, "token": ")" + telegram.token() +
                               R"(", "allowFrom": ["alice"]})");

  Child gateway({CORVANE_BINARY, "gateway"}, env(telegram.base_url(), groq.base_url()),
                home_ / "gateway.log");
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1, 30s)) << output();

  // A stranger is dropped; the allowed user's long answer arrives split and formatted.
  json::Object stranger = private_message(77, "mallory");
  stranger["text"] = "let me in";
  telegram.push_update(update_of(std::move(stranger)));
  json::Object hello = private_message(42, "alice");
  hello["text"] = "hello";
  telegram.push_update(update_of(std::move(hello)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 2, 30s)) << output();
  auto sends = telegram.calls_of("sendMessage");
  for (const auto& s : sends) {
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.params.at("chat_id").as_int64(), 42);
    EXPECT_EQ(s.params.at("parse_mode").as_string(), "HTML");
    std::string text(s.params.at("text").as_string());
    EXPECT_EQ(text.rfind("<b>Step</b> with <code>x&lt;y</code> done.", 0), 0u) << text;
  }
  EXPECT_NE(output().find("Access denied for sender 77|mallory on channel telegram. Add them to "
                          "allowFrom list in config to grant access."),
            std::string::npos)
      << output();

  // A voice note: downloaded, transcribed, answered.
  telegram.add_file("voice-1", "voice/file_1.oga", "OggS-e2e");
  json::Object voice = private_message(42, "alice");
  voice["voice"] = json::Object{{"file_id", "voice-1"},
                                {"file_unique_id", "AwADe2e"},
                                {"duration", 3},
                                {"mime_type", "audio/ogg"}};
  telegram.push_update(update_of(std::move(voice)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 3, 30s)) << output();
  EXPECT_EQ(telegram.calls_of("sendMessage")[2].params.at("text").as_string(), "Reminder noted.");
  ASSERT_EQ(groq.uploads().size(), 1u);
  EXPECT_EQ(groq.uploads()[0].data, "OggS-e2e");
  EXPECT_EQ(groq.uploads()[0].authorization, "Bearer gsk-e2e");

  // A photo reaches the model as an image.
  std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF-e2e-photo";
  telegram.add_file("photo-1", "photos/file_2.jpg", jpeg);
  json::Object photo = private_message(42, "alice");
  photo["photo"] = json::Array{json::Object{
      {"file_id", "photo-1"}, {"file_unique_id", "AQADe2e"}, {"width", 640}, {"height", 480}}};
  photo["caption"] = "what is this?";
  telegram.push_update(update_of(std::move(photo)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 4, 30s)) << output();

  EXPECT_EQ(gateway.finish(SIGTERM), 0) << output();
  EXPECT_NE(output().find("Shutting down..."), std::string::npos);
  EXPECT_NE(output().find("Channels enabled: telegram"), std::string::npos);

  auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 3u);  // the stranger never reached the model
  EXPECT_NE(json::dump(last_user_content(requests[0])).find("hello"), std::string::npos);
  EXPECT_NE(json::dump(last_user_content(requests[1]))
                .find("[transcription: remind me to water the plants]"),
            std::string::npos)
      << json::dump(last_user_content(requests[1]));
  json::Value image_turn = last_user_content(requests[2]);
  ASSERT_TRUE(image_turn.is_array()) << json::dump(image_turn);
  bool has_image = false;
  for (const auto& block : image_turn.as_array())
    if (json::get_string(block, "type") == "image_url")
      has_image = json::dump(block).find("data:image/jpeg;base64,") != std::string::npos;
  EXPECT_TRUE(has_image) << json::dump(image_turn);
  // The token was never written into the gateway's output.
  EXPECT_EQ(output().find(telegram.token()), std::string::npos);
  std::promise<void> stopped;
  asio::co_spawn(
      loop.io,
      [t = &telegram, g = &groq]() -> corvane::async::Awaitable<void> {
        co_await t->stop();
        co_await g->stop();
      },
      [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
}

json::Object tool_step(const std::string& name, json::Object arguments) {
  return json::Object{
      {"tool_calls", json::Array{json::Object{
                         {"id", "call_" + name}, {"name", name}, {"arguments", arguments}}}}};
}

// Counts the model requests the in-process fake receives, for waiting on the n-th one.
class RequestCounter {
 public:
  explicit RequestCounter(FakeOpenAIServer& fake) {
    fake.on_request([this](const corvane::testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  bool wait_for(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

// The job and heartbeat wiring of the gateway itself: a job the model schedules through the
// `cron` tool fires and its answer reaches the chat; a heartbeat whose gate says "notify" sends
// to the chat of the latest conversation, and one whose gate says "skip" sends nothing.
TEST_F(GatewayCommand, ScheduledJobAndHeartbeatReachTheChat) {
  FakeLoop loop;
  FakeOpenAIServer llm(loop.io.get_executor());
  FakeTelegramServer telegram(loop.io.get_executor());
  llm.start();
  telegram.start();
  RequestCounter requests(llm);

  std::time_t soon = std::time(nullptr) + 2;
  std::tm utc{};
  ::gmtime_r(&soon, &utc);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &utc);
  llm.push(tool_step(
      "cron",
      json::Object{{"action", "add"}, {"message", "Time to stretch"}, {"at", std::string(at)}}));
  llm.push(json::Object{{"text", "Reminder set."}});
  llm.push(json::Object{{"text", "Stretch now!"}});  // the job's own turn
  llm.push(tool_step("evaluate_notification",
                     json::Object{{"should_notify", true}, {"reason", "the user asked for it"}}));
  // Heartbeat, first pass: tasks found, run, the gate says notify.
  llm.push(tool_step("heartbeat", json::Object{{"action", "run"}, {"tasks", "check the plants"}}));
  llm.push(json::Object{{"text", "The plants need water."}});
  llm.push(tool_step("evaluate_notification",
                     json::Object{{"should_notify", true}, {"reason", "actionable"}}));
  // Second pass: the gate says skip.
  llm.push(tool_step("heartbeat", json::Object{{"action", "run"}, {"tasks", "check the plants"}}));
  llm.push(json::Object{{"text", "All fine."}});
  llm.push(tool_step("evaluate_notification",
                     json::Object{{"should_notify", false}, {"reason", "routine"}}));

  write_config(llm.port(),
               // Progress texts off (a sibling of "telegram"): only answers reach the chat.
               R"({"enabled": true, "token": ")" + telegram.token() +
                   R"(", "allowFrom": ["alice"]}, "sendProgress": false)",
               R"(, "gateway": {"heartbeat": {"enabled": true, "intervalS": 1}})");
  // An empty HEARTBEAT.md (the workspace keeps it; a new one would get the template's text):
  // nothing for the heartbeat to do until the test writes tasks into it.
  fs::create_directories(home_ / "ws");
  corvane::util::write_file_atomic(home_ / "ws" / "HEARTBEAT.md", "");
  std::vector<std::string> environment = env(telegram.base_url(), "http://127.0.0.1:9");
  environment.push_back("TZ=UTC");
  Child gateway({CORVANE_BINARY, "gateway"}, environment, home_ / "gateway.log");
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1, 30s)) << output();

  json::Object ask = private_message(42, "alice");
  ask["text"] = "remind me to stretch in a moment";
  telegram.push_update(update_of(std::move(ask)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 2, 30s)) << output();
  auto sends = telegram.calls_of("sendMessage");
  EXPECT_EQ(sends[0].params.at("text").as_string(), "Reminder set.");
  EXPECT_EQ(sends[1].params.at("text").as_string(), "Stretch now!");
  EXPECT_EQ(sends[1].params.at("chat_id").as_int64(), 42);
  auto recorded = llm.requests();
  ASSERT_GE(recorded.size(), 3u);
  EXPECT_NE(json::dump(recorded[2].body).find("Time to stretch"), std::string::npos);

  // Only now does the heartbeat find something to do.
  corvane::util::write_file_atomic(home_ / "ws" / "HEARTBEAT.md", "- [ ] check the plants\n");
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 3, 30s)) << output();
  sends = telegram.calls_of("sendMessage");
  EXPECT_EQ(sends[2].params.at("text").as_string(), "The plants need water.");
  EXPECT_EQ(sends[2].params.at("chat_id").as_int64(), 42);

  // The pass after the skipping one starts only when that one has ended.
  ASSERT_TRUE(requests.wait_for(11, 60s)) << output();
  EXPECT_EQ(telegram.calls_of("sendMessage").size(), 3u);
  EXPECT_EQ(gateway.finish(SIGTERM), 0) << output();
  EXPECT_NE(output().find("Heartbeat: silenced by post-run evaluation"), std::string::npos)
      << output();
  EXPECT_NE(output().find("Heartbeat: every 1s"), std::string::npos) << output();

  std::promise<void> stopped;
  asio::co_spawn(
      loop.io,
      [t = &telegram, l = &llm]() -> corvane::async::Awaitable<void> {
        co_await t->stop();
        co_await l->stop();
      },
      [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
}

TEST_F(GatewayCommand, EnabledChannelWithoutAllowFromStopsTheGateway) {
  FakeLlmProcess llm(build_dir(), home_, "[]");
  for (const char* section : {R"({"enabled": true, "token": "123:abc"})",
                              R"({"enabled": true, "token": "123:abc", "allowFrom": []})"}) {
    write_config(llm.port(), section);
    Child gateway({CORVANE_BINARY, "gateway"}, env("http://127.0.0.1:9", "http://127.0.0.1:9"),
                  home_ / "gateway.log");
    EXPECT_EQ(gateway.finish(0), 1) << output();
    EXPECT_NE(output().find("Error: \"telegram\" has empty allowFrom (denies all). Set [\"*\"] "
                            "to allow everyone, or add specific user IDs."),
              std::string::npos)
        << output();
  }
}

}  // namespace
