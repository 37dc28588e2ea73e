/*
 * Runs the read, write, edit and list tools on a real directory tree and compares their answers,
 * mostly whole strings, and the files they leave behind. The fixture builds a fresh tree for each
 * test, its helpers create the files and read them back, and each tool is built with or without a
 * workspace restriction. Calls normally go straight to the tool, past the registry, whose argument
 * checks and error hint have a test of their own. The line splitting, sequence matching and diff
 * functions are also tested directly on small inputs, without the fixture.
 */
#include "corvane/tools/filesystem.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvane/tools/registry.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace async = corvane::async;
namespace json = corvane::json;
namespace fs = std::filesystem;
using namespace corvane::tools;

namespace {

// Replaces an existing file's content without deleting the file, so its mode and links stay.
// Binary mode stores line breaks exactly as given. The stream closes on return, so the tool under
// test sees the complete content.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Reads raw bytes, so CRLF and invalid UTF-8 can be compared exactly. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows symlinks and keeps the permission, setuid, setgid and sticky bits, dropping the file
// type. st starts zeroed, so a failed stat is reported by the expectation and then gives 0. An
// ASSERT could not be used here because it needs a void function.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The last `n` bytes (all of `s` when shorter).
std::string tail(const std::string& s, size_t n) {
  // The min keeps the unsigned subtraction from wrapping: for 3 bytes and n = 10 the start is 3 -
  // 3 = 0, not a huge position at which substr would throw.
  return s.substr(s.size() - std::min(n, s.size()));
}

// Drives the tool's coroutine to its end on an io_context of its own, so nothing is shared between
// calls. The registry is not involved: parameters are not checked against the schema and errors
// come back without the hint.
std::string call(Tool& tool, const json::Object& params) {
  boost::asio::io_context io;
  return async::run_until_complete(io, tool.execute(params, ToolContext{}));
}

// For parameters written as literal JSON; the text must be an object. Paths that depend on the
// scratch directory go through the other overload, which needs no escaping.
std::string call(Tool& tool, std::string_view params_json) {
  return call(tool, json::parse(params_json).as_object());
}

// A scratch tree: <root>/ws is the workspace, with <root>/outside, a sibling <root>/ws2 whose
// name starts with the workspace's, and <root>/skills as the built-in skills directory.
class FsToolsTest : public ::testing::Test {
 protected:
  // Expected messages are built from ws_, while the tools report resolved paths. Making the root
  // canonical first keeps the two equal even when the temporary directory is itself reached
  // through a symlink.
  void SetUp() override {
    root_ = fs::canonical(home_.root());
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
  }

  // The tools as an agent builds them with the workspace restriction on.
  template <class T>
  T restricted() const {
    // Only the read tool gets the skills directory as an extra allowed place. For the other tools
    // the list stays empty, which is why writing, editing and listing there must be refused.
    std::vector<fs::path> extra;
    if constexpr (std::is_same_v<T, ReadFileTool>) extra.push_back(root_ / "skills");
    return T(ws_, ws_, extra);
  }
  // Without an allowed directory no path is refused, but relative paths still start from ws_.
  template <class T>
  T unrestricted() const {
    return T(ws_, std::nullopt, {});
  }

  corvane::testing::TempHome home_{"fs-test"};  // HOME is root_/home
  fs::path root_;
  fs::path ws_;
};

// ---- tool definitions -------------------------------------------------------------------------

TEST_F(FsToolsTest, DefinitionsSentToTheModel) {
  // Holds the exact texts that to_schema must produce. A change of wording, default or key order
  // in a tool has to be repeated here.
  struct Case {
    std::shared_ptr<Tool> tool;
    const char* name;
    const char* description;
    const char* parameters;
  };
  // The raw strings use the delimiter x because descriptions such as "(2000)" put a closing
  // parenthesis right before a quote, which would end a plain R"(...)" literal. Adjacent pieces
  // are joined into one compact JSON text.
  const Case cases[] = {
      {std::make_shared<ReadFileTool>(ws_, std::nullopt), "read_file",
       "Read the contents of a file. Returns numbered lines. Use offset and limit to paginate "
       "through large files.",
       R"x({"type":"object","properties":{"path":{"type":"string",)x"
       R"x("description":"The file path to read"},"offset":{"type":"integer","minimum":1,)x"
       R"x("description":"Line number to start reading from (1-indexed, default 1)"},)x"
       R"x("limit":{"type":"integer","minimum":1,)x"
       R"x("description":"Maximum number of lines to read (default 2000)"}},)x"
       R"x("required":["path"]})x"},
      {std::make_shared<WriteFileTool>(ws_, std::nullopt), "write_file",
       "Write content to a file at the given path. Creates parent directories if needed.",
       R"x({"type":"object","properties":{"path":{"type":"string",)x"
       R"x("description":"The file path to write to"},"content":{"type":"string",)x"
       R"x("description":"The content to write"}},"required":["path","content"]})x"},
      {std::make_shared<EditFileTool>(ws_, std::nullopt), "edit_file",
       "Edit a file by replacing old_text with new_text. Supports minor whitespace/line-ending "
       "differences. Set replace_all=true to replace every occurrence.",
       R"x({"type":"object","properties":{"path":{"type":"string",)x"
       R"x("description":"The file path to edit"},"old_text":{"type":"string",)x"
       R"x("description":"The text to find and replace"},"new_text":{"type":"string",)x"
       R"x("description":"The text to replace with"},"replace_all":{"type":"boolean",)x"
       R"x("description":"Replace all occurrences (default false)"}},"required":["path",)x"
       R"x("old_text","new_text"]})x"},
      {std::make_shared<ListDirTool>(ws_, std::nullopt), "list_dir",
       "List the contents of a directory. Set recursive=true to explore nested structure. Common "
       "noise directories (.git, node_modules, __pycache__, etc.) are auto-ignored.",
       R"x({"type":"object","properties":{"path":{"type":"string",)x"
       R"x("description":"The directory path to list"},"recursive":{"type":"boolean",)x"
       R"x("description":"Recursively list all files (default false)"},)x"
       R"x("max_entries":{"type":"integer","minimum":1,)x"
       R"x("description":"Maximum entries to return (default 200)"}},"required":["path"]})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Object schema = c.tool->to_schema();
    const json::Object& fn = schema.at("function").as_object();
    EXPECT_EQ(fn.at("name").as_string(), c.name);
    EXPECT_EQ(fn.at("description").as_string(), c.description);
    // Compared as text rather than as values, so the order of the properties counts too.
    EXPECT_EQ(json::dump_compact(fn.at("parameters")), c.parameters);
  }
}

// Goes through the registry, which converts and checks arguments before the tool runs and appends
// kErrorHint to errors, both its own and those the tool returns.
TEST_F(FsToolsTest, RegistryValidatesArgumentsAndAddsTheHint) {
  put(ws_ / "a.txt", "one\n");
  ToolRegistry reg;
  reg.register_tool(std::make_shared<ReadFileTool>(restricted<ReadFileTool>()));
  boost::asio::io_context io;
  auto run = [&](std::string_view params) {
    return async::run_until_complete(io, reg.execute("read_file", json::parse(params), {}));
  };
  // The numbers arrive as strings and are converted to the integers the schema asks for, so "1"
  // and "5" are accepted.
  EXPECT_EQ(run(R"({"path": "a.txt", "offset": "1", "limit": "5"})"),
            "1| one\n\n(End of file \u2014 1 lines total)");
  EXPECT_EQ(run(R"({"path": "a.txt", "offset": 0})"),
            std::string("Error: Invalid parameters for tool 'read_file': offset must be >= 1") +
                kErrorHint);
  EXPECT_EQ(run(R"({"path": "/etc/hostname"})"),
            "Error: Path /etc/hostname is outside allowed directory " + ws_.string() + kErrorHint);
}

// Each file tool has to judge the path after "..", links and absolute paths are resolved, and
// refuse before it touches the target.
TEST_F(FsToolsTest, RestrictionRefusesEveryWayOut) {
  put(root_ / "outside" / "secret.txt", "secret\n");
  put(root_ / "ws2" / "secret.txt", "sibling\n");
  put(root_ / "skills" / "weather" / "SKILL.md", "skill\n");
  put(ws_ / "sub" / "ok.txt", "fine\n");
  fs::create_directory_symlink(root_ / "outside", ws_ / "link_out");
  fs::create_directory_symlink(ws_ / "sub", ws_ / "link_in");

  ReadFileTool read = restricted<ReadFileTool>();
  WriteFileTool write = restricted<WriteFileTool>();
  EditFileTool edit = restricted<EditFileTool>();
  ListDirTool list = restricted<ListDirTool>();
  const std::string outside = root_.string() + "/outside";
  const std::string skills_file = root_.string() + "/skills/weather/SKILL.md";
  // These cover a relative climb, an absolute path, a sibling that a plain text prefix test would
  // accept because "ws2" begins with "ws", a link leading out, a missing component cancelled by
  // ".." before that link, and a climb that starts in a real subdirectory.
  const std::string refused_paths[] = {
      "../outside/secret.txt", outside + "/secret.txt",          root_.string() + "/ws2/secret.txt",
      "link_out/secret.txt",   "missing/../link_out/secret.txt", "sub/../../outside/secret.txt",
  };
  for (const auto& p : refused_paths) {
    SCOPED_TRACE(p);
    // The refusal quotes the path as the caller wrote it, not the resolved one, but names the
    // workspace by its full path.
    const std::string refusal =
        "Error: Path " + p + " is outside allowed directory " + ws_.string();
    EXPECT_EQ(call(read, json::Object{{"path", p}}), refusal);
    EXPECT_EQ(call(write, json::Object{{"path", p}, {"content", "x"}}), refusal);
    EXPECT_EQ(call(edit, json::Object{{"path", p}, {"old_text", "secret"}, {"new_text", "x"}}),
              refusal);
  }
  // A correct refusal message is not enough; the files outside must also still hold their old
  // content.
  EXPECT_EQ(slurp(root_ / "outside" / "secret.txt"), "secret\n");
  EXPECT_EQ(slurp(root_ / "ws2" / "secret.txt"), "sibling\n");
  EXPECT_EQ(call(list, json::Object{{"path", outside}}),
            "Error: Path " + outside + " is outside allowed directory " + ws_.string());
  EXPECT_EQ(call(list, R"({"path": "link_out"})"),
            "Error: Path link_out is outside allowed directory " + ws_.string());

  // Paths that stay inside, through ".." or a link, are accepted; so is the workspace itself.
  EXPECT_EQ(call(read, R"({"path": "sub/../link_in/ok.txt"})"),
            "1| fine\n\n(End of file \u2014 1 lines total)");
  // Listing the workspace names link_out, as a directory, although following it is refused above.
  // A link counts as an entry of the directory that holds it.
  EXPECT_EQ(call(list, R"({"path": "."})"),
            "\U0001F4C1 link_in\n\U0001F4C1 link_out\n\U0001F4C1 sub");

  // The skills shipped with the program are readable, and only readable.
  EXPECT_EQ(call(read, json::Object{{"path", skills_file}}),
            "1| skill\n\n(End of file \u2014 1 lines total)");
  // The message names only the workspace, even for a path that the read tool accepts.
  const std::string skills_refusal =
      "Error: Path " + skills_file + " is outside allowed directory " + ws_.string();
  EXPECT_EQ(call(write, json::Object{{"path", skills_file}, {"content", "x"}}), skills_refusal);
  EXPECT_EQ(
      call(edit, json::Object{{"path", skills_file}, {"old_text", "skill"}, {"new_text", "x"}}),
      skills_refusal);
  // The extra directory belongs to the read tool alone, so even listing it is refused.
  const std::string skills_dir = root_.string() + "/skills";
  EXPECT_EQ(call(list, json::Object{{"path", skills_dir}}),
            "Error: Path " + skills_dir + " is outside allowed directory " + ws_.string());
  EXPECT_EQ(slurp(root_ / "skills" / "weather" / "SKILL.md"), "skill\n");
}

TEST_F(FsToolsTest, WithoutRestrictionAnyPathIsAccepted) {
  put(root_ / "outside" / "notes.txt", "far away\n");
  ReadFileTool read = unrestricted<ReadFileTool>();
  EXPECT_EQ(call(read, json::Object{{"path", (root_ / "outside" / "notes.txt").string()}}),
            "1| far away\n\n(End of file \u2014 1 lines total)");
  // The same file by a relative path: ".." is counted from ws_, so this resolves to
  // root_/outside/notes.txt.
  EXPECT_EQ(call(read, R"({"path": "../outside/notes.txt"})"),
            "1| far away\n\n(End of file \u2014 1 lines total)");
  // The directory "new" does not exist yet and is created on the way. The answer gives the
  // absolute path with ".." already resolved.
  WriteFileTool write = unrestricted<WriteFileTool>();
  EXPECT_EQ(call(write, json::Object{{"path", "../outside/new/made.txt"}, {"content", "hi"}}),
            "Successfully wrote 2 bytes to " + (root_ / "outside" / "new" / "made.txt").string());
}

TEST_F(FsToolsTest, TildeIsTheHomeDirectory) {
  put(root_ / "home" / "todo.txt", "milk\n");
  ReadFileTool read = unrestricted<ReadFileTool>();
  const std::string result = call(read, R"({"path": "~/todo.txt"})");
  EXPECT_EQ(result, "1| milk\n\n(End of file \u2014 1 lines total)");
}

// ---- read_file --------------------------------------------------------------------------------

TEST_F(FsToolsTest, ReadFilePages) {
  // The lines are short, about 17 characters once numbered, so 2000 of them stay far below the
  // character budget and the line limit alone ends the page.
  std::string big;
  for (int i = 1; i <= 3000; ++i) big += "line " + std::to_string(i) + "\n";
  put(ws_ / "big.txt", big);
  ReadFileTool read = restricted<ReadFileTool>();

  const std::string first = call(read, R"({"path": "big.txt"})");
  // 22 characters are two numbered lines of 10 each, with their line breaks, and the "3|" that
  // opens the third.
  EXPECT_EQ(first.substr(0, 22), "1| line 1\n2| line 2\n3|");
  EXPECT_NE(first.find("\n2000| line 2000\n\n(Showing lines 1-2000 of 3000. Use offset=2001 to "
                       "continue.)"),
            std::string::npos);
  // The footer does contain "2001", but without the bar, so this finds only a line that was really
  // shown.
  EXPECT_EQ(first.find("2001|"), std::string::npos);
  EXPECT_EQ(first.back(), ')');

  // Uses the offset from the first page's footer, which shows that following it neither skips nor
  // repeats a line.
  const std::string second = call(read, R"({"path": "big.txt", "offset": 2001})");
  EXPECT_EQ(second.substr(0, 16), "2001| line 2001\n");
  const std::string end_footer = "3000| line 3000\n\n(End of file \u2014 3000 lines total)";
  EXPECT_EQ(tail(second, end_footer.size()), end_footer);

  struct Case {
    const char* params;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"path": "big.txt", "offset": 10, "limit": 2})",
       "10| line 10\n11| line 11\n\n(Showing lines 10-11 of 3000. Use offset=12 to continue.)"},
      {R"({"path": "big.txt", "offset": 2999, "limit": 5})",
       "2999| line 2999\n3000| line 3000\n\n(End of file \u2014 3000 lines total)"},
      {R"({"path": "big.txt", "offset": 3000, "limit": 1})",
       "3000| line 3000\n\n(End of file \u2014 3000 lines total)"},
      {R"({"path": "big.txt", "offset": 3001})",
       "Error: offset 3001 is beyond end of file (3000 lines)"},
      {R"({"path": "big.txt", "offset": 0, "limit": 1})",
       "1| line 1\n\n(Showing lines 1-1 of 3000. Use offset=2 to continue.)"},
      {R"({"path": "big.txt", "offset": -4, "limit": 1})",
       "1| line 1\n\n(Showing lines 1-1 of 3000. Use offset=2 to continue.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(call(read, c.params), c.expected);
  }
  // limit 0 is the default page of 2000 lines.
  EXPECT_EQ(call(read, R"({"path": "big.txt", "limit": 0})"), first);
}

TEST_F(FsToolsTest, ReadFileLinesAndFailures) {
  // CRLF, a lone CR and LF each end a line, and the last line has no break at all: four lines.
  put(ws_ / "crlf.txt", "a\r\nb\rc\nd");
  put(ws_ / "blank.txt", "\n");
  put(ws_ / "empty.txt", "");
  // The explicit length keeps the zero byte, at which a string made from the bare literal would
  // stop. The bytes ff and fe can't occur in UTF-8, so the read must fail.
  put(ws_ / "bad.bin", std::string("ok\n\xff\xfe\x00zz", 7));
  put(ws_ / "zero.bin", std::string("a\0b\n", 4));
  fs::create_directories(ws_ / "folder");
  ReadFileTool read = restricted<ReadFileTool>();
  // The expected text is a std::string because the answer for zero.bin contains a zero byte, which
  // a C string could not carry.
  struct Case {
    const char* params;
    std::string expected;
  };
  // An empty file gets its own answer whatever the offset, so offset 7 is not reported as beyond
  // the end. A zero byte is valid UTF-8 and is passed through.
  const Case cases[] = {
      {R"({"path": "crlf.txt"})", "1| a\n2| b\n3| c\n4| d\n\n(End of file \u2014 4 lines total)"},
      {R"({"path": "blank.txt"})", "1| \n\n(End of file \u2014 1 lines total)"},
      {R"({"path": "empty.txt"})", "(Empty file: empty.txt)"},
      {R"({"path": "empty.txt", "offset": 7})", "(Empty file: empty.txt)"},
      {R"({"path": "zero.bin"})",
       std::string("1| a\0b", 6) + "\n\n(End of file \u2014 1 lines total)"},
      {R"({"path": "nope.txt"})", "Error: File not found: nope.txt"},
      {R"({"path": "folder"})", "Error: Not a file: folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(call(read, c.params), c.expected);
  }
  // rfind with position 0 looks only at the start of the text, so comparing it with 0 is a prefix
  // test. The rest of the message is free apart from naming UTF-8.
  const std::string bad = call(read, R"({"path": "bad.bin"})");
  EXPECT_EQ(bad.rfind("Error reading file: ", 0), 0u) << bad;
  EXPECT_NE(bad.find("UTF-8"), std::string::npos) << bad;
}

TEST_F(FsToolsTest, ReadFileCharacterBudgetCountsCharactersNotBytes) {
  // 130 lines of 999 two-byte characters. Numbered, lines 1-9 take 1002 characters, 10-99
  // 1003 and 100-130 1004; with one more for each line break, lines 1 to 127 fit in 128000.
  const std::string body = [] {
    std::string s;
    for (int i = 0; i < 999; ++i) s += "\u00e9";
    return s;
  }();
  std::string text;
  for (int i = 0; i < 130; ++i) text += body + "\n";
  put(ws_ / "wide.txt", text);
  ReadFileTool read = restricted<ReadFileTool>();

  const std::string page = call(read, R"({"path": "wide.txt"})");
  const std::string footer = "\n\n(Showing lines 1-127 of 130. Use offset=128 to continue.)";
  // Must be an ASSERT: with a shorter page the subtraction below would wrap, so the test has to
  // stop here.
  ASSERT_GT(page.size(), footer.size());
  EXPECT_EQ(tail(page, footer.size()), footer);
  const std::string numbered = page.substr(0, page.size() - footer.size());
  EXPECT_LE(corvane::util::utf8_length(numbered), kReadFileMaxChars);
  EXPECT_NE(numbered.find("\n127| "), std::string::npos);
  EXPECT_EQ(numbered.find("\n128| "), std::string::npos);

  // Starts at the offset the footer named and gets the three lines that are left, this time ending
  // with the end-of-file footer.
  const std::string rest = call(read, R"({"path": "wide.txt", "offset": 128})");
  EXPECT_EQ(rest.rfind("128| ", 0), 0u);
  const std::string end_footer = "\n\n(End of file \u2014 130 lines total)";
  EXPECT_EQ(tail(rest, end_footer.size()), end_footer);
}

// A line that can't fit on a page by itself must still count as shown. If the footer offered the
// same offset again, a caller following it would never get past that line.
TEST_F(FsToolsTest, ReadFileLineLongerThanTheBudgetIsCutAndPagingMovesOn) {
  put(ws_ / "long.txt", std::string(200000, 'x') + "\nafter\n");
  ReadFileTool read = restricted<ReadFileTool>();
  const std::string page = call(read, R"({"path": "long.txt"})");
  const std::string footer = "\n\n(Showing lines 1-1 of 2. Use offset=2 to continue.)";
  ASSERT_GT(page.size(), footer.size());
  EXPECT_EQ(tail(page, footer.size()), footer);
  // Compares bytes with a limit in characters. A UTF-8 text has at least as many bytes as
  // characters, so this is no weaker than counting characters.
  EXPECT_LE(page.size() - footer.size(), kReadFileMaxChars);
  EXPECT_EQ(page.rfind("1| xxx", 0), 0u);
  // The cut line ends with a note that gives its full length, so the reader can tell that text is
  // missing.
  EXPECT_NE(page.find("of 200000 characters]"), std::string::npos);
  EXPECT_EQ(call(read, R"({"path": "long.txt", "offset": 2})"),
            "2| after\n\n(End of file \u2014 2 lines total)");
}

// ---- write_file -------------------------------------------------------------------------------

TEST_F(FsToolsTest, WriteFileReportsBytesAndCreatesParents) {
  WriteFileTool write = restricted<WriteFileTool>();
  // The count is in bytes, not characters: three ideographs of three bytes each make 9.
  EXPECT_EQ(call(write, R"({"path": "deep/er/zh.txt", "content": "你好吗"})"),
            "Successfully wrote 9 bytes to " + (ws_ / "deep" / "er" / "zh.txt").string());
  EXPECT_EQ(slurp(ws_ / "deep" / "er" / "zh.txt"), "你好吗");
  // Empty content is a valid write that truncates the existing file, not a missing argument.
  EXPECT_EQ(call(write, R"({"path": "deep/er/zh.txt", "content": ""})"),
            "Successfully wrote 0 bytes to " + (ws_ / "deep" / "er" / "zh.txt").string());
  EXPECT_EQ(slurp(ws_ / "deep" / "er" / "zh.txt"), "");
  // No temporary file is left beside the target.
  size_t files = 0;
  // Counts every entry of the directory, so a leftover temporary file would make it 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws_ / "deep" / "er")) ++files;
  EXPECT_EQ(files, 1u);

  // "plain" is a regular file, so it can't serve as the parent directory of child.txt and creating
  // the parents fails.
  put(ws_ / "plain", "x");
  EXPECT_EQ(call(write, R"({"path": "plain/child.txt", "content": "x"})")
                .rfind("Error writing file: ", 0),
            0u);
  // A directory as the target is an error, and the directory must survive the attempt.
  fs::create_directories(ws_ / "adir");
  EXPECT_EQ(call(write, R"({"path": "adir", "content": "x"})").rfind("Error writing file: ", 0),
            0u);
  EXPECT_TRUE(fs::is_directory(ws_ / "adir"));
}

TEST_F(FsToolsTest, WriteFileKeepsModeLinksAndSymlinks) {
  WriteFileTool write = restricted<WriteFileTool>();
  put(ws_ / "script.sh", "old");
  // 0750 has execute bits, which a newly created file would not normally get, so finding it
  // afterwards shows that the old mode was carried over.
  fs::permissions(ws_ / "script.sh", static_cast<fs::perms>(0750));
  call(write, R"({"path": "script.sh", "content": "new"})");
  EXPECT_EQ(slurp(ws_ / "script.sh"), "new");
  EXPECT_EQ(mode_of(ws_ / "script.sh"), 0750u);

  // A new file gets the mode the umask allows, as a plain creation would.
  const mode_t saved = ::umask(027);
  call(write, R"({"path": "fresh.txt", "content": "x"})");
  ::umask(saved);
  // 0666 without the bits of 027 is 0640. The umask belongs to the whole process, which is why it
  // was put back right after the write.
  EXPECT_EQ(mode_of(ws_ / "fresh.txt"), 0640u);

  // Writing through a link changes the target and keeps the link.
  put(ws_ / "target.txt", "before");
  // The link text is relative and is resolved from the directory that holds the link. The answer
  // names the target, since that is the file written.
  fs::create_symlink("target.txt", ws_ / "alias.txt");
  EXPECT_EQ(call(write, R"({"path": "alias.txt", "content": "after"})"),
            "Successfully wrote 5 bytes to " + (ws_ / "target.txt").string());
  EXPECT_TRUE(fs::is_symlink(ws_ / "alias.txt"));
  EXPECT_EQ(slurp(ws_ / "target.txt"), "after");

  // A file with a second hard link is rewritten in place: both names see the new text.
  put(ws_ / "shared.txt", "one");
  // Replacing the file by renaming a new one over it would detach this second name, which would go
  // on showing "one".
  fs::create_hard_link(ws_ / "shared.txt", ws_ / "shared-too.txt");
  call(write, R"({"path": "shared.txt", "content": "two"})");
  EXPECT_EQ(slurp(ws_ / "shared-too.txt"), "two");
}

TEST_F(FsToolsTest, WriteFileRespectsPermissions) {
  // Permission bits do not hold root back, so none of the failures expected below would happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anything";
  WriteFileTool write = restricted<WriteFileTool>();
  put(ws_ / "locked.txt", "keep");
  // Renaming a new file over this one would need only a writable directory, which ws_ is. The
  // refusal therefore has to come from the mode of the file itself.
  fs::permissions(ws_ / "locked.txt", static_cast<fs::perms>(0444));
  EXPECT_EQ(
      call(write, R"({"path": "locked.txt", "content": "x"})").rfind("Error writing file: ", 0),
      0u);
  EXPECT_EQ(slurp(ws_ / "locked.txt"), "keep");

  // A writable file in a directory we cannot create files in is still written.
  put(ws_ / "ro" / "open.txt", "a");
  // Without write permission on the directory no temporary file can be created in it, so the tool
  // has to write into the existing file.
  fs::permissions(ws_ / "ro", static_cast<fs::perms>(0555));
  EXPECT_EQ(call(write, R"({"path": "ro/open.txt", "content": "b"})"),
            "Successfully wrote 1 bytes to " + (ws_ / "ro" / "open.txt").string());
  // Gives the write permission back, without which the directory's entries could not be deleted
  // later.
  fs::permissions(ws_ / "ro", static_cast<fs::perms>(0755));
  EXPECT_EQ(slurp(ws_ / "ro" / "open.txt"), "b");

  // A file we may not even look at is a failure, not "not found".
  put(ws_ / "closed" / "in.txt", "x");
  // With no search permission on the directory, even asking whether in.txt exists fails. That must
  // not be reported as a missing file.
  fs::permissions(ws_ / "closed", fs::perms::none);
  ReadFileTool read = restricted<ReadFileTool>();
  const std::string result = call(read, R"({"path": "closed/in.txt"})");
  fs::permissions(ws_ / "closed", static_cast<fs::perms>(0755));
  EXPECT_EQ(result.rfind("Error reading file: ", 0), 0u) << result;
}

TEST_F(FsToolsTest, SpecialFilesNeverBlock) {
  // Opening a pipe normally waits for the other end, and here no one ever opens it. A tool that
  // opened it that way would hang the test run instead of failing.
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  ReadFileTool read = restricted<ReadFileTool>();
  WriteFileTool write = restricted<WriteFileTool>();
  EditFileTool edit = restricted<EditFileTool>();
  EXPECT_EQ(call(read, R"({"path": "pipe"})"), "Error: Not a file: pipe");
  EXPECT_EQ(call(edit, R"({"path": "pipe", "old_text": "a", "new_text": "b"})"),
            "Error editing file: Not a regular file: pipe");
  // No reader on the other end: the write fails instead of waiting for one.
  EXPECT_EQ(call(write, R"({"path": "pipe", "content": "x"})").rfind("Error writing file: ", 0),
            0u);
}

// ---- edit_file --------------------------------------------------------------------------------

TEST_F(FsToolsTest, EditFileMatchRules) {
  // One edit on a fresh file. An exact match is preferred; failing that, whole lines are compared
  // with the white space at both ends removed, as many lines at a time as old_text has. Line
  // breaks are treated as equal when matching, and the result takes CRLF if the file had any,
  // otherwise LF.
  struct Case {
    const char* what;
    std::string before;
    std::string old_text;
    std::string new_text;
    bool replace_all;
    std::string result;  // "" means success
    // The complete file afterwards. For warnings and errors it equals the text before, since a
    // refused edit must change nothing.
    std::string after;
  };
  const std::string ok;
  const Case cases[] = {
      {"exact", "a\nb\nc\n", "b", "B", false, ok, "a\nB\nc\n"},
      {"exact, overlapping text counts once", "aaa", "aa", "X", false, ok, "Xa"},
      {"CRLF file, LF old text", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2", false, ok,
       "1\r\n2\r\nthree\r\n"},
      {"CRLF old and new text on an LF file", "a\nb\n", "a\r\nb", "x\r\ny", false, ok, "x\ny\n"},
      {"mixed endings come out CRLF", "a\r\nb\nc", "b", "B", false, ok, "a\r\nB\r\nc"},
      {"indentation differs", "def f():\n    return 1\n", "def f():\n  return 1",
       "def f():\n  return 2", false, ok, "def f():\n  return 2\n"},
      {"Unicode spaces are stripped too", "\u00a0\u00a0foo\nbar\n", "foo \nbar", "baz", false, ok,
       "baz\n"},
      {"window replaced where it was found", "xx  foo\n  foo\n", "foo  ", "bar", false, ok,
       "xx  foo\nbar\n"},
      {"twice without replace_all", "x = 1\ny\nx = 1\n", "x = 1", "x = 2", false,
       "Warning: old_text appears 2 times. Provide more context to make it unique, or set "
       "replace_all=true.",
       "x = 1\ny\nx = 1\n"},
      {"twice with replace_all", "x = 1\ny\nx = 1\n", "x = 1", "x = 2", true, ok,
       "x = 2\ny\nx = 2\n"},
      {"trimmed candidates are counted", "  x = 1\n\tx = 1\n  x = 1\n", "x = 1\t", "x = 2", false,
       "Warning: old_text appears 3 times. Provide more context to make it unique, or set "
       "replace_all=true.",
       "  x = 1\n\tx = 1\n  x = 1\n"},
      {"replace_all replaces only the first candidate's text", "  x = 1\n\tx = 1\n  x = 1\n",
       "x = 1\t", "x = 2", true, ok, "x = 2\n\tx = 1\nx = 2\n"},
      {"overlapping windows count separately", "a\na\na\n", " a\n a", "b", false,
       "Warning: old_text appears 2 times. Provide more context to make it unique, or set "
       "replace_all=true.",
       "a\na\na\n"},
      {"empty old text is refused", "abc", "", "x", false,
       "Error: old_text is empty. Provide the exact text to replace, or use write_file to write "
       "the whole file.",
       "abc"},
  };
  EditFileTool edit = restricted<EditFileTool>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewrites the file for every case, so no case depends on the result of the one before.
    put(ws_ / "f.txt", c.before);
    const std::string result = call(edit, json::Object{{"path", "f.txt"},
                                                       {"old_text", c.old_text},
                                                       {"new_text", c.new_text},
                                                       {"replace_all", c.replace_all}});
    EXPECT_EQ(result,
              c.result.empty() ? "Successfully edited " + (ws_ / "f.txt").string() : c.result);
    EXPECT_EQ(slurp(ws_ / "f.txt"), c.after);
  }
}

TEST_F(FsToolsTest, EditFileFailures) {
  EditFileTool edit = restricted<EditFileTool>();
  EXPECT_EQ(call(edit, R"({"path": "none.txt", "old_text": "a", "new_text": "b"})"),
            "Error: File not found: none.txt");
  // The byte e9 followed by a line break is not valid UTF-8. Although "caf" itself would match,
  // the edit is refused and the bytes stay as they were.
  const std::string bytes("caf\xe9\n", 5);
  put(ws_ / "latin1.txt", bytes);
  const std::string result =
      call(edit, R"({"path": "latin1.txt", "old_text": "caf", "new_text": "x"})");
  EXPECT_EQ(result.rfind("Error editing file: ", 0), 0u) << result;
  EXPECT_EQ(slurp(ws_ / "latin1.txt"), bytes);
  fs::create_directories(ws_ / "dir");
  EXPECT_EQ(call(edit, R"({"path": "dir", "old_text": "a", "new_text": "b"})")
                .rfind("Error editing file: ", 0),
            0u);

  put(ws_ / "mode.txt", "a\n");
  // 0600 is narrower than the usual mode of a new file, so an edit that lost the mode would open
  // the file to others.
  fs::permissions(ws_ / "mode.txt", static_cast<fs::perms>(0600));
  call(edit, R"({"path": "mode.txt", "old_text": "a", "new_text": "b"})");
  EXPECT_EQ(slurp(ws_ / "mode.txt"), "b\n");
  EXPECT_EQ(mode_of(ws_ / "mode.txt"), 0600u);
}

TEST_F(FsToolsTest, EditFileNotFoundShowsTheClosestLines) {
  put(ws_ / "f.py", "def foo():\n    x = 1\n    y = 2\n    return x + y\n");
  EditFileTool edit = restricted<EditFileTool>();
  // Three of the four lines agree, so the ratio is 2 * 3 / (4 + 4) = 75 %.
  const std::string result = call(edit, json::Object{
                                            {"path", "f.py"},
                                            {"old_text",
                                             "def foo():\n    x = 1\n    y = 3\n"
                                             "    return x + y\n"},
                                            {"new_text", "x"},
                                        });
  // The diffed lines keep their own line breaks and are then joined with another one, which gives
  // the blank line after each of them. The header lines have no break of their own and so show no
  // blank line.
  EXPECT_EQ(result,
            "Error: old_text not found in f.py.\n"
            "Best match (75% similar) at line 1:\n"
            "--- old_text (provided)\n"
            "+++ f.py (actual, line 1)\n"
            "@@ -1,4 +1,4 @@\n"
            " def foo():\n\n"
            "     x = 1\n\n"
            "-    y = 3\n\n"
            "+    y = 2\n\n"
            "     return x + y\n");
  EXPECT_EQ(slurp(ws_ / "f.py"), "def foo():\n    x = 1\n    y = 2\n    return x + y\n");

  // No line is shared with the old text, so there is no window worth showing and the message has
  // no diff. An empty file gets the same answer.
  put(ws_ / "g.txt", "nothing\nlike\nit\n");
  EXPECT_EQ(call(edit, R"({"path": "g.txt", "old_text": "zzz\nyyy", "new_text": "x"})"),
            "Error: old_text not found in g.txt. No similar text found. Verify the file content.");
  put(ws_ / "empty.txt", "");
  EXPECT_EQ(call(edit, R"({"path": "empty.txt", "old_text": "a", "new_text": "x"})"),
            "Error: old_text not found in empty.txt. No similar text found. Verify the file "
            "content.");
}

// Calls the message function directly, with "p" as the path to show. It slides a window as long as
// old_text over the lines of the content and reports the most similar one.
TEST(EditNotFoundMessage, PicksTheFirstBestWindow) {
  struct Case {
    const char* what;
    std::string content;
    std::string old_text;
    std::string expected;
  };
  const Case cases[] = {
      {"best window further down", "a\nb\nc\nd\nq\nr\ns\nt\n", "q\nX\ns\n",
       "Error: old_text not found in p.\nBest match (67% similar) at line 5:\n"
       "--- old_text (provided)\n+++ p (actual, line 5)\n@@ -1,3 +1,3 @@\n q\n\n-X\n\n+r\n\n s\n"},
      {"ties keep the first window", "k\nm\n1\nk\nm\n2\n", "k\nm\nz\n",
       "Error: old_text not found in p.\nBest match (67% similar) at line 1:\n"
       "--- old_text (provided)\n+++ p (actual, line 1)\n@@ -1,3 +1,3 @@\n k\n\n m\n\n-z\n\n"
       "+1\n"},
      // 5 of 8 lines match: 62.5 % is written the way round-half-even gives it.
      {"half percent", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n5\nx\ny\nz\n",
       "Error: old_text not found in p.\nBest match (62% similar) at line 1:\n"
       "--- old_text (provided)\n+++ p (actual, line 1)\n@@ -3,6 +3,6 @@\n 3\n\n 4\n\n 5\n\n"
       "-x\n\n-y\n\n-z\n\n+6\n\n+7\n\n+8\n"},
      {"file shorter than the old text", "a\nb\n", "a\nb\nc\nd\n",
       "Error: old_text not found in p.\nBest match (67% similar) at line 1:\n"
       "--- old_text (provided)\n+++ p (actual, line 1)\n@@ -1,4 +1,2 @@\n a\n\n b\n\n-c\n\n-d\n"},
      {"last line without a line break differs", "x\ny\nz", "x\ny\nz\n",
       "Error: old_text not found in p.\nBest match (67% similar) at line 1:\n"
       "--- old_text (provided)\n+++ p (actual, line 1)\n@@ -1,3 +1,3 @@\n x\n\n y\n\n-z\n\n"
       "+z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(edit_not_found_message(c.content, c.old_text, "p"), c.expected);
  }
}

// ---- sequence matching ------------------------------------------------------------------------

std::vector<std::string> chars(std::string_view s) {
  // One string per byte, so a short word can stand in for a list of lines in the matching tests.
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(SequenceMatching, BlocksAndRatios) {
  // A block is the start in the first sequence, the start in the second and the length. The list
  // ends with an empty block at the two lengths, here 5 and 4, so it has an entry even when
  // nothing matches.
  EXPECT_EQ(matching_blocks(chars("abxcd"), chars("abcd")),
            (std::vector<MatchingBlock>{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}));
  EXPECT_EQ(matching_blocks(chars(""), chars("abc")), (std::vector<MatchingBlock>{{0, 3, 0}}));
  // The longest block wins even when shorter blocks would cover more in total.
  EXPECT_EQ(matching_blocks(chars("abcdXefgh"), chars("efghYabcd")),
            (std::vector<MatchingBlock>{{0, 5, 4}, {9, 9, 0}}));
  // The ratio is twice the number of matched elements over the sum of both lengths, and 1 for two
  // empty sequences. For tide and diet the first longest block is "t", with nothing after it in
  // diet, so 2 * 1 / 8 = 0.25. The other way round "d" is taken first and "e" still follows, so 2
  // * 2 / 8 = 0.5.
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
  // The order matters: ties go to the earliest block of the first sequence.
  const Case cases[] = {
      {"tide", "diet", 0.25}, {"diet", "tide", 0.5}, {"abcd", "bcde", 0.75},
      {"", "", 1.0},          {"abc", "", 0.0},      {"same", "same", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(similarity_ratio(chars(c.a), chars(c.b)), c.ratio);
  }
}

TEST(SequenceMatching, CommonElementsOfLongSequencesDoNotAnchorMatches) {
  // From 200 elements on, an element making up more than 1% (+1) of the second sequence is
  // not used to start a block. A block can still grow over such elements from an anchor, and
  // the empty match at the start of a range grows over equal leading elements.
  auto lines = [](size_t blanks, const char* first) {
    // Builds the given number of blank lines, with one different line in front if first is not
    // null; the total is then one more than blanks.
    std::vector<std::string> v(blanks, "\n");
    if (first) v.insert(v.begin(), first);
    return v;
  };
  // The second sequence has 199 elements, one below the threshold, so the 198 shared blank lines
  // count in full.
  EXPECT_DOUBLE_EQ(similarity_ratio(lines(198, "y\n"), lines(199, nullptr)), 2.0 * 198 / 398);
  // Now the second sequence has 200 blank lines, far over the limit of 200 / 100 + 1 = 3, so none
  // may start a block. The leading elements differ as well, so nothing grows from the start and
  // the ratio is 0.
  EXPECT_DOUBLE_EQ(similarity_ratio(lines(199, "y\n"), lines(200, nullptr)), 0.0);
  // Blank lines can't start a block here either, but the leading elements are equal, so the empty
  // match at the start grows over all 200.
  EXPECT_DOUBLE_EQ(similarity_ratio(lines(200, nullptr), lines(200, nullptr)), 1.0);
  std::vector<std::string> a = lines(200, nullptr), b = lines(200, "y\n");
  // The anchor occurs once in each and may start a block at 100. That block grows left over blank
  // lines down to index 1, where "y" at index 0 of b stops it, and right to the end of a: 199
  // elements.
  a[100] = b[100] = "anchor\n";
  EXPECT_EQ(matching_blocks(a, b), (std::vector<MatchingBlock>{{1, 1, 199}, {200, 201, 0}}));
}

TEST(SequenceMatching, UnifiedDiffHunks) {
  std::vector<std::string> a, b;
  for (int i = 1; i <= 20; ++i) a.push_back(std::to_string(i));
  b = a;
  b[1] = "two";
  b[17] = "eighteen";
  EXPECT_EQ(unified_diff(a, b, "from", "to"),
            (std::vector<std::string>{"--- from", "+++ to", "@@ -1,5 +1,5 @@", " 1", "-2", "+two",
                                      " 3", " 4", " 5", "@@ -15,6 +15,6 @@", " 15", " 16", " 17",
                                      "-18", "+eighteen", " 19", " 20"}));
  // A range of one line is written without its length, so "-1" stands for "-1,1".
  EXPECT_EQ(unified_diff({"a"}, {"a", "b"}, "x", "y"),
            (std::vector<std::string>{"--- x", "+++ y", "@@ -1 +1,2 @@", " a", "+b"}));
  // An empty range names the line before it, which is 0 at the start of the text.
  EXPECT_EQ(unified_diff({}, {"n"}, "x", "y"),
            (std::vector<std::string>{"--- x", "+++ y", "@@ -0,0 +1 @@", "+n"}));
  // Equal inputs give no lines at all, not even the two file headers.
  EXPECT_TRUE(unified_diff(a, a, "x", "y").empty());
  // Changes 6 equal lines apart share one hunk; 7 apart they do not.
  std::vector<std::string> c = a;
  c[2] = "three";
  c[9] = "ten";
  EXPECT_EQ(unified_diff(a, c, "x", "y")[2], "@@ -1,13 +1,13 @@");
  c[9] = "10";
  c[10] = "eleven";
  const auto split = unified_diff(a, c, "x", "y");
  // Context and changed lines carry a marker character in front, so only hunk headers start with
  // "@@".
  EXPECT_EQ(std::count_if(split.begin(), split.end(),
                          [](const std::string& l) { return l.rfind("@@", 0) == 0; }),
            2);
}

TEST(TextHelpers, SplitLines) {
  using V = std::vector<std::string>;
  // Empty text has no lines, while an empty line between two breaks is kept.
  EXPECT_EQ(split_text_lines(""), V{});
  EXPECT_EQ(split_text_lines("a\r\nb\rc\n\nd"), (V{"a", "b", "c", "", "d"}));
  // With true each line keeps its own break, whichever kind it is. A break at the very end adds no
  // empty line after it.
  EXPECT_EQ(split_text_lines("a\r\nb\rc\n", true), (V{"a\r\n", "b\r", "c\n"}));
  // The first CR stands alone, because only a CR directly before an LF forms a pair.
  EXPECT_EQ(split_text_lines("\r\r\n", true), (V{"\r", "\r\n"}));
}

// ---- list_dir ---------------------------------------------------------------------------------

TEST_F(FsToolsTest, ListDirFlatAndRecursive) {
  put(ws_ / "b.txt", "");
  put(ws_ / "B.txt", "");
  put(ws_ / "a" / "b.txt", "");
  put(ws_ / "a" / "inner" / "deep.txt", "");
  put(ws_ / "a-c", "");
  put(ws_ / ".git" / "HEAD", "");
  put(ws_ / "a" / "node_modules" / "x.js", "");
  put(ws_ / "a" / "__pycache__" / "m.pyc", "");
  // Entries are ignored by name alone, so this regular file is missing from both listings below
  // just like the directories.
  put(ws_ / "dist", "a file named like an ignored directory");
  put(root_ / "elsewhere" / "hidden.txt", "");
  // The link is listed as a directory, but the recursive listing does not go into it: hidden.txt
  // must not appear.
  fs::create_directory_symlink(root_ / "elsewhere", ws_ / "zlink");
  ListDirTool list = unrestricted<ListDirTool>();

  // Names are ordered by character code, so the capital B comes first. The flat form marks
  // directories and files with different symbols, while the recursive one puts a slash after
  // directories.
  EXPECT_EQ(call(list, R"({"path": "."})"),
            "\U0001F4C4 B.txt\n\U0001F4C1 a\n\U0001F4C4 a-c\n\U0001F4C4 b.txt\n"
            "\U0001F4C1 zlink");
  // Components compare one by one, so "a/..." comes before "a-c" although '-' < '/'.
  EXPECT_EQ(call(list, R"({"path": ".", "recursive": true})"),
            "B.txt\na/\na/b.txt\na/inner/\na/inner/deep.txt\na-c\nb.txt\nzlink/");
  // Paths are relative to the directory listed, not to the workspace, so they do not start with
  // "a/".
  EXPECT_EQ(call(list, R"({"path": "a", "recursive": true})"), "b.txt\ninner/\ninner/deep.txt");
}

TEST_F(FsToolsTest, ListDirLimitsAndEdgeCases) {
  ListDirTool list = unrestricted<ListDirTool>();
  // Everything in this directory is ignored, so it counts as empty even though it is not empty on
  // disk.
  put(ws_ / "noise" / ".git" / "config", "");
  fs::create_directories(ws_ / "noise" / "node_modules");
  EXPECT_EQ(call(list, R"({"path": "noise"})"), "Directory noise is empty");
  EXPECT_EQ(call(list, R"({"path": "noise", "recursive": true})"), "Directory noise is empty");
  fs::create_directories(ws_ / "void");
  EXPECT_EQ(call(list, R"({"path": "void"})"), "Directory void is empty");

  for (int i = 0; i < 5; ++i) put(ws_ / "five" / ("f" + std::to_string(i)), "");
  // The ignored directory is not counted either: the total below stays 5, and a limit of exactly 5
  // gives no truncation note.
  put(ws_ / "five" / "build" / "out.o", "");
  EXPECT_EQ(call(list, R"({"path": "five", "max_entries": 2})"),
            "\U0001F4C4 f0\n\U0001F4C4 f1\n\n(truncated, showing first 2 of 5 entries)");
  EXPECT_EQ(call(list, R"({"path": "five", "max_entries": 5})"),
            "\U0001F4C4 f0\n\U0001F4C4 f1\n\U0001F4C4 f2\n\U0001F4C4 f3\n\U0001F4C4 f4");

  // The names run from 1000 to 1204, all equally wide, so text order is number order and the
  // default limit of 200 ends at 1199.
  for (int i = 0; i < 205; ++i) put(ws_ / "many" / (std::to_string(1000 + i) + ".txt"), "");
  const std::string many = call(list, R"({"path": "many", "recursive": true})");
  EXPECT_NE(many.find("\n1199.txt\n\n(truncated, showing first 200 of 205 entries)"),
            std::string::npos);
  EXPECT_EQ(many.find("1200.txt"), std::string::npos);

  EXPECT_EQ(call(list, R"({"path": "gone"})"), "Error: Directory not found: gone");
  EXPECT_EQ(call(list, R"({"path": "five/f0"})"), "Error: Not a directory: five/f0");
}

TEST_F(FsToolsTest, ListDirInsideABuildDirectoryListsNormally) {
  // The workspace lies below a directory with an ignored name. Only names inside the listed
  // directory may be ignored; testing the full path would hide everything here.
  const fs::path ws = root_ / "build" / "ws";
  put(ws / "src" / "main.cpp", "");
  put(ws / "build" / "ignored.o", "");
  ListDirTool list(ws, ws, {});
  EXPECT_EQ(call(list, R"({"path": ".", "recursive": true})"), "src/\nsrc/main.cpp");
  // The absolute path contains "build" as well, and has to give the same listing as ".".
  EXPECT_EQ(call(list, json::Object{{"path", ws.string()}, {"recursive", true}}),
            "src/\nsrc/main.cpp");
}

}  // namespace
