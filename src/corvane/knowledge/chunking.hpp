// Cutting document text into chunks for indexing. Two chunkers: the simple one packs whole
// paragraphs and repeats the last paragraph(s) of a chunk at the start of the next; the semantic
// one works on sentences and starts a new chunk where the meaning changes. Both know the
// full-width punctuation of Chinese text. Every length is counted in code points.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::knowledge {

inline constexpr int kDefaultChunkSize = 900;
inline constexpr int kDefaultChunkOverlap = 120;
inline constexpr double kDefaultSimilarityThreshold = 0.72;
inline constexpr int kDefaultMinChunkChars = 80;

// One vector per text; an empty vector means that embedding failed for that text.
using EmbedTexts = std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)>;

// Throws corvane::InvalidInput unless size > 0 and overlap < size (anything else could never
// make progress).
void check_chunk_settings(int size, int overlap);

// Sentences of a text: cut after the sentence-ending marks (with any closing quotes or brackets
// that follow) and at line feeds; each trimmed, empty ones dropped.
std::vector<std::string> split_sentences(std::string_view text);

// Cuts an over-long text into fragments of at most `size` characters, preferably right after a
// comma, colon, blank or opening bracket.
std::vector<std::string> cut_fragments(std::string_view text, int size);

std::vector<std::string> simple_chunks(std::string_view text, int size = kDefaultChunkSize,
                                       int overlap = kDefaultChunkOverlap);

std::vector<std::string> semantic_chunks(std::string_view text, const EmbedTexts& embed_texts,
                                         int size = kDefaultChunkSize,
                                         int overlap = kDefaultChunkOverlap,
                                         double similarity_threshold = kDefaultSimilarityThreshold,
                                         int min_chunk_chars = kDefaultMinChunkChars);

// Cosine similarity; 0 when either vector is empty, their lengths differ or a norm is 0.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace corvane::knowledge
