/*
 * Checks the agent's free helper functions one by one: message splitting, file names, image type
 * detection, timestamps, assistant messages, workspace templates and token estimates. Most tests
 * pass values in and compare what comes out. The template test works on disk instead, and its
 * steps build on each other, since each sync reports what it had to create given the files left by
 * the steps before it.
 */
#include "corvane/agent/helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace agent = corvane::agent;
namespace fs = std::filesystem;

TEST(SplitMessage, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::vector<size_t> lengths;  // code points per chunk
  };
  // A cut goes to a line break or space within the limit if there is one, and that character is
  // dropped. With limit 5, "aaa bbb ccc" is first seen as "aaa b", cut at index 3, and so on to
  // give 3, 3, 3. A break at index 0 would give an empty chunk, so "\nabcdef" is cut hard into 3,
  // 3 and 1, keeping the newline.
  const std::vector<Case> cases = {
      {"empty", "", 2000, {}},
      {"fits", std::string(2000, 'a'), 2000, {2000}},
      {"hard cut", std::string(2500, 'a'), 2000, {2000, 500}},
      {"line break dropped",
       std::string(1500, 'a') + "\n" + std::string(1000, 'b'),
       2000,
       {1500, 1000}},
      {"space cut", "aaa bbb ccc", 5, {3, 3, 3}},
      {"break at 0 ignored", "\nabcdef", 3, {3, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = agent::split_message(c.text, c.limit);
    std::vector<size_t> lengths;
    for (auto& ch : chunks) lengths.push_back(corvane::util::utf8_length(ch));
    EXPECT_EQ(lengths, c.lengths);
  }
  // Code points, never bytes: a multi-byte text is cut between characters.
  auto chunks = agent::split_message("你好世界你好", 4);
  EXPECT_EQ(chunks, (std::vector<std::string>{"你好世界", "你好"}));
}

TEST(SafeFilename, Table) {
  // Each unsuitable character becomes one underscore, and spaces at the ends are trimmed.
  EXPECT_EQ(agent::safe_filename("web:abc/def"), "web_abc_def");
  EXPECT_EQ(agent::safe_filename("  report? "), "report_");
  EXPECT_EQ(agent::safe_filename("a<b>c\"d\\e|f*g"), "a_b_c_d_e_f_g");
}

TEST(DetectImageMime, Table) {
  EXPECT_EQ(agent::detect_image_mime(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(agent::detect_image_mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(agent::detect_image_mime("GIF89a..."), "image/gif");
  // The explicit length keeps the zero bytes of the size field; the WEBP tag only comes after
  // them, at offset 8.
  EXPECT_EQ(agent::detect_image_mime(std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)),
            "image/webp");
  // Two bytes are too few to be taken for a JPEG.
  EXPECT_EQ(agent::detect_image_mime("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(agent::detect_image_mime("hello world"), std::nullopt);
}

TEST(Timestamps, Formats) {
  using namespace std::chrono;
  auto whole = system_clock::time_point(seconds(1700000000));
  EXPECT_TRUE(std::regex_match(agent::format_local_timestamp(whole),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // The fraction appears only when it is not zero and is padded to six digits, so 120 microseconds
  // give ".000120". The patterns leave date and hour open because they depend on the local time
  // zone.
  auto frac = whole + microseconds(120);
  EXPECT_TRUE(std::regex_match(agent::format_local_timestamp(frac),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000120)")));
  EXPECT_TRUE(
      std::regex_match(agent::current_time_str(),
                       std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d \([A-Z][a-z]+day\) \(.+\))")));
}

TEST(AssistantMessage, OptionalKeys) {
  corvane::json::Array calls{corvane::json::Object{{"id", "1"}}};
  corvane::json::Array empty;
  // Absent and empty differ: null content and an empty reasoning string are both written, while
  // empty arrays leave no key.
  auto plain = agent::build_assistant_message(std::nullopt, &empty, std::string(""), &empty);
  EXPECT_EQ(corvane::json::dump_compact(plain),
            R"({"role":"assistant","content":null,"reasoning_content":""})");
  auto full = agent::build_assistant_message(std::string("hi"), &calls);
  EXPECT_EQ(corvane::json::dump_compact(full),
            R"({"role":"assistant","content":"hi","tool_calls":[{"id":"1"}]})");
}

TEST(WorkspaceTemplates, SecondSyncTouchesNothing) {
  corvane::testing::TempHome home("ws");
  fs::path ws = home.root() / "ws";
  auto first = agent::sync_workspace_templates(ws);
  // Sorting keeps the check independent of the order in which the files were created.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"AGENTS.md", "HEARTBEAT.md", "SOUL.md", "TOOLS.md",
                                             "USER.md", "memory/HISTORY.md", "memory/MEMORY.md"}));
  EXPECT_TRUE(fs::is_directory(ws / "skills"));
  EXPECT_EQ(corvane::util::read_file(ws / "memory/HISTORY.md"), "");
  corvane::util::write_file_atomic(ws / "USER.md", "mine");
  fs::remove(ws / "SOUL.md");
  // Only the deleted file is created again and reported; the edited USER.md keeps its text.
  auto second = agent::sync_workspace_templates(ws);
  EXPECT_EQ(second, std::vector<std::string>{"SOUL.md"});
  EXPECT_EQ(corvane::util::read_file(ws / "USER.md"), "mine");
  EXPECT_TRUE(agent::sync_workspace_templates(ws).empty());
}

TEST(TokenEstimates, MessagesAndPrompts) {
  namespace json = corvane::json;
  // An assistant message with nothing in it still counts one token.
  EXPECT_EQ(agent::estimate_message_tokens(json::parse(R"({"role":"assistant","content":null})")),
            1);
  auto user = json::parse(R"({"role":"user","content":"hello world"})");
  EXPECT_EQ(agent::estimate_message_tokens(user), 2);
  auto tool =
      json::parse(R"({"role":"tool","tool_call_id":"call_1","name":"exec","content":"ok"})");
  // The call id and tool name count towards the estimate too.
  EXPECT_GT(agent::estimate_message_tokens(tool),
            agent::estimate_message_tokens(json::parse(R"({"role":"tool","content":"ok"})")));
  // The texts are joined by a newline before counting: 2 + 1 + 2 gives 5.
  json::Array prompt{user,
                     json::parse(R"({"role":"user","content":[{"type":"text","text":"hello world"},
                                           {"type":"image_url","image_url":{"url":"data:x"}}]})")};
  // "hello world\nhello world": the image block does not count.
  EXPECT_EQ(agent::estimate_prompt_tokens(prompt), 5);
  json::Array tools{json::parse(R"({"type":"function","function":{"name":"exec"}})")};
  EXPECT_GT(agent::estimate_prompt_tokens(prompt, &tools), 5);
  // With no messages there is nothing to estimate, and the label says so.
  auto [n, label] = agent::estimate_prompt_tokens_chain(json::Array{});
  EXPECT_EQ(n, 0);
  EXPECT_EQ(label, "none");
}
