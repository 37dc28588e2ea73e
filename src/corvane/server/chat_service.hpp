// The service behind the REST side of the web server: chat over REST, history for the browser,
// the session list and session upkeep.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/agent/session_manager.hpp"
#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/json/json.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/records/project_store.hpp"

namespace corvane::server {

struct ChatServiceOptions {
  std::chrono::seconds reply_timeout{120};
  async::TimeSource* clock = &async::real_time();  // not owned
};

class ChatService {
 public:
  // `attachments` absent: a store of its own on the workspace.
  ChatService(bus::MessageBus& bus, std::shared_ptr<agent::SessionManager> sessions,
              std::filesystem::path workspace, ChatServiceOptions options = {},
              std::shared_ptr<records::AttachmentStore> attachments = nullptr);

  // Publishes the message for the session and waits for its own answer:
  // {response, session_id, tools_used}. Every call waits for the reply to its own message, so
  // concurrent sends to one session each get theirs.
  async::Awaitable<json::Object> send_message(std::string content, std::string session_id,
                                              json::Array attachments);
  // Completes the waiting send whose request id this is; false when none waits.
  bool deliver_response(const std::string& request_id, std::string response,
                        json::Array tools_used = {});
  // Hands an outbound message to the send that waits for it, when it is the final answer to a
  // REST message. Returns whether it was one.
  bool deliver_outbound(const bus::OutboundMessage& msg);
  size_t pending_count() const { return pending_.size(); }

  json::Object get_history(const std::string& session_id);
  json::Array list_sessions();
  json::Array list_project_sessions(const std::string& project_id);
  json::Object ensure_session(const std::string& session_id,
                              const std::optional<std::string>& title);
  json::Object rename_session(const std::string& session_id,
                              const std::optional<std::string>& title);
  bool clear_history(const std::string& session_id);
  bool delete_message(const std::string& session_id, const std::string& timestamp);
  bool delete_session(const std::string& session_id,
                      std::string_view audit_action = "session.deleted");

  // Summary of a loaded session (see list_sessions); `fallback_updated` when nothing is dated.
  json::Object session_summary(const agent::Session& session, const json::Value& fallback_updated,
                               const json::Value& entry_project = json::Value(nullptr));

  // Projects; failures are corvane::Error with their status (400, 404, 409).
  json::Object list_projects();
  json::Object create_project(const std::string& name);
  json::Object get_project_detail(const std::string& project_id);
  json::Object rename_project(const std::string& project_id, const std::string& name);
  json::Object create_project_session(const std::string& project_id, const std::string& session_id,
                                      const std::optional<std::string>& title);
  json::Object move_session_to_project(const std::string& project_id,
                                       const std::string& session_id);
  json::Object delete_project(const std::string& project_id);

  records::AttachmentStore& attachments() { return *attachments_; }
  records::ProjectStore& projects() { return projects_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  std::filesystem::path uploads_root() const { return attachments_->uploads_root(); }
  agent::SessionManager& sessions() { return *sessions_; }
  records::AuditLogger& audit() { return audit_; }

 private:
  bus::MessageBus& bus_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::filesystem::path workspace_;
  ChatServiceOptions options_;
  records::AuditLogger audit_;
  std::shared_ptr<records::AttachmentStore> attachments_;
  records::ProjectStore projects_;
  std::uint64_t next_request_ = 0;
  struct Pending {
    std::string session_id;
    async::OneShot<json::Object> reply;
  };
  std::map<std::string, Pending> pending_;
};

// The stored message's content without the machine-written context blocks.
json::Value sanitize_content(const json::Value& content);
// First user text of a session, at most 50 characters; null when there is none.
json::Value session_preview(const agent::Session& session);
// Latest parsable timestamp of the session's messages and events; nullopt when none.
std::optional<std::string> last_activity(const agent::Session& session);
// Splits a session key at its first ":"; a key without one is channel "web".
std::pair<std::string, std::string> split_session_key(const std::string& key);

}  // namespace corvane::server
