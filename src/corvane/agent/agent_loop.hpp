// The agent engine: consumes the bus, runs one turn per message (context, model, tools),
// saves sessions, and follows edits of the configuration file between turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/agent/services.hpp"
#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/config/channels_config.hpp"
#include "corvane/config/creative_config.hpp"
#include "corvane/config/templates_config.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/providers/base.hpp"
#include "corvane/tools/base.hpp"
#include "corvane/tools/registry.hpp"

namespace corvane::net {
class HttpClient;
}

namespace corvane::records {
class AuditLogger;
}
namespace corvane::config {
class ConfigStore;
}

namespace corvane::text {
class TemplateRenderer;
}  // namespace corvane::text

namespace corvane::agent {

namespace fs = std::filesystem;

class ContextBuilder;
class MemoryConsolidator;
class SessionManager;
class SubagentManager;
struct SubagentOrigin;
struct WorkspaceToolSettings;
struct Session;

// One step of a turn, as reported to whoever watches it (terminal, bus, browser).
struct ProgressEvent {
  std::string text;
  bool tool_hint = false;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_name;
  bool tool_start = false;
  bool tool_end = false;
  bool tool_error = false;
  std::optional<double> duration;
  std::optional<std::string> detail;
};

using ProgressCallback = std::function<async::Awaitable<void>(ProgressEvent)>;

// What one run of the iteration loop produced.
// How a directly processed turn went besides its answer.
struct DirectOutcome {
  bool model_failed = false;              // the turn ended on a failed model call
  std::optional<std::string> save_error;  // the session could not be saved: why
  bool message_sent = false;  // the message tool sent to the turn's own chat (no reply then)
};

struct LoopResult {
  std::optional<std::string> final_content;
  bool model_failed = false;  // the run ended on a model call that failed
  std::vector<std::string> tools_used;
  json::Array messages;
};

// One shell command waiting for the user's approval.
struct PendingApproval {
  std::string approval_id;
  std::string session_key;
  std::string chat_id;
  std::string channel;
  std::string tool_id;
  std::string tool_name;
  std::string command;
  std::string reason;
  std::string working_dir;
  double requested_at = 0;
  async::OneShot<bool> decision;
};

struct AgentLoopOptions {
  fs::path workspace;
  std::optional<std::string> model;  // absent: the provider's default model
  int max_iterations = 40;
  long long context_window_tokens = 65536;
  config::WebSearchConfig web_search_config;
  std::optional<std::string> web_proxy;
  config::ExecToolConfig exec_config;
  config::KnowledgeConfig knowledge_config;
  bool restrict_to_workspace = false;
  config::OrderedMap<config::MCPServerConfig> mcp_servers;
  std::optional<config::ChannelsConfig> channels_config;
  config::TemplatesConfig templates_config;
  // absent: taken from the configuration service when there is one, else the defaults
  std::optional<config::CreativeConfig> creative_config;
  // New sessions get a short title from their first message (the browser's session list shows
  // it). Runtimes with a session list turn it on.
  bool session_titles = false;
  // Every few user turns of a session, a background run may draft a skill for the user to
  // approve. The runtimes turn it on.
  bool skill_reflection = false;
  // Time for the consume wait, approval time-outs and the restart delay. Not owned.
  async::TimeSource* clock = &async::real_time();
};

// How the approval of a shell command was answered.
enum class ApprovalAnswer { accepted, expired, wrong_session };

class AgentLoop {
 public:
  AgentLoop(async::Executor executor, bus::MessageBus& bus,
            std::shared_ptr<providers::LLMProvider> provider, AgentLoopOptions options,
            AgentServices services = {});
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // The consume loop: takes inbound messages from the bus until stop(); returns once the
  // current one-second wait ends.
  async::Awaitable<void> run();
  void stop();
  // Hands a message to the consume loop (the same as publishing it on the bus).
  void submit(bus::InboundMessage msg);
  // Processes one message without the session lock; the reply text or "". `*outcome` (when
  // given) tells how the turn went besides its answer. `metadata` becomes the turn message's
  // metadata, which the tools see (a scheduled job's run is marked there).
  async::Awaitable<std::string> process_direct(
      std::string content, std::string session_key = "cli:direct", std::string channel = "cli",
      std::string chat_id = "direct", ProgressCallback on_progress = nullptr,
      DirectOutcome* outcome = nullptr, json::Object metadata = {});
  // The provider and model the next turn uses, following edits of the configuration (the same
  // check a turn makes first). Throws when the configuration cannot be read.
  std::pair<std::shared_ptr<providers::LLMProvider>, std::string> current_provider();
  // Answers a pending shell-command approval of `session_key`.
  ApprovalAnswer approve(const std::string& session_key, const std::string& approval_id,
                         bool approved);
  // Cancels the session's running turns and refuses its pending approvals; returns how many
  // were stopped.
  async::Awaitable<int> cancel(std::string session_key);
  // Waits for background follow-ups, then closes MCP connections.
  async::Awaitable<void> close_mcp();

  const std::string& model() const { return model_; }
  std::shared_ptr<providers::LLMProvider> provider() const { return provider_; }
  tools::ToolRegistry& tools() { return tools_; }
  SessionManager& sessions() { return *sessions_; }
  SubagentManager& subagents() { return *subagents_; }
  MemoryConsolidator& memory_consolidator() { return *memory_consolidator_; }
  ContextBuilder& context() { return *context_; }
  const std::optional<config::ChannelsConfig>& channels_config() const { return channels_config_; }
  const fs::path& workspace() const { return workspace_; }
  int max_iterations() const { return max_iterations_; }
  size_t background_task_count() const { return background_tasks_.size(); }
  // Turns running from the bus right now (over all sessions).
  size_t active_turn_count() const {
    size_t n = 0;
    for (const auto& [key, tasks] : active_tasks_) n += tasks.size();
    return n;
  }
  size_t pending_approval_count() const { return pending_approvals_.size(); }
  bool running() const { return running_; }

 private:
  // Tests drive the steps of a turn one by one through this.
  friend class AgentLoopTestPeer;

  async::Awaitable<void> _dispatch(bus::InboundMessage msg);
  async::Awaitable<std::optional<bus::OutboundMessage>> _process_message(
      bus::InboundMessage msg, std::optional<std::string> session_key = std::nullopt,
      ProgressCallback on_progress = nullptr);
  async::Awaitable<LoopResult> _run_agent_loop(json::Array initial_messages,
                                               std::optional<bus::InboundMessage> msg,
                                               ProgressCallback on_progress,
                                               tools::ToolContext turn_context);
  void _record_usage(const providers::LLMResponse& response, const std::string& session_key,
                     const std::optional<std::string>& model = std::nullopt);
  // Rebuilds provider, model and templates when the configuration changed.
  void _ensure_current_provider();
  async::Awaitable<void> _connect_mcp();
  void _schedule_background(std::function<async::Awaitable<void>()> operation);

  // Turn control.
  async::Awaitable<void> _handle_stop(bus::InboundMessage msg);
  void _handle_restart(const bus::InboundMessage& msg);
  void _handle_guidance(const bus::InboundMessage& msg);
  std::vector<std::string> _flush_guidance(const std::string& session_key);
  struct ApprovalCheck {
    bool ask = false;
    std::string reason;
    std::string working_dir;
  };
  ApprovalCheck _should_confirm_high_risk_exec(const bus::InboundMessage* msg,
                                               const std::string& tool_name,
                                               const json::Object& arguments) const;
  async::Awaitable<bool> _request_tool_approval(bus::InboundMessage msg, std::string tool_id,
                                                std::string tool_name, std::string command,
                                                std::string reason, std::string working_dir);
  void _handle_tool_approval(const bus::InboundMessage& msg);
  int _cancel_pending_approvals(const std::string& session_key);

  void register_default_tools();
  // Registers generate_image while the image capability is configured, else removes it.
  void _sync_creative_tools();
  // Where the attachment tools may read besides the workspace: the attachment store and the
  // downloaded media directory.
  std::vector<fs::path> attachment_read_dirs() const;
  WorkspaceToolSettings workspace_tool_settings() const;
  // Asks the user of a sub-agent's origin session to approve one of its shell commands.
  async::Awaitable<bool> _request_subagent_approval(SubagentOrigin origin, std::string tool_id,
                                                    std::string command, std::string working_dir);
  async::Awaitable<void> run_turn_task(bus::InboundMessage msg, std::string key, std::uint64_t id);
  async::Awaitable<std::optional<bus::OutboundMessage>> process_system_message(
      bus::InboundMessage msg, std::optional<std::string> session_key);
  ProgressCallback bus_progress(const bus::InboundMessage& msg,
                                std::shared_ptr<std::vector<json::Object>> events);

  async::Executor executor_;
  async::TimeSource* clock_;
  bus::MessageBus& bus_;
  std::shared_ptr<providers::LLMProvider> provider_;
  fs::path workspace_;
  std::string model_;
  int max_iterations_;
  long long context_window_tokens_;
  config::WebSearchConfig web_search_config_;
  std::optional<std::string> web_proxy_;
  config::ExecToolConfig exec_config_;
  config::KnowledgeConfig knowledge_config_;
  bool restrict_to_workspace_;
  config::OrderedMap<config::MCPServerConfig> mcp_servers_;
  std::optional<config::ChannelsConfig> channels_config_;
  config::TemplatesConfig templates_config_;
  config::CreativeConfig creative_config_;
  AgentServices services_;
  std::uint64_t config_generation_ = 0;

  std::unique_ptr<ContextBuilder> context_;
  std::unique_ptr<text::TemplateRenderer> renderer_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<SubagentManager> subagents_;
  tools::ToolRegistry tools_;
  std::shared_ptr<net::HttpClient> creative_http_;
  std::unique_ptr<records::AuditLogger> audit_;
  std::unique_ptr<MemoryConsolidator> memory_consolidator_;

  bool running_ = false;
  bool mcp_connected_ = false;
  bool mcp_connecting_ = false;
  std::uint64_t next_task_id_ = 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, async::Task<void>>>> active_tasks_;
  std::map<std::uint64_t, async::Task<void>> background_tasks_;
  async::KeyedMutex processing_locks_;
  std::map<std::string, std::vector<std::string>> pending_guidance_;
  std::map<std::string, std::shared_ptr<PendingApproval>> pending_approvals_;
};

}  // namespace corvane::agent
