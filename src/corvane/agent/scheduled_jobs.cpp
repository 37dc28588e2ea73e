/*
 * Runs a scheduled job as one direct turn of the agent loop and, separately, records a finished
 * run in a chat session. The two functions share no state: an answer gets from the first to the
 * second only through the caller.
 */
#include "corvane/agent/scheduled_jobs.hpp"

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/cron/delivery.hpp"
#include "corvane/tools/cron.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

// `job` and the defaults are copies held by the coroutine across the await; `loop` is a reference
// and must outlive the run.
async::Awaitable<ScheduledRun> run_scheduled_job(AgentLoop& loop, cron::CronJob job,
                                                 std::string default_channel,
                                                 std::string default_chat_id) {
  std::string prompt = cron::build_task_trigger_message(job.name, job.payload.message,
                                                        std::chrono::system_clock::now());
  std::string key = cron::execution_session_key(job);
  std::string channel = util::trim(job.payload.channel.value_or(""));
  std::string chat_id = util::trim(job.payload.to.value_or(""));
  // Each half falls back on its own after trimming: channel " " with target "42" gives
  // default_channel and chat id "42".
  if (channel.empty()) channel = default_channel;
  if (chat_id.empty()) chat_id = default_chat_id;
  json::Object metadata = tools::scheduled_job_metadata(job.id);
  DirectOutcome outcome;
  // `outcome` is passed by pointer, so message_sent is read only after the await.
  auto pending = loop.process_direct(std::move(prompt), std::move(key), std::move(channel),
                                     std::move(chat_id), nullptr, &outcome, std::move(metadata));
  std::string answer = co_await std::move(pending);
  co_return ScheduledRun{std::move(answer), outcome.message_sent};
}

void persist_task_result(SessionManager& sessions, const std::string& session_id,
                         const std::string& job_name, const std::string& instruction,
                         const std::string& response,
                         std::chrono::system_clock::time_point triggered_at) {
  auto session = sessions.get_or_create(session_id);
  if (session_id == cron::kTaskResultsSessionId)
    session->set_title(std::string(cron::kTaskResultsTitle));
  // The note is rebuilt from `triggered_at`, so its time can differ from the one in the run's
  // prompt.
  session->add_message(
      "user", json::Value(cron::build_task_trigger_message(job_name, instruction, triggered_at)));
  session->add_message("assistant", json::Value(response));
  sessions.save(session);
}

}  // namespace corvane::agent
