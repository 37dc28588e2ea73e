/*
 * Text pieces become events here in three steps. feed() cuts the bytes into lines and keeps an
 * unfinished one in line_, process_line() sorts each line's field into the pending event, and a
 * blank line makes dispatch() emit it. Because that state lives in members, a line or event may
 * span several feed() calls.
 */
#include "corvane/net/sse.hpp"

#include <utility>

namespace corvane::net {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      // With "data: a\r" in one piece and "\n" opening the next, this LF would otherwise count as
      // a blank line and end the event early.
      if (bytes[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      check_size();
      break;
    }
    line_.append(bytes.substr(pos, end - pos));
    check_size();
    after_cr_ = bytes[end] == '\r';
    pos = end + 1;
    // line_ is emptied first, so the size check inside process_line() doesn't count this line
    // twice.
    std::string line = std::exchange(line_, {});
    process_line(line, out);
  }
  return out;
}

void SseParser::check_size() const {
  if (line_.size() + data_.size() > max_event_size_)
    throw SseEventTooLarge("event stream: an event larger than " + std::to_string(max_event_size_) +
                           " bytes");
}

void SseParser::reset_pending() {
  line_.clear();
  after_cr_ = false;
  event_.clear();
  data_.clear();
  has_data_ = false;
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark)
      line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // comment

  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
    check_size();
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Eighteen digits always fit a long long, so stoll cannot overflow.
    bool digits = !value.empty() && value.size() <= 18;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ = std::stoll(std::string(value));
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (!has_data_) {
    // A blank line without data discards the event name, but an id already read stays in last_id_.
    event_.clear();
    data_.clear();
    return;
  }
  data_.pop_back();  // the "\n" after the last data line
  out.push_back(SseEvent{std::exchange(event_, {}), std::exchange(data_, {}), last_id_});
  has_data_ = false;
}

}  // namespace corvane::net
