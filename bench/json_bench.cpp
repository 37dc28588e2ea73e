// Throughput of the JSON layer on chat-session documents: strict parse, serialisation (compact
// and indented) and the lenient reader on a cut-off document.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane/json/json.hpp"

namespace {

using corvane::json::Array;
using corvane::json::Object;
using corvane::json::Value;

// make_sessions cycles through these by (s + m) modulo the array size, so a new entry joins the
// rotation by itself. Entry 5 is also picked by index as the tool-call arguments: it is JSON
// inside a string, so its quotes must be escaped again.
const char* const kTexts[] = {
    "Can you summarise the attached report and list the three main risks?",
    "Here is the summary. The report covers Q3 revenue, hiring and the data-centre move.\n\n"
    "1. Supplier concentration\n2. Currency exposure\n3. Migration delays",
    "Grüße aus München! Das Wetter ist heute schön, 23 °C.",
    "東京の天気を教えてください。明日は雨ですか？",
    "Résumé: café, naïve, déjà vu — “quoted” text with emoji 🚀🔥 and a tab\tinside.",
    "{\"path\": \"/tmp/notes.md\", \"content\": \"# Notes\\n- item\"}",
};

// Sessions of messages with tool calls, until the compact text reaches `target` bytes.
Value make_sessions(size_t target) {
  Array sessions;
  // Sums the compact size of each session measured alone, which avoids dumping the growing
  // document again on every round. The outer object is not counted, the last session may overshoot
  // the target, and a target of 0 gives no sessions.
  size_t approx = 0;
  for (int s = 0; approx < target; ++s) {
    Object session;
    session["key"] = "telegram:" + std::to_string(100000 + s);
    session["created_at"] = "2024-05-01T10:00:00.123456";
    session["metadata"] =
        Object{{"channel", "telegram"}, {"pinned", s % 3 == 0}, {"score", 0.25 * s}};
    Array messages;
    for (int m = 0; m < 40; ++m) {
      Object msg;
      msg["role"] = m % 2 ? "assistant" : "user";
      msg["content"] = kTexts[(s + m) % std::size(kTexts)];
      msg["timestamp"] = 1714557600.5 + m * 17.25;
      // Token counts vary but are repeatable: m = 25 gives 12 + 925 % 900 = 37.
      msg["tokens"] = 12 + (m * 37) % 900;
      // True for m = 4, 9, ... 39, so 8 of the 40 messages carry a tool call.
      if (m % 5 == 4) {
        msg["tool_calls"] =
            Array{Object{{"id", "call_" + std::to_string(m)},
                         {"type", "function"},
                         {"function", Object{{"name", "read_file"}, {"arguments", kTexts[5]}}}}};
      }
      msg["tools_used"] = m % 4 ? Array{} : Array{"web_search", "exec"};
      messages.push_back(std::move(msg));
    }
    session["messages"] = std::move(messages);
    Value v(std::move(session));
    approx += corvane::json::dump(v).size();
    sessions.push_back(std::move(v));
  }
  return Object{{"version", 1}, {"sessions", std::move(sessions)}};
}

const Value& document() {
  // Built on the first call and shared by the parse and serialise benchmarks, so they work on the
  // same 1 MiB of sessions.
  static const Value doc = make_sessions(1 << 20);
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = corvane::json::dump(document());
  for (auto _ : state) {
    Value v = corvane::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

// Arg 0: compact; otherwise the indent width.
void BM_JsonSerialize(benchmark::State& state) {
  corvane::json::DumpOptions options;
  // An argument of 0 leaves the indent unset, which is the compact form, rather than asking for an
  // indent of zero.
  if (state.range(0) > 0) options.indent = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = corvane::json::dump(document(), options);
    // The document is constant, so every round yields the same size and the last one can stand for
    // all. Throughput counts output bytes, so indentation whitespace is included.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonSerialize)->Arg(0)->Arg(2)->ArgName("indent");

void BM_JsonSerializeAscii(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The options are given by position, so this line depends on the member order of DumpOptions.
    std::string out = corvane::json::dump(document(), {std::nullopt, true, true});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonSerializeAscii);

// A 100 KB document cut off in the middle of a string, as a model stopped mid-answer.
void BM_JsonRepair(benchmark::State& state) {
  // The code fence is opened and never closed. The sessions are built larger than the cut below,
  // so the resize shortens the text instead of padding it with zero bytes.
  std::string text = "```json\n" + corvane::json::dump_pretty(make_sessions(110 * 1024));
  // Counts bytes, with the 8 of the fence line included, so the cut can also fall inside a
  // multi-byte character.
  text.resize(100 * 1024);
  for (auto _ : state) {
    auto v = corvane::json::repair_parse(text);
    if (!v) state.SkipWithError("nothing repaired");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRepair);

}  // namespace
