// Recording a finished turn: the messages kept in the session, the timeline of its steps and
// the knowledge citations of the answer.
#include "corvane/agent/turn_record.hpp"

#include <map>
#include <set>
#include <tuple>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

// Cuts each complete think block and trims what is left, so "a<think>b</think>c" gives "ac".
// Absent text, empty text and text that held nothing but think blocks and white space all return
// nullopt, so a returned string is never empty.
std::optional<std::string> strip_think(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string out;
  std::string_view rest = *text;
  while (true) {
    size_t open = rest.find("<think>");
    if (open == std::string_view::npos) break;
    size_t close = rest.find("</think>", open + 7);
    // An opening tag with no closing tag after it ends the loop; the tag and the text behind it
    // are then kept by the final append.
    if (close == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    // 8 is the length of "</think>", as 7 above is that of "<think>". Since `rest` shrinks past
    // each block, the next search starts behind it.
    rest.remove_prefix(close + 8);
  }
  out.append(rest);
  std::string trimmed = util::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Appends the messages from index `skip` on to the session, dropping empty ones and shrinking
// bulky ones. The returned span covers just the entries added here and points into
// session.messages, so use it before that array changes again. It is empty when nothing was kept.
std::span<const json::Value> save_turn(Session& session, json::Array messages, size_t skip) {
  const size_t first = session.messages.size();
  for (size_t i = skip; i < messages.size(); ++i) {
    if (!messages[i].is_object()) continue;
    json::Object entry = std::move(messages[i].as_object());
    std::string role = text_of(json::find(entry, "role"));
    const json::Value* content = json::find(entry, "content");
    if (role == "assistant") {
      // Null and "" count as no content, but a string of blanks does count, unlike in user
      // messages. An assistant message with tool calls and no text must stay, or the tool results
      // after it would have no call to refer to.
      bool has_content = content && !content->is_null() &&
                         !(content->is_string() && content->get_string().empty());
      const json::Value* calls = json::find(entry, "tool_calls");
      bool has_calls = calls && calls->is_array() && !calls->get_array().empty();
      const json::Value* att = json::find(entry, "attachments");
      bool has_att = att && att->is_array() && !att->get_array().empty();
      if (!has_content && !has_calls && !has_att) continue;
    } else if (role == "tool") {
      // The limit applies to the kept part alone: the marker comes on top, so a cut result is
      // slightly longer than kToolResultSaveLimit.
      if (content && content->is_string() &&
          util::utf8_length(content->get_string()) > kToolResultSaveLimit) {
        entry["content"] =
            std::string(util::utf8_prefix(content->get_string(), kToolResultSaveLimit)) +
            "\n... (truncated)";
      }
    } else if (role == "user") {
      if (content && content->is_string()) {
        std::string stripped = strip_metadata_prefix(content->get_string());
        // A message that consisted of the metadata prefix alone is not recorded.
        if (util::trim(stripped).empty()) continue;
        entry["content"] = stripped;
      } else if (content && content->is_array()) {
        json::Array blocks;
        for (const auto& block : content->get_array()) {
          if (!block.is_object()) continue;
          // Works on a copy, because `content` still points into `entry` until the finished blocks
          // replace it after the loop.
          json::Object b = block.get_object();
          std::string type = text_of(json::find(b, "type"));
          if (type == "text") {
            std::string stripped = strip_metadata_prefix(text_of(json::find(b, "text")));
            if (util::trim(stripped).empty()) continue;
            b["text"] = stripped;
            blocks.push_back(std::move(b));
          } else if (type == "image_url") {
            std::string url;
            if (auto* iu = json::find(b, "image_url"); iu && iu->is_object())
              url = text_of(json::find(iu->get_object(), "url"));
            // Inline image data would bloat the session file, so a short text stands in for it,
            // such as "[image: pics/a.png]", or "[image]" without a path. Images given by another
            // kind of URL are kept as they are.
            if (url.starts_with("data:image/")) {
              std::string path;
              if (auto* meta = json::find(b, "_meta"); meta && meta->is_object())
                path = text_of(json::find(meta->get_object(), "path"));
              json::Object text_block;
              text_block["type"] = "text";
              text_block["text"] = path.empty() ? "[image]" : "[image: " + path + "]";
              blocks.push_back(std::move(text_block));
            } else {
              blocks.push_back(std::move(b));
            }
          } else {
            blocks.push_back(std::move(b));
          }
        }
        if (blocks.empty()) continue;
        entry["content"] = std::move(blocks);
      }
    }
    // A timestamp the message already carries wins. save_timeline_events later uses the user
    // entry's timestamp as the turn id.
    if (!entry.contains("timestamp")) entry["timestamp"] = timestamp();
    session.messages.push_back(std::move(entry));
  }
  session.updated_at = timestamp();
  return std::span<const json::Value>(session.messages.data() + first,
                                      session.messages.size() - first);
}

// Run this on the span from save_turn: the first user entry with a timestamp names the turn.
// Without one, the events are dropped, as they could not be tied to a turn.
void save_timeline_events(Session& session, std::span<const json::Value> saved,
                          const std::vector<json::Object>& raw_events) {
  if (raw_events.empty()) return;
  std::string turn_id;
  for (const auto& entry : saved) {
    if (!entry.is_object()) continue;
    const auto& obj = entry.get_object();
    if (text_of(json::find(obj, "role")) != "user") continue;
    std::string ts = text_of(json::find(obj, "timestamp"));
    if (!ts.empty()) {
      turn_id = ts;
      break;
    }
  }
  if (turn_id.empty()) return;
  std::map<std::string, std::string> start_content;
  for (size_t n = 0; n < raw_events.size(); ++n) {
    const json::Object& raw = raw_events[n];
    std::string type = text_of(json::find(raw, "type"));
    std::string tool_id = text_of(json::find(raw, "toolId"));
    std::string content = text_of(json::find(raw, "content"));
    std::string id;
    if (!tool_id.empty() && type == "tool_start") {
      id = tool_id + "-start";
      if (!content.empty()) start_content[tool_id] = content;
    } else if (!tool_id.empty() && type == "tool_end") {
      id = tool_id + "-end";
    } else if (!tool_id.empty() && type == "tool_error") {
      id = tool_id + "-error";
    } else {
      // `n` is the position among all raw events, tool events included, so ids stay distinct
      // within the turn: a progress event after one tool_start ends in "-progress-1". Tool events
      // without a toolId land here too.
      id = turn_id + "-progress-" + std::to_string(n);
    }
    // An end or error event shows the content of its start event in place of its own, provided a
    // start with non-empty content came earlier in the list.
    if ((type == "tool_end" || type == "tool_error") && start_content.contains(tool_id))
      content = start_content[tool_id];
    json::Object event;
    event["id"] = id;
    event["type"] = type;
    event["content"] = content;
    // Missing fields are stored as null, so every stored event has the same keys.
    event["timestamp"] = raw.contains("timestamp") ? raw.at("timestamp") : json::Value(nullptr);
    event["turnId"] = turn_id;
    event["toolId"] = raw.contains("toolId") ? raw.at("toolId") : json::Value(nullptr);
    event["toolName"] = raw.contains("toolName") ? raw.at("toolName") : json::Value(nullptr);
    event["duration"] = raw.contains("duration") ? raw.at("duration") : json::Value(nullptr);
    event["detail"] = raw.contains("detail") ? raw.at("detail") : json::Value(nullptr);
    session.timeline_events.push_back(std::move(event));
  }
}

// Takes the first three distinct chunks in the order given, without sorting by score.
json::Array build_knowledge_citations(const json::Array& chunks) {
  json::Array citations;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& chunk : chunks) {
    if (!chunk.is_object()) continue;
    const auto& c = chunk.get_object();
    std::string kb_id = text_of(json::find(c, "knowledge_base_id"));
    std::string doc_id = text_of(json::find(c, "document_id"));
    std::string chunk_id = text_of(json::find(c, "id"));
    // Repeats are skipped before they count towards the limit of three. Chunks whose three ids all
    // come out empty also collapse into one.
    if (!seen.insert({kb_id, doc_id, chunk_id}).second) continue;
    std::string excerpt = util::trim(text_of(json::find(c, "content")));
    // 177 characters plus "..." keep a cut excerpt at exactly 180; one of 180 or fewer stays
    // whole.
    if (util::utf8_length(excerpt) > 180)
      excerpt = std::string(util::utf8_prefix(excerpt, 177)) + "...";
    std::string kb_name = text_of(json::find(c, "knowledge_base_name"));
    if (kb_name.empty()) kb_name = kb_id.empty() ? "知识库" : kb_id;
    std::string doc_name = text_of(json::find(c, "document_name"));
    if (doc_name.empty()) doc_name = doc_id.empty() ? "文档" : doc_id;
    json::Object citation;
    citation["id"] = chunk_id;
    citation["knowledge_base_id"] = kb_id;
    citation["knowledge_base_name"] = kb_name;
    citation["document_id"] = doc_id;
    citation["document_name"] = doc_name;
    citation["excerpt"] = excerpt;
    citation["score"] = c.contains("score") ? c.at("score") : json::Value(nullptr);
    citations.push_back(std::move(citation));
    if (citations.size() >= 3) break;
  }
  return citations;
}

}  // namespace corvane::agent
