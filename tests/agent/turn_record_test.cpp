// Recording a finished turn: what the session keeps, the timeline, think blocks.
#include "corvane/agent/turn_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/session_manager.hpp"

namespace corvane::agent {
namespace {

json::Value parse(std::string_view text) { return json::parse(text); }

// Empty input and input that is nothing but a closed think block both become nullopt, so "no text
// left" has one form. A tag that is not closed removes nothing: the last row keeps its text whole,
// tag included.
TEST(TurnRecord, StripThinkTable) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  answer  ", "answer"},
      {"<think>plan</think>answer", "answer"},
      {"a<think>x</think>b<think>y</think>c", "abc"},
      {"<think>only thoughts</think>  ", std::nullopt},
      {"<think>unclosed answer", "<think>unclosed answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_think(c.in), c.out) << c.in.value_or("(none)");
}

// Seven messages go in and five come out: `skip` drops the system prompt, and the assistant
// message with neither text nor tool calls is left out.
TEST(TurnRecord, SaveTurnKeepsWhatTheSessionNeedsInTheStoredForm) {
  Session session;
  session.key = "t:1";
  // Ten characters over the limit, so the stored copy has to be cut and get its truncation mark.
  std::string long_result(kToolResultSaveLimit + 10, 'x');
  json::Array messages;
  messages.push_back(parse(R"({"role":"system","content":"sys"})"));  // skipped by `skip`
  json::Object with_block;
  with_block["role"] = "user";
  // The runtime block and the blank line after it were meant for the model; the stored user
  // message is expected to be just "hello".
  with_block["content"] = runtime_block(std::string("t"), std::string("1")) + "\n\nhello";
  messages.push_back(with_block);
  messages.push_back(parse(R"({"role":"assistant","content":"","tool_calls":[]})"));  // empty
  // Null content alone does not make a message empty: this one has a tool call, which the tool
  // result "c1" below answers, so it must be kept.
  messages.push_back(parse(
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"probe","arguments":"{}"}}]})"));
  json::Object tool;
  tool["role"] = "tool";
  tool["tool_call_id"] = "c1";
  tool["content"] = long_result;
  messages.push_back(tool);
  // An inline data URL is stored as a short text naming the path in `_meta`, while an ordinary
  // link is stored unchanged. The order of the blocks stays the same.
  messages.push_back(parse(
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"},"_meta":{"path":"/tmp/a.png"}},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text","text":"look"}]})"));
  messages.push_back(parse(R"({"role":"assistant","content":"done","timestamp":"kept"})"));

  auto saved = save_turn(session, messages, 1);
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(session.messages.size(), 5u);
  const auto& user = saved[0].as_object();
  EXPECT_EQ(user.at("content").as_string(), "hello");
  EXPECT_EQ(saved[1].as_object().at("role").as_string(), "assistant");  // the tool call
  std::string cut(saved[2].as_object().at("content").as_string());
  EXPECT_EQ(cut, std::string(kToolResultSaveLimit, 'x') + "\n... (truncated)");
  const auto& blocks = saved[3].as_object().at("content").as_array();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].as_object().at("text").as_string(), "[image: /tmp/a.png]");
  EXPECT_EQ(blocks[1].as_object().at("type").as_string(), "image_url");  // a link stays
  EXPECT_EQ(saved[4].as_object().at("timestamp").as_string(), "kept");
  // Messages that came without a timestamp are given one; the last message shows that an existing
  // value is not overwritten.
  for (const auto& m : saved) EXPECT_TRUE(m.as_object().contains("timestamp"));
  EXPECT_FALSE(session.updated_at.empty());
}

// The turn id is the timestamp of the saved user message, here "T1". Tool events take their id
// from `toolId` instead, so start and end of call "c1" become "c1-start" and "c1-end".
TEST(TurnRecord, TimelineIsKeyedByTheTurnAndToolEndsCarryTheirStartText) {
  Session session;
  json::Array saved;
  saved.push_back(parse(R"({"role":"user","content":"hi","timestamp":"T1"})"));
  // The second literal uses the delimiter `j` because its text holds `probe(x)"`, whose `)"` would
  // end a plain raw string too early.
  std::vector<json::Object> raw = {
      parse(R"({"type":"progress","content":"thinking"})").as_object(),
      parse(R"j({"type":"tool_start","content":"probe(x)","toolId":"c1","toolName":"probe"})j")
          .as_object(),
      parse(R"({"type":"tool_end","content":"","toolId":"c1","duration":0.5})").as_object(),
  };
  save_timeline_events(session, saved, raw);
  ASSERT_EQ(session.timeline_events.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& e : session.timeline_events)
    ids.emplace_back(e.as_object().at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"T1-progress-0", "c1-start", "c1-end"}));
  const auto& end = session.timeline_events[2].as_object();
  EXPECT_EQ(end.at("content").as_string(), "probe(x)");
  EXPECT_EQ(end.at("turnId").as_string(), "T1");
  // Only the text is carried over from the start event; the tool name, missing in the end event,
  // is stored as null.
  EXPECT_TRUE(end.at("toolName").is_null());

  Session untouched;
  save_timeline_events(untouched, json::Array{}, raw);  // no user message: nothing recorded
  EXPECT_TRUE(untouched.timeline_events.empty());
}

}  // namespace
}  // namespace corvane::agent
