// The heartbeat: wakes the agent every interval to look at the standing instructions in the
// workspace's HEARTBEAT.md, and the notification gate that decides whether a background result
// is worth a message.
//
// Each tick asks the model (through a forced "heartbeat" tool) whether there is anything to do;
// only on "run" does the runtime's on_execute run the tasks as an agent turn, and the gate
// (evaluate_response) decides whether on_notify delivers the result. Both model calls use the
// provider and model that `model_source` returns at that moment, so they follow configuration
// edits the way the engine does (wire it to AgentLoop::current_provider).
//
// Use: HeartbeatService hb(executor, options); hb.start(); ... hb.stop();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::heartbeat {

namespace fs = std::filesystem;

struct ModelChoice {
  std::shared_ptr<providers::LLMProvider> provider;
  std::string model;
};
using ModelSource = std::function<ModelChoice()>;

inline constexpr double kDefaultIntervalS = 1800;

struct HeartbeatOptions {
  fs::path workspace;
  ModelSource model_source;
  // Runs the tasks as an agent turn; returns the answer.
  std::function<async::Awaitable<std::string>(std::string tasks)> on_execute;
  // Delivers a result the gate let through.
  std::function<async::Awaitable<void>(std::string response)> on_notify;
  // Seconds between ticks; below 1 s is refused (warning) and the default used.
  double interval_s = kDefaultIntervalS;
  bool enabled = true;
  async::TimeSource* clock = &async::real_time();  // not owned
};

struct Decision {
  std::string action = "skip";  // "skip" or "run"
  std::string tasks;
};

class HeartbeatService {
 public:
  HeartbeatService(async::Executor executor, HeartbeatOptions options);
  ~HeartbeatService();
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  // Starts the loop (first tick one interval after start). Logs and returns when disabled or
  // already running.
  void start();
  void stop();
  bool running() const { return running_; }
  double interval_s() const { return interval_s_; }

  // One tick: read the file, decide, execute, gate, notify. Failures are logged.
  async::Awaitable<void> tick();
  // One decision and execution without the gate: the result, or nothing.
  async::Awaitable<std::optional<std::string>> trigger_now();
  async::Awaitable<Decision> decide(std::string content);

 private:
  async::Awaitable<void> loop();
  std::string read_heartbeat_file() const;

  async::Executor executor_;
  HeartbeatOptions options_;
  double interval_s_;
  bool running_ = false;
  async::Task<void> task_;
};

// The notification gate: true when `response` (the result of `task_context`) should reach the
// user. Fails open: no tool call or a failed call notifies.
async::Awaitable<bool> evaluate_response(std::string response, std::string task_context,
                                         std::shared_ptr<providers::LLMProvider> provider,
                                         std::string model);

}  // namespace corvane::heartbeat

namespace corvane::heartbeat {

// Where heartbeat results go: the newest session (of `sessions`, newest first, each with a
// "key" "channel:chat") whose channel is enabled and is not "cli" or "system"; else
// ("cli", "direct"). The chat id is everything after the first colon.
std::pair<std::string, std::string> pick_target(const json::Array& sessions,
                                                const std::vector<std::string>& enabled_channels);

}  // namespace corvane::heartbeat
