/*
 * Splits text into tokens and scores how well a passage covers a query. The tokenizer makes two
 * passes over the same bytes, first for ASCII words and then for CJK runs, so mixed text lists its
 * words before its ideographs. Query and passage must both go through it for their tokens to
 * match.
 */
#include "corvane/knowledge/lexical.hpp"

#include <algorithm>
#include <unordered_set>

#include "corvane/util/strings.hpp"

namespace corvane::knowledge {

namespace {

// Bytes of multi-byte UTF-8 sequences lie outside these ranges, so they end a word.
bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool cjk(char32_t c) { return c >= 0x4e00 && c <= 0x9fff; }

}  // namespace

std::vector<std::string> lexical_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    if (!ascii_word(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && ascii_word(text[j])) ++j;
    // A single ASCII character is dropped: "a RAG 知识库" gives "rag", "知识" and "识库".
    if (j - i >= 2) tokens.push_back(util::to_lower(text.substr(i, j - i)));
    i = j;
  }
  std::u32string run;
  auto flush = [&] {
    if (run.empty()) return;
    if (run.size() <= 2) {
      tokens.push_back(util::utf8_encode(run));
    } else {
      for (size_t k = 0; k + 1 < run.size(); ++k)
        tokens.push_back(util::utf8_encode(std::u32string_view(run).substr(k, 2)));
    }
    run.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::utf8_next(text, pos);
    if (cjk(c))
      run.push_back(c);
    else
      flush();
  }
  // A run that reaches the end of the text has no following character to close it.
  flush();
  return tokens;
}

TokenCounts count_tokens(const std::vector<std::string>& tokens) {
  TokenCounts counts;
  for (const auto& t : tokens) ++counts[t];
  return counts;
}

double lexical_score(const std::vector<std::string>& query_tokens, const TokenCounts& content,
                     size_t content_token_count) {
  if (query_tokens.empty() || content_token_count == 0) return 0.0;
  double overlap = 0;
  std::unordered_set<std::string_view> distinct;
  for (const auto& t : query_tokens) {
    distinct.insert(t);
    auto it = content.find(t);
    // For query tokens rag, index, rag and a 20-token passage with rag three times, overlap is 2 +
    // 2 = 4, coverage 4 / 2 = 2, density 0.2 and the score 1.64, so scores can exceed 1.
    if (it != content.end()) overlap += std::min(it->second, 2);
  }
  if (overlap <= 0) return 0.0;
  double coverage = overlap / std::max<size_t>(1, distinct.size());
  double density = overlap / static_cast<double>(std::max<size_t>(8, content_token_count));
  return 0.8 * coverage + 0.2 * density;
}

double lexical_score(std::string_view query, std::string_view content) {
  auto q = lexical_tokens(query);
  auto c = lexical_tokens(content);
  return lexical_score(q, count_tokens(c), c.size());
}

}  // namespace corvane::knowledge
