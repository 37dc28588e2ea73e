// The heartbeat and the notification gate against a scripted model.
#include "corvane/heartbeat/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::heartbeat {
namespace {

namespace asio = boost::asio;
using corvane::testing::ManualClock;
using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;

json::Object args(std::string_view text) { return json::parse(text).as_object(); }

// The callbacks built by options() capture this and read the fixture's members when they are
// called. A test can therefore change result_, model_ or provider_ between two ticks of the same
// service, and executed_ and notified_ show which stages a tick reached.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<ScriptedProvider>();
    // The file needs text in it: with a blank one a tick ends before the model is asked.
    util::write_file_atomic(home_.workspace() / "HEARTBEAT.md", "- check the mail every morning");
  }
  HeartbeatOptions options(double interval_s = 60) {
    HeartbeatOptions o;
    o.workspace = home_.workspace();
    o.model_source = [this] { return ModelChoice{provider_, model_}; };
    o.on_execute = [this](std::string tasks) -> async::Awaitable<std::string> {
      executed_.push_back(tasks);
      co_return result_;
    };
    o.on_notify = [this](std::string response) -> async::Awaitable<void> {
      notified_.push_back(response);
      co_return;
    };
    o.interval_s = interval_s;
    o.clock = &clock_;
    return o;
  }
  // Drives io_ until the coroutine is done, so the checks after it see a finished tick.
  void run(async::Awaitable<void> body) { async::run_until_complete(io_, std::move(body)); }

  testing::TempHome home_{"heartbeat"};
  asio::io_context io_;
  ManualClock clock_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::string model_ = "model-a";
  std::string result_ = "You have 2 new mails from the bank.";
  std::vector<std::string> executed_;
  std::vector<std::string> notified_;
};

// Each case scripts two model replies, first the decision to run a task and then the gate's
// answer. A gate that answers in plain text still lets the result through.
TEST_F(HeartbeatTest, GateDecidesWhetherTheResultIsSent) {
  struct Case {
    const char* name;
    std::optional<const char*> gate_args;  // nullopt: the gate answers without a tool call
    bool sent;
    const char* log;
  };
  const Case cases[] = {
      {"skip", R"({"should_notify": false, "reason": "routine"})", false, "silenced"},
      {"notify", R"({"should_notify": true, "reason": "bank mail"})", true, "delivering"},
      {"no tool call", std::nullopt, true, "defaulting to notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what the previous case recorded must go, or the second case
    // would count four calls instead of two. executed_ keeps growing, which is why only its last
    // entry is checked.
    notified_.clear();
    provider_->calls.clear();
    provider_->push_tool_call("heartbeat", args(R"({"action":"run","tasks":"check the mail"})"));
    if (c.gate_args)
      provider_->push_tool_call("evaluate_notification", args(*c.gate_args));
    else
      provider_->push_text("I think yes");
    log::Capture logs;
    HeartbeatService hb(io_.get_executor(), options());
    run(hb.tick());
    // Stops the test here on a wrong count, since calls[1] is indexed below.
    ASSERT_EQ(provider_->calls.size(), 2u);
    EXPECT_EQ(executed_.back(), "check the mail");
    const auto& gate = provider_->calls[1];
    EXPECT_EQ(gate.options.max_tokens, 256);
    EXPECT_EQ(gate.options.temperature, 0.0);
    std::string user(gate.messages[1].at("content").as_string());
    // The gate is shown both the task and the result, because it judges the one against the other.
    EXPECT_EQ(user, "## Original task\ncheck the mail\n\n## Agent response\n" + result_);
    EXPECT_EQ(notified_.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(notified_[0], result_);
    }
    EXPECT_TRUE(logs.contains("info", c.log) || logs.contains("warning", c.log));
  }
}

TEST_F(HeartbeatTest, NothingToDoMakesNoFurtherCalls) {
  // A "skip" decision runs nothing.
  provider_->push_tool_call("heartbeat", args(R"({"action":"skip"})"));
  // One service runs all three ticks and the provider's call count adds up across them: 1 after
  // the skip, 2 after the empty result, and still 2 after the blank file.
  HeartbeatService hb(io_.get_executor(), options());
  run(hb.tick());
  EXPECT_EQ(provider_->calls.size(), 1u);
  EXPECT_TRUE(executed_.empty());
  // An empty result asks no gate and sends nothing.
  provider_->push_tool_call("heartbeat", args(R"({"action":"run","tasks":"t"})"));
  result_ = "";
  run(hb.tick());
  // The second call is the decision for this tick; a gate request would have made it three.
  EXPECT_EQ(provider_->calls.size(), 2u);
  EXPECT_TRUE(notified_.empty());
  // An empty file makes no model call at all.
  util::write_file_atomic(home_.workspace() / "HEARTBEAT.md", "  \n");
  run(hb.tick());
  EXPECT_EQ(provider_->calls.size(), 2u);
}

TEST_F(HeartbeatTest, FollowsTheCurrentProviderAndModel) {
  HeartbeatService hb(io_.get_executor(), options());
  provider_->push_tool_call("heartbeat", args(R"({"action":"skip"})"));
  run(hb.tick());
  // Keeps the replaced provider alive, so that its calls can still be counted after the switch.
  auto first = provider_;
  provider_ = std::make_shared<ScriptedProvider>();  // the configuration changed
  model_ = "model-b";
  provider_->push_tool_call("heartbeat", args(R"({"action":"skip"})"));
  run(hb.tick());
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0].options.model, "model-a");
  ASSERT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(provider_->calls[0].options.model, "model-b");
}

TEST_F(HeartbeatTest, IntervalBelowOneSecondFallsBackToTheDefault) {
  // 0.5 is positive but still below the limit, so a check for zero or less would not be enough.
  for (double bad : {0.0, 0.5, -3.0}) {
    log::Capture logs;
    HeartbeatService hb(io_.get_executor(), options(bad));
    EXPECT_EQ(hb.interval_s(), kDefaultIntervalS);
    EXPECT_TRUE(logs.contains("warning", "below 1 second"));
  }
  HeartbeatService hb(io_.get_executor(), options(0));
  log::Capture logs;
  // Answers whatever the background loop asks with "skip", so a tick costs exactly one model call
  // and no reply has to be queued.
  provider_->set_fallback([](const testing::RecordedCall&) {
    providers::LLMResponse r;
    r.finish_reason = "tool_calls";
    r.tool_calls.push_back(
        {.id = "c", .name = "heartbeat", .arguments = args(R"({"action":"skip"})")});
    return r;
  });
  hb.start();
  // The second start must only log. A second loop would make a model call of its own and break the
  // counts below.
  hb.start();
  EXPECT_TRUE(logs.contains("info", "Heartbeat already running"));
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    EXPECT_EQ(clock_.waited_seconds().back(), kDefaultIntervalS);
    // Must reach the end of the pending wait: if kDefaultIntervalS were raised above 1800, no tick
    // would come and this step would have to grow with it.
    clock_.advance(std::chrono::seconds(1800));
    co_await yield_until([&] { return provider_->calls.size() == 1; });
    co_await clock_.until_pending(1);  // the next wait, one interval later
  }());
  hb.stop();
  // A stopped io_context runs no handlers until it is restarted. poll() then runs what is ready
  // without blocking, and the count must not have moved.
  io_.restart();
  io_.poll();
  EXPECT_EQ(provider_->calls.size(), 1u);
}

// The first key in list order whose channel is enabled wins. Here feishu:9 is passed over because
// only telegram is enabled, and telegram:42:topic:7 comes before telegram:1. The key is split at
// its first colon only, so the rest, "42:topic:7", stays whole.
TEST(HeartbeatTarget, NewestSessionOfAnEnabledChannel) {
  auto sessions = [](std::vector<const char*> keys) {
    json::Array out;
    for (const char* k : keys) {
      json::Object s;
      s["key"] = k;
      out.push_back(s);
    }
    return out;
  };
  using Target = std::pair<std::string, std::string>;
  EXPECT_EQ(pick_target(sessions({"cli:direct", "system:x", "heartbeat", "feishu:9",
                                  "telegram:42:topic:7", "telegram:1"}),
                        {"telegram"}),
            Target("telegram", "42:topic:7"));
  // With no session on an enabled channel, or no sessions at all, the target falls back to cli and
  // direct.
  EXPECT_EQ(pick_target(sessions({"cli:direct", "email:a@b"}), {"telegram"}),
            Target("cli", "direct"));
  EXPECT_EQ(pick_target({}, {}), Target("cli", "direct"));
}

}  // namespace
}  // namespace corvane::heartbeat
