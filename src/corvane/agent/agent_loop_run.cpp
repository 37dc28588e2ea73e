// The iteration loop of one turn: model call, tool calls, results back, until an answer.
#include <chrono>
#include <cmath>
#include <map>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/turn_record.hpp"
#include "corvane/log/log.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

namespace {

// Set before every line that _flush_guidance returns. Those messages carry the same "user" role as
// ordinary ones, so this prefix is what sets them apart in the history.
constexpr std::string_view kGuidancePrefix = "[实时引导] ";
// Has to begin with "Error", because _run_agent_loop tells a failed call from a good one by that
// word alone.
constexpr std::string_view kArgumentsCutOff =
    "Error: the arguments of this tool call were cut off before they ended, so the call was not "
    "run. Send the call again with its complete arguments (split a long content into several "
    "smaller calls if needed).";
constexpr std::string_view kNotApproved = "Error: Command execution was not approved by the user.";
// Goes into the progress event only; the model gets kNotApproved as the tool result instead.
constexpr std::string_view kRefusedDetail =
    "Execution cancelled because approval was rejected or timed out.";
constexpr std::string_view kNeedsConfirmation = "This command needs confirmation.";

// Keys sorted at every level, so equal calls give equal signatures.
json::Value sorted_keys(const json::Value& value) {
  if (value.is_object()) {
    // The map puts the keys in order and points into `value`, so values are copied only when the
    // result is built. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    std::map<std::string, const json::Value*> sorted;
    for (const auto& [k, v] : value.get_object()) sorted[std::string(k)] = &v;
    json::Object out;
    for (const auto& [k, v] : sorted) out[k] = sorted_keys(*v);
    return out;
  }
  if (value.is_array()) {
    // Elements keep their order, since [1,2] and [2,1] are different arguments.
    json::Array out;
    for (const auto& v : value.get_array()) out.push_back(sorted_keys(v));
    return out;
  }
  return value;
}

// Scales up, rounds to a whole number and scales back: 1.23456 with 3 decimals goes to 1234.56,
// then 1235, then 1.235.
double round_to(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::string first_chars(std::string_view text, size_t n) {
  return std::string(util::utf8_prefix(text, n));
}

// Both parameters are taken by value so that they live in the coroutine while the callback's
// awaitable is pending. Without a callback the event is dropped, so callers need no check of their
// own.
async::Awaitable<void> emit(ProgressCallback callback, ProgressEvent event) {
  if (callback) {
    auto pending = callback(std::move(event));
    co_await std::move(pending);
  }
}

}  // namespace

// Books the tokens of one model response. A standard exception on the way is logged and swallowed,
// so failing bookkeeping does not end the turn.
void AgentLoop::_record_usage(const providers::LLMResponse& response,
                              const std::string& session_key,
                              const std::optional<std::string>& model) {
  if (response.usage.empty() || !services_.usage_recorder) return;
  try {
    UsageRecord record;
    record.session_id = session_key.empty() ? "unknown" : session_key;
    if (!session_key.empty()) {
      // A try of its own keeps the token counts when the session cannot be loaded: the record
      // still goes out, only without a project.
      try {
        record.project_id = sessions_->get_or_create(session_key)->project_id();
      } catch (const std::exception&) {
        record.project_id.reset();
      }
    }
    record.provider = provider_->provider_name();
    record.model = model.value_or(model_);
    // A count the provider left out becomes 0, so usage of just {"input_tokens": 120} is recorded
    // as 120 and four zeros.
    auto count = [&](const char* key) {
      auto it = response.usage.find(key);
      return it == response.usage.end() ? 0LL : it->second;
    };
    record.input_tokens = count("input_tokens");
    record.cached_input_tokens = count("cached_input_tokens");
    record.cache_write_tokens = count("cache_write_tokens");
    record.output_tokens = count("output_tokens");
    record.reasoning_tokens = count("reasoning_tokens");
    services_.usage_recorder->record(record);
  } catch (const std::exception& e) {
    log::warning("Failed to record token usage");
    log::debug("usage record failure: {}", e.what());
  }
}

async::Awaitable<LoopResult> AgentLoop::_run_agent_loop(json::Array initial_messages,
                                                        std::optional<bus::InboundMessage> msg,
                                                        ProgressCallback on_progress,
                                                        tools::ToolContext turn_context) {
  _ensure_current_provider();
  // The provider and model of this run: a reload during the run does not affect it.
  std::shared_ptr<providers::LLMProvider> provider = provider_;
  std::string model = model_;

  LoopResult result;
  result.messages = std::move(initial_messages);
  int iteration = 0;
  std::map<std::string, int> error_counts;

  std::string session_key = msg ? msg->session_key() : "";
  if (msg && !turn_context.session_key.empty()) session_key = turn_context.session_key;
  std::string audit_key = msg ? session_key : "";
  std::string audit_channel = msg ? msg->channel : "";
  std::string audit_chat = msg ? msg->chat_id : "";
  std::string audit_actor = msg ? msg->sender_id : "";

  while (iteration < max_iterations_) {
    ++iteration;
    json::Array definitions = tools_.get_definitions();

    if (msg) {
      for (const auto& line : _flush_guidance(session_key)) {
        json::Object guidance;
        guidance["role"] = "user";
        guidance["content"] = std::string(kGuidancePrefix) + line;
        result.messages.push_back(std::move(guidance));
      }
    }

    providers::RetryOptions options;
    options.tools = definitions;
    options.model = model;
    auto pending_chat = provider->chat_with_retry(result.messages, std::move(options));
    providers::LLMResponse response = co_await std::move(pending_chat);
    _record_usage(response, msg ? session_key : "", model);

    if (response.has_tool_calls()) {
      auto thought = strip_think(response.content);
      if (thought) {
        ProgressEvent event1{.text = *thought};
        auto pending = emit(on_progress, std::move(event1));
        co_await std::move(pending);
      }

      json::Array calls;
      for (const auto& call : response.tool_calls)
        calls.push_back(providers::to_openai_tool_call(call));
      json::Object assistant =
          build_assistant_message(response.content, &calls, response.reasoning_content,
                                  response.thinking_blocks ? &*response.thinking_blocks : nullptr);
      result.messages.push_back(std::move(assistant));

      for (const auto& call : response.tool_calls) {
        result.tools_used.push_back(call.name);
        std::string args_json = json::dump_spaced(call.arguments, /*ensure_ascii=*/false);
        std::string call_text = call.name + "(" + args_json + ")";
        log::info("Tool call: {}({})", call.name, first_chars(args_json, 200));
        json::Object requested_details;
        requested_details["tool_id"] = call.id;
        requested_details["arguments"] = call.arguments;
        audit_->record("tool." + call.name + ".requested", "pending", audit_key, audit_channel,
                       audit_chat, audit_actor, requested_details);
        ProgressEvent event2{
            .text = call_text, .tool_id = call.id, .tool_name = call.name, .tool_start = true};
        {
          auto pending = emit(on_progress, std::move(event2));
          co_await std::move(pending);
        }

        // Arguments closed by the repair at their end were cut off: never run a guess.
        ApprovalCheck check;
        if (!call.arguments_cut_off)
          check = _should_confirm_high_risk_exec(msg ? &*msg : nullptr, call.name, call.arguments);
        if (check.ask) {
          std::string reason =
              check.reason.empty() ? std::string(kNeedsConfirmation) : check.reason;
          ProgressEvent event3{.text = "Waiting for approval: " + reason,
                               .tool_id = call.id,
                               .tool_name = call.name};
          {
            auto pending = emit(on_progress, std::move(event3));
            co_await std::move(pending);
          }
          std::string command;
          if (auto it = call.arguments.find("command");
              it != call.arguments.end() && it->value().is_string()) {
            command = std::string(it->value().get_string());
          }
          if (util::trim(command).empty()) command = call_text;
          auto pending_approval =
              _request_tool_approval(*msg, call.id, call.name, command, reason, check.working_dir);
          bool approved = co_await std::move(pending_approval);
          if (!approved) {
            ProgressEvent event4{.text = call_text,
                                 .tool_id = call.id,
                                 .tool_name = call.name,
                                 .tool_error = true,
                                 .detail = std::string(kRefusedDetail)};
            {
              auto pending = emit(on_progress, std::move(event4));
              co_await std::move(pending);
            }
            ContextBuilder::add_tool_result(result.messages, call.id, call.name, kNotApproved);
            json::Object details;
            details["tool_id"] = call.id;
            details["command"] = command;
            details["working_dir"] = check.working_dir;
            details["reason"] = reason;
            audit_->record("tool.exec.executed", "rejected", audit_key, audit_channel, audit_chat,
                           audit_actor, details);
            continue;
          }
        }

        tools::ToolContext ctx = turn_context;
        ctx.tool_call_id = call.id;
        log::info("[TOOL] {} START (id={})", call.name, call.id);
        auto started = clock_->now();
        std::string tool_result;
        if (call.arguments_cut_off) {
          log::warning("Tool call {} (id={}) not run: its arguments were cut off", call.name,
                       call.id);
          tool_result = std::string(kArgumentsCutOff);
        } else {
          json::Value call_args = call.arguments;
          auto pending_tool = tools_.execute(call.name, std::move(call_args), std::move(ctx));
          tool_result = co_await std::move(pending_tool);
        }
        double duration = std::chrono::duration<double>(clock_->now() - started).count();
        log::info("[TOOL] {} END (id={}, duration={:.2f}s)", call.name, call.id, duration);

        bool failed = tool_result.starts_with("Error");
        json::Object executed_details;
        executed_details["tool_id"] = call.id;
        executed_details["arguments"] = call.arguments;
        executed_details["duration_s"] = round_to(duration, 3);
        audit_->record("tool." + call.name + ".executed", failed ? "error" : "success", audit_key,
                       audit_channel, audit_chat, audit_actor, executed_details);
        if (failed) {
          ProgressEvent event5{.text = call_text,
                               .tool_id = call.id,
                               .tool_name = call.name,
                               .tool_error = true,
                               .detail = tool_result};
          {
            auto pending = emit(on_progress, std::move(event5));
            co_await std::move(pending);
          }
        } else {
          ProgressEvent event6{.text = call.name + " completed",
                               .tool_id = call.id,
                               .tool_name = call.name,
                               .tool_end = true,
                               .duration = duration};
          {
            auto pending = emit(on_progress, std::move(event6));
            co_await std::move(pending);
          }
        }

        ContextBuilder::add_tool_result(result.messages, call.id, call.name, tool_result);

        if (failed) {
          json::Object signature;
          signature["arguments"] = call.arguments;
          signature["name"] = call.name;
          signature["result"] = tool_result;
          std::string key = json::dump_spaced(sorted_keys(signature), /*ensure_ascii=*/false);
          if (++error_counts[key] >= 2) {
            result.final_content =
                call.name +
                " was called repeatedly with invalid parameters, so I stopped this tool loop. For "
                "an existing local file, attach it with source_type=\"local_file\" and a real "
                "path instead of inline null content.";
            log::warning("Stopping repeated invalid tool loop: {}({})", call.name,
                         first_chars(args_json, 200));
            co_return result;
          }
        }
      }
      continue;
    }

    auto clean = strip_think(response.content);
    if (response.finish_reason == "error") {
      log::error("LLM returned error: {}", first_chars(response.content.value_or(""), 200));
      result.final_content =
          clean ? *clean : std::string("Sorry, I encountered an error calling the AI model.");
      result.model_failed = true;
      break;
    }
    result.messages.push_back(
        build_assistant_message(clean, nullptr, response.reasoning_content,
                                response.thinking_blocks ? &*response.thinking_blocks : nullptr));
    result.final_content = std::move(clean);
    co_return result;
  }

  if (!result.final_content && iteration >= max_iterations_) {
    log::warning("Max iterations ({}) reached", max_iterations_);
    result.final_content = fmt::format(
        "I reached the maximum number of tool call iterations ({}) without completing the task. "
        "You can try breaking the task into smaller steps.",
        max_iterations_);
  }
  co_return result;
}

}  // namespace corvane::agent
