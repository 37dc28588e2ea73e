#include "corvane/text/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>

#include "corvane/util/errors.hpp"
#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

// The vocabulary file, linked in by corvane_embed() (cmake/embed.cmake): one token a line,
// "<base64 bytes> <rank>", ranks 0, 1, 2, ... in order.
extern "C" {
extern const char corvane_cl100k_begin[];
extern const char corvane_cl100k_end[];
}

namespace corvane::text {
namespace {

constexpr size_t kVocabularySize = 100256;
constexpr uint32_t kNoRank = UINT32_MAX;

// The split pattern shipped with the vocabulary.
constexpr std::string_view kSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The pattern as we compile it. With Unicode properties on, PCRE2's \s also matches U+180E
// MONGOLIAN VOWEL SEPARATOR, which has not been white space since Unicode 6.3 and which the
// vocabulary's own encoder treats as an ordinary symbol. So \s is spelled out as the Unicode
// White_Space set: \t to \r, U+0085 and the separators (\p{Z}).
std::string pcre2_split_pattern() {
  const std::string space = R"(\t-\r\x{85}\p{Z})";
  std::string p = util::replace_all(std::string(kSplitPattern), R"([^\s)", "[^" + space);
  p = util::replace_all(std::move(p), R"(\s)", "[" + space + "]");
  return util::replace_all(std::move(p), R"(\S)", "[^" + space + "]");
}

// Pieces up to this many bytes are merged in place on the stack with a linear scan per merge;
// longer ones use a priority queue (a run of 100,000 spaces must not take quadratic time).
constexpr size_t kSmallPiece = 128;

// ------------------------------------------------------------------------------------------
// The ASCII scanner. With Unicode properties on, the pattern's classes restricted to ASCII are:
// letters A-Z a-z, digits 0-9, whitespace \t \n \v \f \r and space. Everything else below 0x80
// (punctuation, other control characters) is "other". Whenever the scanner would have to look
// at a byte >= 0x80 to decide a piece, it hands that piece to the pattern engine instead, so
// the two can only differ on pure ASCII, where they are checked against each other.

enum Class : uint8_t { kOther, kLetter, kDigit, kBlank, kBreak, kHigh, kEnd };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = kOther;
    if (c >= 0x80) {
      k = kHigh;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      k = kLetter;
    } else if (c >= '0' && c <= '9') {
      k = kDigit;
    } else if (c == '\r' || c == '\n') {
      k = kBreak;
    } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      k = kBlank;
    }
    t[c] = k;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = make_classes();

constexpr size_t kDelegate = SIZE_MAX;

class AsciiScanner {
 public:
  explicit AsciiScanner(std::string_view s)
      : s_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()) {}

  // End of the piece starting at `p` (< size), or kDelegate.
  size_t next(size_t p) const {
    const uint8_t k0 = cls(p);
    if (k0 == kHigh) return kDelegate;
    const unsigned char c0 = s_[p];

    // 's 't 're 've 'm 'll 'd, any case.
    if (c0 == '\'') {
      const uint8_t k1 = cls(p + 1);
      if (k1 == kHigh) return kDelegate;
      if (k1 == kLetter) {
        const unsigned char c1 = s_[p + 1] | 0x20;
        if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return p + 2;
        if (c1 == 'r' || c1 == 'v' || c1 == 'l') {
          const uint8_t k2 = cls(p + 2);
          if (k2 == kHigh) return kDelegate;
          if (k2 == kLetter) {
            const unsigned char c2 = s_[p + 2] | 0x20;
            if (c2 == (c1 == 'l' ? 'l' : 'e')) return p + 3;
          }
        }
      }
    }

    // A word, with one leading character that is not a line break, letter or digit.
    if (k0 == kLetter) return letters(p + 1);
    if (k0 == kOther || k0 == kBlank) {
      const uint8_t k1 = cls(p + 1);
      if (k1 == kHigh) return kDelegate;
      if (k1 == kLetter) return letters(p + 2);
    }

    // One to three digits.
    if (k0 == kDigit) {
      size_t i = p + 1;
      for (; i < p + 3; ++i) {
        const uint8_t k = cls(i);
        if (k == kHigh) return kDelegate;
        if (k != kDigit) break;
      }
      return i;
    }

    // Punctuation run, with one optional leading space and the line breaks right after it.
    size_t start = kDelegate;
    if (k0 == kOther) {
      start = p;
    } else if (c0 == ' ' && cls(p + 1) == kOther) {
      start = p + 1;
    }
    if (start != kDelegate) {
      size_t i = start + 1;
      while (cls(i) == kOther) ++i;
      if (cls(i) == kHigh) return kDelegate;
      while (cls(i) == kBreak) ++i;
      return i;
    }

    // Whitespace run (k0 is kBlank or kBreak). Up to its last line break if it has one; else
    // all of it at the end of the text; else all but its last character when longer than one,
    // which is left to lead the next word or punctuation.
    size_t i = p;
    size_t last_break = kDelegate;
    for (;; ++i) {
      const uint8_t k = cls(i);
      if (k == kBreak) {
        last_break = i;
      } else if (k != kBlank) {
        if (k == kHigh) return kDelegate;
        break;
      }
    }
    if (last_break != kDelegate) return last_break + 1;
    if (i == n_ || i - p == 1) return i;
    return i - 1;
  }

 private:
  uint8_t cls(size_t i) const { return i < n_ ? kClasses[s_[i]] : uint8_t{kEnd}; }

  size_t letters(size_t i) const {
    while (cls(i) == kLetter) ++i;
    return cls(i) == kHigh ? kDelegate : i;
  }

  const unsigned char* s_;
  size_t n_;
};

// ------------------------------------------------------------------------------------------

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ULL * (n + 1);
  if (n >= 8) {
    const char* end = p + n;
    for (; p + 8 <= end; p += 8) h = (h ^ load64(p)) * 0xbf58476d1ce4e5b9ULL + (h >> 31);
    if (p != end) h = (h ^ load64(end - 8)) * 0x94d049bb133111ebULL;
  } else if (n >= 4) {
    h ^= load32(p) | (load32(p + n - 4) << 32);
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    h ^= uint64_t{u[0]} | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16);
  }
  return mix(h);
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of one base64 word; false when it is malformed.
bool base64_decode(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    const int v = base64_value(static_cast<unsigned char>(in[i]));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Where encode_piece puts its result.
struct IdSink {
  std::vector<uint32_t>& ids;
  static constexpr bool kWantsIds = true;
  void add(uint32_t id) { ids.push_back(id); }
};
struct CountSink {
  size_t count = 0;
  static constexpr bool kWantsIds = false;
  void add(uint32_t) { ++count; }
  void add_many(size_t n) { count += n; }
};

}  // namespace

struct Cl100kTokenizer::Impl {
  struct Slot {
    uint32_t tag = 0;
    uint32_t rank = kNoRank;
  };

  std::string bytes;              // every token's bytes, back to back, in rank order
  std::vector<uint32_t> offsets;  // token r is bytes[offsets[r], offsets[r + 1])
  std::vector<Slot> slots;        // open addressing, linear probing
  uint64_t mask = 0;
  size_t longest = 0;  // bytes in the longest token
  std::array<uint32_t, 256> byte_rank{};
  std::vector<uint32_t> pair_rank;  // two-byte tokens, indexed by (first << 8) | second
  util::Regex pattern{pcre2_split_pattern()};

  Impl() {
    load(std::string_view(corvane_cl100k_begin,
                          static_cast<size_t>(corvane_cl100k_end - corvane_cl100k_begin)));
  }

  void load(std::string_view data) {
    auto fail = [](size_t line, const char* what) {
      throw std::runtime_error("built-in cl100k vocabulary, line " + std::to_string(line) + ": " +
                               what);
    };
    bytes.reserve(data.size() / 2);
    offsets.reserve(kVocabularySize + 1);
    offsets.push_back(0);
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t rank = offsets.size() - 1;
      size_t eol = data.find('\n', pos);
      if (eol == std::string_view::npos) eol = data.size();
      const std::string_view line = data.substr(pos, eol - pos);
      pos = eol + 1;
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) fail(rank + 1, "no rank");
      if (line.substr(space + 1) != std::to_string(rank)) fail(rank + 1, "ranks out of order");
      if (!base64_decode(line.substr(0, space), bytes)) fail(rank + 1, "bad base64");
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
      longest = std::max<size_t>(longest, offsets[rank + 1] - offsets[rank]);
    }
    if (offsets.size() - 1 != kVocabularySize) fail(offsets.size(), "unexpected token count");

    size_t capacity = 1;
    while (capacity < kVocabularySize * 5 / 2) capacity <<= 1;
    slots.assign(capacity, Slot{});
    mask = capacity - 1;
    byte_rank.fill(kNoRank);
    pair_rank.assign(1 << 16, kNoRank);
    for (uint32_t r = 0; r < kVocabularySize; ++r) {
      const std::string_view token = token_bytes(r);
      if (token.empty()) fail(r + 1, "empty token");
      if (lookup(token.data(), token.size()) != kNoRank) fail(r + 1, "duplicate token");
      const uint64_t h = hash_bytes(token.data(), token.size());
      uint64_t i = h & mask;
      while (slots[i].rank != kNoRank) i = (i + 1) & mask;
      slots[i] = Slot{static_cast<uint32_t>(h >> 32), r};
      const auto* u = reinterpret_cast<const unsigned char*>(token.data());
      if (token.size() == 1) byte_rank[u[0]] = r;
      if (token.size() == 2) pair_rank[(u[0] << 8) | u[1]] = r;
    }
    for (uint32_t r : byte_rank) {
      if (r == kNoRank) fail(0, "a single byte has no token");
    }
  }

  std::string_view token_bytes(uint32_t r) const {
    return std::string_view(bytes).substr(offsets[r], offsets[r + 1] - offsets[r]);
  }

  uint32_t lookup(const char* p, size_t n) const {
    if (n > longest) return kNoRank;
    const uint64_t h = hash_bytes(p, n);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots[i];
      if (s.rank == kNoRank) return kNoRank;
      if (s.tag == tag && offsets[s.rank + 1] - offsets[s.rank] == n &&
          std::memcmp(bytes.data() + offsets[s.rank], p, n) == 0) {
        return s.rank;
      }
    }
  }

  uint32_t pair(const char* p) const {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return pair_rank[(u[0] << 8) | u[1]];
  }

  // ---------------------------------------------------------------------------------------
  // Splitting.

  // End of the pattern's match at `p` in the valid UTF-8 text `s`.
  size_t match_at(std::string_view s, size_t p) const {
    thread_local util::RegexMatch match;
    if (pattern.search(s, p, match, {.valid_utf = true})) {
      if (match.begin() == p && match.end() > p && match.end() <= s.size()) return match.end();
    }
    // Every character starts a match, so this is out of resources at worst: keep going one
    // character at a time rather than fail.
    util::utf8_next(s, p);
    return p;
  }

  template <class F>
  void split_valid(std::string_view s, bool fast, F& emit) const {
    const AsciiScanner scanner(s);
    size_t p = 0;
    while (p < s.size()) {
      size_t end = fast ? scanner.next(p) : kDelegate;
      if (end <= p || end > s.size()) end = match_at(s, p);
      emit(s.substr(p, end - p));
      p = end;
    }
  }

  // Calls emit(piece) for each piece of `text`, in order.
  template <class F>
  void for_each_piece(std::string_view text, bool fast, F&& emit) const {
    const size_t n = text.size();
    size_t start = 0;  // of the current valid stretch
    size_t pos = 0;
    while (pos < n) {
      // ASCII eight bytes at a time.
      while (pos + 8 <= n && (load64(text.data() + pos) & 0x8080808080808080ULL) == 0) pos += 8;
      if (pos >= n) break;
      if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        continue;
      }
      const size_t at = pos;
      bool valid = true;
      util::utf8_next(text, pos, &valid);
      if (valid) continue;
      split_valid(text.substr(start, at - start), fast, emit);
      while (pos < n && static_cast<unsigned char>(text[pos]) >= 0x80) {
        size_t next = pos;
        util::utf8_next(text, next, &valid);
        if (valid) break;
        pos = next;
      }
      emit(text.substr(at, pos - at));
      start = pos;
    }
    split_valid(text.substr(start), fast, emit);
  }

  // ---------------------------------------------------------------------------------------
  // Merging.

  template <class Sink>
  void encode_piece(std::string_view piece, Sink& sink) const {
    const char* p = piece.data();
    const size_t n = piece.size();
    if (n == 1) {
      sink.add(byte_rank[static_cast<unsigned char>(p[0])]);
      return;
    }
    const uint32_t whole = n == 2 ? pair(p) : lookup(p, n);
    if (whole != kNoRank) {
      sink.add(whole);
      return;
    }
    if (n <= kSmallPiece) {
      merge_small(p, n, sink);
    } else {
      merge_large(p, n, sink);
    }
  }

  // Repeatedly joins the adjacent pair of parts that forms the lowest-ranked token (leftmost
  // on ties) until no adjacent pair forms a token.
  template <class Sink>
  void merge_small(const char* p, size_t n, Sink& sink) const {
    struct Part {
      uint32_t start;
      uint32_t rank;  // of the token formed by this part and the next one
    };
    Part parts[kSmallPiece + 1];
    uint32_t ids[kSmallPiece];
    for (size_t i = 0; i + 1 < n; ++i) parts[i] = {static_cast<uint32_t>(i), pair(p + i)};
    parts[n - 1] = {static_cast<uint32_t>(n - 1), kNoRank};
    parts[n] = {static_cast<uint32_t>(n), kNoRank};
    if constexpr (Sink::kWantsIds) {
      for (size_t i = 0; i < n; ++i) ids[i] = byte_rank[static_cast<unsigned char>(p[i])];
    }
    size_t count = n + 1;  // part boundaries, the end included
    // Rank of parts i, i+1 and i+2 joined: what part i pairs with once i+1 joined it.
    auto rank_after = [&](size_t i) {
      return i + 3 < count ? lookup(p + parts[i].start, parts[i + 3].start - parts[i].start)
                           : kNoRank;
    };
    for (;;) {
      uint32_t best = kNoRank;
      size_t at = 0;
      for (size_t i = 0; i + 1 < count; ++i) {
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      }
      if (best == kNoRank) break;
      if (at > 0) parts[at - 1].rank = rank_after(at - 1);
      parts[at].rank = rank_after(at);
      std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
      if constexpr (Sink::kWantsIds) {
        ids[at] = best;
        std::memmove(&ids[at + 1], &ids[at + 2], (count - at - 3) * sizeof(uint32_t));
      }
      --count;
    }
    if constexpr (Sink::kWantsIds) {
      for (size_t i = 0; i + 1 < count; ++i) sink.add(ids[i]);
    } else {
      sink.add_many(count - 1);
    }
  }

  // The same merge order with a priority queue of (rank, start) and parts in a linked list.
  template <class Sink>
  void merge_large(const char* p, size_t n, Sink& sink) const {
    std::vector<uint32_t> next(n), prev(n), rank(n), ids;
    std::vector<uint8_t> gone(n, 0);
    std::vector<uint64_t> heap_storage;
    heap_storage.reserve(n);
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap(
        std::greater<>{}, std::move(heap_storage));
    auto push = [&](uint32_t start) {
      if (rank[start] != kNoRank) heap.push((uint64_t{rank[start]} << 32) | start);
    };
    const auto end = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < end; ++i) {
      next[i] = i + 1;
      prev[i] = i - 1;  // unused for the first part
      rank[i] = i + 1 < end ? pair(p + i) : kNoRank;
      push(i);
    }
    if constexpr (Sink::kWantsIds) {
      ids.resize(n);
      for (size_t i = 0; i < n; ++i) ids[i] = byte_rank[static_cast<unsigned char>(p[i])];
    }
    size_t parts = n;
    while (!heap.empty()) {
      const uint64_t top = heap.top();
      heap.pop();
      const auto at = static_cast<uint32_t>(top & 0xFFFFFFFFu);
      const auto best = static_cast<uint32_t>(top >> 32);
      if (gone[at] || rank[at] != best) continue;  // stale entry
      const uint32_t joined = next[at];
      const uint32_t after = next[joined];
      gone[joined] = 1;
      next[at] = after;
      if (after < end) prev[after] = at;
      --parts;
      if constexpr (Sink::kWantsIds) ids[at] = best;
      rank[at] = after < end ? lookup(p + at, next[after] - at) : kNoRank;
      push(at);
      if (at > 0) {
        const uint32_t before = prev[at];
        rank[before] = lookup(p + before, after - before);
        push(before);
      }
    }
    if constexpr (Sink::kWantsIds) {
      for (uint32_t i = 0; i < end; i = next[i]) sink.add(ids[i]);
    } else {
      sink.add_many(parts);
    }
  }
};

// ------------------------------------------------------------------------------------------

const Cl100kTokenizer& Cl100kTokenizer::instance() {
  static const Cl100kTokenizer tokenizer;
  return tokenizer;
}

Cl100kTokenizer::Cl100kTokenizer() : impl_(std::make_unique<Impl>()) {}
Cl100kTokenizer::~Cl100kTokenizer() = default;

std::vector<uint32_t> Cl100kTokenizer::encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 4 + 1);
  IdSink sink{ids};
  impl_->for_each_piece(text, true,
                        [&](std::string_view piece) { impl_->encode_piece(piece, sink); });
  return ids;
}

size_t Cl100kTokenizer::count(std::string_view text) const {
  CountSink sink;
  impl_->for_each_piece(text, true,
                        [&](std::string_view piece) { impl_->encode_piece(piece, sink); });
  return sink.count;
}

std::string Cl100kTokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::string out;
  for (uint32_t id : ids) {
    if (id >= kVocabularySize) {
      throw InvalidInput("token id " + std::to_string(id) + " is outside the cl100k vocabulary");
    }
    out += impl_->token_bytes(id);
  }
  return out;
}

size_t Cl100kTokenizer::vocabulary_size() const { return kVocabularySize; }

std::vector<std::string_view> Cl100kTokenizer::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  impl_->for_each_piece(text, true, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

std::vector<std::string_view> Cl100kTokenizer::split_by_pattern(std::string_view text) const {
  std::vector<std::string_view> pieces;
  impl_->for_each_piece(text, false, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace corvane::text
