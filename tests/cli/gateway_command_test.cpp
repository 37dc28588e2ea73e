// The built `corvane gateway` end to end: corvane-fake-llm as the model, the fake Bot API as
// Telegram and the fake transcription endpoint, all on 127.0.0.1, in a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "support/child_process.hpp"
#include "support/fake_openai.hpp"
#include "support/fake_telegram.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::build_dir;
using corvane::testing::CommandProcess;
using corvane::testing::FakeLlmProcess;
using corvane::testing::FakeOpenAIServer;
using corvane::testing::FakeTelegramServer;
using corvane::testing::FakeTranscriptionServer;
using corvane::testing::LoopThread;
using namespace std::chrono_literals;

// The caller adds the part that makes it a text, voice or photo message. The id counter is static,
// so ids run 10, 11, 12 and on through all tests in this process instead of restarting per test.
// Sender and chat share one id, which is why replies to user 42 are expected at chat_id 42.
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

// Sets nothing but the message key. The message is taken by value so a test can move in the object
// it has finished building.
json::Object update_of(json::Object msg) { return json::Object{{"message", std::move(msg)}}; }

// The text of the last user message of a recorded model request (text blocks joined).
json::Value last_user_content(const json::Object& request) {
  // Takes the last message whatever its role, so the request must hold at least one. The content
  // comes back as recorded, a plain string or an array of blocks, and for that reason the callers
  // dump it to JSON before searching it.
  const auto& messages = request.at("body").at("messages").as_array();
  return messages.back().as_object().at("content");
}

// Each test gets its own home directory, which ties the pieces together: the settings, the
// workspace under `ws` and the child's environment all point into it. Call write_config() before
// starting the gateway process. The processes are locals of the test body, so they are gone before
// temp_ is destroyed.
class GatewayCommand : public ::testing::Test {
 protected:
  void SetUp() override { home_ = temp_.home(); }
  // `extra` is merged into the settings ({"gateway": {...}}).
  void write_config(int llm_port, const std::string& telegram, const std::string& extra = "{}") {
    json::Object cfg = corvane::testing::fake_model_config(llm_port, home_ / "ws", "k");
    // The channel section goes in before the merge, because `extra` may carry a "channels" object
    // of its own. The heartbeat test passes sendProgress that way and still needs the telegram
    // section next to it.
    cfg["channels"] = json::Object{{"telegram", json::parse(telegram)}};
    corvane::testing::merge_config(cfg, json::parse(extra).as_object());
    corvane::testing::write_config(home_, cfg);
  }
  std::vector<std::string> env(const std::string& telegram_base, const std::string& groq_base) {
    // The two base addresses send the child to the fakes instead of the public services. The key
    // set here is the one expected back as "Bearer gsk-e2e" on the transcription upload.
    return corvane::testing::child_env(
        home_, {"CORVANE_TELEGRAM_API_BASE=" + telegram_base, "CORVANE_GROQ_API_BASE=" + groq_base,
                "GROQ_API_KEY=gsk-e2e"});
  }

  corvane::testing::TempHome temp_{"gateway"};
  fs::path home_;
};

TEST_F(GatewayCommand, TelegramConversationEndToEnd) {
  // One line is 26 characters, so the loop stops after 193 lines with 5018 characters. That is
  // over Telegram's limit of 4096 per message, and the answer has to go out in two parts.
  std::string long_answer;
  while (long_answer.size() < 5000) long_answer += "**Step** with `x<y` done.\n";
  // Answers are used up in order, one per model request: the greeting, the voice note, the photo.
  // A request caused by the stranger would take the first one and shift the rest.
  json::Array script;
  script.push_back(json::Object{{"text", long_answer}});
  script.push_back(json::Object{{"text", "Reminder noted."}});
  script.push_back(json::Object{{"text", "A lovely photo."}});
  FakeLlmProcess llm(build_dir(), home_, json::dump(script));

  // Declared before the servers that run on its executor, so it is destroyed after them. The
  // gateway process comes later still and therefore ends first.
  LoopThread loop;
  FakeTelegramServer telegram(loop.executor());
  FakeTranscriptionServer groq(loop.executor());
  telegram.start();
  groq.start();
  groq.set_text("remind me to water the plants");
  // The servers are already started here, since the settings need the model's port and the
  // environment needs the servers' addresses. The raw strings are cut open to splice in the token.
  // "alice" is a username, not a numeric id.
  write_config(llm.port(), R"({"enabled": true, "token": ")" + telegram.token() +
                               R"(", "allowFrom": ["alice"]})");

  CommandProcess gateway({CORVANE_BINARY, "gateway"}, env(telegram.base_url(), groq.base_url()));
  // The first poll shows that the gateway is up and listening. On failure the child's own output
  // is printed, as nothing else would tell why it did not start.
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1, 30s)) << gateway.output();

  // A stranger is dropped; the allowed user's long answer arrives split and formatted.
  json::Object stranger = private_message(77, "mallory");
  // Pushed ahead of the allowed message. A reply to it would carry chat_id 77 and fail the check
  // for 42 below.
  stranger["text"] = "let me in";
  telegram.push_update(update_of(std::move(stranger)));
  json::Object hello = private_message(42, "alice");
  hello["text"] = "hello";
  telegram.push_update(update_of(std::move(hello)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 2, 30s)) << gateway.output();
  auto sends = telegram.calls_of("sendMessage");
  for (const auto& s : sends) {
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.params.at("chat_id").as_int64(), 42);
    EXPECT_EQ(s.params.at("parse_mode").as_string(), "HTML");
    std::string text(s.params.at("text").as_string());
    // rfind with position 0 is a starts-with test. Both parts must open with a complete formatted
    // line, so the split has to fall between lines and not inside a tag, and `<` must arrive
    // escaped.
    EXPECT_EQ(text.rfind("<b>Step</b> with <code>x&lt;y</code> done.", 0), 0u) << text;
  }
  EXPECT_NE(
      gateway.output().find("Access denied for sender 77|mallory on channel telegram. Add them to "
                            "allowFrom list in config to grant access."),
      std::string::npos)
      << gateway.output();

  // A voice note: downloaded, transcribed, answered.
  telegram.add_file("voice-1", "voice/file_1.oga", "OggS-e2e");
  // The file is registered before the update is pushed, because the gateway may ask for it as soon
  // as it sees the file_id.
  json::Object voice = private_message(42, "alice");
  voice["voice"] = json::Object{{"file_id", "voice-1"},
                                {"file_unique_id", "AwADe2e"},
                                {"duration", 3},
                                {"mime_type", "audio/ogg"}};
  telegram.push_update(update_of(std::move(voice)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 3, 30s)) << gateway.output();
  // Index 2, since the two parts of the long answer hold 0 and 1.
  EXPECT_EQ(telegram.calls_of("sendMessage")[2].params.at("text").as_string(), "Reminder noted.");
  // ASSERT rather than EXPECT: the next lines index the first upload.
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
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 4, 30s)) << gateway.output();

  // Stopping first means the output and the list of model requests can no longer grow while they
  // are checked.
  EXPECT_EQ(gateway.terminate(), 0) << gateway.output();
  EXPECT_NE(gateway.output().find("Shutting down..."), std::string::npos);
  EXPECT_NE(gateway.output().find("Channels enabled: telegram"), std::string::npos);

  auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 3u);  // the stranger never reached the model
  EXPECT_NE(json::dump(last_user_content(requests[0])).find("hello"), std::string::npos);
  EXPECT_NE(json::dump(last_user_content(requests[1]))
                .find("[transcription: remind me to water the plants]"),
            std::string::npos)
      << json::dump(last_user_content(requests[1]));
  // A turn with a picture has to be a list of blocks, as a plain string could not carry the image.
  json::Value image_turn = last_user_content(requests[2]);
  ASSERT_TRUE(image_turn.is_array()) << json::dump(image_turn);
  bool has_image = false;
  for (const auto& block : image_turn.as_array())
    if (json::get_string(block, "type") == "image_url")
      has_image = json::dump(block).find("data:image/jpeg;base64,") != std::string::npos;
  EXPECT_TRUE(has_image) << json::dump(image_turn);
  // The token was never written into the gateway's output.
  EXPECT_EQ(gateway.output().find(telegram.token()), std::string::npos);
  // stop() is a coroutine, so it is awaited on the loop that serves the fakes, while both servers
  // still exist.
  loop.run([t = &telegram, g = &groq]() -> corvane::async::Awaitable<void> {
    co_await t->stop();
    co_await g->stop();
  });
}

// A scripted model turn that calls a tool instead of answering. The call id comes from the tool
// name, so "cron" gives "call_cron", and two steps for the same tool share an id.
json::Object tool_step(const std::string& name, json::Object arguments) {
  return json::Object{
      {"tool_calls", json::Array{json::Object{
                         {"id", "call_" + name}, {"name", name}, {"arguments", arguments}}}}};
}

// Counts the model requests the in-process fake receives, for waiting on the n-th one.
class RequestCounter {
 public:
  // The callback keeps `this`, so the counter must outlive the last request. Create it before the
  // gateway starts, or early requests go uncounted.
  explicit RequestCounter(FakeOpenAIServer& fake) {
    fake.on_request([this](const corvane::testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  bool wait_for(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a request that came in earlier still counts.
    // Returns false if fewer than `n` have arrived when the limit runs out.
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
  LoopThread loop;
  FakeOpenAIServer llm(loop.executor());
  FakeTelegramServer telegram(loop.executor());
  llm.start();
  telegram.start();
  RequestCounter requests(llm);

  // Two seconds ahead, written in UTC without a zone suffix. The child runs with TZ=UTC so that it
  // reads the same instant.
  std::time_t soon = std::time(nullptr) + 2;
  std::tm utc{};
  ::gmtime_r(&soon, &utc);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &utc);
  // The script has ten steps and their order is the order of the gateway's requests: two for the
  // chat, two for the job, three for each heartbeat pass.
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

  write_config(
      llm.port(),
      R"({"enabled": true, "token": ")" + telegram.token() + R"(", "allowFrom": ["alice"]})",
      // Progress texts off: only answers reach the chat.
      R"({"channels": {"sendProgress": false},
                   "gateway": {"heartbeat": {"enabled": true, "intervalS": 1}}})");
  // An empty HEARTBEAT.md (the workspace keeps it; a new one would get the template's text):
  // nothing for the heartbeat to do until the test writes tasks into it.
  fs::create_directories(home_ / "ws");
  // With an interval of one second, tasks present from the start would let the heartbeat take
  // answers meant for the chat and the job.
  corvane::util::write_file_atomic(home_ / "ws" / "HEARTBEAT.md", "");
  std::vector<std::string> environment = env(telegram.base_url(), "http://127.0.0.1:9");
  environment.push_back("TZ=UTC");
  CommandProcess gateway({CORVANE_BINARY, "gateway"}, environment);
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1, 30s)) << gateway.output();

  json::Object ask = private_message(42, "alice");
  ask["text"] = "remind me to stretch in a moment";
  telegram.push_update(update_of(std::move(ask)));
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 2, 30s)) << gateway.output();
  auto sends = telegram.calls_of("sendMessage");
  EXPECT_EQ(sends[0].params.at("text").as_string(), "Reminder set.");
  EXPECT_EQ(sends[1].params.at("text").as_string(), "Stretch now!");
  EXPECT_EQ(sends[1].params.at("chat_id").as_int64(), 42);
  auto recorded = llm.requests();
  // Requests 0 and 1 are the chat turn before and after the tool call, and 2 is the job's own
  // turn. The job's notification check may already have added a fourth.
  ASSERT_GE(recorded.size(), 3u);
  EXPECT_NE(json::dump(recorded[2].body).find("Time to stretch"), std::string::npos);

  // Only now does the heartbeat find something to do.
  corvane::util::write_file_atomic(home_ / "ws" / "HEARTBEAT.md", "- [ ] check the plants\n");
  ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 3, 30s)) << gateway.output();
  sends = telegram.calls_of("sendMessage");
  EXPECT_EQ(sends[2].params.at("text").as_string(), "The plants need water.");
  EXPECT_EQ(sends[2].params.at("chat_id").as_int64(), 42);

  // The pass after the skipping one starts only when that one has ended.
  ASSERT_TRUE(requests.wait_for(11, 60s)) << gateway.output();
  // Ten steps are scripted, so the eleventh request opens a third pass. By then the second pass is
  // over, and its "All fine." would have been the fourth message.
  EXPECT_EQ(telegram.calls_of("sendMessage").size(), 3u);
  EXPECT_EQ(gateway.terminate(), 0) << gateway.output();
  EXPECT_NE(gateway.output().find("Heartbeat: silenced by post-run evaluation"), std::string::npos)
      << gateway.output();
  EXPECT_NE(gateway.output().find("Heartbeat: every 1s"), std::string::npos) << gateway.output();

  loop.run([t = &telegram, l = &llm]() -> corvane::async::Awaitable<void> {
    co_await t->stop();
    co_await l->stop();
  });
}

TEST_F(GatewayCommand, EnabledChannelWithoutAllowFromStopsTheGateway) {
  // An empty script: the gateway should exit before it asks the model anything, and just the port
  // is needed for the settings.
  FakeLlmProcess llm(build_dir(), home_, "[]");
  for (const char* section : {R"({"enabled": true, "token": "123:abc"})",
                              R"({"enabled": true, "token": "123:abc", "allowFrom": []})"}) {
    write_config(llm.port(), section);
    CommandProcess gateway({CORVANE_BINARY, "gateway"},
                           env("http://127.0.0.1:9", "http://127.0.0.1:9"));
    // Waits instead of terminating, because the gateway has to give up by itself. The list is left
    // out in the first round and empty in the second, with the same result.
    EXPECT_EQ(gateway.wait_exit(20s), 1) << gateway.output();
    EXPECT_NE(
        gateway.output().find("Error: \"telegram\" has empty allowFrom (denies all). Set [\"*\"] "
                              "to allow everyone, or add specific user IDs."),
        std::string::npos)
        << gateway.output();
  }
}

}  // namespace
