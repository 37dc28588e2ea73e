// An in-process LLMProvider for engine tests: answers from a script of responses (or a function),
// records every call, and can hold a call open until the test releases it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/providers/base.hpp"
#include "support/manual_clock.hpp"

namespace corvane::testing {

struct RecordedCall {
  json::Array messages;
  providers::ChatOptions options;
};

class ScriptedProvider : public providers::LLMProvider {
 public:
  using Responder = std::function<providers::LLMResponse(const RecordedCall&)>;

  explicit ScriptedProvider(std::string default_model = "scripted-model")
      : default_model_(std::move(default_model)) {
    // A failed answer is retried at once; retry_clock.waited_seconds() lists the back-off asked
    // for.
    retry_clock.set_auto_advance(true);
    clock = &retry_clock;
  }

  // Answers in order; when the script runs out, `fallback` answers (or a plain "done").
  void push(providers::LLMResponse response) { script_.push_back(std::move(response)); }
  void push_text(std::string text) {
    providers::LLMResponse r;
    r.content = std::move(text);
    push(std::move(r));
  }
  void push_tool_call(std::string name, json::Object arguments, std::string id = "call_1",
                      std::optional<std::string> text = std::nullopt) {
    providers::LLMResponse r;
    r.content = std::move(text);
    r.finish_reason = "tool_calls";
    r.tool_calls.push_back(
        {.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)});
    push(std::move(r));
  }
  void set_fallback(Responder responder) { fallback_ = std::move(responder); }
  // Before answering, every call waits for this (when set) — lets a test hold a call open.
  std::function<async::Awaitable<void>()> before_answer;

  std::string provider_name() const override { return "scripted"; }
  std::string get_default_model() const override { return default_model_; }

  async::Awaitable<providers::LLMResponse> chat(const json::Array& messages,
                                                providers::ChatOptions options) override {
    calls.push_back({messages, std::move(options)});
    RecordedCall call = calls.back();
    if (before_answer) {
      auto waiter = before_answer;
      co_await waiter();
    }
    if (!script_.empty()) {
      providers::LLMResponse r = std::move(script_.front());
      script_.pop_front();
      co_return r;
    }
    if (fallback_) co_return fallback_(call);
    providers::LLMResponse r;
    r.content = "done";
    co_return r;
  }

  std::vector<RecordedCall> calls;
  ManualClock retry_clock;

 private:
  std::string default_model_;
  std::deque<providers::LLMResponse> script_;
  Responder fallback_;
};

}  // namespace corvane::testing
