// The engine end to end in-process: iteration loop, turn processing, turn control.
#include "corvane/agent/agent_loop.hpp"

#include "agent/agent_loop_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "corvane/agent/memory.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/turn_record.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "support/fake_openai.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

namespace asio = boost::asio;
using corvane::testing::ManualClock;
using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;
using providers::LLMResponse;

// A tool the tests control: records the routing it saw, may be held open, may fail.
class ProbeTool : public tools::Tool {
 public:
  explicit ProbeTool(std::string name = "probe") : name_(std::move(name)) {
    // "value" is not listed as required, so a call with {} is valid too and several tests make
    // one.
    parameters_ =
        json::parse(R"({"type":"object","properties":{"value":{"type":"string"}}})").as_object();
  }
  std::string name() const override { return name_; }
  std::string description() const override { return "test probe"; }
  const json::Object& parameters() const override { return parameters_; }
  // Writes its routing to seen, waits if hold is set, then writes it again to seen_after.
  // Comparing the two lists shows whether a turn's context survived another turn running in
  // between. Both parameters are taken by value, so the coroutine frame owns them across the wait.
  async::Awaitable<std::string> execute(json::Object params, tools::ToolContext ctx) override {
    // Channel "telegram" with chat "A" gives "telegram/A/telegram:A". This comes before the wait,
    // so tests can poll seen to learn that the tool has been entered.
    seen.push_back(ctx.channel + "/" + ctx.chat_id + "/" + ctx.session_key);
    if (hold) {
      bool released = co_await release.wait();
      (void)released;
    }
    seen_after.push_back(ctx.channel + "/" + ctx.chat_id);
    // Imitates a tool that has already delivered an answer to the user. The record pointer is used
    // without a check, so a turn that runs the probe with this flag needs a turn record in its
    // context.
    if (send_message) {
      ctx.records->message_sent = true;
      ctx.records->sent_content = "sent by tool";
    }
    std::string value;
    // A missing value or one that is not a string counts as empty, so {} yields "probe:".
    if (auto it = params.find("value"); it != params.end() && it->value().is_string())
      value = std::string(it->value().get_string());
    // A preset result replaces the echo. Tests put text starting with "Error:" here to make the
    // loop treat the call as failed.
    if (!result.empty()) co_return result;
    co_return "probe:" + value;
  }

  std::vector<std::string> seen;
  std::vector<std::string> seen_after;
  // When set, every call waits between `seen` and `seen_after` until `release` is set.
  bool hold = false;
  // One set_value lets through the calls already waiting as well as later ones, so a test can free
  // two turns at once.
  async::OneShot<bool> release;
  // Empty means the probe echoes its argument.
  std::string result;
  bool send_message = false;

 private:
  std::string name_;
  json::Object parameters_;
};

// Builds a model answer that asks for one tool. Without text the content stays unset, so the loop
// has no interim text to report and a test sees two progress events for the call instead of three.
LLMResponse tool_call(std::string name, json::Object args, std::string id = "call_1",
                      std::optional<std::string> text = std::nullopt) {
  LLMResponse r;
  r.content = std::move(text);
  r.finish_reason = "tool_calls";
  r.tool_calls.push_back(
      {.id = std::move(id), .name = std::move(name), .arguments = std::move(args)});
  return r;
}

// The finish reason keeps its default and no usage is filled in, so such an answer leaves no usage
// record.
LLMResponse text(std::string t) {
  LLMResponse r;
  r.content = std::move(t);
  return r;
}

// The top level must be an object; callers pass literal JSON.
json::Object obj(std::string_view text) { return json::parse(text).as_object(); }

std::string role_of(const json::Value& m) {
  return std::string(m.as_object().at("role").as_string());
}

// Stops the consume loop: it notices at the end of its current 1-second wait, which the clock
// ends at once.
async::Awaitable<void> stop_loop(AgentLoop* loop, async::Task<void> runner, ManualClock* clock) {
  // The stop request has to come before the clock moves. The other way round, the loop would wake,
  // find nothing to stop for and begin another wait that nobody ends.
  loop->stop();
  // Waits until the loop has really armed its timer; an advance made earlier would pass without
  // waking it.
  co_await clock->until_pending(1);
  clock->advance(std::chrono::seconds(1));
  // Joining keeps the runner from outliving the test body that started it.
  co_await runner.join();
}

// Gives a test its own home directory, bus, manual clock and scripted provider around one loop.
// Nothing runs in the background: tasks placed on io_ move forward while run() drives it, so a
// test decides when work happens and when time passes.
class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.root();
    // The configuration path and file are in place before the loop is built, so the loop cannot
    // pick up a configuration from outside the temporary home.
    config::set_config_path(root_ / "config.json");
    util::write_file_atomic(root_ / "config.json", "{}", 0600);
    provider_ = std::make_shared<ScriptedProvider>();
    make_loop();
  }
  // Destroys the loop while the clock, bus and io_context it was built with still exist.
  void TearDown() override { loop_.reset(); }

  // Replaces the loop from SetUp when a test needs other options or services. Workspace and clock
  // are overwritten whatever the caller passes. A fresh probe is registered too, so settings made
  // on the earlier probe_ are lost; call this first and configure the probe afterwards.
  void make_loop(AgentLoopOptions options = {}, AgentServices services = {}) {
    options.workspace = home_.workspace();
    options.clock = &clock_;
    loop_ = std::make_unique<AgentLoop>(io_.get_executor(), bus_, provider_, options,
                                        std::move(services));
    probe_ = std::make_shared<ProbeTool>();
    loop_->tools().register_tool(probe_);
  }

  // Drives io_ until the awaitable finishes and returns its result. Other tasks on io_ progress
  // meanwhile, which is how a turn spawned earlier gets to run while a test waits for a timer.
  template <class T>
  T run(async::Awaitable<T> aw) {
    return async::run_until_complete(io_, std::move(aw));
  }

  // With the defaults the message belongs to session "telegram:42", the key that the session and
  // audit checks use.
  bus::InboundMessage inbound(std::string content, std::string channel = "telegram",
                              std::string chat = "42") {
    bus::InboundMessage m;
    m.channel = std::move(channel);
    m.chat_id = std::move(chat);
    m.sender_id = "user1";
    m.content = std::move(content);
    // The browser front end shows approvals and the message tool's output as the answer.
    if (m.channel == "web") m.capabilities = {.approvals = true, .message_tool_is_reply = true};
    return m;
  }

  // Empties the bus. The size is checked before each read, because reading an empty bus would wait
  // for a message that may not come.
  std::vector<bus::OutboundMessage> drain_outbound() {
    std::vector<bus::OutboundMessage> out;
    while (bus_.outbound_size() > 0) {
      auto m = run(bus_.consume_outbound());
      out.push_back(std::move(m));
    }
    return out;
  }

  // Like drain_outbound, but drops messages whose _progress flag is true, which leaves the
  // answers. A message without the flag, or with a value that is not a boolean, is kept.
  std::vector<bus::OutboundMessage> replies() {
    std::vector<bus::OutboundMessage> out;
    for (auto& m : drain_outbound()) {
      auto it = m.metadata.find("_progress");
      if (it != m.metadata.end() && it->value().is_bool() && it->value().get_bool()) continue;
      out.push_back(std::move(m));
    }
    return out;
  }

  // Two messages, system and user. The history sizes expected in the tests count up from these
  // two.
  json::Array initial(std::string user = "hi") {
    json::Array a;
    a.push_back(obj(R"({"role":"system","content":"sys"})"));
    json::Object u;
    u["role"] = "user";
    u["content"] = user;
    a.push_back(u);
    return a;
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // loop that writes into it.
  corvane::testing::TempHome home_{"loop"};
  std::filesystem::path root_;
  ManualClock clock_;
  asio::io_context io_;
  bus::MessageBus bus_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::unique_ptr<AgentLoop> loop_;
  std::shared_ptr<ProbeTool> probe_;
};

// ---- iteration loop -------------------------------------------------------------------------

TEST_F(AgentLoopTest, FinalContentRulesForAnswersWithoutToolCalls) {
  // An unset expected value means the run ends without final content. assistant_appended tells
  // whether the answer joins the history.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string finish;
    std::optional<std::string> expected;
    bool assistant_appended;
  };
  // A closed think block is cut out and the rest trimmed; an unclosed one is left as it is. An
  // error answer becomes the final content, with a stock sentence if it has no text, but stays out
  // of the history so that later calls do not see it as something the assistant said.
  const Case cases[] = {
      {"think removed", "<think>plan</think>Done.", "stop", "Done.", true},
      {"only think", "<think>plan\nmore</think>  ", "stop", std::nullopt, true},
      {"unclosed think kept", "<think>x", "stop", "<think>x", true},
      {"error with text", "Error: boom", "error", "Error: boom", false},
      {"error without text", "", "error", "Sorry, I encountered an error calling the AI model.",
       false},
  };
  for (const auto& c : cases) {
    LLMResponse r;
    r.content = c.content;
    r.finish_reason = c.finish;
    provider_->push(r);
    auto result = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
    EXPECT_EQ(result.final_content, c.expected) << c.name;
    // The two starting messages plus the answer make 3; an error answer leaves 2.
    EXPECT_EQ(result.messages.size(), c.assistant_appended ? 3u : 2u) << c.name;
  }
}

TEST_F(AgentLoopTest, IterationLimitStopsAfterExactlyThatManyModelCalls) {
  AgentLoopOptions options;
  options.max_iterations = 1;
  make_loop(options);
  // The model asks for the tool whenever it is called, so the iteration limit is the one thing
  // that can end this run.
  provider_->set_fallback([](const corvane::testing::RecordedCall&) {
    return tool_call("probe", obj(R"({"value":"again"})"));
  });
  auto result = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
  // With a limit of 1 the single model call is followed by its tool run, and the loop then gives
  // up without asking again.
  EXPECT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(result.tools_used, std::vector<std::string>{"probe"});
  EXPECT_EQ(result.final_content,
            "I reached the maximum number of tool call iterations (1) without completing the "
            "task. You can try breaking the task into smaller steps.");
  // system, user, assistant with the call, tool result
  ASSERT_EQ(result.messages.size(), 4u);
  // The last permitted tool call still gets its result, so the history does not end on an
  // unanswered call.
  EXPECT_EQ(role_of(result.messages[3]), "tool");
}

TEST_F(AgentLoopTest, ToolRoundTripFeedsResultsBackAndReportsEveryStep) {
  // Text and a tool call come in one answer. The think block shows where text is stripped and
  // where it is not, and the accented letter checks that arguments reach the tool and the progress
  // text unescaped.
  provider_->push(
      tool_call("probe", obj(R"({"value":"héllo"})"), "c1", "<think>x</think>Let me look."));
  provider_->push(text("All done."));
  std::vector<ProgressEvent> events;
  // The callback keeps a reference to events, so the vector has to live until the run has
  // finished.
  ProgressCallback cb = [&events](ProgressEvent e) -> async::Awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  };
  auto result = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, cb, {}));
  EXPECT_EQ(result.final_content, "All done.");
  ASSERT_EQ(provider_->calls.size(), 2u);
  const auto& second = provider_->calls[1].messages;
  // System, user, the assistant message with the call, and the tool result.
  ASSERT_EQ(second.size(), 4u);
  const auto& assistant = second[2].as_object();
  EXPECT_EQ(assistant.at("content").as_string(), "<think>x</think>Let me look.");  // raw text kept
  EXPECT_EQ(assistant.at("tool_calls").as_array().size(), 1u);
  const auto& tool = second[3].as_object();
  // The result repeats the id of the call, which is how the model matches the two.
  EXPECT_EQ(tool.at("tool_call_id").as_string(), "c1");
  EXPECT_EQ(tool.at("name").as_string(), "probe");
  EXPECT_EQ(tool.at("content").as_string(), "probe:héllo");

  // Interim text, tool start and tool end, in that order. The text event is stripped of its think
  // block, unlike the copy sent back to the model.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, "Let me look.");
  EXPECT_FALSE(events[0].tool_start);
  EXPECT_EQ(events[1].text, "probe({\"value\": \"héllo\"})");
  EXPECT_TRUE(events[1].tool_start);
  EXPECT_EQ(events[1].tool_id, "c1");
  EXPECT_EQ(events[2].text, "probe completed");
  EXPECT_TRUE(events[2].tool_end);
  // Just the presence of a duration is checked, not its value.
  EXPECT_TRUE(events[2].duration.has_value());
}

TEST_F(AgentLoopTest, FailingToolReportsFullResultAndAuditsTheError) {
  probe_->result = "Error: bad value";
  provider_->push(tool_call("probe", obj(R"({"value":"a"})"), "c1"));
  provider_->push(text("ok"));
  std::vector<ProgressEvent> events;
  ProgressCallback cb = [&events](ProgressEvent e) -> async::Awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  };
  // The message supplies the session key that the audit lines must carry.
  auto msg = inbound("x");
  auto result = run(peer(loop_)._run_agent_loop(initial(), msg, cb, {}));
  EXPECT_EQ(result.final_content, "ok");
  // Two events, not three, because this answer has no text beside its call.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].tool_error);
  // The failure event carries the complete result, including the hint appended for the model.
  EXPECT_EQ(events[1].detail, std::string("Error: bad value") + tools::kErrorHint);
  // A call leaves two audit entries: "pending" when it is requested and the outcome once it has
  // run.
  auto audit = util::read_file(root_ / "workspace" / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find(R"("action": "tool.probe.requested", "outcome": "pending")"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("action": "tool.probe.executed", "outcome": "error")"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("session_key": "telegram:42")"), std::string::npos) << audit;
}

// Arguments the provider reports as cut off are not run; the model is told to send them again,
// while a complete call beside it runs as usual.
TEST_F(AgentLoopTest, CutOffToolArgumentsAreNotRun) {
  providers::LLMResponse reply = tool_call("probe", obj(R"({"value":"cut"})"), "c1");
  // The arguments are a well-formed object all the same, so it must be the provider's flag and not
  // a parse error that holds the call back.
  reply.tool_calls[0].arguments_cut_off = true;
  reply.tool_calls.push_back({.id = "c2", .name = "probe", .arguments = obj(R"({"value":"b"})")});
  provider_->push(std::move(reply));
  provider_->push(text("ok"));
  auto result = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, {}, {}));
  EXPECT_EQ(result.final_content, "ok");
  EXPECT_EQ(probe_->seen.size(), 1u);  // only the complete call ran
  ASSERT_EQ(provider_->calls.size(), 2u);
  const auto& second = provider_->calls[1].messages;
  // System, user, assistant and two tool results. The call that was held back gets a result as
  // well, since the chat API expects one for each call id; results keep the order of the calls, c1
  // at index 3 and c2 at 4.
  ASSERT_EQ(second.size(), 5u);
  std::string cut = std::string(second[3].at("content").as_string());
  EXPECT_TRUE(cut.starts_with("Error: the arguments of this tool call were cut off")) << cut;
  EXPECT_NE(cut.find("again"), std::string::npos) << cut;
  EXPECT_EQ(second[4].at("content").as_string(), "probe:b");
}

TEST_F(AgentLoopTest, RepeatedIdenticalFailureEndsTheRunButDifferentArgumentsDoNot) {
  // The probe fails throughout this test; what differs below is the arguments.
  probe_->result = "Error: nope";
  // Same call twice: stop after the second.
  provider_->push(tool_call("probe", obj(R"({"value":"a"})"), "c1"));
  // The id is new but name and arguments match the first call, so a repeat is recognised without
  // regard to the id.
  provider_->push(tool_call("probe", obj(R"({"value":"a"})"), "c2"));
  // Stays queued, because the run ends after the second failure; the next run picks it up.
  provider_->push(text("never reached"));
  auto result = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
  EXPECT_EQ(provider_->calls.size(), 2u);
  EXPECT_EQ(result.final_content,
            "probe was called repeatedly with invalid parameters, so I stopped this tool loop. "
            "For an existing local file, attach it with source_type=\"local_file\" and a real "
            "path instead of inline null content.");

  // Different arguments each time: the loop goes on to the answer.
  auto leftover = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
  EXPECT_EQ(leftover.final_content, "never reached");  // the third answer was never asked for
  // Resets the recorded calls so the count below covers the next run alone.
  provider_->calls.clear();
  // These arguments already failed twice in the first run. That does not count here: the repeat
  // check starts anew with a run.
  provider_->push(tool_call("probe", obj(R"({"value":"a"})"), "c1"));
  provider_->push(tool_call("probe", obj(R"({"value":"b"})"), "c2"));
  provider_->push(text("answer"));
  auto second = run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
  EXPECT_EQ(second.final_content, "answer");
  // Two failing tool rounds and the answer.
  EXPECT_EQ(provider_->calls.size(), 3u);
}

TEST_F(AgentLoopTest, GuidanceQueuedDuringAToolShowsUpBeforeTheNextModelCall) {
  // Keeps the tool open so that the guidance certainly arrives in the middle of it.
  probe_->hold = true;
  provider_->push(tool_call("probe", obj(R"({"value":"slow"})"), "c1"));
  provider_->push(text("done"));
  auto msg = inbound("start", "web", "chat1");
  // The blanks around the text check that it is trimmed before it is echoed, stored or shown to
  // the model.
  auto guidance = inbound("  use the blue one  ", "web", "chat1");
  guidance.metadata["control"] = "guidance";
  // Takes what it needs as parameters instead of captures: parameters are copied into the
  // coroutine frame, whereas captures live in the lambda object and would be gone if that died
  // before the coroutine ended.
  auto body = [](AgentLoop* loop, ProbeTool* probe, bus::InboundMessage msg,
                 bus::InboundMessage guidance) -> async::Awaitable<LoopResult> {
    auto ex = co_await asio::this_coro::executor;
    // The guidance arrives while the tool runs.
    auto side = [](AgentLoop* loop, ProbeTool* probe,
                   bus::InboundMessage g) -> async::Awaitable<void> {
      // The probe fills seen just before it starts to wait, so a non-empty list means the tool is
      // running.
      std::function<bool()> tool_running = [probe] { return !probe->seen.empty(); };
      co_await yield_until(tool_running);
      // Guidance first, release second: once the tool returns, the loop goes on to its next model
      // call and would miss guidance queued later.
      peer(loop)._handle_guidance(g);
      probe->release.set_value(true);
    };
    // Spawned before the run is awaited, because this coroutine is suspended for the whole run and
    // could not deliver anything itself.
    async::Task<void>::spawn(ex, side(loop, probe, guidance));
    std::optional<bus::InboundMessage> origin = msg;
    auto pending = peer(loop)._run_agent_loop(json::Array{}, std::move(origin), nullptr, {});
    auto result = co_await std::move(pending);
    co_return result;
  };
  auto result = run(body(loop_.get(), probe_.get(), msg, guidance));
  ASSERT_EQ(provider_->calls.size(), 2u);
  const auto& second = provider_->calls[1].messages;
  // The run began with an empty history, so index 0 is the assistant's call, 1 the tool result and
  // 2 the guidance.
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(role_of(second[1]), "tool");
  EXPECT_EQ(second[2].as_object().at("content").as_string(), "[实时引导] use the blue one");
  // Echoed and persisted at once.
  auto out = drain_outbound();
  // The run was given no progress callback, so the echo is the one message on the bus.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "use the blue one");
  EXPECT_TRUE(out[0].metadata.at("_guidance_received").as_bool());
  auto session = loop_->sessions().get_or_create("web:chat1");
  // Running the loop directly does not save the turn; the single stored message comes from the
  // guidance handler.
  ASSERT_EQ(session->messages.size(), 1u);
  EXPECT_TRUE(session->messages[0].as_object().at("is_guidance").as_bool());

  // Blank guidance: no echo, nothing stored.
  auto blank = inbound("   ", "web", "chat1");
  blank.metadata["control"] = "guidance";
  peer(loop_)._handle_guidance(blank);
  EXPECT_EQ(bus_.outbound_size(), 0u);
  EXPECT_EQ(session->messages.size(), 1u);
}

// Keeps a copy of each record in the order received, for the test to inspect.
class RecordingUsage : public UsageSink {
 public:
  void record(const UsageRecord& r) override { records.push_back(r); }
  std::vector<UsageRecord> records;
};

TEST_F(AgentLoopTest, UsageIsRecordedPerModelCallUnderTheSessionOrUnknown) {
  auto usage = std::make_shared<RecordingUsage>();
  make_loop({}, AgentServices{.usage_recorder = usage});
  LLMResponse r = text("hi");
  // Of these numbers the test looks at three: 10 input tokens, 2 of them cached, and 5 output
  // tokens.
  r.usage = providers::build_usage(10, 2, 1, 5, 3);
  provider_->push(r);
  provider_->push(text("no usage"));
  // No message is passed, so there is no session to book the call under and the record says
  // "unknown".
  run(peer(loop_)._run_agent_loop(initial(), std::nullopt, nullptr, {}));
  run(peer(loop_)._run_agent_loop(initial(), inbound("x"), nullptr, {}));
  ASSERT_EQ(usage->records.size(), 1u);  // an empty usage map records nothing
  EXPECT_EQ(usage->records[0].session_id, "unknown");
  EXPECT_EQ(usage->records[0].provider, "scripted");
  EXPECT_EQ(usage->records[0].model, "scripted-model");
  EXPECT_EQ(usage->records[0].input_tokens, 10);
  EXPECT_EQ(usage->records[0].cached_input_tokens, 2);
  EXPECT_EQ(usage->records[0].output_tokens, 5);
}

// ---- approvals ------------------------------------------------------------------------------

TEST_F(AgentLoopTest, WhoIsAskedBeforeAShellCommandRuns) {
  // with_msg false stands for a call that has no inbound message behind it and passes a null
  // pointer.
  struct Case {
    const char* name;
    bool with_msg;
    std::string channel;
    bool can_approve;
    std::string tool;
    std::string command;
    bool ask;
  };
  // A question is asked when four things hold together: there is a message, its front end can show
  // approvals, the tool is "exec" and the command is not blank. Each of the cases that expect no
  // question breaks one of them. How harmful the command looks plays no part: "ls" is asked about,
  // while "rm -rf /" without the capability is not.
  const Case cases[] = {
      {"browser ls asks with generic reason", true, "web", true, "exec", "ls", true},
      {"a channel that cannot show approvals never asks", true, "telegram", false, "exec",
       "rm -rf /", false},
      {"the capability decides, not the name", true, "telegram", true, "exec", "ls", true},
      {"a web-named channel without the capability", true, "web", false, "exec", "ls", false},
      {"internal callers never ask", false, "web", true, "exec", "rm -rf /", false},
      {"other tools never ask", true, "web", true, "read_file", "ls", false},
      {"blank command", true, "web", true, "exec", "   ", false},
  };
  for (const auto& c : cases) {
    auto msg = inbound("x", c.channel, "1");
    // Overrides what inbound() set for "web", so that channel name and capability can be varied
    // independently.
    msg.capabilities.approvals = c.can_approve;
    json::Object args;
    args["command"] = c.command;
    auto check =
        peer(loop_)._should_confirm_high_risk_exec(c.with_msg ? &msg : nullptr, c.tool, args);
    EXPECT_EQ(check.ask, c.ask) << c.name;
    if (check.ask) {
      // The reason is the same general sentence for whatever command is asked about.
      EXPECT_EQ(check.reason,
                "Shell commands can modify files, install software, access the network, or "
                "change the local environment.")
          << c.name;
      // The arguments name no directory, so the workspace is reported.
      EXPECT_EQ(check.working_dir, (root_ / "workspace").string());
    }
  }
}

TEST_F(AgentLoopTest, UnansweredApprovalTimesOutWithTheRefusalAndTimeoutAudit) {
  AgentLoopOptions options;
  options.exec_config.approval_timeout_s = 0;  // waits 1 second
  make_loop(options);
  provider_->push(tool_call("exec", obj(R"({"command":"echo hi"})"), "c1"));
  provider_->push(text("ok"));
  // Started as a task, not run to completion, because the turn blocks on the approval until the
  // test moves the clock.
  auto turn = async::Task<LoopResult>::spawn(
      io_.get_executor(),
      peer(loop_)._run_agent_loop(json::Array{}, inbound("x", "web", "b1"), nullptr, {}));
  // Once a timer is pending, the turn has asked its question and is waiting for the answer.
  run(clock_.until_pending(1));
  EXPECT_EQ(clock_.next_timeout(), std::optional<async::Duration>(std::chrono::seconds(1)));
  // 999 of 1000 milliseconds: the request must still be open. The next advance supplies the last
  // one and expires it.
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(loop_->pending_approval_count(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  auto result = run(turn.wait());
  ASSERT_EQ(provider_->calls.size(), 2u);
  // A refusal is an ordinary tool result for the model, and the turn goes on to its second call.
  const auto& tool = provider_->calls[1].messages.back().as_object();
  EXPECT_EQ(tool.at("content").as_string(),
            "Error: Command execution was not approved by the user.");
  auto out = drain_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "echo hi");
  // Built from the session key and the call id: "web:b1" and "c1".
  EXPECT_EQ(out[0].metadata.at("_approval_id").as_string(), "web:b1:c1");
  // The message carries the configured 0, not the one second that is actually waited.
  EXPECT_EQ(out[0].metadata.at("_approval_timeout_s").as_int64(), 0);
  auto audit = util::read_file(root_ / "workspace" / "logs" / "audit.jsonl");
  // The approval and the call are audited separately: the approval as "timeout", the command that
  // therefore did not run as "rejected".
  EXPECT_NE(audit.find(R"("action": "tool.exec.approval_resolved", "outcome": "timeout")"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("action": "tool.exec.executed", "outcome": "rejected")"),
            std::string::npos);
  EXPECT_EQ(loop_->pending_approval_count(), 0u);
}

TEST_F(AgentLoopTest, ApprovalAnswersAreCheckedAgainstTheSession) {
  provider_->push(tool_call("exec", obj(R"({"command":"echo approved-run"})"), "c1"));
  provider_->push(text("ok"));
  // The turn and the answers to its question share one thread, so the answers come from a second
  // coroutine that waits for the question to appear.
  auto body = [](AgentLoop* loop, bus::MessageBus* bus,
                 std::vector<std::string>* notes) -> async::Awaitable<LoopResult> {
    auto ex = co_await asio::this_coro::executor;
    auto answers = [](AgentLoop* loop, bus::MessageBus* bus,
                      std::vector<std::string>* notes) -> async::Awaitable<void> {
      std::function<bool()> asked = [loop] { return loop->pending_approval_count() > 0; };
      co_await yield_until(asked);
      // Channel and chat determine the session the answer speaks for, so changing the chat alone
      // makes it a foreign one.
      auto answer = [](std::string chat, std::string id, bool approved) {
        bus::InboundMessage m;
        m.channel = "web";
        m.chat_id = std::move(chat);
        m.sender_id = "u";
        m.capabilities.approvals = true;
        m.metadata["control"] = "tool_approval";
        m.metadata["approval_id"] = std::move(id);
        m.metadata["approved"] = approved;
        return m;
      };
      // Carries the correct id and still has to be refused, because knowing an id does not make
      // the sender its owner.
      peer(loop)._handle_tool_approval(answer("other", "web:b1:c1", true));  // another session
      peer(loop)._handle_tool_approval(answer("b1", "web:b1:nope", true));   // unknown id
      // Counted before the valid answer; taken afterwards, it could not show that the first two
      // left the request open.
      notes->push_back(std::to_string(loop->pending_approval_count()));
      // The blanks around the id are trimmed before the lookup. This answer releases the turn, and
      // as the clock stands still here, no timeout could do it instead.
      peer(loop)._handle_tool_approval(answer("b1", " web:b1:c1 ", true));  // the owner
    };
    async::Task<void>::spawn(ex, answers(loop, bus, notes));
    bus::InboundMessage msg;
    msg.channel = "web";
    msg.chat_id = "b1";
    msg.sender_id = "u";
    msg.capabilities.approvals = true;
    std::optional<bus::InboundMessage> origin = msg;
    auto pending = peer(loop)._run_agent_loop(json::Array{}, std::move(origin), nullptr, {});
    auto result = co_await std::move(pending);
    co_return result;
  };
  std::vector<std::string> notes;
  auto result = run(body(loop_.get(), &bus_, &notes));
  EXPECT_EQ(notes, std::vector<std::string>{"1"});  // still waiting after the foreign answers
  auto out = drain_outbound();
  std::vector<std::string> texts;
  for (auto& m : out) texts.push_back(m.content);
  // The question, then one notice for each rejected answer. The accepted answer produces no
  // message of its own.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "echo approved-run",
                       "This approval request does not belong to the current session.",
                       "This approval request has expired."}));
  const auto& tool = provider_->calls[1].messages.back().as_object();
  // The output of echo is in the result, so the command really ran after the approval.
  EXPECT_NE(std::string(tool.at("content").as_string()).find("approved-run"), std::string::npos);
}

// ---- turn processing ------------------------------------------------------------------------

TEST_F(AgentLoopTest, TurnIsSavedWithTruncatedToolResultsAndStrippedMetadata) {
  // Longer than the 16000 characters that are kept when a result is saved.
  probe_->result = std::string(20000, 'x');
  provider_->push(tool_call("probe", obj("{}"), "c1"));
  provider_->push(text("finished"));
  auto reply = run(peer(loop_)._process_message(inbound("do it")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "finished");
  // The model saw the whole result.
  EXPECT_EQ(provider_->calls[1].messages.back().as_object().at("content").as_string().size(),
            20000u);
  auto session = loop_->sessions().get_or_create("telegram:42");
  // User message, assistant call, tool result and final answer; the system prompt is not stored.
  ASSERT_EQ(session->messages.size(), 4u);
  const auto& user = session->messages[0].as_object();
  EXPECT_EQ(user.at("content").as_string(), "do it");
  EXPECT_TRUE(user.contains("timestamp"));
  const auto& tool = session->messages[2].as_object();
  // Shortening affects the saved copy alone: 16000 characters plus a 16-character marker, against
  // the full 20000 the model received.
  EXPECT_EQ(tool.at("content").as_string(), std::string(16000, 'x') + "\n... (truncated)");
  // Timeline from the bus progress callback.
  ASSERT_EQ(session->timeline_events.size(), 2u);
  const auto& start = session->timeline_events[0].as_object();
  EXPECT_EQ(start.at("id").as_string(), "c1-start");
  // Timeline entries point to their turn through the timestamp of its user message, so the two
  // must stay identical.
  EXPECT_EQ(start.at("turnId"), user.at("timestamp"));
  const auto& end = session->timeline_events[1].as_object();
  EXPECT_EQ(end.at("id").as_string(), "c1-end");
  // The end entry shows the call itself, not its long result.
  EXPECT_EQ(end.at("content").as_string(), "probe({})");
  // Saved to disk.
  SessionManager fresh(root_ / "workspace");
  EXPECT_EQ(fresh.get_or_create("telegram:42")->messages.size(), 4u);
}

TEST_F(AgentLoopTest, CommandsAndEmptyAnswers) {
  provider_->push(text("first answer"));
  run(peer(loop_)._process_message(inbound("hello")));
  ASSERT_EQ(loop_->sessions().get_or_create("telegram:42")->messages.size(), 2u);

  // Commands are answered without a model call; no answer is queued for this one.
  auto help = run(peer(loop_)._process_message(inbound("/help")));
  EXPECT_EQ(help->content,
            "🐈 Corvane commands:\n/new — Start a new conversation\n/stop — Stop the current "
            "task\n/restart — Restart the bot\n/help — Show available commands");

  // Blanks and letter case do not matter for a command.
  auto fresh = run(peer(loop_)._process_message(inbound("  /NEW ")));
  EXPECT_EQ(fresh->content, "New session started.");
  EXPECT_TRUE(loop_->sessions().get_or_create("telegram:42")->messages.empty());

  // Leaves nothing once the think block is removed, which leads to the stock sentence below.
  provider_->push(text("<think>only thinking</think>"));
  // The whole text has to equal the command; with a word after it, the message goes to the model.
  auto empty = run(peer(loop_)._process_message(inbound("/new please")));  // an ordinary message
  EXPECT_EQ(empty->content, "I've completed processing but have no response to give.");
  auto session = loop_->sessions().get_or_create("telegram:42");
  // The stock sentence is sent to the user but not saved, so the model will not later read it as
  // its own answer.
  ASSERT_EQ(session->messages.size(), 1u);  // only the user message
  EXPECT_EQ(session->messages[0].as_object().at("content").as_string(), "/new please");
  run(loop_->close_mcp());
}

TEST_F(AgentLoopTest, MessageToolAnswerSuppressesTheReplyExceptOnTheWeb) {
  // From here on the probe reports that it has already sent a message to the user.
  probe_->send_message = true;
  // The difference comes from the message_tool_is_reply capability that inbound() sets for "web".
  // With it, the text the tool sent becomes the reply; without it, the reply is dropped so the
  // user is not answered twice. The model's "final" is not returned in either case.
  for (std::string channel : {"telegram", "web"}) {
    provider_->push(tool_call("probe", obj("{}"), "c1"));
    provider_->push(text("final"));
    auto reply = run(peer(loop_)._process_message(inbound("x", channel, "9")));
    if (channel == "web") {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->content, "sent by tool");
    } else {
      EXPECT_FALSE(reply) << channel;
    }
  }
  // A front end that waits for every answer gets the end-of-turn marker of a turn without reply.
  provider_->push(tool_call("probe", obj("{}"), "c1"));
  provider_->push(text("final"));
  // Clears what the earlier turns left on the bus, so the check below sees this turn alone.
  drain_outbound();
  auto msg = inbound("x", "cli", "direct");
  msg.capabilities.reply_always = true;
  msg.metadata["k"] = "v";
  // Goes through _dispatch because that step publishes to the bus, while _process_message just
  // returns the reply.
  run(peer(loop_)._dispatch(msg));
  auto out = replies();
  ASSERT_EQ(out.size(), 1u);
  // The content is empty and the metadata of the request is copied, so a waiting front end can
  // match the marker to what it asked.
  EXPECT_EQ(out[0].content, "");
  EXPECT_EQ(out[0].metadata.at("k").as_string(), "v");
}

TEST_F(AgentLoopTest, SystemAnnouncementsAnswerInTheOriginSession) {
  struct Case {
    std::string chat_id;
    std::optional<std::string> override_key;
    std::string session;
    std::string channel;
    std::string chat;
  };
  // The chat id holds the origin and is split at its first colon: "web:web:1a2b3c4d5e6f" gives
  // channel "web" and chat "web:1a2b3c4d5e6f". Without a colon the channel is "cli". The session
  // is channel and chat joined again unless an override is set; the second case needs one, since
  // joining would give "web:web:1a2b3c4d5e6f".
  const Case cases[] = {
      {"telegram:42", std::nullopt, "telegram:42", "telegram", "42"},
      {"web:web:1a2b3c4d5e6f", "web:1a2b3c4d5e6f", "web:1a2b3c4d5e6f", "web", "web:1a2b3c4d5e6f"},
      {"nocolon", std::nullopt, "cli:nocolon", "cli", "nocolon"},
  };
  for (const auto& c : cases) {
    provider_->push(text("summary for " + c.session));
    bus::InboundMessage m;
    m.channel = "system";
    m.sender_id = "subagent";
    m.chat_id = c.chat_id;
    m.content = "result";
    // Left unset in the cases whose session follows from the chat id.
    m.session_key_override = c.override_key;
    auto reply = run(peer(loop_)._process_message(m));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->channel, c.channel);
    EXPECT_EQ(reply->chat_id, c.chat);
    EXPECT_EQ(reply->content, "summary for " + c.session);
    // Looks in the origin session, where the announcement has to be stored for the conversation to
    // continue from it.
    auto session = loop_->sessions().get_or_create(c.session);
    ASSERT_FALSE(session->messages.empty()) << c.session;
    EXPECT_EQ(role_of(session->messages[0]), "assistant");  // a sub-agent speaks as assistant
  }
}

TEST(AgentLoopStatic, KnowledgeCitations) {
  // Chunks differ in their id alone. They carry no document or knowledge base name, so the
  // citation has to fall back on the ids.
  auto chunk = [](int id) {
    json::Object c;
    c["id"] = id;
    c["document_id"] = "d";
    c["knowledge_base_id"] = "kb";
    c["content"] = "  " + std::string(200, 'a') + "  ";
    c["score"] = 0.5;
    return json::Value(c);
  };
  // Three copies of one chunk must merge into a single citation.
  json::Array same{chunk(1), chunk(1), chunk(1)};
  auto one = build_knowledge_citations(same);
  ASSERT_EQ(one.size(), 1u);
  const auto& c = one[0].as_object();
  // The number 1 comes out as text.
  EXPECT_EQ(c.at("id").as_string(), "1");
  EXPECT_EQ(c.at("knowledge_base_name").as_string(), "kb");
  EXPECT_EQ(c.at("document_name").as_string(), "d");
  // The content is trimmed to 200 characters, then cut to 177 plus three dots, 180 in total.
  EXPECT_EQ(c.at("excerpt").as_string(), std::string(177, 'a') + "...");
  json::Array seven;
  for (int i = 0; i < 7; ++i) seven.push_back(chunk(i));
  // Seven different chunks still yield no more than three citations.
  EXPECT_EQ(build_knowledge_citations(seven).size(), 3u);
}

// ---- concurrency and control ----------------------------------------------------------------

TEST_F(AgentLoopTest, ConcurrentTurnsOfTwoSessionsEachSeeTheirOwnRouting) {
  probe_->hold = true;
  // A fallback instead of a queue, because the two turns reach the model in an order the test does
  // not fix; the answer depends on the history passed in, not on who calls first.
  provider_->set_fallback([](const corvane::testing::RecordedCall& call) {
    // Ask for the probe once per turn, then answer.
    const auto& last = call.messages.back().as_object();
    // A tool result at the end means this turn has had its probe call.
    if (last.at("role").as_string() == "tool") return text("answered");
    return tool_call("probe", obj("{}"), "c1");
  });
  auto body = [](AgentLoop* loop, ProbeTool* probe) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [](AgentLoop* loop, std::string channel,
                  std::string chat) -> async::Awaitable<void> {
      bus::InboundMessage m;
      m.channel = std::move(channel);
      m.chat_id = std::move(chat);
      m.sender_id = "u";
      m.content = "go";
      auto pending = peer(loop)._dispatch(std::move(m));
      co_await std::move(pending);
    };
    auto a = async::Task<void>::spawn(ex, one(loop, "telegram", "A"));
    auto b = async::Task<void>::spawn(ex, one(loop, "slack", "B"));
    // Both turns get into the tool before either may leave it.
    std::function<bool()> both_in = [probe] { return probe->seen.size() == 2; };
    co_await yield_until(both_in);
    // Neither turn has left the tool yet, so both are inside it together.
    EXPECT_TRUE(probe->seen_after.empty());
    probe->release.set_value(true);
    co_await a.wait();
    co_await b.wait();
  };
  run(body(loop_.get(), probe_.get()));
  // Both tool calls started before either finished: they interleaved.
  ASSERT_EQ(probe_->seen.size(), 2u);
  ASSERT_EQ(probe_->seen_after.size(), 2u);
  // Compared as multisets, since the order in which the two turns run is not part of the promise.
  // The second comparison shows that neither routing was overwritten by the other turn.
  std::multiset<std::string> before(probe_->seen.begin(), probe_->seen.end());
  EXPECT_EQ(before, (std::multiset<std::string>{"slack/B/slack:B", "telegram/A/telegram:A"}));
  std::multiset<std::string> after(probe_->seen_after.begin(), probe_->seen_after.end());
  EXPECT_EQ(after, (std::multiset<std::string>{"slack/B", "telegram/A"}));
  auto out = replies();
  ASSERT_EQ(out.size(), 2u);
}

TEST_F(AgentLoopTest, OneSessionIsStrictlySequentialThroughTheConsumeLoop) {
  // The first model call is held until the second message has been taken off the bus.
  async::OneShot<bool> release;
  // Captures a copy of release that shares its state with the original, so setting it further down
  // frees this wait. The second turn's model call passes straight through, as the value is set by
  // then.
  provider_->before_answer = [release]() -> async::Awaitable<void> {
    bool released = co_await release.wait();
    (void)released;
  };
  int n = 0;
  // Puts the history length into the answer, which makes visible whether the second turn saw the
  // first one saved.
  provider_->set_fallback([&n](const corvane::testing::RecordedCall& call) {
    // The second turn must already see the first turn's answer in its history.
    return text("answer " + std::to_string(++n) + " after " + std::to_string(call.messages.size()) +
                " messages");
  });
  // Both messages are queued before the loop starts, so it can take the second while the first is
  // still being worked on.
  bus_.publish_inbound(inbound("one"));
  bus_.publish_inbound(inbound("two"));
  auto body = [](AgentLoop* loop, bus::MessageBus* bus, ScriptedProvider* provider,
                 async::OneShot<bool> release,
                 ManualClock* clock) -> async::Awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto runner = async::Task<void>::spawn(ex, loop->run());
    // The provider records a call before it holds the answer back, so a count of 1 means the first
    // turn is inside the model call.
    std::function<bool()> both_taken = [bus, provider] {
      return bus->inbound_size() == 0 && provider->calls.size() == 1;
    };
    co_await yield_until(both_taken);
    // The consume loop is back waiting for more, the second turn waits for the session.
    co_await clock->until_pending(1);
    // The second message has been taken, but its turn must not have reached the model.
    EXPECT_EQ(provider->calls.size(), 1u);
    release.set_value(true);
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto m = co_await bus->consume_outbound();
      // Progress messages share the bus with the answers and would otherwise be counted as such.
      if (m.metadata.contains("_progress")) continue;
      got.push_back(m.content);
    }
    // The loop is stopped after both answers have arrived; stopping earlier could lose the second.
    co_await stop_loop(loop, runner, clock);
    co_return got;
  };
  auto got = run(body(loop_.get(), &bus_, provider_.get(), release, &clock_));
  // system + user for the first; system + user + assistant + user for the second.
  EXPECT_EQ(got,
            (std::vector<std::string>{"answer 1 after 2 messages", "answer 2 after 4 messages"}));
}

TEST_F(AgentLoopTest, StopCountsWhatItCancelled) {
  AgentLoopOptions options;
  // Long enough not to expire, as the clock moves by just one second when a scenario ends.
  options.exec_config.approval_timeout_s = 60;
  make_loop(options);
  // Starts the loop, brings one turn to a standstill, stops it by command and returns the answer
  // to the command. The same loop is run and stopped once per scenario.
  auto body = [](AgentLoop* loop, bus::MessageBus* bus, ScriptedProvider* provider,
                 std::string channel, ManualClock* clock) -> async::Awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto runner = async::Task<void>::spawn(ex, loop->run());
    bus::InboundMessage m;
    m.channel = channel;
    m.chat_id = "s";
    m.sender_id = "u";
    m.content = "work";
    if (channel == "web") m.capabilities = {.approvals = true, .message_tool_is_reply = true};
    bus->publish_inbound(m);
    // Wait until the turn is inside the model call or the approval.
    std::function<bool()> parked = [loop, provider, channel] {
      // The web turn is ready when its approval is open, the other one when the model has been
      // called. A stop sent before that point could find less to cancel than the test expects.
      return channel == "web" ? loop->pending_approval_count() > 0 : !provider->calls.empty();
    };
    co_await yield_until(parked);
    // The same chat, hence the same session; the blanks and capitals check that the command is
    // recognised regardless.
    m.content = " /STOP ";
    bus->publish_inbound(m);
    std::string reply;
    while (true) {
      auto out = co_await bus->consume_outbound();
      // Skips progress messages and the approval question, which may arrive before the answer to
      // the stop command.
      if (out.content.starts_with("Stopped") || out.content.starts_with("No active")) {
        reply = out.content;
        break;
      }
    }
    co_await stop_loop(loop, runner, clock);
    co_return reply;
  };
  // Nothing running.
  {
    auto ex_body = [](AgentLoop* loop, bus::MessageBus* bus,
                      ManualClock* clock) -> async::Awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto runner = async::Task<void>::spawn(ex, loop->run());
      bus::InboundMessage m;
      m.channel = "telegram";
      m.chat_id = "idle";
      m.content = "/stop";
      bus->publish_inbound(m);
      auto out = co_await bus->consume_outbound();
      co_await stop_loop(loop, runner, clock);
      co_return out.content;
    };
    // Asking to stop an idle session gets an answer too, not silence.
    EXPECT_EQ(run(ex_body(loop_.get(), &bus_, &clock_)), "No active task to stop.");
  }
  // A turn inside a model call that never answers.
  async::OneShot<bool> never;
  provider_->before_answer = [never]() -> async::Awaitable<void> {
    bool answered = co_await never.wait();
    (void)answered;
  };
  EXPECT_EQ(run(body(loop_.get(), &bus_, provider_.get(), "telegram", &clock_)),
            "Stopped 1 task(s).");
  // A cancelled turn leaves no trace, not even the user's message.
  EXPECT_TRUE(loop_->sessions().get_or_create("telegram:s")->messages.empty());  // nothing saved
  // A browser turn waiting for an approval counts twice.
  provider_->before_answer = nullptr;
  provider_->calls.clear();
  provider_->push(tool_call("exec", obj(R"({"command":"echo x"})"), "c9"));
  // One for the turn and one for the open approval it was waiting on.
  EXPECT_EQ(run(body(loop_.get(), &bus_, provider_.get(), "web", &clock_)), "Stopped 2 task(s).");
  EXPECT_EQ(loop_->pending_approval_count(), 0u);
}

TEST_F(AgentLoopTest, RestartAnswersThenReplacesTheProcess) {
  bool restarted = false;
  // The callback sets a flag in place of a real restart, which would end the test process.
  make_loop({}, AgentServices{.restart_process = [&restarted] { restarted = true; },
                              .restart_delay_s = 0.01});
  auto msg = inbound("/restart");
  // Runs synchronously: the answer is on the bus when it returns, while the restart itself is left
  // to a delayed task. That gives the answer time to go out.
  peer(loop_)._handle_restart(msg);
  auto out = drain_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "Restarting...");
  EXPECT_FALSE(restarted);
  // The delayed task has not run so far; driving io_ brings it to its timer.
  run(clock_.until_pending(1));
  // The delay of 0.01 seconds is 10 milliseconds.
  EXPECT_EQ(clock_.next_timeout(), std::optional<async::Duration>(std::chrono::milliseconds(10)));
  // At 9 of 10 milliseconds the timer has to be pending still; one more completes it.
  clock_.advance(std::chrono::milliseconds(9));
  EXPECT_EQ(clock_.pending_timers(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  std::function<bool()> done = [&restarted] { return restarted; };
  // Advancing the clock ends the wait, but the task needs io_ to run before it can call the
  // callback.
  run(yield_until(done));
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent {
namespace {

// Editing the configuration file swaps provider and model for the next turn; a running call
// keeps the provider it started with; a provider that cannot be built fails that turn only.
TEST(AgentLoopReload, ConfigEditsSwapProviderAndModelBetweenTurns) {
  namespace fs = std::filesystem;
  // Stands apart from the fixture because it needs a real configuration file, a configuration
  // store and an HTTP endpoint.
  corvane::testing::TempHome home("reload");
  fs::path root = home.root();
  fs::create_directories(root / "ws");
  fs::path cfg = root / "config.json";
  config::set_config_path(cfg);
  util::write_file_atomic(cfg, "{}", 0600);

  asio::io_context io;
  // Shares the io_context with the loop, so the server can answer while a turn is being driven on
  // the same thread.
  corvane::testing::FakeOpenAIServer fake(io.get_executor());
  // Must come before base_url() is used to write the configuration.
  fake.start();
  bus::MessageBus bus;
  auto scripted = std::make_shared<ScriptedProvider>();
  AgentLoopOptions options;
  options.workspace = root / "ws";
  AgentServices services;
  services.config = std::make_shared<config::ConfigStore>(cfg);
  AgentLoop loop(io.get_executor(), bus, scripted, options, std::move(services));
  // The file holds just {}, so the loop begins with the provider it was given.
  EXPECT_EQ(loop.model(), "scripted-model");

  // Writes a complete configuration that points the custom provider at the fake server; the model
  // name is what tells the versions apart.
  auto write_config = [&](const std::string& model) {
    std::string text = R"({"agents": {"defaults": {"provider": "custom", "model": ")" + model +
                       R"("}}, "providers": {"custom": {"apiKey": "k", "apiBase": ")" +
                       fake.base_url() + R"("}}})";
    util::write_file_atomic(cfg, text, 0600);
    // A distinct modification time even on coarse clocks.
    fs::last_write_time(cfg, fs::last_write_time(cfg) + std::chrono::seconds(1));
  };

  // Unchanged file: the scripted provider answers.
  scripted->push_text("from scripted");
  auto first = async::run_until_complete(io, loop.process_direct("one", "cli:r"));
  EXPECT_EQ(first, "from scripted");

  write_config("new-model");
  fake.push(json::parse(R"({"text": "from the new provider"})"));
  // No reload is requested: the turn itself notices the changed file before it calls the model. It
  // uses the same session as the first turn, so the swap also works in the middle of a
  // conversation.
  auto second = async::run_until_complete(io, loop.process_direct("two", "cli:r"));
  EXPECT_EQ(second, "from the new provider");
  EXPECT_EQ(loop.model(), "new-model");
  // The consolidator makes use of a model as well and has to be switched together with the loop,
  // or it would go on with the old provider.
  EXPECT_EQ(loop.memory_consolidator().model(), "new-model");
  EXPECT_EQ(loop.memory_consolidator().provider(), loop.provider());
  auto requests = fake.requests();
  // One request shows that the first turn did not go to the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.as_object().at("model").as_string(), "new-model");

  // A file that yields no usable provider fails the turn that saw it; the old provider stays.
  util::write_file_atomic(cfg, "{ not json", 0600);
  // Moves the time forward again so that this edit, too, is seen as a change.
  fs::last_write_time(cfg, fs::last_write_time(cfg) + std::chrono::seconds(2));
  bus::InboundMessage m;
  m.channel = "telegram";
  m.chat_id = "r";
  m.sender_id = "u";
  m.content = "three";
  // _dispatch turns the failure into an apology on the bus, so the await itself completes
  // normally.
  async::run_until_complete(io, peer(loop)._dispatch(m));
  auto reply = async::run_until_complete(io, bus.consume_outbound());
  EXPECT_EQ(reply.content, "Sorry, I encountered an error.");
  // The broken file has replaced nothing; the model from the last good configuration remains.
  EXPECT_EQ(loop.model(), "new-model");

  // The loop is closed before the server, and both while io can still run their shutdown.
  async::run_until_complete(io, loop.close_mcp());
  async::run_until_complete(io, fake.stop());
}

}  // namespace
}  // namespace corvane::agent
