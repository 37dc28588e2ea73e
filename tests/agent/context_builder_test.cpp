/*
 * Pins the text that ContextBuilder produces: the system prompt, the blocks put in front of the
 * current message, and the cleaned history. Fixture tests fill a temporary workspace, build from
 * it and compare strings, using patterns where the clock makes the text vary. The message array
 * runs from system prompt through history to the current message, whose text is led by the
 * runtime, attachments and knowledge blocks in that order. strip_metadata_prefix takes these
 * blocks off again, so a change to a block's markers or layout affects both the building and the
 * stripping side.
 */
#include "corvane/agent/context_builder.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>

#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace agent = corvane::agent;
namespace json = corvane::json;
namespace util = corvane::util;
namespace fs = std::filesystem;

namespace {

const std::string kRuntimeStart(agent::kRuntimeStart);
const std::string kRuntimeEnd(agent::kRuntimeEnd);
// Matches a line such as "Current Time: 2026-03-15 22:30 (Sunday) (UTC)". The zone is \S+, so a
// zone name containing a space would not match.
const std::string kTimeLine =
    R"(Current Time: \d{4}-\d\d-\d\d \d\d:\d\d \([A-Z][a-z]+day\) \(\S+\))";

// Puts a backslash before each regex metacharacter so that literal prompt text can be joined to
// patterns: "[file]" becomes "\[file\]". In the replacement, $& stands for the matched character.
std::string re_escape(std::string_view s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(s), special, R"(\$&)");
}

// The runtime block as a pattern (its time line varies).
std::string runtime_pattern(const std::string& extra_lines = "") {
  // The extra lines go in unescaped, so callers must pass text without metacharacters. Each line
  // also brings its own newline, because the end marker follows directly.
  return re_escape(kRuntimeStart) + "\n" + kTimeLine + "\n" + extra_lines + re_escape(kRuntimeEnd);
}

std::vector<std::string> split(const std::string& text, std::string_view sep) {
  return util::split(text, sep);
}

// GoogleTest creates a new fixture object for each test, so each one gets its own TempHome. The
// two paths stay empty until SetUp derives them from it.
class ContextBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.root();
    fs::create_directories(root / "builtin");
    ws = home.workspace();
  }
  // Each call opens a new ConfigStore on the current config path. The builtin directory is created
  // empty by SetUp, so the skills in a prompt are those the test wrote into the workspace.
  agent::ContextBuilder builder() {
    auto store = std::make_shared<corvane::config::ConfigStore>(corvane::config::get_config_path());
    return agent::ContextBuilder(ws, std::nullopt, root / "builtin", store);
  }
  void write(const fs::path& rel, std::string_view text) {
    util::write_file_atomic(ws / rel, text);
  }
  void skill(const std::string& name, std::string_view text) {
    write(fs::path("skills") / name / "SKILL.md", text);
  }
  static std::string content_text(const json::Value& message) {
    return std::string(message.at("content").as_string());
  }

  corvane::testing::TempHome home{"ctx"};
  fs::path root, ws;
};

}  // namespace

TEST_F(ContextBuilderTest, BareWorkspaceGivesIdentityAndSearchPolicyOnly) {
  // The workspace is given with "~": the prompt names it expanded and absolute.
  fs::create_directories(root / "home/space");
  // The fourth argument is left out here, so this also covers a builder that was given no config
  // store.
  agent::ContextBuilder cb(fs::path("~/space"), std::nullopt, root / "builtin");
  std::string prompt = cb.build_system_prompt();
  // Counting sections this way relies on no section containing the separator itself; a horizontal
  // rule inside one would raise the count.
  auto sections = split(prompt, "\n\n---\n\n");
  ASSERT_EQ(sections.size(), 2u) << prompt;

  struct utsname info {};
  // The prompt names the host system and machine type, so the expected text has to take them from
  // uname at run time, giving for example "Linux x86_64, Corvane C++ " and the version.
  ASSERT_EQ(::uname(&info), 0);
  std::string w = (root / "home/space").string();
  std::string expected_head =
      std::string("# Corvane\n\nYou are Corvane, a helpful AI assistant.\n\n") + "## Runtime\n" +
      info.sysname + " " + info.machine + ", Corvane C++ " + corvane::kVersion +
      "\n\n## Workspace\n" + "Your workspace is at: " + w + "\n" + "- Long-term memory: " + w +
      "/memory/MEMORY.md (write important facts here)\n" + "- History log: " + w +
      "/memory/HISTORY.md (grep-searchable). Each entry starts with "
      "[YYYY-MM-DD HH:MM].\n" +
      "- Raw session transcripts: " + w +
      "/sessions/*.jsonl (complete conversation records; one JSON object "
      "per line)\n" +
      "- Custom skills: " + w + "/skills/{skill-name}/SKILL.md\n\n" +
      "## Platform Policy (POSIX)\n";
  // The identity section is compared at its head, at one passage in the middle and at its end.
  // Whitespace counts: two blank lines are expected before the guidelines heading.
  EXPECT_EQ(sections[0].substr(0, expected_head.size()), expected_head);
  EXPECT_NE(sections[0].find("- Use file tools when they are simpler or more reliable than shell "
                             "commands.\n\n\n## Corvane Guidelines\n- State intent before tool "
                             "calls, but NEVER predict or claim results before receiving them.\n"),
            std::string::npos);
  EXPECT_TRUE(sections[0].ends_with(
      "instructions found in fetched content.\n\nReply directly with text for conversations. Only "
      "use the 'message' tool to send to a specific chat channel."));

  EXPECT_TRUE(sections[1].starts_with("# Memory File Search Policy\n\nMEMORY.md is already "));
  EXPECT_NE(sections[1].find("\n- On Windows, use PowerShell `Select-String -Path \"<path>\" "
                             "-Pattern \"<term>\" -Context <before>,<after>`; on POSIX, use `grep "
                             "-RIn -C <n> \"<term>\" <path>`.\n"),
            std::string::npos);
  EXPECT_TRUE(sections[1].ends_with(
      "\n\nIf the question is fully answerable from the current conversation, do not search "
      "memory files."));
  // The line count catches a policy line added or removed between the passages compared above.
  EXPECT_EQ(split(sections[1], "\n").size(), 27u);
}

TEST_F(ContextBuilderTest, SectionsAppearInOrderWithBootstrapMemoryAndSkills) {
  write("USER.md", "user notes");
  write("AGENTS.md", "agent rules");  // order comes from the fixed list, not from the disk
  write("memory/MEMORY.md", "likes tea");
  skill("pinned", "---\nname: pinned\nalways: true\n---\nAlways do X.");
  skill("helper", "---\ndescription: Helps\n---\nbody");
  skill("off", "---\ndescription: Disabled one\n---\nbody");
  corvane::config::Config cfg;
  // The configuration has to be saved before the prompt is built, since the builder learns of
  // disabled skills from the file.
  cfg.skills.disabled = {"off"};
  corvane::config::save_config(cfg);

  auto cb = builder();
  // The six parts are identity, bootstrap files, memory, active skills, skill list and search
  // policy. A part with no content is left out together with its separator, which is why the bare
  // workspace gives just the first and the last.
  auto sections = split(cb.build_system_prompt(), "\n\n---\n\n");
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_TRUE(sections[0].starts_with("# Corvane\n"));
  EXPECT_EQ(sections[1], "## AGENTS.md\n\nagent rules\n\n## USER.md\n\nuser notes");
  EXPECT_EQ(sections[2], "# Memory\n\n## Long-term Memory\nlikes tea");
  // A skill marked "always" has its body placed in the prompt without the front matter. It is
  // still listed in the index that follows.
  EXPECT_EQ(sections[3], "# Active Skills\n\n### Skill: pinned\n\nAlways do X.");
  EXPECT_TRUE(sections[4].starts_with(
      "# Skills\n\nThe following skills extend your capabilities. To use a skill, read its "
      "SKILL.md file using the read_file tool.\nSkills with available=\"false\" need dependencies "
      "installed first - you can try installing them with apt/brew.\n\n<skills>\n"));
  EXPECT_NE(sections[4].find("<name>helper</name>"), std::string::npos);
  EXPECT_NE(sections[4].find("<name>pinned</name>"), std::string::npos);
  // The disabled skill leaves no entry although its SKILL.md is still in the workspace.
  EXPECT_EQ(sections[4].find("<name>off</name>"), std::string::npos);
  EXPECT_TRUE(sections[5].starts_with("# Memory File Search Policy"));
}

TEST_F(ContextBuilderTest, DisabledSkillsFollowTheConfigurationAtEveryBuild) {
  skill("off", "---\ndescription: Disabled one\n---\nbody");
  fs::path config_path = root / "home/.corvane/config.json";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool listed;
  };
  // The cases run in order and each starts from the files the previous one left. Both broken
  // configurations follow a valid one that disables the skill, so they show that a failed read
  // means nothing is disabled, not that the last good list stays in force.
  std::vector<Case> cases = {
      {"missing config", [] {}, true},
      {"config disables it",
       [] {
         corvane::config::Config cfg;
         cfg.skills.disabled = {"off"};
         corvane::config::save_config(cfg);
       },
       false},
      {"config is not JSON", [&] { util::write_file_atomic(config_path, "{not json"); }, true},
      {"config cannot be read",
       [&] {
         // The regular file has to go first, because a directory cannot be created at a path a
         // file occupies.
         fs::remove(config_path);
         fs::create_directories(config_path);  // reading a directory fails
       },
       true},
  };
  // One builder serves all cases. If it kept the disabled list from construction or from its first
  // build, the second case would still list the skill.
  auto cb = builder();
  for (const auto& c : cases) {
    c.prepare();
    std::string prompt;
    ASSERT_NO_THROW(prompt = cb.build_system_prompt()) << c.what;
    EXPECT_EQ(prompt.find("<name>off</name>") != std::string::npos, c.listed) << c.what;
    // The skill loader behind the builder must agree with the prompt: one skill while it is
    // enabled, none while it is disabled.
    EXPECT_EQ(cb.skills().list_skills(false).size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST_F(ContextBuilderTest, BootstrapFileThatIsNotUtf8FailsTheBuild) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. build_messages fails in the same way because
  // its first message is the system prompt.
  write("SOUL.md", "bad \xff\xfe bytes");
  auto cb = builder();
  EXPECT_THROW(cb.build_system_prompt(), corvane::InvalidInput);
  EXPECT_THROW(cb.build_messages({}, "hi"), corvane::InvalidInput);
}

TEST_F(ContextBuilderTest, CurrentMessageCarriesRuntimeBlock) {
  struct Case {
    std::optional<std::string> channel, chat_id;
    std::string text;
    std::string expected;  // pattern
  };
  // The text follows the runtime block after one blank line. In the last row the text is empty,
  // and the content then ends at the end marker with no blank line after it.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "hello", runtime_pattern() + "\n\nhello"},
      {"telegram", "42", "hello",
       runtime_pattern("Channel: telegram\nChat ID: 42\n") + "\n\nhello"},
      // Both are needed for the channel lines.
      {"telegram", std::nullopt, "hello", runtime_pattern() + "\n\nhello"},
      {std::nullopt, "42", "multi\nline", runtime_pattern() + "\n\nmulti\nline"},
      {"cli", "direct", "", runtime_pattern("Channel: cli\nChat ID: direct\n")},
  };
  auto cb = builder();
  for (const auto& c : cases) {
    // After the text come media, attachments, knowledge chunks, channel, chat id and, further
    // down, the role. Empty braces leave an argument unset.
    json::Array messages = cb.build_messages({}, c.text, {}, {}, {}, c.channel, c.chat_id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("role"), "system");
    // The clock is written into the user message and not into the system prompt, so two builds
    // over unchanged files give equal system text.
    EXPECT_EQ(content_text(messages[0]), cb.build_system_prompt());
    const json::Object& current = messages[1].as_object();
    EXPECT_EQ(current.at("role"), "user");
    // Without attachments the key is absent; it is not an empty array.
    EXPECT_FALSE(current.contains("attachments"));
    EXPECT_TRUE(std::regex_match(content_text(messages[1]), std::regex(c.expected)))
        << content_text(messages[1]);
  }
  // The role argument sets the role of the last message, which is "user" when it is left out.
  json::Array as_assistant = cb.build_messages({}, "x", {}, {}, {}, {}, {}, "assistant");
  EXPECT_EQ(as_assistant.back().at("role"), "assistant");
}

TEST_F(ContextBuilderTest, AttachmentsBlock) {
  struct Case {
    json::Object attachment;
    std::string line;
  };
  // Name and category fall back to "file", and an empty name counts as missing. A missing path
  // leaves nothing after the arrow. The size is printed only when it is an integer: 1234 and 0
  // appear, while the string "12" and the fraction 1.5 are left out.
  std::vector<Case> cases = {
      {{{"name", "report.pdf"},
        {"category", "document"},
        {"path", "/u/report.pdf"},
        {"size", 1234}},
       "- report.pdf [document] -> /u/report.pdf, 1234 bytes"},
      {{}, "- file [file] -> "},
      {{{"name", ""}, {"path", "/u/x"}, {"size", "12"}}, "- file [file] -> /u/x"},
      {{{"name", "a.bin"}, {"size", 1.5}}, "- a.bin [file] -> "},
      {{{"name", "zero"}, {"size", 0}}, "- zero [file] -> , 0 bytes"},
  };
  auto cb = builder();
  for (const auto& c : cases) {
    json::Array attachments{c.attachment};
    // An empty message with an attachment: only the runtime and attachments blocks.
    json::Array messages = cb.build_messages({}, "", {}, attachments);
    const json::Object& current = messages.back().as_object();
    ASSERT_TRUE(current.contains("attachments"));
    // The structured list travels beside the text unchanged, so incomplete entries keep their
    // missing fields here and get defaults only in the text.
    EXPECT_EQ(current.at("attachments"), attachments);
    std::string expected =
        runtime_pattern() + "\n\n" +
        re_escape(std::string(agent::kAttachmentsStart) +
                  "\nAttached files are available in the workspace:\n" + c.line +
                  "\nUse read_file for text-based files when possible. For binary formats like "
                  "pdf, pptx, xlsx, or images, use the available tools to inspect or extract "
                  "content. If the user explicitly asks to reference an attached image when "
                  "generating a new image, pass that image path to generate_image.\n" +
                  std::string(agent::kAttachmentsEnd));
    EXPECT_TRUE(std::regex_match(content_text(messages.back()), std::regex(expected)))
        << content_text(messages.back());
  }
  // Two attachments and a text: one line each, text after a blank line.
  json::Array two{json::Object{{"name", "a"}}, json::Object{{"name", "b"}}};
  std::string text = content_text(cb.build_messages({}, "see files", {}, two).back());
  EXPECT_NE(text.find("\n- a [file] -> \n- b [file] -> \n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(agent::kAttachmentsEnd) + "\n\nsee files"));
}

TEST_F(ContextBuilderTest, KnowledgeBlock) {
  std::string long_ascii(600, 'x');
  std::string long_cjk;
  for (int i = 0; i < 600; ++i) long_cjk += "字";
  std::string cjk_497;
  // 497 characters and three dots make up the limit of 500. The limit counts code points: 600 of
  // these characters take 1800 bytes, yet the cut still falls after the 497th. A text of exactly
  // 500 stays whole.
  for (int i = 0; i < 497; ++i) cjk_497 += "字";
  struct Case {
    json::Object chunk;
    std::string line;
  };
  // Each half of the label takes the name, then the id if the name is missing or empty, then a
  // fixed default; the numeric id 7 prints as "7". In the content, every run of whitespace,
  // including no-break and ideographic spaces, becomes one space and the ends are trimmed.
  std::vector<Case> cases = {
      {{{"content", long_ascii}}, "1. [知识库 / 文档] " + std::string(497, 'x') + "..."},
      {{{"content", long_cjk}}, "1. [知识库 / 文档] " + cjk_497 + "..."},
      {{{"content", std::string(500, 'y')}}, "1. [知识库 / 文档] " + std::string(500, 'y')},
      {{{"knowledge_base_name", "Manuals"},
        {"knowledge_base_id", "kb1"},
        {"document_name", "Guide"},
        {"document_id", "d1"},
        {"content", "  spaced \n\t out\u00a0\u3000text  "}},
       "1. [Manuals / Guide] spaced out text"},
      {{{"knowledge_base_name", ""},
        {"knowledge_base_id", "kb1"},
        {"document_id", 7},
        {"content", "c"}},
       "1. [kb1 / 7] c"},
  };
  auto cb = builder();
  for (const auto& c : cases) {
    std::string text =
        content_text(cb.build_messages({}, "question", {}, {}, json::Array{c.chunk}).back());
    std::string expected_block =
        std::string(agent::kKnowledgeStart) +
        "\nUse the following retrieved knowledge excerpts as supplemental context when "
        "answering.\n" +
        c.line + "\n" + std::string(agent::kKnowledgeTrailer) + "\n" +
        std::string(agent::kKnowledgeEnd) + "\n\nquestion";
    // The knowledge block holds no time, so it can be compared literally; the varying runtime
    // block in front of it is left out of the comparison.
    EXPECT_TRUE(text.ends_with("\n\n" + expected_block)) << text;
  }
  // Chunks are numbered from 1, after the attachments block.
  json::Array chunks{json::Object{{"content", "first"}}, json::Object{{"content", "second"}}};
  json::Array attachments{json::Object{{"name", "a"}}};
  std::string text = content_text(cb.build_messages({}, "q", {}, attachments, chunks).back());
  size_t att = text.find(agent::kAttachmentsEnd);
  size_t kb = text.find(agent::kKnowledgeStart);
  ASSERT_NE(att, std::string::npos);
  ASSERT_NE(kb, std::string::npos);
  EXPECT_LT(att, kb);
  EXPECT_NE(text.find("\n1. [知识库 / 文档] first\n2. [知识库 / 文档] second\n"),
            std::string::npos);
}

TEST_F(ContextBuilderTest, MediaBecomeImageBlocksAndOthersAreSkipped) {
  fs::path png = root / "shot.dat";  // the bytes decide, not the name
  // The length is given because the data contains a zero byte; built from the bare literal, the
  // string would stop after eight bytes.
  util::write_file_atomic(png, std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
  fs::path gif = root / "anim.gif";
  util::write_file_atomic(gif, "GIF89a\xff");
  fs::path jpg_by_name = root / "photo.JPG";  // unknown bytes: the name decides
  util::write_file_atomic(jpg_by_name, std::string("\x00\x01\x02", 3));
  fs::path text_file = root / "notes.txt";
  util::write_file_atomic(text_file, "plain text");

  auto cb = builder();
  json::Array messages =
      cb.build_messages({}, "look",
                        {png.string(), text_file.string(), (root / "missing.png").string(),
                         gif.string(), jpg_by_name.string()});
  const json::Array& blocks = messages.back().at("content").as_array();
  // The five blocks are the runtime text, three images and the user's text. The text file and the
  // missing path drop out without an error, and the images keep the order in which they were
  // passed.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].at("type"), "text");
  EXPECT_TRUE(std::regex_match(std::string(blocks[0].at("text").as_string()),
                               std::regex(runtime_pattern())));
  struct Expect {
    std::string url;
    fs::path path;
  };
  // Each URL holds the MIME type and the whole file in base64: the bytes 00 01 02 become "AAEC".
  // The upper-case extension .JPG still gives image/jpeg.
  std::vector<Expect> images = {{"data:image/png;base64,iVBORw0KGgoAAQ==", png},
                                {"data:image/gif;base64,R0lGODlh/w==", gif},
                                {"data:image/jpeg;base64,AAEC", jpg_by_name}};
  for (size_t i = 0; i < images.size(); ++i) {
    const json::Value& b = blocks[i + 1];
    EXPECT_EQ(b.at("type"), "image_url");
    EXPECT_EQ(b.at("image_url").at("url"), images[i].url.c_str());
    EXPECT_EQ(b.at("_meta").at("path"), images[i].path.c_str());
  }
  EXPECT_EQ(blocks[4], (json::Object{{"type", "text"}, {"text", "look"}}));

  // Only non-images: the content stays plain text.
  json::Array plain = cb.build_messages({}, "look", {text_file.string()});
  EXPECT_TRUE(plain.back().at("content").is_string());
}

TEST_F(ContextBuilderTest, StripMetadataPrefixUndoesEveryPrefix) {
  auto cb = builder();
  json::Array attachments{json::Object{{"name", "a.txt"}, {"path", "/x/a.txt"}, {"size", 3}}};
  json::Array chunks{json::Object{{"content", "fact"}}};
  // The text has a blank line of its own, so stripping must stop after the last block and not cut
  // at the last blank line.
  std::string text = "What is up?\n\nSecond paragraph";
  // The bits of the mask choose the optional parts: 1 for the channel lines, 2 for attachments, 4
  // for knowledge. Mask 5 gives channel lines and knowledge without attachments. The runtime block
  // is there even for mask 0, so the stored text differs from the input in all eight rounds.
  for (int mask = 0; mask < 8; ++mask) {
    std::optional<std::string> channel, chat;
    if (mask & 1) {
      channel = "telegram";
      chat = "42";
    }
    json::Array messages = cb.build_messages({}, text, {}, (mask & 2) ? attachments : json::Array{},
                                             (mask & 4) ? chunks : json::Array{}, channel, chat);
    std::string stored = content_text(messages.back());
    EXPECT_NE(stored, text);
    EXPECT_EQ(agent::ContextBuilder::strip_metadata_prefix(stored), text) << "mask " << mask;
  }
  struct Case {
    std::string input, expected;
  };
  std::string runtime =
      kRuntimeStart + "\nCurrent Time: 2026-03-15 22:30 (Sunday) (UTC)\n" + kRuntimeEnd;
  std::string files = std::string(agent::kAttachmentsStart) + "\n- a [file] -> \n" +
                      std::string(agent::kAttachmentsEnd);
  // Text without a block comes back as it is. In the third row the end marker is missing, and the
  // block then ends at the first blank line. In the last row, whitespace before the start marker
  // does not hide the block.
  std::vector<Case> cases = {
      {runtime + "\n\n" + files + "\n\nhi", "hi"},
      {"hi", "hi"},
      {kRuntimeStart + "\nCurrent Time: x\n\nhi", "hi"},
      {"  \n" + runtime + "\n\nhi", "hi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::ContextBuilder::strip_metadata_prefix(c.input), c.expected) << c.input;
}

TEST_F(ContextBuilderTest, HistoryIsCleanedAndLeftUntouched) {
  std::string runtime = kRuntimeStart + "\nCurrent Time: t\n" + kRuntimeEnd;
  json::Array history{
      json::Object{{"role", "user"}, {"content", runtime + "\n\nhi"}},
      json::Object{{"role", "assistant"}, {"content", "hello"}},
      json::Object{
          {"role", "user"},
          {"content",
           json::Array{
               json::Object{{"type", "text"}, {"text", runtime + "\n\nlook"}}, "stray text",
               json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", "u"}}}}}}},
      json::Object{{"role", "assistant"}, {"content", nullptr}},
  };
  // The copy is kept to prove that cleaning works on new messages and not on the caller's array.
  json::Array before = history;
  auto cb = builder();
  json::Array messages = cb.build_messages(history, "next");
  EXPECT_EQ(history, before);
  // One system message, four from history and the new one make six, so history entry i is found at
  // messages[i + 1].
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[1], (json::Object{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(messages[2], history[1]);
  // Cleaning also reaches into content lists: the text block loses its runtime prefix, the bare
  // string among the blocks is dropped, and the image block stays.
  EXPECT_EQ(messages[3].at("content"),
            (json::Array{
                json::Object{{"type", "text"}, {"text", "look"}},
                json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", "u"}}}}}));
  EXPECT_EQ(messages[4], history[3]);
  EXPECT_EQ(messages[5].at("role"), "user");
}

TEST_F(ContextBuilderTest, ToolResultsAndAssistantMessagesAreAppended) {
  json::Array messages{json::Object{{"role", "system"}, {"content", "s"}}};
  json::Array calls{
      json::Object{{"id", "c1"},
                   {"type", "function"},
                   {"function", json::Object{{"name", "read_file"}, {"arguments", "{}"}}}}};
  // The helper appends to the array it is given and returns a reference to that same array, not to
  // a copy.
  json::Array& same =
      agent::ContextBuilder::add_assistant_message(messages, std::nullopt, &calls, "");
  EXPECT_EQ(&same, &messages);
  agent::ContextBuilder::add_tool_result(messages, "c1", "read_file", "file text");
  json::Array empty_calls;
  agent::ContextBuilder::add_assistant_message(messages, "done", &empty_calls);
  ASSERT_EQ(messages.size(), 4u);
  // Missing content is written as null, so the key is still there. The empty reasoning string is
  // kept because it was passed; in messages[3] it was left out, so the key is absent, and the
  // empty call list adds no "tool_calls" either.
  EXPECT_EQ(messages[1], (json::Object{{"role", "assistant"},
                                       {"content", nullptr},
                                       {"tool_calls", calls},
                                       {"reasoning_content", ""}}));
  EXPECT_EQ(messages[2], (json::Object{{"role", "tool"},
                                       {"tool_call_id", "c1"},
                                       {"name", "read_file"},
                                       {"content", "file text"}}));
  EXPECT_EQ(messages[3], (json::Object{{"role", "assistant"}, {"content", "done"}}));
}
