// Incremental reader of text/event-stream bodies.
//
// Bytes are fed as they arrive, in pieces of any size (a line end may be split between two
// pieces). Lines end with CRLF, LF or CR. An event is complete at a blank line and is only
// dispatched when it carried at least one "data" field; several data lines are joined with "\n".
// Comment lines (starting with ':') and unknown fields are skipped. A line without a colon is a
// field with an empty value; one space after the colon is not part of the value. Whatever is left
// unterminated when the stream ends is dropped.
//
// A parser holds at most `max_event_size` bytes of one pending event (its unfinished line and
// data together); a stream that passes it (an endless line, an event that never ends) fails with
// SseEventTooLarge instead of growing without bound.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net {

struct SseEvent {
  std::string event;  // the "event" field; empty when the stream named none
  std::string data;
  std::string id;  // the last "id" seen on the stream so far (it carries over to later events)
};

inline constexpr size_t kDefaultMaxSseEvent = size_t{64} << 20;

class SseEventTooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

class SseParser {
 public:
  explicit SseParser(size_t max_event_size = kDefaultMaxSseEvent)
      : max_event_size_(max_event_size) {}

  // Consumes `bytes` and returns the events completed by them, in order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // The last valid "retry" value (milliseconds), if any.
  std::optional<long long> retry() const { return retry_; }
  // Drops any partial line and partial event (end of stream).
  void reset_pending();

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  void check_size() const;

  size_t max_event_size_;

  std::string line_;        // the line being read
  bool after_cr_ = false;   // the last byte was a CR: a following LF belongs to the same end
  bool first_line_ = true;  // a byte order mark is only skipped at the very start
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace corvane::net
