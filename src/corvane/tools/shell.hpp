// The `exec` tool: runs one shell command for the model behind a safety guard and returns its
// output, error output and exit code.
//
// Every command runs as `/bin/sh -c <command>` through proc::Process: in a session (and process
// group) of its own with standard input on /dev/null, so it can neither read the agent's
// terminal nor hang waiting for input. Time-outs and cancellation kill the whole process group.
// Output is read on the event loop; nothing here blocks the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/tools_config.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/tools/base.hpp"

namespace corvane::tools {

// Answers whether a shell command names an http(s) address on a private or internal network
// (the network guard's contains_internal_url). A failure of the check counts as "internal".
using InternalUrlCheck = std::function<async::Awaitable<bool>(std::string command)>;

struct ExecToolOptions {
  std::int64_t timeout_s = 60;             // default time limit of one command, capped at 600
  std::string working_dir;                 // the agent's workspace; empty: the process's directory
  bool restrict_to_workspace = false;      // path checks of the guard
  std::string path_append;                 // appended to PATH of the child process
  InternalUrlCheck contains_internal_url;  // required
  async::TimeSource* clock = &async::real_time();  // the time limit runs on it; not owned

  // Timeout, path append and the restriction from the tools configuration; internal addresses
  // are judged by `guard`.
  static ExecToolOptions from_config(const config::ToolsConfig& tools, std::string workspace,
                                     std::shared_ptr<const security::NetworkGuard> guard);
};

inline constexpr std::int64_t kExecMaxTimeoutS = 600;
inline constexpr size_t kExecMaxOutputChars = 10000;

class ExecTool : public Tool {
 public:
  // Throws std::invalid_argument when no internal-address check is given.
  explicit ExecTool(ExecToolOptions options);

  std::string name() const override { return "exec"; }
  std::string description() const override {
    return "Execute a shell command and return its output. Use with caution.";
  }
  const json::Object& parameters() const override { return parameters_; }
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;

  // Why a command needs the user's approval (first matching high-risk rule), or nullopt. The
  // agent loop shows this when it asks for approval before calling execute.
  static std::optional<std::string> get_high_risk_reason(std::string_view command);

  // The directory a call runs in: `working_dir` when given (a relative one is taken below the
  // tool's working directory), else the tool's working directory, else the process's.
  std::string resolve_working_dir(const std::optional<std::string>& working_dir) const;

  // The guard: the refusal text, or nullopt when the command may run. `call_working_dir` is the
  // call's own `working_dir` argument (checked against the workspace under the restriction).
  async::Awaitable<std::optional<std::string>> guard_command(
      std::string command, std::optional<std::string> call_working_dir) const;

  const ExecToolOptions& options() const { return options_; }

 private:
  ExecToolOptions options_;
  json::Object parameters_;
};

// Absolute paths named in a command: Windows drive paths, then POSIX paths, then home paths.
std::vector<std::string> extract_absolute_paths(std::string_view command);

}  // namespace corvane::tools
