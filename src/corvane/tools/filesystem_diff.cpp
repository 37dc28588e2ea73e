// Line matching for edit_file's not-found diagnostics: Ratcliff/Obershelp matching blocks,
// the similarity ratio, unified diffs, and the search for the most similar window.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/tools/filesystem.hpp"

namespace corvane::tools {
namespace {

using Seq = std::vector<int>;

// Maps equal lines to equal small integers so the matcher compares ints, not strings.
class Interner {
 public:
  // The map holds views, not copies, so the lines passed in must outlive the interner. The new id
  // is the map's size before the insert: the first distinct line gets 0, the second 1, and a
  // repeat returns its earlier id.
  int id(std::string_view text) {
    auto [it, inserted] = ids_.try_emplace(text, static_cast<int>(ids_.size()));
    return it->second;
  }
  Seq ids(const std::vector<std::string>& lines) {
    Seq out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(id(line));
    return out;
  }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string_view, int> ids_;
};

// Works on interned ids and keeps references to both sequences, so they must outlive the matcher.
// b2j_ lists the positions of each id in the second sequence in ascending order, which longest()
// needs to leave its inner loop early.
class SequenceMatcher {
 public:
  SequenceMatcher(const Seq& a, const Seq& b) : a_(a), b_(b) {
    for (size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
    // Elements that fill more than 1% of a long second sequence are too common to anchor a
    // match; they can still join one when it is extended on either side.
    if (b_.size() >= 200) {
      // With 200 lines ntest is 3, so a line found 4 times or more leaves the index; with 1000
      // lines the limit is 11.
      const size_t ntest = b_.size() / 100 + 1;
      for (auto it = b2j_.begin(); it != b2j_.end();) {
        if (it->second.size() > ntest)
          it = b2j_.erase(it);
        else
          ++it;
      }
    }
    prev_.assign(b_.size() + 1, 0);
    cur_.assign(b_.size() + 1, 0);
  }

  std::vector<MatchingBlock> blocks() {
    struct Range {
      size_t alo, ahi, blo, bhi;
    };
    // An explicit stack replaces recursion, so long inputs do not use up the call stack. Blocks
    // are not found in list order, which is why they are sorted afterwards.
    std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
    std::vector<MatchingBlock> found;
    while (!queue.empty()) {
      Range r = queue.back();
      queue.pop_back();
      MatchingBlock m = longest(r.alo, r.ahi, r.blo, r.bhi);
      if (m.size == 0) continue;
      found.push_back(m);
      // A side is searched again only when it is non-empty in both sequences. The two parts lie
      // wholly before or after the block, so found blocks cannot cross or overlap.
      if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
        queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    std::sort(found.begin(), found.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
      return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
    });
    std::vector<MatchingBlock> merged;
    MatchingBlock run{0, 0, 0};
    for (const auto& m : found) {
      // A block that starts where the run ends in both sequences extends it: {0,0,2} and {2,2,3}
      // become {0,0,5}. The initial empty run is either extended by a first block at 0,0 or
      // discarded because its size is 0.
      if (run.a + run.size == m.a && run.b + run.size == m.b) {
        run.size += m.size;
      } else {
        if (run.size) merged.push_back(run);
        run = m;
      }
    }
    if (run.size) merged.push_back(run);
    merged.push_back({a_.size(), b_.size(), 0});
    return merged;
  }

  double ratio() {
    size_t matches = 0;
    for (const auto& m : blocks()) matches += m.size;
    const size_t total = a_.size() + b_.size();
    return total ? 2.0 * static_cast<double>(matches) / static_cast<double>(total) : 1.0;
  }

 private:
  // Longest block a[i:i+k] == b[j:j+k] inside the ranges; ties go to the smallest i, then to
  // the smallest j. Rows of lengths are kept in two arrays indexed by j + 1, with the touched
  // entries recorded so that clearing a row costs only what was written.
  MatchingBlock longest(size_t alo, size_t ahi, size_t blo, size_t bhi) {
    size_t besti = alo, bestj = blo, bestsize = 0;
    for (size_t i = alo; i < ahi; ++i) {
      cur_touched_.clear();
      auto it = b2j_.find(a_[i]);
      if (it != b2j_.end()) {
        for (size_t j : it->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          // prev_[j] is the length of the match ending at a[i-1], b[j-1], so this extends the
          // diagonal by one. An entry the previous row did not write is 0 and starts a match of
          // length 1.
          const size_t k = prev_[j] + 1;
          cur_[j + 1] = k;
          cur_touched_.push_back(j + 1);
          if (k > bestsize) {
            besti = i + 1 - k;
            bestj = j + 1 - k;
            bestsize = k;
          }
        }
      }
      // The old row is zeroed before the swap, so cur_ is all zero when the next row starts. The
      // clearing after the loop hands the next call zeroed arrays as well.
      for (size_t t : prev_touched_) prev_[t] = 0;
      std::swap(prev_, cur_);
      std::swap(prev_touched_, cur_touched_);
    }
    for (size_t t : prev_touched_) prev_[t] = 0;
    prev_touched_.clear();
    // These loops compare ids directly instead of using b2j_, which is how lines erased from the
    // index get into a block. Both stop at the range limits. If nothing was found above, the
    // second loop still tries a match from alo, blo.
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           a_[besti + bestsize] == b_[bestj + bestsize])
      ++bestsize;
    return {besti, bestj, bestsize};
  }

  const Seq& a_;
  const Seq& b_;
  std::unordered_map<int, std::vector<size_t>> b2j_;
  std::vector<size_t> prev_, cur_;
  std::vector<size_t> prev_touched_, cur_touched_;
};

struct Opcode {
  char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
  size_t i1, i2, j1, j2;
};

// The gap before each block becomes one edit, the block itself an equal run. For lists of 4 and 3
// lines, {1,1,2} and the closing {4,3,0} give replace 0-1, equal 1-3 and delete 3-4; the closing
// empty block is what brings out the trailing edit.
std::vector<Opcode> opcodes(const std::vector<MatchingBlock>& blocks) {
  std::vector<Opcode> out;
  size_t i = 0, j = 0;
  for (const auto& m : blocks) {
    char tag = 0;
    if (i < m.a && j < m.b)
      tag = 'r';
    else if (i < m.a)
      tag = 'd';
    else if (j < m.b)
      tag = 'i';
    if (tag) out.push_back({tag, i, m.a, j, m.b});
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) out.push_back({'e', m.a, i, m.b, j});
  }
  return out;
}

// Hunks: runs of changes with up to `n` lines of context around them; changes separated by
// more than 2n equal lines go to separate hunks.
std::vector<std::vector<Opcode>> grouped_opcodes(std::vector<Opcode> codes, size_t n) {
  // Two empty lists give no opcodes. The dummy equal run keeps front() and back() valid and is
  // discarded below as a group without a change.
  if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
  if (codes.front().tag == 'e') {
    Opcode& c = codes.front();
    // Only the last n lines of a leading equal run are context: with n = 3, a run 0-10 shrinks to
    // 7-10. Testing i2 against n avoids unsigned wrap-around on short runs.
    c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    Opcode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      // A long equal run closes one hunk with its first n lines and opens the next with its last
      // n. With n = 3, a run 10-20 is cut into 10-13 and 17-20.
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().tag == 'e'))
    groups.push_back(std::move(group));
  return groups;
}

std::string unified_range(size_t start, size_t stop) {
  size_t beginning = start + 1;
  const size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  // Line numbers are one-based, but an empty range names the line before it: 4 to 4 gives "4,0",
  // while 4 to 7 gives "5,3" and 4 to 5 gives "5".
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

std::string whole_percent(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", ratio * 100.0);
  return buf;
}

}  // namespace

std::vector<MatchingBlock> matching_blocks(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  Interner interner;
  const Seq sa = interner.ids(a);
  const Seq sb = interner.ids(b);
  return SequenceMatcher(sa, sb).blocks();
}

double similarity_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  Interner interner;
  const Seq sa = interner.ids(a);
  const Seq sb = interner.ids(b);
  return SequenceMatcher(sa, sb).ratio();
}

std::vector<std::string> unified_diff(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b, std::string_view from_name,
                                      std::string_view to_name, size_t context) {
  Interner interner;
  const Seq sa = interner.ids(a);
  const Seq sb = interner.ids(b);
  std::vector<std::string> out;
  for (const auto& group : grouped_opcodes(opcodes(SequenceMatcher(sa, sb).blocks()), context)) {
    if (out.empty()) {
      out.push_back("--- " + std::string(from_name));
      out.push_back("+++ " + std::string(to_name));
    }
    const Opcode& first = group.front();
    const Opcode& last = group.back();
    out.push_back("@@ -" + unified_range(first.i1, last.i2) + " +" +
                  unified_range(first.j1, last.j2) + " @@");
    for (const Opcode& c : group) {
      if (c.tag == 'e') {
        for (size_t i = c.i1; i < c.i2; ++i) out.push_back(" " + a[i]);
        continue;
      }
      if (c.tag == 'r' || c.tag == 'd')
        for (size_t i = c.i1; i < c.i2; ++i) out.push_back("-" + a[i]);
      if (c.tag == 'r' || c.tag == 'i')
        for (size_t j = c.j1; j < c.j2; ++j) out.push_back("+" + b[j]);
    }
  }
  return out;
}

std::string edit_not_found_message(std::string_view content, std::string_view old_text,
                                   std::string_view path) {
  const std::vector<std::string> lines = split_text_lines(content, true);
  const std::vector<std::string> old_lines = split_text_lines(old_text, true);
  const size_t w = old_lines.size();
  const size_t n = lines.size();

  // Both lists are interned before the counters are sized, so an id from either list is a valid
  // index into them.
  Interner interner;
  const Seq old_ids = interner.ids(old_lines);
  const Seq ids = interner.ids(lines);

  // The ratio of a window can never exceed 2·I/T, I being the size of the multiset
  // intersection of the two line lists. I is kept up to date as the window slides, and windows
  // whose bound cannot beat the best ratio so far are skipped without running the matcher.
  std::vector<long> in_old(interner.size(), 0), in_window(interner.size(), 0);
  for (int id : old_ids) ++in_old[id];
  long common = 0;
  // Only copies up to the number in old_text count: if a line occurs twice there, a third copy in
  // the window leaves common unchanged. remove mirrors this by testing the count before it
  // decrements it.
  auto add = [&](int id) {
    if (++in_window[id] <= in_old[id]) ++common;
  };
  auto remove = [&](int id) {
    if (in_window[id]-- <= in_old[id]) --common;
  };

  // Content shorter than old_text is compared once as a whole; otherwise each possible start has a
  // window of w lines, so 10 lines and w = 3 give 8 windows.
  const size_t starts = n >= w ? n - w + 1 : 1;
  const size_t first_len = std::min(w, n);
  for (size_t k = 0; k < first_len; ++k) add(ids[k]);

  double best = 0.0;
  size_t best_start = 0;
  for (size_t i = 0; i < starts; ++i) {
    if (i > 0) {
      remove(ids[i - 1]);
      add(ids[i + w - 1]);
    }
    const size_t len = std::min(w, n - i);
    const size_t total = w + len;
    const double bound =
        total ? 2.0 * static_cast<double>(common) / static_cast<double>(total) : 1.0;
    // An equal bound cannot help, because only a strictly higher ratio replaces the best. Of
    // several equally good windows the first is therefore reported.
    if (bound <= best) continue;
    const Seq window(ids.begin() + static_cast<long>(i), ids.begin() + static_cast<long>(i + len));
    const double ratio = SequenceMatcher(old_ids, window).ratio();
    if (ratio > best) {
      best = ratio;
      best_start = i;
      if (best >= 1.0) break;
    }
  }

  const std::string shown(path);
  // Exactly half is not enough: one equal line out of two on each side gives 2*1/4 = 0.5 and the
  // plain message.
  if (best > 0.5) {
    const size_t len = std::min(w, n - std::min(n, best_start));
    const std::vector<std::string> window(lines.begin() + static_cast<long>(best_start),
                                          lines.begin() + static_cast<long>(best_start + len));
    const std::string line_no = std::to_string(best_start + 1);
    const auto diff = unified_diff(old_lines, window, "old_text (provided)",
                                   shown + " (actual, line " + line_no + ")");
    std::string out = "Error: old_text not found in " + shown + ".\nBest match (" +
                      whole_percent(best) + " similar) at line " + line_no + ":\n";
    for (size_t k = 0; k < diff.size(); ++k) {
      if (k) out += '\n';
      out += diff[k];
    }
    return out;
  }
  return "Error: old_text not found in " + shown +
         ". No similar text found. Verify the file content.";
}

}  // namespace corvane::tools
