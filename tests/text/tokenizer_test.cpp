#include "corvane/text/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"

namespace {

using corvane::text::Cl100kTokenizer;

struct Sample {
  std::string name;
  std::string text;
  std::vector<uint32_t> ids;
};

// Texts with the ids given by the reference encoder (scripts/make-tokenizer-reference.mjs).
const std::vector<Sample>& reference_samples() {
  static const std::vector<Sample> samples = [] {
    const auto path = std::filesystem::path(CORVANE_TEXT_TEST_DATA) / "cl100k_reference.json";
    const corvane::json::Value doc = corvane::json::parse(corvane::util::read_file(path));
    std::vector<Sample> out;
    for (const auto& item : doc.at("samples").as_array()) {
      Sample s;
      s.name = item.at("name").as_string().c_str();
      const auto& text = item.at("text").as_string();
      s.text.assign(text.data(), text.size());
      for (const auto& id : item.at("ids").as_array()) {
        s.ids.push_back(static_cast<uint32_t>(id.to_number<int64_t>()));
      }
      out.push_back(std::move(s));
    }
    return out;
  }();
  return samples;
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string join(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

std::vector<uint32_t> concat(std::vector<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Cl100kTokenizer, MatchesReferenceIds) {
  const auto& tok = Cl100kTokenizer::instance();
  const auto& samples = reference_samples();
  ASSERT_GE(samples.size(), 40u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(tok.encode(s.text), s.ids);
    EXPECT_EQ(tok.count(s.text), s.ids.size());
    EXPECT_EQ(tok.decode(s.ids), s.text);
  }
}

// The ASCII scanner must cut exactly where the pattern engine alone cuts.
TEST(Cl100kTokenizer, ScannerAgreesWithPattern) {
  const auto& tok = Cl100kTokenizer::instance();
  auto check = [&](const std::string& text) {
    const auto fast = tok.split(text);
    const auto slow = tok.split_by_pattern(text);
    ASSERT_EQ(fast, slow) << "text: " << testing::PrintToString(text);
    ASSERT_EQ(join(fast), text);
  };

  for (const auto& s : reference_samples()) check(s.text);

  // Every string of up to four characters over one representative of each ASCII class the
  // pattern tells apart, plus the letters of the contractions.
  const std::string alphabet = "a1 \t\n\r\v'.sLe";
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& prefix : level) {
      for (char c : alphabet) {
        longer.push_back(prefix + c);
        check(longer.back());
      }
    }
    level = std::move(longer);
  }

  // Random texts: any ASCII character, mixed with characters outside ASCII that are letters,
  // digits, marks, spaces or line breaks to the pattern (or look like them).
  const std::vector<std::string> atoms = {
      "é",    "ſ",      "\u212A", "ǅ",      "ʰ",      "中",     "\u0301", "٣",    "ⅻ",
      "²",    "\u00a0", "\u3000", "\u2009", "\u180e", "\u0085", "\u2028", "’",    "—",
      "🙂", "\u200d", "\ufeff", "'s",     "'LL",    "'Re",    "'ve",    "\r\n", "  "};
  std::mt19937 rng(20240501);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 48);
    for (int i = 0; i < len; ++i) {
      const unsigned pick = rng() % 100;
      if (pick < 70) {
        text += static_cast<char>(rng() % 128);
      } else if (pick < 85) {
        text += " \n'a"[rng() % 4];
      } else {
        text += atoms[rng() % atoms.size()];
      }
    }
    check(text);
  }
}

// Bytes that are not valid UTF-8 form their own piece; the text around them is encoded as if
// they were the end and the start of the text. Nothing is lost.
TEST(Cl100kTokenizer, InvalidUtf8IsKeptAndIsolated) {
  const auto& tok = Cl100kTokenizer::instance();
  struct Case {
    const char* name;
    std::string before, bad, after;
  };
  const std::vector<Case> cases = {
      {"lone continuation byte", "ab", "\x80", "cd"},
      {"truncated sequence at the end", "abc ", "\xe4\xb8", ""},
      {"overlong slash", "x", "\xc0\xaf", "y"},
      {"surrogate", "", "\xed\xa0\x80", " hi"},
      {"beyond U+10FFFF", "z", "\xf4\x90\x80\x80", "z"},
      {"bytes never valid", "", "\xff\xfe", ""},
      {"between whitespace runs", "a  ", "\xff", "  b"},
      {"inside a word", "hello", "\xff", "world"},
      {"next to valid non-ASCII", "café", "\xa9", "中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + c.bad + c.after;
    const auto ids = tok.encode(text);
    EXPECT_EQ(ids, concat({tok.encode(c.before), tok.encode(c.bad), tok.encode(c.after)}));
    EXPECT_EQ(tok.count(text), ids.size());
    EXPECT_EQ(tok.decode(ids), text);
    const auto pieces = tok.split(text);
    EXPECT_NE(std::find(pieces.begin(), pieces.end(), c.bad), pieces.end());
    EXPECT_EQ(join(pieces), text);
  }
}

// Single pieces of a quarter megabyte: the merge must not be quadratic (that would take
// minutes here) and the pattern engine must not run out of stack on long runs (the non-ASCII
// ones go through it).
TEST(Cl100kTokenizer, HugePiecesRoundTrip) {
  const auto& tok = Cl100kTokenizer::instance();
  constexpr size_t kSize = 1 << 18;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"letters", std::string(kSize, 'a')},
      {"spaces then a word", std::string(kSize, ' ') + "word"},
      {"line breaks", std::string(kSize, '\n')},
      {"punctuation", repeat("=-", kSize / 2)},
      {"ideographs", repeat("中", kSize / 3)},
      {"ideographic spaces then a word", repeat("\u3000", kSize / 3) + "x"},
      {"accented word", repeat("é", kSize / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = tok.encode(c.text);
    EXPECT_LT(ids.size(), c.text.size());
    EXPECT_EQ(tok.count(c.text), ids.size());
    EXPECT_EQ(tok.decode(ids), c.text);
  }
}

TEST(Cl100kTokenizer, DecodeRefusesIdsOutsideTheVocabulary) {
  const auto& tok = Cl100kTokenizer::instance();
  EXPECT_EQ(tok.vocabulary_size(), 100256u);
  EXPECT_EQ(tok.decode({}), "");
  EXPECT_EQ(tok.decode({0, 100255}), "!" + tok.decode({100255}));
  EXPECT_FALSE(tok.decode({100255}).empty());
  for (uint32_t id : {100256u, 100257u /* <|endoftext|> */, 100276u, UINT32_MAX}) {
    EXPECT_THROW(tok.decode({64, id}), corvane::InvalidInput) << id;
  }
}

TEST(Cl100kTokenizer, ConcurrentUseGivesTheSameIds) {
  const auto& samples = reference_samples();
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([t, &samples, &mismatches] {
      const auto& tok = Cl100kTokenizer::instance();
      for (int round = 0; round < 5; ++round) {
        for (const auto& s : samples) {
          if (tok.encode(s.text) != s.ids || tok.count(s.text) != s.ids.size()) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
