// End to end in-process: the model schedules a job with the cron tool, the clock moves, the job
// runs as an agent turn and its answer is delivered to the chat it was created in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/scheduled_jobs.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/cron/delivery.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

namespace asio = boost::asio;
using corvane::testing::ManualClock;
using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;

// Runs the agent loop, cron service and message bus together on one io_context, with scripted
// model replies and a manual clock. A user turn makes the model add an hourly job; advancing the
// clock fires it through the on_job callback, which runs a second agent turn and publishes the
// answer to the bus. The assertions then follow that run through the recorded model calls, the
// outbound queue, the session file and the job's state. A separate test checks how a task result
// is saved as a pair of session messages.
json::Object args(std::string_view text) { return json::parse(text).as_object(); }

// Walks backwards to the newest user message. Content may be a plain string or an array of blocks;
// for an array the text parts are joined and blocks without "text" are skipped. Returns an empty
// string if no user message exists.
std::string last_user_text(const corvane::testing::RecordedCall& call) {
  for (auto it = call.messages.rbegin(); it != call.messages.rend(); ++it) {
    const auto& m = it->as_object();
    if (m.at("role").as_string() != "user") continue;
    if (m.at("content").is_string()) return std::string(m.at("content").as_string());
    std::string text;
    for (const auto& block : m.at("content").as_array())
      if (auto* t = json::find(block, "text")) text += std::string(t->as_string());
    return text;
  }
  return "";
}

TEST(ScheduledTurn, ModelSchedulesAJobThatRunsThroughTheAgentAndIsDelivered) {
  testing::TempHome home("scheduled");
  config::set_config_path(home.root() / "config.json");
  util::write_file_atomic(home.root() / "config.json", "{}", 0600);
  asio::io_context io;
  // Shared by the cron service and the agent loop, so one advance moves time for both.
  ManualClock clock;
  bus::MessageBus bus;
  auto provider = std::make_shared<ScriptedProvider>();
  auto cron_service = std::make_shared<cron::CronService>(
      io.get_executor(), home.root() / "cron" / "jobs.json", &clock);
  AgentLoopOptions options;
  options.workspace = home.workspace();
  options.clock = &clock;
  AgentServices services;
  // The loop gets the same service object the test holds, so a job added by the tool shows up in
  // list_jobs() below.
  services.cron_service = cron_service;
  AgentLoop loop(io.get_executor(), bus, provider, options, services);
  ASSERT_TRUE(loop.tools().has("cron"));
  ASSERT_TRUE(loop.tools().has("message"));

  // The runtime's job callback: run the job through the agent, deliver the answer.
  std::vector<bool> message_sent;
  // Captures locals by reference, so no run may still be in progress when this test returns; the
  // shutdown at the end sees to that.
  cron_service->on_job = [&](cron::CronJob job) -> async::Awaitable<std::optional<std::string>> {
    auto pending = run_scheduled_job(loop, job, "cli", "direct");
    ScheduledRun run = co_await std::move(pending);
    message_sent.push_back(run.message_sent);
    // Publishes only if the turn didn't already send a message itself, which would give the chat
    // two. It also needs deliver set, a target chat and a non-empty answer.
    if (!run.message_sent && job.payload.deliver && job.payload.to && !run.answer.empty())
      bus.publish_outbound(bus::OutboundMessage{.channel = job.payload.channel.value_or("cli"),
                                                .chat_id = *job.payload.to,
                                                .content = run.answer});
    co_return std::optional<std::string>(run.answer);
  };
  cron_service->start();

  // The user's turn: the model schedules a job.
  provider->push_tool_call("cron", args(R"({"action":"add","message":"check the weather",)"
                                        R"("every_seconds":3600})"));
  // Replies are used in the order pushed: the tool call answers the first model request, this text
  // the second, after the tool result has gone back.
  provider->push_text("Scheduled.");
  std::string answer =
      async::run_until_complete(io, loop.process_direct("remind me hourly to check the weather",
                                                        "telegram:42", "telegram", "42"));
  EXPECT_EQ(answer, "Scheduled.");
  auto jobs = cron_service->list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string id = jobs[0].id;
  // The tool arguments name no chat; channel and target come from the turn that created the job.
  EXPECT_EQ(jobs[0].payload.channel, "telegram");
  EXPECT_EQ(jobs[0].payload.to, "42");
  while (bus.outbound_size() > 0) async::run_until_complete(io, bus.consume_outbound());

  // The job's turn: it tries to schedule another job (refused), then answers.
  provider->push_tool_call("cron",
                           args(R"({"action":"add","message":"again","every_seconds":60})"));
  provider->push_text("Sunny, 21 degrees.");
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    co_await clock.until_pending(1);
    // The job is due after 3600 s, so 59 minutes leaves it one minute short and the next advance
    // lands exactly on it.
    clock.advance(std::chrono::minutes(59));
    co_await yield_until([&] { return clock.pending_timers() >= 1; });
    EXPECT_TRUE(message_sent.empty());  // not due yet
    clock.advance(std::chrono::minutes(1));
    co_await yield_until([&] { return message_sent.size() == 1; });
  }());

  // The trigger message reached the model in the job's own session, and the tool refused.
  ASSERT_EQ(provider->calls.size(), 4u);
  // Calls 0 and 1 belong to the user's turn, so index 2 is the first request of the job's turn.
  EXPECT_NE(last_user_text(provider->calls[2]).find("[定时任务] check the weather"),
            std::string::npos);
  // The refusal goes back to the model as a tool result, so it is looked for in the request after
  // the tool call, calls[3].
  bool refused = false;
  for (const auto& m : provider->calls[3].messages)
    if (m.as_object().at("role").as_string() == "tool" &&
        std::string(m.at("content").as_string())
                .find("cannot schedule new jobs from within a cron job execution") !=
            std::string::npos)
      refused = true;
  EXPECT_TRUE(refused);
  // Passing true includes disabled jobs, so a second job stored in any state would be counted.
  EXPECT_EQ(cron_service->list_jobs(true).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(loop.sessions().session_path("cron:" + id)));

  std::vector<bus::OutboundMessage> delivered;
  while (bus.outbound_size() > 0) {
    auto m = async::run_until_complete(io, bus.consume_outbound());
    // Progress messages share the outbound queue and are not the delivered answer.
    if (m.metadata.contains("_progress")) continue;
    delivered.push_back(std::move(m));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].channel, "telegram");
  EXPECT_EQ(delivered[0].chat_id, "42");
  EXPECT_EQ(delivered[0].content, "Sunny, 21 degrees.");
  auto job = cron_service->get_job(id);
  EXPECT_EQ(job->state.last_status, "ok");
  // The interval counts from the end of a run, but the clock stood still during this one, so start
  // and end coincide and the gap is exactly one hour.
  EXPECT_EQ(job->state.next_run_at_ms, job->state.last_run_at_ms.value() + 3600000);

  // stop() comes first, then restart() makes the io_context runnable again and poll() runs the
  // handlers that are ready while the captured locals still exist.
  cron_service->stop();
  io.restart();
  io.poll();
}

TEST(ScheduledTurn, TaskResultsArePersistedAsATurnPair) {
  testing::TempHome home("taskresults");
  SessionManager sessions(home.workspace());
  // The trigger text shows local time, so the zone is pinned to make 09:30Z print as 09:30. The
  // setting is process-wide and is undone right after the call.
  setenv("TZ", "UTC", 1);
  auto when = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(*cron::parse_iso_datetime_ms("2026-03-15T09:30:00Z")));
  persist_task_result(sessions, cron::kTaskResultsSessionId, "日报", "总结今天", "done", when);
  unsetenv("TZ");
  // Called before the read so that the checks look at what was saved, not at a session object
  // still held in memory.
  sessions.invalidate(cron::kTaskResultsSessionId);
  auto session = sessions.get_or_create(cron::kTaskResultsSessionId);
  EXPECT_EQ(session->title(), std::optional<std::string>("任务结果"));
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[0].at("content").as_string(),
            "[定时任务] 日报\n\n触发时间：03-15 09:30\n任务说明：总结今天");
  EXPECT_EQ(session->messages[1].at("role").as_string(), "assistant");
  EXPECT_EQ(session->messages[1].at("content").as_string(), "done");
}

}  // namespace
}  // namespace corvane::agent
