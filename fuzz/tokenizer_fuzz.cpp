// The cl100k counter on arbitrary bytes: the count equals the length of the id list, the ids
// decode back to the exact input, the pre-split pieces cover the input, and the fast scanner
// cuts valid text exactly as the pattern engine does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/text/tokenizer.hpp"
#include "corvane/util/strings.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& tokenizer = corvane::text::Cl100kTokenizer::instance();
  const auto ids = tokenizer.encode(text);
  if (tokenizer.count(text) != ids.size()) fail("count differs from the number of ids");
  for (uint32_t id : ids)
    if (id >= tokenizer.vocabulary_size()) fail("id outside the vocabulary");
  if (tokenizer.decode(ids) != text) fail("decode(encode(x)) differs from x");

  const auto pieces = tokenizer.split(text);
  std::string joined;
  for (auto piece : pieces) {
    if (piece.empty()) fail("empty piece");
    joined.append(piece);
  }
  if (joined != text) fail("the pieces do not cover the text");
  if (corvane::util::utf8_valid(text) && tokenizer.split_by_pattern(text) != pieces)
    fail("the scanner and the pattern engine cut the text differently");
  return 0;
}
