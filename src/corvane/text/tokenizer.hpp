// Token counting with the cl100k_base byte-pair encoding. The vocabulary (100,256 tokens) is
// built into the executable from data/cl100k_base.tiktoken.
//
// A text is first cut into pieces by the vocabulary's split pattern (words with their leading
// space, runs of up to three digits, punctuation runs, whitespace runs, English contractions);
// each piece is then merged byte pair by byte pair, the pair forming the lowest-ranked token
// first (leftmost on ties). Special-token strings such as "<|endoftext|>" are ordinary text here.
//
// Bytes that are not valid UTF-8 never join a neighbouring piece: each run of them is merged on
// its own, and the valid text around it is split as if the run were the end or the start of the
// text. Any byte string round-trips: decode(encode(x)) == x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

class Cl100kTokenizer {
 public:
  // The shared tokenizer. The vocabulary is parsed on the first call (a few milliseconds,
  // thread-safe); every member is const and safe to call from several threads at once.
  static const Cl100kTokenizer& instance();

  ~Cl100kTokenizer();
  Cl100kTokenizer(const Cl100kTokenizer&) = delete;
  Cl100kTokenizer& operator=(const Cl100kTokenizer&) = delete;

  std::vector<uint32_t> encode(std::string_view text) const;
  // encode(text).size() without building the list.
  size_t count(std::string_view text) const;
  // The bytes of the tokens, concatenated. Throws corvane::InvalidInput for an id outside the
  // vocabulary (the special-token ids included: encode never produces them).
  std::string decode(const std::vector<uint32_t>& ids) const;

  // Number of ordinary tokens: ids run from 0 to vocabulary_size() - 1.
  size_t vocabulary_size() const;

  // The pieces the text is cut into before merging, in order; they cover the text exactly.
  std::vector<std::string_view> split(std::string_view text) const;
  // The same cut made by the pattern engine alone, without the scanner that handles ASCII
  // stretches (several times slower). Kept to check that both agree.
  std::vector<std::string_view> split_by_pattern(std::string_view text) const;

 private:
  Cl100kTokenizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::text
