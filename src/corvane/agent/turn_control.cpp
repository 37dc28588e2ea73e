// Steering a running turn: stop, restart, live guidance and approvals of shell commands.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/subagents.hpp"
#include "corvane/log/log.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/tools/shell.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

namespace {

// Lets a user stop a session's work, restart the process, feed extra text into a running turn and
// answer approval requests for shell commands. A request coroutine registers an entry in
// pending_approvals_, publishes the question and suspends on that entry's decision. The answer
// arrives later as a separate message and is set through approve(), while a stop sets a refusal
// through _cancel_pending_approvals(). Guidance waits in pending_guidance_ under the session key
// until _flush_guidance() takes it. The session key ties these maps and active_tasks_ together, so
// one session's stop or answer leaves the others alone.
constexpr std::string_view kGenericExecReason =
    "Shell commands can modify files, install software, access the network, or change the local "
    "environment.";

// Replaces this process by a new run of the same program with the same arguments.
void exec_same_program() {
  // The kernel exposes the arguments as one run of bytes with a NUL after each, so
  // "agent\0-p\080\0" becomes the three entries "agent", "-p" and "80". An empty argument is kept
  // as an empty entry.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Catches a last argument that is not closed by a NUL.
  if (!current.empty()) args.push_back(current);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not be changed or destroyed between here
  // and the execv call.
  for (auto& a : args) argv.push_back(a.data());
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // A successful execv does not return, so this line runs only on failure, and the process then
  // carries on as before.
  log::error("Restart failed: could not execute the program again");
}

}  // namespace

// Returns the sum of refused approvals, cancelled turns and stopped sub-agents, after waiting for
// the turns and sub-agents to end.
async::Awaitable<int> AgentLoop::cancel(std::string session_key) {
  std::vector<std::pair<std::uint64_t, async::Task<void>>> tasks;
  if (auto it = active_tasks_.find(session_key); it != active_tasks_.end()) {
    // The tasks are taken out of the map before the first suspension. A turn registered for this
    // session while we wait gets a new entry and is not touched by this stop.
    tasks = std::move(it->second);
    active_tasks_.erase(it);
  }
  // Requests waiting for an answer are refused first, so their coroutines do not stay suspended
  // until the timeout.
  int refused = _cancel_pending_approvals(session_key);
  int cancelled = 0;
  for (auto& [id, task] : tasks) {
    if (!task.done()) {
      task.cancel();
      ++cancelled;
    }
  }
  // Joining starts only after all tasks were told to cancel, so they wind down side by side rather
  // than one after another. Finished tasks are joined too but were not counted.
  for (auto& [id, task] : tasks) co_await task.join();
  auto stopping = subagents_->cancel_by_session(session_key);
  int subagents = co_await std::move(stopping);
  co_return refused + cancelled + subagents;
}

async::Awaitable<void> AgentLoop::_handle_stop(bus::InboundMessage msg) {
  std::string key = msg.session_key();
  auto pending = cancel(key);
  int total = co_await std::move(pending);
  bus_.publish_outbound(
      bus::OutboundMessage{.channel = msg.channel,
                           .chat_id = msg.chat_id,
                           .content = total > 0 ? fmt::format("Stopped {} task(s).", total)
                                                : std::string("No active task to stop.")});
}

// The notice is published before the delayed task is started, so the delay leaves time for it to
// go out before the process is replaced. A restart function in services_ takes precedence over
// exec_same_program().
void AgentLoop::_handle_restart(const bus::InboundMessage& msg) {
  bus_.publish_outbound(bus::OutboundMessage{
      .channel = msg.channel, .chat_id = msg.chat_id, .content = "Restarting..."});
  auto restart = services_.restart_process ? services_.restart_process
                                           : std::function<void()>(exec_same_program);
  double delay = services_.restart_delay_s;
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine frame. Captures would live in the lambda object, which is gone once
  // _handle_restart() returns, before the sleep ends.
  auto body = [](std::function<void()> restart, double delay,
                 async::TimeSource* clock) -> async::Awaitable<void> {
    auto wait = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(delay));
    auto pending = async::sleep(wait, *clock);
    co_await std::move(pending);
    restart();
  };
  async::Task<void>::spawn(executor_, body(std::move(restart), delay, clock_));
}

void AgentLoop::_handle_guidance(const bus::InboundMessage& msg) {
  std::string text = util::trim(msg.content);
  // Blank guidance is dropped without a reply.
  if (text.empty()) return;
  std::string key = msg.session_key();
  // Queued before the session is saved, so a storage failure below costs only the history entry
  // and the running turn can still receive the text.
  pending_guidance_[key].push_back(text);
  try {
    auto session = sessions_->get_or_create(key);
    json::Object extras;
    extras["is_guidance"] = true;
    session->add_message("user", json::Value(text), extras);
    sessions_->save(session);
  } catch (const std::exception& e) {
    log::warning("Failed to persist guidance for session {}", key);
    log::debug("guidance persistence failure: {}", e.what());
  }
  // The trimmed text is echoed with this flag even when saving failed, since the guidance has been
  // queued by then.
  json::Object meta;
  meta["_guidance_received"] = true;
  bus_.publish_outbound(bus::OutboundMessage{
      .channel = msg.channel, .chat_id = msg.chat_id, .content = text, .metadata = meta});
}

std::vector<std::string> AgentLoop::_flush_guidance(const std::string& session_key) {
  auto it = pending_guidance_.find(session_key);
  if (it == pending_guidance_.end()) return {};
  // Moving the lines out and erasing the entry hands each line over once; a second call without
  // new guidance returns an empty list.
  std::vector<std::string> lines = std::move(it->second);
  pending_guidance_.erase(it);
  return lines;
}

AgentLoop::ApprovalCheck AgentLoop::_should_confirm_high_risk_exec(
    const bus::InboundMessage* msg, const std::string& tool_name,
    const json::Object& arguments) const {
  ApprovalCheck check;
  // Without a message there is no user to ask, so the check goes back as constructed. The early
  // returns below do the same.
  if (!msg) return check;
  if (tool_name != "exec" || !exec_config_.confirm_high_risk) return check;
  // The channel must be able to answer, otherwise the turn would wait for the whole timeout.
  if (!msg->capabilities.approvals) return check;
  std::string command;
  if (auto it = arguments.find("command"); it != arguments.end()) {
    const auto& v = it->value();
    // A command that is not a string is judged by its JSON text, so the number 42 becomes "42";
    // null counts as empty.
    command = v.is_string() ? std::string(v.get_string()) : v.is_null() ? "" : json::dump(v);
  }
  command = util::trim(command);
  if (command.empty()) return check;
  check.ask = true;
  check.working_dir = workspace_.string();
  if (auto it = arguments.find("working_dir");
      it != arguments.end() && it->value().is_string() && !it->value().get_string().empty()) {
    check.working_dir = std::string(it->value().get_string());
  }
  // A recognised risk only changes the wording. With the setting on, a command without a specific
  // reason is asked about too, using the generic text.
  auto reason = tools::ExecTool::get_high_risk_reason(command);
  check.reason = reason ? *reason : std::string(kGenericExecReason);
  return check;
}

async::Awaitable<bool> AgentLoop::_request_subagent_approval(SubagentOrigin origin,
                                                             std::string tool_id,
                                                             std::string command,
                                                             std::string working_dir) {
  // There is no inbound message for a sub-agent's command, so one is built from the origin. The
  // prompt goes to the chat that spawned the sub-agent, and "subagent" appears as the sender in
  // the audit records.
  bus::InboundMessage msg;
  msg.channel = origin.channel;
  msg.chat_id = origin.chat_id;
  msg.sender_id = "subagent";
  msg.session_key_override = origin.session_key;
  msg.capabilities.approvals = true;
  auto reason = tools::ExecTool::get_high_risk_reason(command);
  std::string why = reason ? *reason : std::string(kGenericExecReason);
  std::string tool = "exec";
  auto pending = _request_tool_approval(std::move(msg), std::move(tool_id), std::move(tool),
                                        std::move(command), std::move(why), std::move(working_dir));
  bool approved = co_await std::move(pending);
  co_return approved;
}

async::Awaitable<bool> AgentLoop::_request_tool_approval(bus::InboundMessage msg,
                                                         std::string tool_id, std::string tool_name,
                                                         std::string command, std::string reason,
                                                         std::string working_dir) {
  std::string key = msg.session_key();
  auto approval = std::make_shared<PendingApproval>();
  // For session "cli:direct" and tool call "c7" the id is "cli:direct:c7". It must come back
  // unchanged with the answer, because approve() looks it up by exact match.
  approval->approval_id = key + ":" + tool_id;
  approval->session_key = key;
  approval->chat_id = msg.chat_id;
  approval->channel = msg.channel;
  approval->tool_id = tool_id;
  approval->tool_name = tool_name;
  approval->command = command;
  approval->reason = reason;
  approval->working_dir = working_dir;
  approval->requested_at = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
  // Registered before the question is published, so that even an immediate answer finds the entry.
  pending_approvals_[approval->approval_id] = approval;

  // Removes the entry however the coroutine ends, be it by an answer, a timeout or an exception.
  // The pointer comparison matters when a later request has reused the same id: the older one must
  // not erase its successor. After a stop the entry may already be gone.
  struct Remove {
    AgentLoop* self;
    std::shared_ptr<PendingApproval> approval;
    ~Remove() {
      auto it = self->pending_approvals_.find(approval->approval_id);
      if (it != self->pending_approvals_.end() && it->second == approval)
        self->pending_approvals_.erase(it);
    }
  } remove{this, approval};

  json::Object details;
  details["approval_id"] = approval->approval_id;
  details["tool_id"] = tool_id;
  details["command"] = command;
  details["working_dir"] = working_dir;
  details["reason"] = reason;
  audit_->record("tool.exec.approval_requested", "pending", key, msg.channel, msg.chat_id,
                 msg.sender_id, details);

  json::Object meta;
  meta["_approval_required"] = true;
  meta["_approval_id"] = approval->approval_id;
  meta["_tool_id"] = tool_id;
  meta["_tool_name"] = tool_name;
  meta["_risk_reason"] = reason;
  meta["_working_dir"] = working_dir;
  meta["_approval_timeout_s"] = exec_config_.approval_timeout_s;
  bus_.publish_outbound(bus::OutboundMessage{
      .channel = msg.channel, .chat_id = msg.chat_id, .content = command, .metadata = meta});

  // A configured timeout of 0 or less still gives the user one second.
  long long timeout_s = std::max<long long>(1, exec_config_.approval_timeout_s);
  auto pending = approval->decision.wait_for(std::chrono::seconds(timeout_s), *clock_);
  std::optional<bool> decision = co_await std::move(pending);

  json::Object resolved;
  resolved["approval_id"] = approval->approval_id;
  resolved["tool_id"] = tool_id;
  resolved["command"] = command;
  // An empty decision means the time ran out. It counts as a refusal for the caller but is audited
  // as "timeout" to tell it from a real answer.
  if (!decision) {
    audit_->record("tool.exec.approval_resolved", "timeout", key, msg.channel, msg.chat_id,
                   msg.sender_id, resolved);
    co_return false;
  }
  // A false set by _cancel_pending_approvals() is recorded as "rejected" just like a user's own
  // refusal.
  audit_->record("tool.exec.approval_resolved", *decision ? "approved" : "rejected", key,
                 msg.channel, msg.chat_id, msg.sender_id, resolved);
  co_return *decision;
}

void AgentLoop::_handle_tool_approval(const bus::InboundMessage& msg) {
  std::string id;
  bool approved = false;
  if (auto it = msg.metadata.find("approval_id"); it != msg.metadata.end()) {
    const auto& v = it->value();
    // A missing or null id ends up empty, which approve() reports as expired.
    id = util::trim(v.is_string() ? std::string(v.get_string())
                    : v.is_null() ? std::string()
                                  : json::dump(v));
  }
  if (auto it = msg.metadata.find("approved"); it != msg.metadata.end()) {
    const auto& v = it->value();
    approved = v.is_bool()     ? v.get_bool()
               : v.is_int64()  ? v.get_int64() != 0
               : v.is_uint64() ? v.get_uint64() != 0
               : v.is_double() ? v.get_double() != 0
               : v.is_string() ? !v.get_string().empty()
               : v.is_array()  ? !v.get_array().empty()
               : v.is_object() ? !v.get_object().empty()
                               : false;
  }
  ApprovalAnswer answer = approve(msg.session_key(), id, approved);
  // An accepted answer gets no reply from here; the waiting coroutine carries on with the
  // decision.
  if (answer == ApprovalAnswer::accepted) return;
  json::Object error_meta;
  error_meta["_approval_error"] = true;
  bus_.publish_outbound(bus::OutboundMessage{
      .channel = msg.channel,
      .chat_id = msg.chat_id,
      .content = answer == ApprovalAnswer::expired
                     ? "This approval request has expired."
                     : "This approval request does not belong to the current session.",
      .metadata = error_meta});
}

ApprovalAnswer AgentLoop::approve(const std::string& session_key, const std::string& approval_id,
                                  bool approved) {
  auto it = approval_id.empty() ? pending_approvals_.end() : pending_approvals_.find(approval_id);
  // Unknown, timed-out and already removed ids cannot be told apart here, so all of them are
  // reported as expired.
  if (it == pending_approvals_.end()) return ApprovalAnswer::expired;
  // The session must match, so one chat cannot decide for another. A mismatch leaves the request
  // pending for its own session.
  if (it->second->session_key != session_key) return ApprovalAnswer::wrong_session;
  // The entry is not erased here: the waiting coroutine does that through its Remove guard.
  it->second->decision.set_value(approved);
  return ApprovalAnswer::accepted;
}

int AgentLoop::_cancel_pending_approvals(const std::string& session_key) {
  int count = 0;
  for (auto it = pending_approvals_.begin(); it != pending_approvals_.end();) {
    if (it->second->session_key == session_key) {
      // Counts a request only when set_value() returns true, so the result can be lower than the
      // number of entries removed.
      if (it->second->decision.set_value(false)) ++count;
      // erase() returns the next iterator; incrementing the erased one would be undefined.
      it = pending_approvals_.erase(it);
    } else {
      ++it;
    }
  }
  return count;
}

}  // namespace corvane::agent
