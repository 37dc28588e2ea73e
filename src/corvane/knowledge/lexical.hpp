// The lexical signal of retrieval: tokens for Western words and Chinese text, and the overlap
// score of a query against a passage.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::knowledge {

// Every run of 2+ ASCII letters, digits or '_' (lower-cased) in order; then every run of CJK
// unified ideographs: a run of one or two characters is one token, a longer run gives all its
// overlapping two-character pieces.
std::vector<std::string> lexical_tokens(std::string_view text);

// Occurrences of each token.
using TokenCounts = std::unordered_map<std::string, int>;
TokenCounts count_tokens(const std::vector<std::string>& tokens);

// 0.8 × coverage + 0.2 × density, where overlap sums, over the query tokens with repetitions,
// the token's occurrences in the content capped at 2; coverage = overlap / distinct query
// tokens; density = overlap / max(8, content tokens). 0 when either side has no token.
double lexical_score(const std::vector<std::string>& query_tokens, const TokenCounts& content,
                     size_t content_token_count);
double lexical_score(std::string_view query, std::string_view content);

}  // namespace corvane::knowledge
