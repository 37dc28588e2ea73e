// The providers' own cost per chat() call against the fakes on loopback: building the request,
// one HTTP round trip to a fake that answers at once, parsing the reply. Reported as the median
// microseconds per call over repetitions (the "_median" aggregate line).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/providers/anthropic.hpp"
#include "corvane/providers/openai_compat.hpp"
#include "corvane/providers/registry.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_openai.hpp"

namespace {

namespace async = corvane::async;
namespace json = corvane::json;
namespace providers = corvane::providers;
namespace testing = corvane::testing;

// A conversation of a realistic size: system prompt, some turns with tool calls and results.
json::Array conversation() {
  json::Array messages;
  messages.push_back(json::Object{{"role", "system"}, {"content", std::string(6000, 's')}});
  // Three messages per turn, so the conversation has 1 + 20 * 3 + 1 = 62 messages.
  for (int i = 0; i < 20; ++i) {
    // Used in both the assistant's call and the tool message after it. Chat APIs pair a result
    // with its call by this id, so the two must stay equal and in this order.
    std::string id = "call_" + std::to_string(i);
    messages.push_back(
        json::Object{{"role", "user"}, {"content", "question " + std::to_string(i)}});
    json::Object call{{"id", id}, {"type", "function"}};
    // The arguments are a string containing JSON, as the OpenAI format has it, and not a nested
    // object.
    call["function"] =
        json::Object{{"name", "read_file"}, {"arguments", R"({"path": "notes.md"})"}};
    messages.push_back(json::Object{{"role", "assistant"},
                                    {"content", ""},
                                    {"tool_calls", json::Array{call}},
                                    {"timestamp", "2024-01-01T00:00:00"}});
    messages.push_back(json::Object{{"role", "tool"},
                                    {"tool_call_id", id},
                                    {"name", "read_file"},
                                    {"content", std::string(400, 'r')}});
  }
  // Ends on a user message, so the last tool result is already answered for and the request asks
  // for a new reply.
  messages.push_back(json::Object{{"role", "user"}, {"content", "and now?"}});
  return messages;
}

json::Array tools() {
  json::Array out;
  for (int i = 0; i < 12; ++i) {
    json::Object fn{{"name", "tool_" + std::to_string(i)}, {"description", "does things"}};
    // Each tool gets its own parsed schema; this happens once, before the timed loop.
    fn["parameters"] = json::parse(
        R"({"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]})");
    out.push_back(json::Object{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

// Shared body of both benchmarks. Fake supplies the server, make_provider builds the client from
// the loop and the fake's address, and step is the scripted reply for every call.
template <class Fake, class MakeProvider, class Step>
void run_calls(benchmark::State& state, MakeProvider make_provider, Step step) {
  // Declared first so that it is destroyed last: the fake and the provider both work on its
  // executor. Both ends run on this one loop, so the measured time includes the fake's work.
  boost::asio::io_context ctx;
  Fake fake(ctx.get_executor());
  fake.start();
  auto provider = make_provider(ctx, fake.base_url());
  json::Array messages = conversation();
  providers::ChatOptions options;
  options.tools = tools();
  for (auto _ : state) {
    // One reply is queued for each call, which keeps replies and requests in step.
    fake.push(step);
    auto response = async::run_until_complete(ctx, provider->chat(messages, options));
    // A failed call is recognised by its finish reason. The content is optional, hence the
    // fallback text.
    if (response.finish_reason == "error") {
      state.SkipWithError(response.content.value_or("error").c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
    // Dropped every round so that recorded requests do not pile up: each carries over 14,000
    // characters, 6,000 from the system prompt and 20 * 400 from tool results.
    fake.clear_requests();
  }
  // Also reached after the break above, so the fake is stopped while its loop still exists.
  async::run_until_complete(ctx, fake.stop());
}

void BM_OpenAICompatChat(benchmark::State& state) {
  run_calls<testing::FakeOpenAIServer>(
      state,
      [](boost::asio::io_context& ctx, std::string base) {
        // The lookup result is dereferenced unchecked, so the registry must contain an entry of
        // this name.
        return std::make_unique<providers::OpenAICompatProvider>(
            ctx.get_executor(), "sk-bench", base, "openrouter/anthropic/claude-sonnet-4-5",
            providers::HeaderList{}, *providers::find_by_name("openrouter"));
      },
      json::parse(R"({"text": "Reading it.", "tool_calls": [
          {"id": "call_x", "name": "read_file", "arguments": {"path": "notes.md"}}]})"));
}

void BM_AnthropicChat(benchmark::State& state) {
  // The reply includes a thinking part and cache usage figures, so parsing covers more than text
  // and a tool call.
  run_calls<testing::FakeAnthropicServer>(
      state,
      [](boost::asio::io_context& ctx, std::string base) {
        return std::make_unique<providers::AnthropicProvider>(ctx.get_executor(), "sk-bench", base);
      },
      json::parse(R"({"thinking": "hmm", "text": "Reading it.",
          "tool_uses": [{"id": "toolu_x", "name": "read_file", "input": {"path": "notes.md"}}],
          "usage": {"input_tokens": 900, "cache_read_input_tokens": 4000, "output_tokens": 20}})"));
}

}  // namespace

// With nine repetitions the median is the fifth value in sorted order, so a few slow runs do not
// move it. Single repetitions are not printed.
BENCHMARK(BM_OpenAICompatChat)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_AnthropicChat)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
