/*
 * Checks how text is taken out of uploaded documents and how work is run in a child process under
 * limits. The extraction tests read sample files from a data directory, or build their input on
 * the spot, and compare the text that comes back. Damaged input should still give valid UTF-8,
 * while an archive that expands too far must fail. The Isolated tests cover the time limit, the
 * output cap and how a failure in the child reaches the caller.
 */
#include "corvane/knowledge/extract.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/proc/isolated.hpp"
#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::knowledge {
namespace {

namespace fs = std::filesystem;

fs::path data(const std::string& name) { return fs::path(CORVANE_KNOWLEDGE_TEST_DATA) / name; }

// Small real documents of every kind and what their text must hold, in order.
TEST(Extract, EveryDocumentKind) {
  struct Case {
    std::string file;
    std::vector<std::string> expected_in_order;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {"manual.pdf",
       {"Harbor Maintenance Manual", "The lighthouse lamp is inspected every Tuesday.",
        "\n\nSecond page: the tide gauge is calibrated monthly."},
       {}},
      {"report.docx", {"Quarterly report\nRevenue grew by\ntwelve percent."}, {"<w:"}},
      // Shared strings first, then the sheets in name order.
      {"budget.xlsx", {"Rent\nFuel\n\n0\n42\n\n1\n77"}, {}},
      // Slides sorted by name as text: slide10 before slide2.
      {"deck.pptx", {"First slide\n\nTenth slide\n\nSecond slide"}, {}},
      {"page.html",
       {"Visible paragraph one.", "Visible & second."},
       {"secret", "color:red", "<p>"}},
      {"notes.md", {"# Notes", "The **garden** needs watering twice a week."}, {}},
      {"plain.txt", {"Plain UTF-8 text: naïve café — 你好世界"}, {}},
      {"legacy.txt", {"Les élèves étudient la géographie à l'école.", "Café crème"}, {}},
      {"gbk.txt", {"知识库用于存储文档。", "帮助助手回答问题"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = extract_text(data(c.file));
    // Each search starts where the last match ended, so the pieces must appear in order and may
    // not overlap: after the 25 characters of "Harbor Maintenance Manual" found at 0, the next
    // search starts at 25.
    size_t at = 0;
    for (const auto& piece : c.expected_in_order) {
      size_t found = text.find(piece, at);
      // Has to stop the test: adding to npos would wrap round to a small offset and the later
      // searches would mean nothing.
      ASSERT_NE(found, std::string::npos) << "missing '" << piece << "' in:\n" << text;
      at = found + piece.size();
    }
    for (const auto& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece;
  }
}

TEST(Extract, BrokenOfficeFileIsReadAsTextWithBadBytesDropped) {
  testing::TempHome home;
  fs::path file = home.workspace() / "not-a-zip.docx";
  // The bytes ff and fe never occur in UTF-8. Both are dropped and the spaces on either side stay,
  // hence the two spaces expected below.
  util::write_file_atomic(file, std::string("Plain words \xff\xfe inside"));
  EXPECT_EQ(extract_text(file), "Plain words  inside");
}

// The XML reader passes on what a document part holds: a reference to a lone surrogate and bytes
// that are not UTF-8 are dropped from the text, the rest stays.
TEST(Extract, OfficeTextIsValidUtf8) {
  EXPECT_EQ(extract_text(data("bad_utf8.docx")), "Lone  surrogate\nraw  byte, caf\xc3\xa9");
}

TEST(Extract, ArchiveExpandingPastTheCapFails) {
  ExtractLimits limits;
  // 1 MiB, a quarter of what the member expands to.
  limits.max_expanded_bytes = 1 << 20;  // the member expands to 4 MiB
  try {
    extract_text(data("bomb.docx"), limits);
    FAIL() << "the archive was read past the cap";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("size limit"), std::string::npos) << e.what();
  }
  // Under the default cap the same file is read.
  EXPECT_GE(extract_text(data("bomb.docx")).size(), size_t{4} << 20);
}

// The tags are never closed, so the text sits 100000 levels deep. A parser that recursed once per
// level could run out of stack; the text must still come out.
TEST(Extract, DeepHtmlNestingIsBounded) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep text";
  EXPECT_NE(html_text(html).find("deep text"), std::string::npos);
}

TEST(Isolated, RunsAwayWorkIsKilledAtTheTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  try {
    proc::run_isolated(
        [] {
          // volatile makes each step a visible side effect, so the compiler may not remove the
          // endless loop.
          volatile unsigned long spin = 0;
          while (true) spin = spin + 1;
          return std::string();
        },
        std::chrono::milliseconds(300), 1024);
    FAIL() << "no time-out";
  } catch (const proc::IsolatedFailure& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // Far above the 300 ms limit to allow for a slow machine, yet it still shows that the call did
  // not wait for the endless work.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Isolated, ResultsFailuresAndOutputCap) {
  EXPECT_EQ(proc::run_isolated([] { return std::string("from the child"); },
                               std::chrono::seconds(20), 1024),
            "from the child");
  // The exception's own type does not cross over: a runtime_error in the work arrives as
  // IsolatedFailure. The lambda names its return type because a body that only throws would be
  // deduced as void.
  EXPECT_THROW(proc::run_isolated([]() -> std::string { throw std::runtime_error("bad file"); },
                                  std::chrono::seconds(20), 1024),
               proc::IsolatedFailure);
  // 4096 bytes against a cap of 1024: too much output is a failure, not a shortened result.
  EXPECT_THROW(
      proc::run_isolated([] { return std::string(4096, 'x'); }, std::chrono::seconds(20), 1024),
      proc::IsolatedFailure);
}

TEST(DecodeText, CharsetsAndInvalidBytes) {
  EXPECT_EQ(decode_text("\xEF\xBB\xBFhello"), "hello");
  // c3 opens a two-byte sequence but "(" cannot continue it, so only c3 goes and "(" stays. e4 b8
  // is a three-byte sequence cut short by the end, so both bytes go.
  EXPECT_EQ(drop_invalid_utf8("a\xc3(b\xe4\xb8"), "a(b");
}

}  // namespace
}  // namespace corvane::knowledge
