// Throughput of cl100k token counting and encoding on about 1 MB of mixed chat text: English
// prose, code, JSON, Markdown, logs and a little non-ASCII, with numbers and names that change
// from one repetition to the next so that repeated pieces are not all the same.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "corvane/text/tokenizer.hpp"

namespace {

using corvane::text::Cl100kTokenizer;

// Templates for fill(), which replaces the exact markers {n} and {id}. Text added here should keep
// the markers spelled that way, since any other spelling is copied through as it stands.
const char* const kEnglish[] = {
    "The meeting has been moved to Thursday at {n}:30, because half of the team is travelling "
    "on Wednesday. Please update your calendars and let me know if this doesn't work for you.\n\n",
    "I've read the report twice now. The numbers for Q{n} look fine, but the section on supplier "
    "risk is thin: we rely on a single vendor for {n}% of the parts, and nobody seems to have a "
    "plan for what happens if they can't deliver.\n",
    "Could you summarise the attached paper in three bullet points and suggest two follow-up "
    "questions for the authors? Keep it short; the audience is non-technical.\n",
    "Sure! Here's a short summary:\n\n- The authors propose a caching layer ({id}) that cuts "
    "latency by {n} ms.\n- They evaluate it on three workloads.\n- The gains vanish when the "
    "working set exceeds memory.\n\n",
};
// The literal braces of the C++ and JSON samples survive fill(), because only a complete {n} or
// {id} matches. In "{n}}" the marker goes and the second brace stays.
const char* const kCode[] = {
    "```cpp\nstd::vector<int> {id}(const std::vector<int>& in) {\n  std::vector<int> out;\n"
    "  out.reserve(in.size());\n  for (int x : in) {\n    if (x % {n} == 0) out.push_back(x * 2);"
    "\n  }\n  return out;  // {n} items at most\n}\n```\n",
    "def {id}(path: str, limit: int = {n}) -> list[str]:\n    \"\"\"Return the first lines of a "
    "file.\"\"\"\n    with open(path, encoding=\"utf-8\") as f:\n        return [line.rstrip() "
    "for _, line in zip(range(limit), f)]\n\n",
    "{\"id\": \"call_{n}\", \"type\": \"function\", \"function\": {\"name\": \"{id}\", "
    "\"arguments\": \"{\\\"path\\\": \\\"/home/user/notes/{id}.md\\\", \\\"limit\\\": {n}}\"}}\n",
    "2024-05-01T10:{n}:07.123Z INFO  http: GET /api/sessions/{id} 200 {n}ms\n"
    "2024-05-01T10:{n}:07.456Z WARN  agent: tool {id} took {n} ms (limit 30000)\n",
    "| file | lines | status |\n|------|------:|--------|\n| src/{id}.cpp | {n} | ok |\n"
    "| tests/{id}_test.cpp | {n} | failing |\n\n",
};
const char* const kOther[] = {
    "Résumé: café, naïve, déjà vu — “quoted” text with emoji 🚀🔥 and item {n}.\n",
    "東京の天気を教えてください。明日は雨ですか？ 温度は{n}度です。\n",
};

// Expands one template. The same n always gives the same text, so the benchmark input is identical
// from run to run.
std::string fill(std::string_view text, int n) {
  std::string id = "item_";
  // Base-36 digits, lowest first: 7932 gives 12, 4, 6, hence "item_c46". An n of zero or below
  // adds no digit and leaves "item_".
  for (int v = n; v > 0; v /= 36) id += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Near the end of the text compare() sees fewer than three characters, which simply do not
    // match.
    if (text.compare(i, 3, "{n}") == 0) {
      out += std::to_string(n % 1000);
      // Two here plus the loop's own ++i step over the three characters of the marker.
      i += 2;
    } else if (text.compare(i, 4, "{id}") == 0) {
      out += id;
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// About `target` bytes; `code` and `other` of every 20 paragraphs are code and non-ASCII.
std::string make_text(size_t target, int code, int other) {
  // Only whole paragraphs are added, so the result passes `target` by less than one paragraph.
  std::string text;
  for (int i = 0; text.size() < target; ++i) {
    // With code = 8 and other = 1, slot 0 is non-ASCII, slots 1 to 8 are code and 9 to 19 English.
    // The shares count paragraphs, not bytes.
    const int slot = i % 20;
    const char* paragraph;
    if (slot < other) {
      paragraph = kOther[i % std::size(kOther)];
    } else if (slot < other + code) {
      paragraph = kCode[i % std::size(kCode)];
    } else {
      paragraph = kEnglish[i % std::size(kEnglish)];
    }
    // The multiplier shares no factor with 1000, so the number put in for {n} (n % 1000) repeats
    // only after 1000 paragraphs. The 13 keeps n above zero for i = 0, so each id has a digit.
    text += fill(paragraph, i * 7919 + 13);
  }
  return text;
}

// Built on the first call and then shared, so counting and encoding are measured on the same
// bytes.
const std::string& mixed_text() {
  static const std::string text = make_text(1 << 20, 8, 1);
  return text;
}

void run_count(benchmark::State& state, const std::string& text) {
  // Fetched before the loop, so any set-up done by instance() stays out of the timing.
  const auto& tok = Cl100kTokenizer::instance();
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = tok.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Average token length: 1,048,576 bytes in 262,144 tokens would give 4.0.
  state.counters["bytes_per_token"] = static_cast<double>(text.size()) / tokens;
}

// The design budget: at least 50 MB/s.
void BM_TokenCount(benchmark::State& state) { run_count(state, mixed_text()); }
BENCHMARK(BM_TokenCount)->Unit(benchmark::kMillisecond);

void BM_TokenCountEnglish(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count.
  static const std::string text = make_text(1 << 20, 0, 0);
  run_count(state, text);
}
BENCHMARK(BM_TokenCountEnglish)->Unit(benchmark::kMillisecond);

void BM_TokenCountCode(benchmark::State& state) {
  // code = 20 covers every slot, so no English paragraph gets in.
  static const std::string text = make_text(1 << 20, 20, 0);
  run_count(state, text);
}
BENCHMARK(BM_TokenCountCode)->Unit(benchmark::kMillisecond);

void BM_TokenCountNonAscii(benchmark::State& state) {
  static const std::string text = make_text(1 << 20, 0, 20);
  run_count(state, text);
}
BENCHMARK(BM_TokenCountNonAscii)->Unit(benchmark::kMillisecond);

void BM_TokenEncode(benchmark::State& state) {
  const auto& tok = Cl100kTokenizer::instance();
  const std::string& text = mixed_text();
  for (auto _ : state) {
    // The ids are created and destroyed inside the loop, so that cost is part of the figure.
    auto ids = tok.encode(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenEncode)->Unit(benchmark::kMillisecond);

// A chat message of a few hundred bytes, counted again and again as a prompt is assembled.
void BM_TokenCountShortMessage(benchmark::State& state) {
  const auto& tok = Cl100kTokenizer::instance();
  // This template has no {id}; with 42 it reads "Q42" and "42%".
  const std::string text = fill(kEnglish[1], 42);
  for (auto _ : state) {
    size_t tokens = tok.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenCountShortMessage);

}  // namespace
