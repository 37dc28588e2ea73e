// Running a scheduled job through the engine, and keeping its result in a chat session: the
// parts the runtimes' job callbacks share.
#pragma once

#include <chrono>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/cron/types.hpp"

namespace corvane::agent {

class AgentLoop;
class SessionManager;

struct ScheduledRun {
  std::string answer;
  // The message tool already sent to the job's chat during the turn.
  bool message_sent = false;
};

// Runs the job's trigger message as a direct turn in its execution session, on the job's
// channel and target (else `default_channel` / `default_chat_id`), marked as a scheduled job
// (its turn may not add jobs). Progress goes to the bus like any turn's. Failures propagate.
async::Awaitable<ScheduledRun> run_scheduled_job(AgentLoop& loop, cron::CronJob job,
                                                 std::string default_channel,
                                                 std::string default_chat_id);

// Appends the trigger note (user) and the answer (assistant) to session `session_id` and saves
// it; the shared task-results session also gets its title.
void persist_task_result(
    SessionManager& sessions, const std::string& session_id, const std::string& job_name,
    const std::string& instruction, const std::string& response,
    std::chrono::system_clock::time_point triggered_at = std::chrono::system_clock::now());

}  // namespace corvane::agent
