/*
 * Turns UTF-8 text into chunks by decoding it to code points, cutting it into units that fit the
 * size limit and joining those units again. The simple path takes paragraphs, breaks long ones at
 * sentences and then at commas or blanks, and packs the units greedily with a repeated tail. The
 * semantic path embeds single sentences through the caller's function and closes a group when the
 * next sentence strays from the group's mean vector; if any vector is missing, it uses the greedy
 * packing instead. Functions that take a size check it before cutting, because the loops advance
 * only when it is positive.
 */
#include "corvane/knowledge/chunking.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::knowledge {

namespace {

using U32 = std::u32string;
using U32View = std::u32string_view;

constexpr U32View kSentenceEnds = U"。！？!?；;.";
constexpr U32View kClosing = U"\"'”’）】」』》";
constexpr U32View kCutChars = U"，、, ：:（(";

bool in(U32View set, char32_t c) { return set.find(c) != U32View::npos; }

U32 trim32(U32View s) {
  size_t b = 0, e = s.size();
  while (b < e && util::is_unicode_space(s[b])) ++b;
  while (e > b && util::is_unicode_space(s[e - 1])) --e;
  return U32(s.substr(b, e - b));
}

// Closing quotes stay with the sentence they end, while a line feed belongs to neither side. Text
// after the last mark is still returned as a sentence.
std::vector<U32> sentences32(U32View text) {
  std::vector<U32> out;
  U32 t = trim32(text);
  size_t start = 0, i = 0, n = t.size();
  auto push = [&](size_t from, size_t to) {
    U32 s = trim32(U32View(t).substr(from, to - from));
    if (!s.empty()) out.push_back(std::move(s));
  };
  while (i < n) {
    char32_t c = t[i];
    if (c == U'\n') {
      push(start, i);
      start = ++i;
    } else if (in(kSentenceEnds, c)) {
      size_t j = i + 1;
      while (j < n && in(kClosing, t[j])) ++j;
      push(start, j);
      start = i = j;
    } else {
      ++i;
    }
  }
  if (start < n) push(start, n);
  return out;
}

// Needs size > 0: with 0 the end of a piece would equal its start and the loop would not finish.
// Blanks at the cuts are trimmed away, so pieces may be shorter than the stretch they cover.
std::vector<U32> fragments32(U32View text, size_t size) {
  std::vector<U32> out;
  U32 t = trim32(text);
  if (t.empty()) return out;
  if (t.size() <= size) {
    out.push_back(std::move(t));
    return out;
  }
  size_t p = 0, n = t.size();
  while (p < n) {
    size_t e = std::min(p + size, n);
    if (e < n) {
      // Searches backwards from e - 1 to p + 1 for the latest cut character; without one the piece
      // is cut hard at `size`. For "ab cd efgh" and size 5 the first window ends inside "cd", so
      // the cut moves back to the blank, giving "ab", then "cd", then "efgh".
      for (size_t q = e; q-- > p + 1;) {
        if (in(kCutChars, t[q])) {
          e = q + 1;
          break;
        }
      }
    }
    U32 piece = trim32(U32View(t).substr(p, e - p));
    if (!piece.empty()) out.push_back(std::move(piece));
    p = e;
  }
  return out;
}

std::vector<U32> paragraphs32(const U32& trimmed) {
  std::vector<U32> parts;
  size_t pos = 0;
  while (true) {
    size_t at = trimmed.find(U"\n\n", pos);
    U32 part = trim32(U32View(trimmed).substr(pos, at == U32::npos ? U32::npos : at - pos));
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == U32::npos) break;
    pos = at + 2;
  }
  if (parts.empty()) parts.push_back(trimmed);
  return parts;
}

void append_all(std::vector<U32>& to, std::vector<U32> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// Packs sentences into units of at most `size`, with nothing put between them, so lengths simply
// add up. For size 10 and sentences of 4, 5 and 3 characters the units have 9 and 3.
std::vector<U32> split_long_paragraph(const U32& paragraph, size_t size) {
  std::vector<U32> sentences = sentences32(paragraph);
  if (sentences.empty()) return fragments32(paragraph, size);
  std::vector<U32> units;
  U32 acc;
  auto flush = [&] {
    U32 t = trim32(acc);
    if (!t.empty()) units.push_back(std::move(t));
    acc.clear();
  };
  for (auto& s : sentences) {
    if (s.size() > size) {
      // The collected sentences must go out before the fragments, or the text would leave its
      // original order.
      flush();
      append_all(units, fragments32(s, size));
    } else if (!acc.empty() && acc.size() + s.size() > size) {
      flush();
      acc = std::move(s);
    } else {
      acc += s;
    }
  }
  flush();
  return units;
}

std::vector<U32> simple_units(const U32& trimmed, size_t size) {
  std::vector<U32> units;
  for (auto& part : paragraphs32(trimmed)) {
    if (part.size() <= size)
      units.push_back(std::move(part));
    else
      append_all(units, split_long_paragraph(part, size));
  }
  return units;
}

// Unlike simple_units, keeps sentences apart even when several would fit together, so that each
// gets its own vector.
std::vector<U32> semantic_units(const U32& trimmed, size_t size) {
  std::vector<U32> units;
  for (auto& part : paragraphs32(trimmed)) {
    std::vector<U32> sentences = sentences32(part);
    if (sentences.empty()) {
      append_all(units, fragments32(part, size));
      continue;
    }
    for (auto& s : sentences) {
      if (s.size() <= size)
        units.push_back(std::move(s));
      else
        append_all(units, fragments32(s, size));
    }
  }
  return units;
}

// Points into the caller's unit vector without owning the text, so that vector must stay unchanged
// while slots exist. `fresh` is false for a unit repeated from an earlier chunk.
struct Slot {
  const U32* unit;
  bool fresh;
};

// The last units of `current` whose lengths (plus 2 per gap) fit into `overlap`; the last unit
// is always taken.
std::vector<Slot> overlap_tail(const std::vector<Slot>& current, int overlap) {
  std::vector<Slot> taken;
  if (overlap <= 0 || current.empty()) return taken;
  size_t cost = 0;
  auto limit = static_cast<size_t>(overlap);
  for (size_t i = current.size(); i-- > 0;) {
    size_t len = current[i].unit->size();
    if (i + 1 == current.size()) {
      cost += len;
    } else {
      // With overlap 120 and units of 50, 40 and 60, the 60 is taken first, 40 + 2 brings the cost
      // to 102, and the 50 would make 154, so two units are repeated.
      if (cost + len + 2 > limit) break;
      cost += len + 2;
    }
    taken.push_back(Slot{current[i].unit, false});
    if (cost >= limit) break;
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// Must count the same two-character gap that assemble writes between units.
size_t joined_length(const std::vector<Slot>& slots) {
  size_t len = 0;
  for (const auto& s : slots) len += s.unit->size();
  return slots.empty() ? 0 : len + 2 * (slots.size() - 1);
}

// Keeps `length` equal to the joined length of `current`. With size 10, overlap 3 and units of 4,
// 4 and 3, the first two make exactly 10; the third would make 15, so they are emitted, the second
// is repeated, and the last chunk is 4 + 2 + 3 = 9.
std::vector<std::string> assemble(const std::vector<U32>& units, size_t size, int overlap) {
  std::vector<std::string> chunks;
  std::vector<Slot> current;
  size_t length = 0;
  auto emit = [&] {
    bool any_new =
        std::any_of(current.begin(), current.end(), [](const Slot& s) { return s.fresh; });
    // After an emit, `current` may hold only repeated units; writing them out would add a chunk
    // with no new text.
    if (!any_new) return;
    U32 joined;
    for (size_t i = 0; i < current.size(); ++i) {
      if (i) joined += U"\n\n";
      joined += *current[i].unit;
    }
    U32 t = trim32(joined);
    if (!t.empty()) chunks.push_back(util::utf8_encode(t));
  };
  for (const auto& u : units) {
    size_t n = u.size();
    size_t next = current.empty() ? n : length + 2 + n;
    if (!current.empty() && next > size) {
      emit();
      current = overlap_tail(current, overlap);
      length = joined_length(current);
      next = current.empty() ? n : length + 2 + n;
      // The repeated tail leaves no room for this unit, so the tail is given up and the unit
      // becomes a chunk by itself. Its own tail then starts the next one.
      if (!current.empty() && next > size) {
        current = {Slot{&u, true}};
        emit();
        current = overlap_tail(current, overlap);
        length = joined_length(current);
        continue;
      }
    }
    current.push_back(Slot{&u, true});
    length = next;
  }
  emit();
  return chunks;
}

std::vector<std::string> to_utf8(const std::vector<U32>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(util::utf8_encode(p));
  return out;
}

}  // namespace

// A negative overlap passes and is treated by both chunkers as no overlap.
void check_chunk_settings(int size, int overlap) {
  if (size <= 0)
    throw InvalidInput("Chunk size must be greater than 0 (got " + std::to_string(size) + ")");
  if (overlap >= size)
    throw InvalidInput("Chunk overlap must be smaller than the chunk size (got overlap " +
                       std::to_string(overlap) + " for size " + std::to_string(size) + ")");
}

std::vector<std::string> split_sentences(std::string_view text) {
  return to_utf8(sentences32(util::utf8_decode(text)));
}

std::vector<std::string> cut_fragments(std::string_view text, int size) {
  check_chunk_settings(size, 0);
  return to_utf8(fragments32(util::utf8_decode(text), static_cast<size_t>(size)));
}

std::vector<std::string> simple_chunks(std::string_view text, int size, int overlap) {
  check_chunk_settings(size, overlap);
  U32 trimmed = trim32(util::utf8_decode(text));
  if (trimmed.empty()) return {};
  auto units = simple_units(trimmed, static_cast<size_t>(size));
  return assemble(units, static_cast<size_t>(size), overlap);
}

double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::string> semantic_chunks(std::string_view text, const EmbedTexts& embed_texts,
                                         int size, int overlap, double similarity_threshold,
                                         int min_chunk_chars) {
  check_chunk_settings(size, overlap);
  U32 trimmed = trim32(util::utf8_decode(text));
  if (trimmed.empty()) return {};
  auto limit = static_cast<size_t>(size);
  std::vector<U32> units = semantic_units(trimmed, limit);
  if (units.size() <= 1) return assemble(units, limit, overlap);

  std::vector<std::vector<float>> vectors = embed_texts(to_utf8(units));
  // A single failed embedding rules out grouping for the whole text, since the comparisons need a
  // vector for each unit.
  bool usable =
      vectors.size() == units.size() &&
      std::none_of(vectors.begin(), vectors.end(), [](const auto& v) { return v.empty(); });
  if (!usable) return assemble(units, limit, overlap);

  std::vector<U32> groups;
  U32 group_text;
  size_t group_units = 0;
  std::vector<double> sum;
  size_t summed = 0;
  // The first vector of a group fixes the dimension; vectors of another length add their text but
  // stay out of the mean, which is why `summed` is counted apart from `group_units`.
  auto add = [&](const U32& u, const std::vector<float>& v) {
    group_text += u;
    ++group_units;
    if (sum.empty() && summed == 0) sum.assign(v.size(), 0.0);
    if (v.size() == sum.size()) {
      for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
      ++summed;
    }
  };
  auto close = [&] {
    U32 t = trim32(group_text);
    if (!t.empty()) groups.push_back(std::move(t));
    group_text.clear();
    group_units = 0;
    sum.clear();
    summed = 0;
  };
  add(units[0], vectors[0]);
  for (size_t k = 1; k < units.size(); ++k) {
    U32 current = trim32(group_text);
    std::vector<float> mean;
    if (summed > 0) {
      mean.resize(sum.size());
      for (size_t i = 0; i < sum.size(); ++i) mean[i] = static_cast<float>(sum[i] / summed);
    }
    double similarity = cosine_similarity(mean, vectors[k]);
    bool too_long = current.size() + units[k].size() > limit;
    // A group of one short unit is kept open despite low similarity. With the defaults, a lone
    // 30-character sentence takes in the next one even at similarity 0.5, but from two units on,
    // anything below 0.72 closes the group.
    bool meaning_shift =
        similarity < similarity_threshold &&
        (current.size() >= static_cast<size_t>(std::max(0, min_chunk_chars)) || group_units >= 2);
    if (too_long || meaning_shift) close();
    add(units[k], vectors[k]);
  }
  close();

  if (overlap <= 0 || groups.size() <= 1) return to_utf8(groups);
  std::vector<std::string> chunks;
  chunks.push_back(util::utf8_encode(groups[0]));
  for (size_t g = 1; g < groups.size(); ++g) {
    // The tail comes from the bare group, not from the finished chunk, so overlaps do not pile up
    // from chunk to chunk.
    const U32& prev = groups[g - 1];
    size_t take = std::min(prev.size(), static_cast<size_t>(overlap));
    U32 tail = trim32(U32View(prev).substr(prev.size() - take));
    U32 with_tail = trim32(tail + U"\n\n" + groups[g]);
    // The size limit wins over the overlap: with limit 900 and a tail of 120, a group of 778 just
    // fits (120 + 2 + 778), while one of 779 goes out without a tail.
    if (!tail.empty() && with_tail.size() <= limit)
      chunks.push_back(util::utf8_encode(with_tail));
    else
      chunks.push_back(util::utf8_encode(groups[g]));
  }
  return chunks;
}

}  // namespace corvane::knowledge
