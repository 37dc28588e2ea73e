// Sub-agents: the model hands a long or independent task to a background agent with the `spawn`
// tool and keeps talking to the user. Each sub-agent has the workspace tools only (files, shell,
// web), a short prompt of its own and at most 15 model calls. When it ends it does not answer
// the user itself: it announces its result on the bus as a "system" message of the session that
// spawned it, and the engine has the main agent summarise it there. A stop of that session
// cancels its sub-agents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvane/agent/workspace_tools.hpp"
#include "corvane/async/async.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/providers/base.hpp"
#include "corvane/tools/base.hpp"

namespace corvane::config {
class ConfigStore;
}

namespace corvane::agent {

// Where a sub-agent came from: the turn that spawned it.
struct SubagentOrigin {
  std::string channel = "cli";
  std::string chat_id = "direct";
  std::string session_key = "cli:direct";
  // The user of that turn can answer approval requests.
  bool approvals = false;
};

// Always held by a shared_ptr: running sub-agents keep their manager alive.
class SubagentManager : public std::enable_shared_from_this<SubagentManager> {
 public:
  static constexpr int kMaxIterations = 15;

  // Asks the user of the origin session to approve a shell command; true when approved.
  using ApprovalRequest = std::function<async::Awaitable<bool>(
      SubagentOrigin origin, std::string tool_id, std::string command, std::string working_dir)>;

  SubagentManager(async::Executor executor, bus::MessageBus& bus,
                  std::shared_ptr<providers::LLMProvider> provider, std::string model,
                  WorkspaceToolSettings tools,
                  std::shared_ptr<config::ConfigStore> config = nullptr);

  // After a configuration reload: the provider and model later runs use.
  void set_provider(std::shared_ptr<providers::LLMProvider> provider, std::string model);
  // Shell commands of sub-agents spawned from a turn whose user can approve are asked like the
  // main agent's (when the exec settings ask for confirmation). Without this they are refused.
  void set_approval_request(ApprovalRequest request) { approve_ = std::move(request); }

  // Starts a background run; returns the text for the model.
  std::string spawn(std::string task, std::optional<std::string> label, SubagentOrigin origin);
  // Cancels the still-running sub-agents of the session, waits for them to end, and returns
  // how many there were.
  async::Awaitable<int> cancel_by_session(std::string session_key);
  size_t get_running_count() const { return running_.size(); }
  // Requests cancellation of every sub-agent (shutdown); they end at their next suspension.
  void cancel_running();

  // The label shown for a task: the given one, else the task cut to 30 characters + "...".
  static std::string display_label(const std::string& task,
                                   const std::optional<std::string>& label);

 private:
  async::Awaitable<void> _run_subagent(std::string id, std::string task, std::string label,
                                       SubagentOrigin origin);
  async::Awaitable<std::string> _execute_call(const tools::ToolRegistry& registry,
                                              const providers::ToolCallRequest& call,
                                              const SubagentOrigin& origin,
                                              const std::string& label);
  std::string _build_subagent_prompt() const;
  void _announce_result(const std::string& id, const std::string& label, const std::string& task,
                        const std::string& result, const SubagentOrigin& origin, bool ok);
  void _forget(const std::string& id, const std::string& session_key);

  async::Executor executor_;
  bus::MessageBus& bus_;
  std::shared_ptr<providers::LLMProvider> provider_;
  std::string model_;
  WorkspaceToolSettings tools_;
  std::shared_ptr<config::ConfigStore> config_;
  ApprovalRequest approve_;
  std::map<std::string, async::Task<void>> running_;
  std::map<std::string, std::set<std::string>> session_tasks_;
};

// The `spawn` tool: hands a task to the sub-agent manager from the turn that calls it.
class SpawnTool : public tools::Tool {
 public:
  explicit SpawnTool(std::shared_ptr<SubagentManager> manager);
  std::string name() const override { return "spawn"; }
  std::string description() const override;
  const json::Object& parameters() const override { return parameters_; }
  async::Awaitable<std::string> execute(json::Object params, tools::ToolContext ctx) override;

 private:
  std::shared_ptr<SubagentManager> manager_;
  json::Object parameters_;
};

}  // namespace corvane::agent
