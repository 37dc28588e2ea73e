// Sub-agents: their runs, announcements, cancellation by session and shell approvals.
#include "corvane/agent/subagents.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "corvane/agent/agent_loop.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;

// The cut counts characters, not bytes: "Summarise all PDF files in the" is exactly 30 long before
// its "...", and the Chinese task keeps 30 characters of three UTF-8 bytes each. A task of exactly
// 30 stays whole. An empty label counts as no label, so the task is shown.
TEST(SubagentLabel, TheGivenLabelOrTheTaskCutToThirtyCharacters) {
  struct Case {
    std::string task;
    std::optional<std::string> label;
    std::string shown;
  };
  const Case cases[] = {
      {"Summarise all PDF files in the reports folder", std::nullopt,
       "Summarise all PDF files in the..."},
      {"Short task", std::nullopt, "Short task"},
      {std::string(30, 'x'), std::nullopt, std::string(30, 'x')},
      {"总结报告文件夹里的所有文档并且给出每一份文档的要点和结论以及后续建议事项", std::nullopt,
       "总结报告文件夹里的所有文档并且给出每一份文档的要点和结论以及..."},
      {"anything", "reports", "reports"},
      {"anything", "", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubagentManager::display_label(c.task, c.label), c.shown);
}

class SubagentTest : public ::testing::Test {
 protected:
  // Nothing runs on the loop until a test drives io_, so the answer of spawn() can be checked
  // before the sub-agent has done any work.
  SubagentTest() {
    WorkspaceToolSettings tools;
    tools.workspace = home_.workspace();
    tools.exec.confirm_high_risk = true;
    manager_ =
        std::make_shared<SubagentManager>(io_.get_executor(), bus_, provider_, "sub-model", tools);
  }

  static SubagentOrigin origin(std::string session = "web:s1", bool approvals = false) {
    SubagentOrigin o;
    o.channel = "web";
    o.chat_id = "c1";
    o.session_key = std::move(session);
    o.approvals = approvals;
    return o;
  }

  // The next announcement on the bus.
  bus::InboundMessage announcement() {
    async::run_until_complete(io_, yield_until([this] { return bus_.inbound_size() > 0; }));
    return async::run_until_complete(io_, bus_.consume_inbound());
  }

  static std::vector<std::string> tool_names(const corvane::testing::RecordedCall& call) {
    std::vector<std::string> names;
    for (const auto& tool : *call.options.tools)
      names.emplace_back(tool.as_object().at("function").as_object().at("name").as_string());
    return names;
  }

  // Members are destroyed in reverse order, so the manager goes first, while the provider, bus,
  // workspace and loop it was built on still exist.
  boost::asio::io_context io_;
  corvane::testing::TempHome home_;
  bus::MessageBus bus_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<SubagentManager> manager_;
};

TEST_F(SubagentTest, RunsWithItsOwnToolsAndAnnouncesToTheOriginSession) {
  { std::ofstream(home_.workspace() / "report.txt") << "numbers"; }
  // The scripted answers are used in order, one for each model call: a tool call, then the text
  // that ends the run. Hence the two recorded calls below.
  provider_->push_tool_call("list_dir", json::Object{{"path", "."}});
  provider_->push_text("Found report.txt");
  std::string answer = manager_->spawn("List the workspace", std::nullopt, origin());
  EXPECT_TRUE(answer.starts_with("Subagent [List the workspace] started (id: ")) << answer;
  EXPECT_TRUE(answer.ends_with("). I'll notify you when it completes.")) << answer;
  // The run is counted by spawn() itself, as the loop has not been driven yet.
  EXPECT_EQ(manager_->get_running_count(), 1u);

  auto msg = announcement();
  EXPECT_EQ(msg.channel, "system");
  EXPECT_EQ(msg.sender_id, "subagent");
  // The origin's address travels inside chat_id, because channel is taken by "system". Without the
  // override the session key would come out as system:web:c1 and the announcement would miss the
  // origin's session.
  EXPECT_EQ(msg.chat_id, "web:c1");
  EXPECT_EQ(msg.session_key_override, "web:s1");
  EXPECT_EQ(msg.content,
            "[Subagent 'List the workspace' completed successfully]\n\nTask: List the "
            "workspace\n\nResult:\nFound report.txt\n\nSummarize this naturally for the user. "
            "Keep it brief (1-2 sentences). Do not mention technical details like \"subagent\" "
            "or task IDs.");
  EXPECT_EQ(manager_->get_running_count(), 0u);

  ASSERT_EQ(provider_->calls.size(), 2u);
  EXPECT_EQ(provider_->calls[0].options.model, "sub-model");
  // The whole list is compared, order included, so any change to the sub-agent's tool set fails
  // here. It has no tool for starting further sub-agents.
  EXPECT_EQ(tool_names(provider_->calls[0]),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir", "exec",
                                      "web_search", "web_fetch"}));
  const auto& first = provider_->calls[0].messages;
  std::string system(first[0].as_object().at("content").as_string());
  EXPECT_TRUE(system.starts_with("# Subagent\n\n")) << system;
  EXPECT_NE(system.find("## Workspace\n" + home_.workspace().string()), std::string::npos);
  EXPECT_EQ(first[1].as_object().at("content").as_string(), "List the workspace");
  // The second call saw the listing as the tool's result.
  const auto& second = provider_->calls[1].messages;
  const auto& result = second.back().as_object();
  EXPECT_EQ(result.at("role").as_string(), "tool");
  EXPECT_NE(std::string(result.at("content").as_string()).find("report.txt"), std::string::npos);
}

// Each fallback answer asks for another list_dir, so the run gets no final text to end on. The
// limit of fifteen model calls ends it, and the announcement still reports success, with a fixed
// sentence in place of the result.
TEST_F(SubagentTest, AModelThatNeverStopsEndsAfterFifteenCalls) {
  provider_->set_fallback([](const corvane::testing::RecordedCall&) {
    providers::LLMResponse r;
    r.finish_reason = "tool_calls";
    r.tool_calls.push_back({.id = "c", .name = "list_dir", .arguments = {{"path", "."}}});
    return r;
  });
  manager_->spawn("loop forever", "looper", origin());
  auto msg = announcement();
  EXPECT_EQ(provider_->calls.size(), 15u);
  EXPECT_NE(msg.content.find("[Subagent 'looper' completed successfully]"), std::string::npos);
  EXPECT_NE(msg.content.find("Result:\nTask completed but no final response was generated."),
            std::string::npos);
}

TEST_F(SubagentTest, StoppingASessionCancelsOnlyItsSubagentsAndAnnouncesNothingForThem) {
  async::OneShot<bool> gate;
  // The hook holds an answer back after its call has been recorded, so calls can reach three while
  // no run finishes. The captured copies of gate share one state: a single set_value() later
  // releases whoever still waits.
  provider_->before_answer = [gate]() -> async::Awaitable<void> {
    auto waiting = gate.wait();
    co_await std::move(waiting);
  };
  manager_->spawn("first", std::nullopt, origin("web:a"));
  manager_->spawn("second", std::nullopt, origin("web:a"));
  manager_->spawn("other", std::nullopt, origin("web:b"));
  async::run_until_complete(io_, yield_until([this] { return provider_->calls.size() == 3; }));

  // The result is the number of runs cancelled, two under web:a. A session without sub-agents
  // gives 0 and no error.
  int stopped = async::run_until_complete(io_, manager_->cancel_by_session("web:a"));
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(manager_->get_running_count(), 1u);
  EXPECT_EQ(async::run_until_complete(io_, manager_->cancel_by_session("web:none")), 0);

  gate.set_value(true);
  // With the gate open the surviving run answers. An announcement from a cancelled run would show
  // up here with the wrong session, or below as a leftover in the queue.
  auto msg = announcement();
  EXPECT_EQ(msg.session_key_override, "web:b");
  EXPECT_NE(msg.content.find("Task: other"), std::string::npos);
  EXPECT_EQ(bus_.inbound_size(), 0u);
}

TEST_F(SubagentTest, ShellCommandsFromAnApprovingSessionAreAskedFirst) {
  struct Case {
    const char* name;
    bool approvals;
    bool answer;
    bool asked;
    bool runs;
  };
  // In the third row the origin makes the difference: without approvals the handler is not called,
  // and the command runs although the handler would have said no.
  const Case cases[] = {
      {"refused by the user", true, false, true, false},
      {"approved by the user", true, true, true, true},
      {"a session that cannot approve runs it as the main agent would", false, false, false, true},
  };
  // A new file name for each case keeps a marker left by an earlier one from passing as this
  // one's.
  int n = 0;
  for (const auto& c : cases) {
    std::string marker = "marker" + std::to_string(n++);
    std::vector<std::string> asked;
    bool answer = c.answer;
    // The handler fills this iteration's asked list by reference. That holds because the
    // announcement is awaited before the iteration ends, and the next one installs its own
    // handler.
    manager_->set_approval_request([&asked, answer](SubagentOrigin o, std::string, std::string cmd,
                                                    std::string) -> async::Awaitable<bool> {
      asked.push_back(o.session_key + " " + cmd);
      co_return answer;
    });
    provider_->push_tool_call("exec", json::Object{{"command", "touch " + marker}});
    provider_->push_text("done");
    manager_->spawn("make a file", std::nullopt, origin("web:s1", c.approvals));
    auto msg = announcement();
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked && !asked.empty()) EXPECT_EQ(asked[0], "web:s1 touch " + marker) << c.name;
    EXPECT_EQ(std::filesystem::exists(home_.workspace() / marker), c.runs) << c.name;
    // calls grows over all cases, so its last entry is this case's second request, and the last
    // message there is the output of exec or the refusal in its place.
    const auto& tool_result = provider_->calls.back().messages.back().as_object();
    bool refused = std::string(tool_result.at("content").as_string()).find("not approved") !=
                   std::string::npos;
    EXPECT_EQ(refused, !c.runs) << c.name;
  }
}

TEST(SubagentsInTheEngine, AStopOfTheSessionCountsItsSubagents) {
  boost::asio::io_context io;
  corvane::testing::TempHome home;
  bus::MessageBus bus;
  auto provider = std::make_shared<ScriptedProvider>();
  async::OneShot<bool> gate;
  provider->before_answer = [gate]() -> async::Awaitable<void> {
    auto waiting = gate.wait();
    co_await std::move(waiting);
  };
  AgentLoopOptions options;
  options.workspace = home.workspace();
  AgentLoop loop(io.get_executor(), bus, provider, options);
  SubagentOrigin origin;
  origin.channel = "web";
  origin.chat_id = "c1";
  origin.session_key = "web:s1";
  // No main turn is running, so the 1 that cancel() returns below is the sub-agent alone. The gate
  // opens after the checks, so the run cannot have ended by itself.
  loop.subagents().spawn("long task", std::nullopt, origin);
  async::run_until_complete(io, yield_until([&] { return provider->calls.size() == 1; }));
  EXPECT_EQ(async::run_until_complete(io, loop.cancel("web:s1")), 1);
  EXPECT_EQ(loop.subagents().get_running_count(), 0u);
  gate.set_value(true);
}

}  // namespace
}  // namespace corvane::agent
