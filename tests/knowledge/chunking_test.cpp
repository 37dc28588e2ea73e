/*
 * Checks how text is cut into chunks, how sentences are found and how cosine similarity treats odd
 * input. Inputs have known lengths, so the expected chunks can be worked out by hand against a
 * limit of 900 characters. The simple cases pack paragraphs up to the limit and fall back to
 * smaller units for a paragraph that is too long. The semantic cases pass by_topic as the
 * embedder, whose markers in the text decide where the meaning changes.
 */
#include "corvane/knowledge/chunking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::knowledge {
namespace {

using Chunks = std::vector<std::string>;

// A paragraph of exactly `n` characters built from the letter `c`.
std::string para(char c, size_t n) { return std::string(n, c); }

// Limits are counted in characters, not bytes: one ideograph takes three bytes in UTF-8 but counts
// as one here.
size_t chars(const std::string& s) { return util::utf8_length(s); }

TEST(SimpleChunks, ShortTextIsOneTrimmedChunk) {
  EXPECT_EQ(simple_chunks("  just one line of text \n"), Chunks{"just one line of text"});
  // Text of blanks alone gives no chunk at all, not one empty chunk.
  EXPECT_TRUE(simple_chunks(" \n\t ").empty());
}

TEST(SimpleChunks, ParagraphsOverlapByWholeParagraphs) {
  std::string a = para('a', 300), b = para('b', 300), c = para('c', 300), d = para('d', 300);
  // Two paragraphs and their separator make 602 characters; a third would make 904, so a new chunk
  // starts there and repeats the last paragraph of the one before.
  Chunks got = simple_chunks(a + "\n\n" + b + "\n\n" + c + "\n\n" + d);
  // The overlap is the whole previous paragraph although it is longer than 120.
  EXPECT_EQ(got, (Chunks{a + "\n\n" + b, b + "\n\n" + c, c + "\n\n" + d}));
}

TEST(SimpleChunks, LargeParagraphsAreNeverRepeated) {
  std::string a = para('a', 500), b = para('b', 500), c = para('c', 500);
  // Two paragraphs would need 1002 characters, so carrying one over as overlap would leave no room
  // for the next. The parentheses around the braces keep their commas from splitting the macro's
  // arguments.
  EXPECT_EQ(simple_chunks(a + "\n\n" + b + "\n\n" + c), (Chunks{a, b, c}));
}

TEST(SimpleChunks, ZeroOverlapSharesNothing) {
  std::string a = para('a', 300), b = para('b', 300), c = para('c', 300), d = para('d', 300);
  EXPECT_EQ(simple_chunks(a + "\n\n" + b + "\n\n" + c + "\n\n" + d, 900, 0),
            (Chunks{a + "\n\n" + b, c + "\n\n" + d}));
}

TEST(SimpleChunks, LongChineseSentenceIsCutAfterCommas) {
  // 20 pieces of 99 ideographs followed by a full-width comma: 2000 characters, no sentence end.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    for (int k = 0; k < 99; ++k) text += "字";
    text += "，";
  }
  // Nine pieces of 100 characters fill a chunk exactly, so 2000 characters need at least three
  // chunks.
  Chunks got = simple_chunks(text, 900, 0);
  ASSERT_GE(got.size(), 3u);
  size_t total = 0;
  for (const auto& chunk : got) {
    EXPECT_LE(chars(chunk), 900u);
    EXPECT_TRUE(chunk.ends_with("，")) << "cut right after a comma";
    total += chars(chunk);
  }
  // With no overlap, the sum shows that cutting neither lost nor repeated a character.
  EXPECT_EQ(total, 2000u);
}

TEST(SimpleChunks, LongEnglishParagraphIsRegroupedWithoutBlanks) {
  std::string sentence = "This sentence is about the harbor and its lamps.";  // 48 characters
  std::string paragraph;
  while (chars(paragraph) < 1000) paragraph += sentence + " ";
  // The loop above stops at 21 sentences, 1029 characters with their blanks. Without blanks, 18
  // sentences make 864 and a nineteenth would make 912, so the text falls into two chunks.
  Chunks got = simple_chunks(paragraph, 900, 0);
  ASSERT_EQ(got.size(), 2u);
  // Sentences of one unit are concatenated directly.
  EXPECT_NE(got[0].find("lamps.This sentence"), std::string::npos);
  EXPECT_LE(chars(got[0]), 900u);
}

TEST(SimpleChunks, ImpossibleSettingsAreRefused) {
  struct Case {
    int size;
    int overlap;
  };
  // The size must be positive and the overlap smaller than the size; an overlap equal to the size
  // is refused too.
  for (Case c : {Case{0, 0}, Case{-5, 0}, Case{100, 100}, Case{100, 250}}) {
    EXPECT_THROW(simple_chunks("some text", c.size, c.overlap), InvalidInput)
        << c.size << "/" << c.overlap;
    // The embedder is given as empty braces, so the settings have to be refused before any
    // sentence is embedded.
    EXPECT_THROW(semantic_chunks("some text. more text.", {}, c.size, c.overlap), InvalidInput);
  }
}

TEST(Sentences, EndsClosingPunctuationAndLineFeeds) {
  struct Case {
    std::string text;
    Chunks sentences;
  };
  // A full stop ends a sentence even between digits, and a second exclamation mark becomes a
  // sentence of its own. A closing quotation mark stays with the sentence it closes, and blanks
  // around a sentence are dropped.
  std::vector<Case> cases = {
      {"Pi is 3.14 roughly", {"Pi is 3.", "14 roughly"}},
      {"Wow!! ok", {"Wow!", "!", "ok"}},
      {"他说：“好。”然后走了", {"他说：“好。”", "然后走了"}},
      {"line one\nline two", {"line one", "line two"}},
      {"问题？答案；结束。", {"问题？", "答案；", "结束。"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.sentences) << c.text;
}

// An embedder that gives every sentence a fixed vector chosen by a marker in its text.
std::vector<std::vector<float>> by_topic(const std::vector<std::string>& texts) {
  // Gives one vector per text, in order. Cat sentences and the rest get orthogonal vectors, so
  // their cosine is 0 across topics and 1 within one. EMPTY is tested first, so it wins over any
  // other marker and yields a vector without values, which plays a failed embedding.
  std::vector<std::vector<float>> out;
  for (const auto& t : texts) {
    if (t.find("EMPTY") != std::string::npos)
      out.push_back({});
    else if (t.find("cat") != std::string::npos)
      out.push_back({1, 0});
    else
      out.push_back({0, 1});
  }
  return out;
}

TEST(SemanticChunks, SplitsWhereTheMeaningChanges) {
  std::string cats = "The cat sleeps on the warm windowsill all afternoon long without moving.";
  std::string cats2 = "Every cat in the house follows the sun from room to room in winter days.";
  std::string ships = "Container ships leave the harbor at dawn with the outgoing tide here.";
  // All three sentences have 213 characters together, far below 900, so only the change of topic
  // can cause the split. The first group has 144 characters, enough for such a split to be
  // allowed.
  Chunks got = semantic_chunks(cats + cats2 + ships, by_topic, 900, 0);
  EXPECT_EQ(got, (Chunks{cats + cats2, ships}));
}

TEST(SemanticChunks, ShortFirstSentenceStaysWithTheNext) {
  // Fewer than 80 characters and alone in its group: no split for meaning.
  Chunks got = semantic_chunks("A cat. Ships sail.", by_topic, 900, 0);
  EXPECT_EQ(got, Chunks{"A cat.Ships sail."});
}

TEST(SemanticChunks, IdenticalEmbeddingsSplitOnlyForLength) {
  std::string s = "Ships and boats and harbors and tides and lamps make forty-eight.";
  std::string text;
  for (int i = 0; i < 30; ++i) text += s;
  // One sentence has 65 characters: 13 of them make 845 and 14 would make 910. The 30 sentences
  // therefore fall into groups of 13, 13 and 4.
  Chunks got = semantic_chunks(text, by_topic, 900, 0);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& c : got) EXPECT_LE(chars(c), 900u);
  EXPECT_EQ(chars(got[0]) / chars(s), 900 / chars(s));
}

TEST(SemanticChunks, FailedEmbeddingFallsBackToAssembly) {
  // One empty vector is enough to give up grouping by meaning for the whole text, even though the
  // other sentences have good vectors.
  Chunks got = semantic_chunks("The cat sleeps. EMPTY vector here. Ships sail.", by_topic, 900, 0);
  // Sentences joined by two line feeds, as the simple assembly does.
  EXPECT_EQ(got, Chunks{"The cat sleeps.\n\nEMPTY vector here.\n\nShips sail."});
}

TEST(SemanticChunks, OverlapCarriesTheTailOfThePreviousGroup) {
  std::string cats = "The cat sleeps on the warm windowsill all afternoon long without moving.";
  std::string cats2 = "Every cat in the house follows the sun from room to room in winter days.";
  std::string ships = "Container ships leave the harbor at dawn with the outgoing tide here.";
  Chunks got = semantic_chunks(cats + cats2 + ships, by_topic, 900, 10);
  ASSERT_EQ(got.size(), 2u);
  // The overlap is the last ten characters of the previous group, cut inside a word if need be. It
  // is joined by two line feeds, while sentences within a group are joined directly.
  EXPECT_EQ(got[1], "nter days.\n\n" + ships);
}

TEST(Cosine, EdgeCases) {
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {0, 1}), 0.0);
  // Empty vectors, unequal lengths and a zero vector all give 0. A zero vector has norm 0, and
  // dividing by it would give NaN, which breaks any later sorting by score.
  EXPECT_DOUBLE_EQ(cosine_similarity({}, {1}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 2}, {1}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({0, 0}, {1, 1}), 0.0);
}

}  // namespace
}  // namespace corvane::knowledge
