/*
 * Carries chat messages between the bus and the browser's WebSocket connections. Outbound, send()
 * turns a message into JSON frames with frames_for, which looks at metadata flags to pick the
 * frame type and cuts an ordinary answer into pieces with chunk_answer. Inbound, handle_inbound
 * checks the sender against the allow list before it publishes anything. A connection manager has
 * to be set before send() can deliver; until then outbound messages are dropped with a warning.
 */
#include "corvane/server/web_channel.hpp"

#include <algorithm>

#include "corvane/log/log.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace {

// Shared by split_lines and expand_tabs, so both agree on where a line ends.
bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Lines with their breaks kept; "\r\n" is one break.
std::vector<std::u32string> split_lines(const std::u32string& text) {
  std::vector<std::u32string> lines;
  std::u32string current;
  for (size_t i = 0; i < text.size(); ++i) {
    current.push_back(text[i]);
    if (!is_line_break(text[i])) continue;
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
      current.push_back(text[++i]);
    lines.push_back(std::move(current));
    current.clear();
  }
  // Keeps a last line that has no break. Text that ends in a break adds no empty line: "a\r\nb"
  // gives "a\r\n" and "b", and "a\n" gives just "a\n".
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::u32string expand_tabs(const std::u32string& line) {
  std::u32string out;
  size_t column = 0;
  for (char32_t c : line) {
    if (c == U'\t') {
      // Pads to the next multiple of eight: a tab at column 3 becomes 5 spaces, one at column 8
      // becomes 8.
      size_t spaces = 8 - column % 8;
      out.append(spaces, U' ');
      column += spaces;
    } else {
      out.push_back(c);
      ++column;
      if (is_line_break(c)) column = 0;
    }
  }
  return out;
}

bool is_space(char32_t c) { return util::is_unicode_space(c); }

// Runs of white space and words; a word may also break after a hyphen that follows a letter.
std::vector<std::u32string> wrap_pieces(const std::u32string& line) {
  std::vector<std::u32string> pieces;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = i;
    bool space = is_space(line[i]);
    // "well-known fact" gives "well-", "known", " " and "fact", while "3-4" stays whole because no
    // letter precedes the hyphen. Requiring j - 1 > i keeps line[j - 2] inside the current piece.
    // Each round takes at least one character, and the pieces joined together give the line back.
    while (j < line.size() && is_space(line[j]) == space) {
      ++j;
      if (!space && line[j - 1] == U'-' && j - 1 > i && j < line.size() && !is_space(line[j]) &&
          line[j] != U'-' && std::iswalpha(static_cast<wint_t>(line[j - 2])))
        break;
    }
    pieces.push_back(line.substr(i, j - i));
    i = j;
  }
  return pieces;
}

}  // namespace

// Lengths are counted in code points, not bytes, so no character is split. Short lines pass
// unchanged; only longer ones have tabs expanded and are wrapped. With width 5, "abc defghijk"
// becomes "abc ", "defgh" and "ijk": the long word does not fit after "abc ", so that is sent off
// first and the word is then cut. The width must be at least 1, as each cut removes that many
// characters.
std::vector<std::string> chunk_answer(std::string_view content, size_t width) {
  if (content.empty()) return {""};
  std::vector<std::string> chunks;
  for (const std::u32string& line : split_lines(util::utf8_decode(content))) {
    if (line.size() <= width) {
      chunks.push_back(util::utf8_encode(line));
      continue;
    }
    std::u32string current;
    for (std::u32string piece : wrap_pieces(expand_tabs(line))) {
      while (!piece.empty()) {
        if (current.size() + piece.size() <= width) {
          current += piece;
          piece.clear();
        } else if (!current.empty()) {
          chunks.push_back(util::utf8_encode(current));
          current.clear();
        } else {
          chunks.push_back(util::utf8_encode(piece.substr(0, width)));
          piece.erase(0, width);
        }
      }
    }
    if (!current.empty()) chunks.push_back(util::utf8_encode(current));
  }
  if (chunks.empty()) chunks.push_back(std::string(content));
  return chunks;
}

namespace {

// Treats values by emptiness: absent, null, false, 0, "" and empty containers are false. The
// string "0" is true, since only its length counts.
bool flag(const json::Object& meta, std::string_view key) {
  const json::Value* v = json::find(meta, key);
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return false;
}

json::Value meta_value(const json::Object& meta, std::string_view key) {
  const json::Value* v = json::find(meta, key);
  return v ? *v : json::Value(nullptr);
}

}  // namespace

// The order of the tests is the precedence: a message flagged as both approval and progress yields
// only the approval frame. Without a flag it is an answer, so "a\nb" gives response_start, two
// deltas and response_end, which repeats the full text along with citations and attachments.
std::vector<json::Object> frames_for(const bus::OutboundMessage& msg) {
  const json::Object& m = msg.metadata;
  auto frame = [&](std::string_view type) {
    json::Object f;
    f["type"] = type;
    return f;
  };
  auto with_content = [&](std::string_view type) {
    json::Object f = frame(type);
    f["content"] = msg.content;
    return f;
  };
  std::vector<json::Object> out;
  if (flag(m, "_approval_required")) {
    json::Object f = frame("approval_required");
    f["approval_id"] = meta_value(m, "_approval_id");
    f["tool_id"] = meta_value(m, "_tool_id");
    f["tool_name"] = meta_value(m, "_tool_name");
    f["command"] = msg.content;
    f["risk_reason"] = meta_value(m, "_risk_reason");
    f["working_dir"] = meta_value(m, "_working_dir");
    f["timeout_s"] = meta_value(m, "_approval_timeout_s");
    out.push_back(std::move(f));
  } else if (flag(m, "_approval_error")) {
    out.push_back(with_content("error"));
  } else if (flag(m, "_session_title_updated")) {
    json::Object f = frame("session_title_updated");
    // flag() is false for an empty string too, so a blank id or title falls back to the message's
    // own chat_id or content.
    f["session_id"] =
        flag(m, "_session_id") ? meta_value(m, "_session_id") : json::Value(msg.chat_id);
    f["title"] =
        flag(m, "_session_title") ? meta_value(m, "_session_title") : json::Value(msg.content);
    out.push_back(std::move(f));
  } else if (flag(m, "_guidance_received")) {
    out.push_back(with_content("guidance_received"));
  } else if (flag(m, "_progress")) {
    json::Object f;
    if (flag(m, "_tool_start")) {
      f = with_content("tool_start");
    } else if (flag(m, "_tool_end")) {
      f = with_content("tool_end");
    } else if (flag(m, "_tool_error")) {
      f = with_content("tool_error");
    } else if (flag(m, "_tool_hint")) {
      f = with_content("tool");
    } else {
      f = with_content("progress");
    }
    // Read back from the frame so that the extra fields follow the branch taken: with both
    // _tool_start and _tool_end set, the start wins and no duration is added.
    std::string type(f.at("type").get_string());
    if (type == "tool_start" || type == "tool_end" || type == "tool_error") {
      f["tool_id"] = meta_value(m, "_tool_id");
      f["tool_name"] = meta_value(m, "_tool_name");
    }
    if (type == "tool_end") f["duration"] = meta_value(m, "_tool_duration");
    if (type == "tool_error") f["detail"] = meta_value(m, "_tool_detail");
    out.push_back(std::move(f));
  } else {
    out.push_back(frame("response_start"));
    for (auto& piece : chunk_answer(msg.content)) {
      json::Object f = frame("response_delta");
      f["content"] = std::move(piece);
      out.push_back(std::move(f));
    }
    json::Object end = with_content("response_end");
    end["citations"] = meta_value(m, "_citations");
    end["attachments"] = meta_value(m, "_attachments");
    out.push_back(std::move(end));
  }
  // Done once after the branches, so a new frame type gets its channel without further code.
  for (auto& f : out) f["channel"] = msg.channel;
  return out;
}

bus::ChannelCapabilities web_capabilities() {
  bus::ChannelCapabilities caps;
  caps.approvals = true;
  caps.message_tool_is_reply = true;
  return caps;
}

WebChannel::WebChannel(bus::MessageBus& bus, std::vector<std::string> allow_from)
    : bus_(bus), allow_from_(std::move(allow_from)) {
  // An empty list becomes the wildcard, so a channel built without names admits every sender.
  // Restricting access takes at least one explicit id.
  if (allow_from_.empty()) allow_from_ = {"*"};
}

void WebChannel::start() {
  running_ = true;
  log::info("{}: WebChannel started", name_);
}

void WebChannel::stop() {
  running_ = false;
  log::info("{}: WebChannel stopped", name_);
}

void WebChannel::send(const bus::OutboundMessage& msg) {
  if (!manager_) {
    log::warning("{}: WebSocket manager not set", name_);
    return;
  }
  // Stops at the first frame that could not be sent, so a client does not receive later pieces of
  // an answer after a gap.
  for (const auto& frame : frames_for(msg))
    if (!manager_->send_to_session(msg.chat_id, frame)) return;
}

bool WebChannel::is_allowed(const std::string& sender_id) const {
  if (allow_from_.empty()) return false;
  // The wildcard may stand anywhere in the list; other entries must match the id exactly,
  // including case.
  return std::find(allow_from_.begin(), allow_from_.end(), "*") != allow_from_.end() ||
         std::find(allow_from_.begin(), allow_from_.end(), sender_id) != allow_from_.end();
}

void WebChannel::handle_inbound(const std::string& sender_id, const std::string& chat_id,
                                const std::string& content, const std::string& session_key) {
  if (!is_allowed(sender_id)) {
    log::warning("{}: Access denied for sender {}", name_, sender_id);
    return;
  }
  bus::InboundMessage msg;
  msg.channel = name_;
  msg.sender_id = sender_id;
  msg.chat_id = chat_id;
  msg.content = content;
  // The session key travels beside chat_id and does not replace it, so the two may differ.
  msg.session_key_override = session_key;
  msg.capabilities = web_capabilities();
  bus_.publish_inbound(std::move(msg));
}

}  // namespace corvane::server
