// Markdown parsing of model answers: an ordinary answer of about 1 MB (prose, lists, quotes,
// code, tables, links), and answers shaped to make a parser work hard: a quote level or a list
// level per line or per character, links inside every link text, and brackets that never make a
// link. The figure to watch is bytes per second: the hard shapes must stay within a small
// factor of the ordinary answer.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane/text/markdown.hpp"

namespace {

std::string ordinary_answer() {
  const std::string piece =
      "## Findings\n\nThe build spends **most** of its time in `link`, see [the log](logs/12.txt "
      "\"build log\").\n\n- first, *measure*\n- then ~~guess~~ decide\n  1. nested step\n  2. "
      "another\n\n> A quoted line\n> that continues.\n\n```cpp\nint main() { return 0; }\n```\n\n"
      "| what | ms |\n|---|--:|\n| link | 420 |\n| compile | 120 |\n\n";
  std::string out;
  while (out.size() < (1u << 20)) out += piece;
  return out;
}

std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    corvane::text::MarkdownDocument doc = corvane::text::parse_markdown(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_MarkdownOrdinaryAnswer(benchmark::State& state) {
  static const std::string text = ordinary_answer();
  run(state, text);
}
BENCHMARK(BM_MarkdownOrdinaryAnswer)->Unit(benchmark::kMillisecond);

void BM_MarkdownDeepQuotes(benchmark::State& state) {
  static const std::string text = std::string(256 << 10, '>') + " bottom\n";
  run(state, text);
}
BENCHMARK(BM_MarkdownDeepQuotes)->Unit(benchmark::kMillisecond);

void BM_MarkdownQuoteAndListPerLine(benchmark::State& state) {
  static const std::string text = [] {
    std::string out;
    for (size_t i = 0; out.size() < (256u << 10); ++i)
      out += std::string(i % 64, ' ') + (i % 2 ? "> " : "- ") + "item\n";
    return out;
  }();
  run(state, text);
}
BENCHMARK(BM_MarkdownQuoteAndListPerLine)->Unit(benchmark::kMillisecond);

void BM_MarkdownNestedLinks(benchmark::State& state) {
  static const std::string text = [] {
    std::string open = repeated("[a", 128 << 10);
    std::string close;
    for (size_t i = 0; i < open.size() / 2; ++i) close += "](u)";
    return open + close;
  }();
  run(state, text);
}
BENCHMARK(BM_MarkdownNestedLinks)->Unit(benchmark::kMillisecond);

void BM_MarkdownBracketsWithoutLinks(benchmark::State& state) {
  static const std::string text =
      std::string(128 << 10, '[') + "x" + std::string(128 << 10, ']') + "\n";
  run(state, text);
}
BENCHMARK(BM_MarkdownBracketsWithoutLinks)->Unit(benchmark::kMillisecond);

}  // namespace
