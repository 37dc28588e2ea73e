// Canonical paths, containment by whole components, and names from outside.
#include "corvane/security/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::security {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, with links that are real ones on disk.
class CanonicalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-paths-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X's in tmpl by now. The path is made canonical because /tmp may
    // itself be a link, and then the expected paths built from root_ would not match the results.
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    // With an error_code a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(CanonicalPathTest, FollowsLinksAndKeepsMissingParts) {
  fs::create_directories(root_ / "real" / "deep");
  fs::create_directory_symlink(root_ / "real", root_ / "abs_link");
  fs::create_directory_symlink("real/deep", root_ / "rel_link");
  // A link may be created before its target exists, which is what allows the two to point at each
  // other.
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  const fs::path r = root_;
  struct Case {
    fs::path in;
    fs::path out;
  };
  const Case cases[] = {
      {r / "real" / "." / "deep" / "..", r / "real"},
      {r / "abs_link" / "deep" / "new.txt", r / "real" / "deep" / "new.txt"},
      {r / "rel_link" / "..", r / "real"},  // ".." applies to where the link leads
      {r / "missing" / "more" / "file", r / "missing" / "more" / "file"},
      {r / "missing" / ".." / "abs_link", r / "real"},
      {"/../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.string());
    EXPECT_EQ(canonical_path(c.in), c.out);
  }
  // Missing parts are kept, but a loop has no place to lead to and is an error.
  EXPECT_THROW(canonical_path(root_ / "loop_a" / "x"), std::system_error);
}

TEST(PathIsWithin, WholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // /w/ws2 begins with the text /w/ws but is a different component. ".." is applied before
  // comparing: /w/ws/a/.. is still inside, /w/ws/.. is /w and outside.
  const Case cases[] = {
      {"/w/ws", "/w/ws", true},     {"/w/ws/a/b", "/w/ws", true},  {"/w/ws2", "/w/ws", false},
      {"/w/ws2/a", "/w/ws", false}, {"/w", "/w/ws", false},        {"/anything", "/", true},
      {"/w/ws/a", "/w/ws/", true},  {"/w/ws/", "/w/ws", true},     {"/", "/w/ws", false},
      {"/x/w/ws", "/w/ws", false},  {"/w/ws/a/..", "/w/ws", true}, {"/w/ws/..", "/w/ws", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(path_is_within(c.path, c.root), c.within);
  }
}

TEST(SafeName, OneComponentOrNothing) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool safe;                        // is_safe_name(in)
    std::optional<std::string> last;  // safe_name(in)
  };
  // Both '/' and '\\' separate components, and safe_name takes what follows the last one. The s
  // suffix keeps the text after a NUL, which a plain literal would lose.
  const Case cases[] = {
      {"report.pdf", true, "report.pdf"},
      {"..hidden", true, "..hidden"},
      {"a b", true, "a b"},
      {"", false, std::nullopt},
      {".", false, std::nullopt},
      {"..", false, std::nullopt},
      {"../../etc/passwd", false, "passwd"},
      {"C:\\Users\\me\\photo.jpg", false, "photo.jpg"},
      {"dir/", false, std::nullopt},
      {"a/..", false, std::nullopt},
      {"..\\.", false, std::nullopt},
      {"evil\0.txt"s, false, std::nullopt},
      {"dir\0/ok.txt"s, false, std::nullopt},  // a NUL anywhere refuses the whole name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_safe_name(c.in), c.safe);
    EXPECT_EQ(safe_name(c.in), c.last);
  }
}

}  // namespace
}  // namespace corvane::security
