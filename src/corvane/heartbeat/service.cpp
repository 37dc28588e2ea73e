/*
 * Runs a background loop that reads a text file, asks a model whether it holds work, hands that
 * work to a callback and lets a second model call judge whether the result is delivered. Control
 * goes from start() to loop() to tick(), which chains read_heartbeat_file(), decide(), the execute
 * callback, evaluate_response() and the notify callback. trigger_now() shares the reading,
 * deciding and executing steps but returns the result to its caller. The flag running_ links
 * start(), stop() and the loop, while cancellation travels as an exception that each catch block
 * around an await must pass on.
 */
#include "corvane/heartbeat/service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "corvane/agent/helpers.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::heartbeat {

namespace {

const json::Array& heartbeat_tools() {
  // The schema is parsed once, on the first call, and later calls return the same array. The tool
  // and argument names must match what decide() looks up.
  static const json::Array tools = json::parse(R"json([{
    "type": "function",
    "function": {
      "name": "heartbeat",
      "description": "Report heartbeat decision after reviewing tasks.",
      "parameters": {
        "type": "object",
        "properties": {
          "action": {"type": "string", "enum": ["skip", "run"],
                     "description": "skip = nothing to do, run = has active tasks"},
          "tasks": {"type": "string",
                    "description": "Natural-language summary of active tasks (required for run)"}
        },
        "required": ["action"]
      }
    }
  }])json")
                                       .as_array();
  return tools;
}

const json::Array& gate_tools() {
  static const json::Array tools = json::parse(R"json([{
    "type": "function",
    "function": {
      "name": "evaluate_notification",
      "description": "Decide whether the user should be notified about this background task result.",
      "parameters": {
        "type": "object",
        "properties": {
          "should_notify": {"type": "boolean",
            "description": "true = result contains actionable/important info the user should see; false = routine or empty, safe to suppress"},
          "reason": {"type": "string", "description": "One-sentence reason for the decision"}
        },
        "required": ["should_notify"]
      }
    }
  }])json")
                                       .as_array();
  return tools;
}

constexpr const char* kGatePrompt =
    "You are a notification gate for a background agent. You will be given the original task and "
    "the agent's response. Call the evaluate_notification tool to decide whether the user should "
    "be notified.\n\n"
    "Notify when the response contains actionable information, errors, completed deliverables, or "
    "anything the user explicitly asked to be reminded about.\n\n"
    "Suppress when the response is a routine status check with nothing new, a confirmation that "
    "everything is normal, or essentially empty.";

json::Object message(const char* role, std::string content) {
  json::Object m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// A missing argument and one of another type both give an empty string, so callers cannot tell
// them apart. decide() relies on this to turn a malformed action into "skip".
std::string string_arg(const json::Object& args, std::string_view key) {
  const json::Value* v = json::find(args, key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

}  // namespace

HeartbeatService::HeartbeatService(async::Executor executor, HeartbeatOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  interval_s_ = options_.interval_s;
  // The finiteness test is needed because NaN compares false with 1 and would pass, and infinity
  // cannot be converted to a sleep duration in loop(). An interval of 0.5 becomes 1800, while
  // exactly 1 is kept.
  if (!std::isfinite(interval_s_) || interval_s_ < 1) {
    log::warning("Heartbeat interval {}s is below 1 second; using {}s", options_.interval_s,
                 kDefaultIntervalS);
    interval_s_ = kDefaultIntervalS;
  }
}

HeartbeatService::~HeartbeatService() {
  // The loop coroutine works on this object's members, so destruction requests its end the same
  // way stop() does.
  running_ = false;
  task_.cancel();
}

void HeartbeatService::start() {
  if (!options_.enabled) {
    log::info("Heartbeat disabled");
    return;
  }
  // A second spawn would replace task_ while the first loop still saw running_ as true.
  if (running_) {
    log::info("Heartbeat already running");
    return;
  }
  // The flag must be set before the spawn, because loop() tests it first and would return at once
  // if it found false.
  running_ = true;
  task_ = async::Task<void>::spawn(executor_, loop());
  log::info("Heartbeat started (every {}s)", interval_s_);
}

void HeartbeatService::stop() {
  // Both steps matter: cancelling interrupts a pending sleep or model call, and the cleared flag
  // ends the loop if it resumes normally.
  running_ = false;
  task_.cancel();
}

async::Awaitable<void> HeartbeatService::loop() {
  auto interval =
      std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(interval_s_));
  while (running_) {
    // The sleep starts after the previous tick has finished, so ticks of this loop do not overlap.
    // With an interval of 1800 s and a tick of 60 s, ticks begin 1860 s apart.
    co_await async::sleep(interval, *options_.clock);
    // stop() may have run during the sleep, so the flag is tested again before any work begins.
    if (!running_) break;
    try {
      co_await tick();
    } catch (const std::exception& e) {
      // Swallowing a cancellation here would keep the loop going after it was told to end.
      if (async::is_cancelled(e)) throw;
      log::error("Heartbeat error: {}", e.what());
    }
  }
}

std::string HeartbeatService::read_heartbeat_file() const {
  try {
    return util::read_file(options_.workspace / "HEARTBEAT.md");
  } catch (const std::exception&) {
    // An unreadable file counts as an empty one, which callers treat as nothing to do.
    return "";
  }
}

async::Awaitable<Decision> HeartbeatService::decide(std::string content) {
  ModelChoice choice = options_.model_source();
  json::Array messages;
  messages.push_back(message(
      "system", "You are a heartbeat agent. Call the heartbeat tool to report your decision."));
  messages.push_back(message(
      "user", "Current Time: " + agent::current_time_str() +
                  "\n\nReview the following HEARTBEAT.md and decide whether there are active "
                  "tasks.\n\n" +
                  content));
  providers::RetryOptions options;
  options.tools = heartbeat_tools();
  options.model = choice.model;
  // This shared pointer lives in the coroutine frame and keeps the provider alive across the
  // await, even if model_source switches to another one meanwhile.
  auto provider = choice.provider;
  auto pending = provider->chat_with_retry(messages, std::move(options));
  providers::LLMResponse response = co_await std::move(pending);
  Decision decision;
  // A reply in plain text leaves the default decision, "skip".
  if (!response.has_tool_calls()) co_return decision;
  // This reference points into response, which must outlive it. Only the first tool call is read.
  const json::Object& args = response.tool_calls.front().arguments;
  std::string action = string_arg(args, "action");
  // Other strings are passed through unchanged; callers test for exactly "run", so they act on
  // nothing else.
  decision.action = action.empty() ? "skip" : action;
  decision.tasks = string_arg(args, "tasks");
  co_return decision;
}

async::Awaitable<void> HeartbeatService::tick() {
  std::string content = read_heartbeat_file();
  // A file of white space alone ends the tick before a model call is spent.
  if (util::trim(content).empty()) {
    log::debug("Heartbeat: HEARTBEAT.md missing or empty");
    co_return;
  }
  log::info("Heartbeat: checking for tasks...");
  try {
    Decision decision = co_await decide(std::move(content));
    if (decision.action != "run") {
      log::info("Heartbeat: OK (nothing to report)");
      co_return;
    }
    log::info("Heartbeat: tasks found, executing...");
    if (!options_.on_execute) co_return;
    // The copy keeps the callable, with whatever it captured, in this frame until the awaited work
    // is done.
    auto execute = options_.on_execute;
    std::string result = co_await execute(decision.tasks);
    if (result.empty()) co_return;
    // The agent turn can take long, so the choice is fetched again rather than reused from
    // decide().
    ModelChoice choice = options_.model_source();
    // The gate receives its own copy of result, because the original is still needed for delivery.
    auto gate = evaluate_response(result, decision.tasks, choice.provider, choice.model);
    bool notify = co_await std::move(gate);
    if (notify && options_.on_notify) {
      log::info("Heartbeat: completed, delivering response");
      auto deliver = options_.on_notify;
      co_await deliver(std::move(result));
    } else {
      log::info("Heartbeat: silenced by post-run evaluation");
    }
  } catch (const std::exception& e) {
    // Cancellation must reach loop(); other failures end here, so the next tick still takes place.
    if (async::is_cancelled(e)) throw;
    log::error("Heartbeat execution failed: {}", e.what());
  }
}

async::Awaitable<std::optional<std::string>> HeartbeatService::trigger_now() {
  std::string content = read_heartbeat_file();
  if (util::trim(content).empty()) co_return std::nullopt;
  Decision decision = co_await decide(std::move(content));
  if (decision.action != "run" || !options_.on_execute) co_return std::nullopt;
  auto execute = options_.on_execute;
  std::string result = co_await execute(decision.tasks);
  // An empty answer comes back as a present but empty string, distinct from nullopt, which means
  // nothing was executed. Exceptions reach the caller, unlike in tick().
  co_return std::optional<std::string>(std::move(result));
}

async::Awaitable<bool> evaluate_response(std::string response, std::string task_context,
                                         std::shared_ptr<providers::LLMProvider> provider,
                                         std::string model) {
  try {
    json::Array messages;
    messages.push_back(message("system", kGatePrompt));
    messages.push_back(message(
        "user", "## Original task\n" + task_context + "\n\n## Agent response\n" + response));
    providers::RetryOptions options;
    options.tools = gate_tools();
    options.model = model;
    options.max_tokens = 256;
    options.temperature = 0.0;
    auto pending = provider->chat_with_retry(messages, std::move(options));
    providers::LLMResponse reply = co_await std::move(pending);
    if (!reply.has_tool_calls()) {
      log::warning("evaluate_response: no tool call returned, defaulting to notify");
      co_return true;
    }
    const json::Object& args = reply.tool_calls.front().arguments;
    // Only a clear "no" suppresses. Boolean false and the string "False" do, while a missing
    // value, a number or the string "no" leave the result at notify.
    bool notify = true;
    if (const json::Value* v = json::find(args, "should_notify")) {
      if (v->is_bool())
        notify = v->get_bool();
      else if (v->is_string())
        notify = util::to_lower(std::string(v->get_string())) != "false";
    }
    log::info("evaluate_response: should_notify={}, reason={}", notify, string_arg(args, "reason"));
    co_return notify;
  } catch (const std::exception& e) {
    // A cancelled call must not be mistaken for a failed one, which would answer "notify".
    if (async::is_cancelled(e)) throw;
    log::error("evaluate_response failed, defaulting to notify: {}", e.what());
    co_return true;
  }
}

std::pair<std::string, std::string> pick_target(const json::Array& sessions,
                                                const std::vector<std::string>& enabled_channels) {
  for (const auto& item : sessions) {
    std::string key = json::get_string(item, "key");
    auto colon = key.find(':');
    if (colon == std::string::npos) continue;
    std::string channel = key.substr(0, colon);
    std::string chat = key.substr(colon + 1);
    // The key "room:12:34" gives channel "room" and chat "12:34", while "room:" is passed over for
    // its empty chat. The two internal channels are skipped even when they are listed as enabled.
    if (channel == "cli" || channel == "system" || chat.empty()) continue;
    if (std::find(enabled_channels.begin(), enabled_channels.end(), channel) ==
        enabled_channels.end())
      continue;
    return {channel, chat};
  }
  // The loop never returns "cli" itself, so this pair also tells the caller that no session
  // qualified.
  return {"cli", "direct"};
}

}  // namespace corvane::heartbeat
