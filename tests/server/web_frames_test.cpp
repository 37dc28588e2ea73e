// The browser's frames in, the engine's messages out: what each becomes on the wire.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/server/web_channel.hpp"
#include "corvane/server/ws_handler.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// Counts characters through utf8_length, so a piece of 48 Chinese characters gives 48 and not its
// 144 bytes.
std::vector<size_t> lengths(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(util::utf8_length(c));
  return out;
}

TEST(ChunkAnswer, PiecesOfAtMost48CharactersThatJoinBackToTheAnswer) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<size_t> expected_lengths;
  };
  std::string long_word(100, 'x');
  std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi";
  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "字";
  // Pieces break at blanks and line ends where they can. "alpha" to "theta" with the blank behind
  // it makes 46 characters; "iota" would bring that to 50, so it opens the second piece. A line
  // end closes a piece even when more would fit: the three short lines total 14 characters and
  // still give three pieces. A word with no place to break is cut at 48.
  const Case cases[] = {
      {"empty answer is one empty piece", "", {0}},
      {"a word of 100 characters", long_word, {48, 48, 4}},
      {"short lines keep their breaks", "one\ntwo\r\nthree", {4, 5, 5}},
      {"non-ASCII counts characters, not bytes", cjk, {48, 12}},
      {"blanks are kept at piece edges", words, {46, 26}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_answer(c.content);
    EXPECT_EQ(lengths(chunks), c.expected_lengths) << c.name;
    // Joining without a separator must give back the exact input, so the blanks and the "\r\n"
    // have to stay inside the pieces.
    EXPECT_EQ(util::join(chunks, ""), c.content) << c.name;
  }
}

TEST(ChunkAnswer, HyphenatedWordsMayBreakAfterTheHyphen) {
  // The 40 letters, the blank and "well-" make 46 characters; adding "known-" would make 52. If
  // only blanks allowed a break, the first piece would end after 41.
  std::string text = std::string(40, 'a') + " well-known-words";
  auto chunks = chunk_answer(text);
  EXPECT_EQ(util::join(chunks, ""), text);
  EXPECT_EQ(chunks.front(), std::string(40, 'a') + " well-");
}

// The channel and chat id are fixed, so differences between the frames come from the content and
// metadata a test passes in.
bus::OutboundMessage outbound(std::string content, json::Object meta) {
  return bus::OutboundMessage{
      .channel = "web", .chat_id = "web:abc", .content = std::move(content), .metadata = meta};
}

std::vector<std::string> types(const std::vector<json::Object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(std::string(f.at("type").as_string()));
  return out;
}

TEST(WebFrames, MetadataDecidesTheFrame) {
  struct Case {
    const char* name;
    const char* meta;
    std::vector<std::string> types;
  };
  // The metadata flags are checked in an order of rank: an approval request stays one even with
  // _progress set. A flag's value counts and not just its presence, since _tool_hint set to false
  // gives plain progress. With none of these flags the message is a final answer, and its four
  // characters fit in one delta between start and end.
  const Case cases[] = {
      {"approval wins over progress",
       R"({"_approval_required": true, "_progress": true})",
       {"approval_required"}},
      {"approval error", R"({"_approval_error": true})", {"error"}},
      {"title",
       R"({"_session_title_updated": true, "_session_title": "T"})",
       {"session_title_updated"}},
      {"guidance echo", R"({"_guidance_received": true})", {"guidance_received"}},
      {"tool start", R"({"_progress": true, "_tool_start": true})", {"tool_start"}},
      {"tool end",
       R"({"_progress": true, "_tool_end": true, "_tool_duration": 1.25})",
       {"tool_end"}},
      {"tool error", R"({"_progress": true, "_tool_error": true})", {"tool_error"}},
      {"hint", R"({"_progress": true, "_tool_hint": true})", {"tool"}},
      {"plain progress", R"({"_progress": true, "_tool_hint": false})", {"progress"}},
      {"final answer",
       R"({"message_id": "42"})",
       {"response_start", "response_delta", "response_end"}},
  };
  for (const auto& c : cases) {
    auto frames = frames_for(outbound("text", json::parse(c.meta).as_object()));
    EXPECT_EQ(types(frames), c.types) << c.name;
    for (const auto& f : frames) EXPECT_EQ(f.at("channel"), "web") << c.name;
  }
}

TEST(WebFrames, FieldsAreCopiedFromTheMetadata) {
  // The frame's keys are not the metadata's own: _tool_duration arrives as duration, while
  // _tool_id and _tool_name just lose the underscore.
  auto end = frames_for(
      outbound("ls", json::parse(R"({"_progress": true, "_tool_end": true, "_tool_duration": 1.25,
                            "_tool_id": "call_1", "_tool_name": "exec"})")
                         .as_object()));
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("duration").as_double(), 1.25);
  EXPECT_EQ(end[0].at("tool_id"), "call_1");
  EXPECT_EQ(end[0].at("tool_name"), "exec");
  EXPECT_EQ(end[0].at("content"), "ls");

  auto approval = frames_for(outbound(
      "rm -rf x", json::parse(R"({"_approval_required": true, "_approval_id": "web:abc:call_9",
                                  "_risk_reason": "deletes", "_approval_timeout_s": 300})")
                      .as_object()));
  ASSERT_EQ(approval.size(), 1u);
  // For an approval the message content is the command to be approved, and it travels under that
  // key instead of content.
  EXPECT_EQ(approval[0].at("command"), "rm -rf x");
  EXPECT_EQ(approval[0].at("approval_id"), "web:abc:call_9");
  EXPECT_EQ(approval[0].at("risk_reason"), "deletes");
  EXPECT_EQ(approval[0].at("timeout_s"), 300);
  // at() throws on an absent key, so this also checks that the frame carries working_dir even when
  // the metadata has none.
  EXPECT_TRUE(approval[0].at("working_dir").is_null());  // missing key: null

  // There is no _session_title here, so the title is taken from the message content.
  auto title = frames_for(outbound("Trip plans", json::Object{{"_session_title_updated", true}}));
  EXPECT_EQ(title[0].at("session_id"), "web:abc");  // falls back to the chat id
  EXPECT_EQ(title[0].at("title"), "Trip plans");

  std::string answer(100, 'y');
  auto reply =
      frames_for(outbound(answer, json::parse(R"({"_citations": [{"n": 1}]})").as_object()));
  // 100 characters split into 48, 48 and 4, so three deltas stand between the start and the end.
  // The last frame repeats the whole answer, which lets a reader use it without joining the
  // deltas.
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply[1].at("content").as_string().size(), 48u);
  EXPECT_EQ(reply[4].at("content").as_string(), answer);
  EXPECT_EQ(reply[4].at("citations").as_array().size(), 1u);
  EXPECT_TRUE(reply[4].at("attachments").is_null());
}

// These tests call handle_frame() directly, with no socket or bus. Its FrameAction tells the
// caller what to do: send a reply, publish a message, or treat the frame as fatal.
class BrowserFrames : public ::testing::Test {
 public:
  fs::path uploads() const { return home_.workspace() / "uploads" / "web"; }
  FrameAction act(const std::string& text) { return handle_frame(text, "web:abc", uploads()); }
  testing::TempHome home_{"frames"};
};

TEST_F(BrowserFrames, RepliesAndRefusals) {
  struct Case {
    const char* frame;
    std::optional<std::string> reply_content;  // error frame content
    bool fatal;
    bool publishes;
  };
  // Text that is not JSON gets an error reply, but JSON of the wrong shape, such as an array or a
  // number as content, is fatal and gets none. A blank message is dropped without reply, publish
  // or fatal. An approval id of blanks counts as missing.
  const Case cases[] = {
      {"not json", "Invalid JSON message", false, false},
      {R"([1, 2])", std::nullopt, true, false},
      {R"({"type": "message", "content": 5})", std::nullopt, true, false},
      {R"({"type": "message", "content": "   "})", std::nullopt, false, false},
      {R"({"type": "tool_approval", "approval_id": "  "})", "Missing approval_id", false, false},
      {R"({"type": "tool_approval"})", "Missing approval_id", false, false},
      {R"({"type": "guidance", "content": " "})", "Missing guidance content", false, false},
      {R"({"type": "hello"})", "Unknown message type: hello", false, false},
      {R"({"type": "stop"})", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    FrameAction a = act(c.frame);
    EXPECT_EQ(a.fatal.has_value(), c.fatal) << c.frame;
    EXPECT_EQ(a.publish.has_value(), c.publishes) << c.frame;
    if (c.reply_content) {
      // The reply is dereferenced next, so this has to be an ASSERT; a failure ends the test and
      // the later cases do not run.
      ASSERT_TRUE(a.reply) << c.frame;
      EXPECT_EQ(a.reply->at("type"), "error") << c.frame;
      EXPECT_EQ(a.reply->at("content").as_string(), *c.reply_content) << c.frame;
    } else {
      EXPECT_FALSE(a.reply) << c.frame;
    }
  }
  // Ping is checked apart from the table because the loop expects a reply to be an error frame.
  FrameAction ping = act(R"({"type": "ping"})");
  ASSERT_TRUE(ping.reply);
  EXPECT_EQ(ping.reply->at("type"), "pong");
}

TEST_F(BrowserFrames, PublishedMessagesCarryTheSessionAndControlData) {
  FrameAction stop = act(R"({"type": "stop"})");
  ASSERT_TRUE(stop.publish);
  EXPECT_EQ(stop.publish->content, "/stop");
  // The frame names no session; the key comes from the id that act() hands to handle_frame().
  EXPECT_EQ(stop.publish->session_key(), "web:abc");
  EXPECT_EQ(stop.publish->metadata.at("control"), "stop");
  EXPECT_TRUE(stop.publish->capabilities.approvals);

  // The browser's values are converted: the number 17 becomes the string "17", and approved is
  // judged by truthiness, so "yes" is true and 0 is false.
  FrameAction approval = act(R"({"type": "tool_approval", "approval_id": 17, "approved": "yes"})");
  ASSERT_TRUE(approval.publish);
  EXPECT_EQ(approval.publish->content, "/tool-approval");
  EXPECT_EQ(approval.publish->metadata.at("approval_id"), "17");
  EXPECT_EQ(approval.publish->metadata.at("approved"), true);
  FrameAction refused = act(R"({"type": "tool_approval", "approval_id": "a", "approved": 0})");
  EXPECT_EQ(refused.publish->metadata.at("approved"), false);

  // The blanks around the guidance are trimmed before it is published, while those inside it stay.
  FrameAction guidance = act(R"({"type": "guidance", "content": "  use metric units "})");
  ASSERT_TRUE(guidance.publish);
  EXPECT_EQ(guidance.publish->content, "use metric units");
  EXPECT_EQ(guidance.publish->metadata.at("control"), "guidance");
  EXPECT_EQ(guidance.publish->metadata.at("websocket"), true);
}

TEST_F(BrowserFrames, AttachmentPathsAreTrustedOnlyInsideTheUploadsDirectory) {
  fs::create_directories(uploads() / "web_abc");
  fs::path inside = uploads() / "web_abc" / "cat.png";
  util::write_file_atomic(inside, "png");
  fs::path outside = home_.root() / "secret.png";
  // The file really exists, so its refusal cannot be put down to a failed lookup.
  util::write_file_atomic(outside, "secret");
  // This path begins with the uploads directory as text, yet its three ".." steps lead from
  // web_abc up to the workspace. A plain prefix comparison would accept it, so the path has to be
  // resolved first.
  std::string escaping = (uploads() / "web_abc" / ".." / ".." / ".." / "secret.png").string();

  json::Object frame;
  frame["type"] = "message";
  frame["content"] = "";
  json::Array attachments;
  for (const std::string& path : {inside.string(), outside.string(), escaping}) {
    json::Object a;
    a["id"] = path;
    a["path"] = path;
    // Each of the three claims to be an image, so only the location of the path can decide what
    // reaches media.
    a["is_image"] = true;
    attachments.push_back(std::move(a));
  }
  frame["attachments"] = attachments;
  FrameAction a = act(json::dump(frame));
  ASSERT_TRUE(a.publish);  // blank text with attachments is still a message
  EXPECT_EQ(a.publish->content, "");
  EXPECT_EQ(a.publish->media, std::vector<std::string>{inside.string()});
  const auto& kept = a.publish->metadata.at("attachments").as_array();
  // An attachment with a refused path is not dropped: its entry stays in the metadata and loses
  // just the "path" key, while media lists the one accepted file.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].as_object().contains("path"));
  EXPECT_FALSE(kept[1].as_object().contains("path"));
  EXPECT_FALSE(kept[2].as_object().contains("path"));
}

}  // namespace
}  // namespace corvane::server
