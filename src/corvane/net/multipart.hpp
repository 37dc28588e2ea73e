// A streaming reader of multipart/form-data bodies: bytes go in as they arrive, parts come out
// as a head (name, file name, content type) followed by their data in pieces, so a file never
// has to be held in memory. Malformed input is refused with MultipartError (400) naming the
// fault; part heads and the number of parts are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/net/http_types.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::net {

class MultipartError : public InvalidInput {
 public:
  explicit MultipartError(const std::string& message) : InvalidInput(message, 400) {}
};

// The boundary of a "multipart/form-data" content type (quoted or not); nullopt when the type is
// another one or the boundary is missing or not a valid boundary (1 to 70 characters of the
// allowed set, not ending in a space).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The head of one part.
struct MultipartPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // present for file parts; filename* wins over filename
  std::string content_type;             // as declared, "" when none
  Headers headers;                      // every header of the part
};

// Receives the parts in order: begin, data pieces (none for an empty part), end. Whatever a
// callback throws leaves feed() as it is.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void part_begin(const MultipartPart& part) = 0;
  virtual void part_data(std::string_view data) = 0;
  virtual void part_end() = 0;
};

struct MultipartLimits {
  std::size_t max_head_bytes = 16 * 1024;  // the header block of one part
  std::size_t max_parts = 256;
};

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartSink& sink, MultipartLimits limits = {});

  // Parses the next bytes of the body. Throws MultipartError on malformed input; the parser is
  // then unusable.
  void feed(std::string_view bytes);
  // The body ended: throws MultipartError unless the closing boundary was seen.
  void finish();
  // Feeds every piece of a streamed request body as it arrives, then finishes. Errors of the
  // body (413, 400) and of the form reach the caller.
  async::Awaitable<void> parse(BodyReader& body);
  // The closing boundary was seen (what follows it is ignored).
  bool done() const { return state_ == State::epilogue; }
  std::size_t parts() const { return parts_; }

 private:
  enum class State { opening, after_boundary, head, body, epilogue, failed };

  [[noreturn]] void fail(const std::string& message);
  void parse_head(std::string_view head);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::opening;
  std::string pending_;  // bytes not yet consumed by the current state
  std::size_t parts_ = 0;
};

}  // namespace corvane::net
