/*
 * Parses multipart/form-data incrementally, passing parts to a sink without holding a whole part
 * body in memory. The boundary comes from the Content-Type header through multipart_boundary().
 * feed() then appends each piece to a pending buffer and runs a state machine over it: opening
 * boundary, what follows a boundary, part head, part body, and the epilogue after the closing
 * boundary. For each part the sink gets part_begin, then zero or more part_data calls, then
 * part_end. finish() must follow the last piece, as it detects a truncated body; parse() does both
 * for a BodyReader. A format error is final: later calls throw again.
 */
#include "corvane/net/multipart.hpp"

#include <vector>

#include "corvane/util/strings.hpp"

namespace corvane::net {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kMaxBoundary = 70;

bool is_bchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// The characters allowed in header and parameter names. The asterisk is among them, which lets
// "filename*" pass as a parameter name.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// One "name=value" parameter of a header value; the value unquoted.
struct Param {
  std::string name;  // lower case
  std::string value;
};

// Splits `type; a=b; c="d"` into the type and its parameters. Inside a quoted value a backslash
// escapes only '"' and '\' (browsers send Windows paths with plain backslashes). Returns false on
// a malformed value.
bool parse_header_params(std::string_view text, std::string& type, std::vector<Param>& params) {
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skip_ws();
  size_t start = i;
  while (i < text.size() && text[i] != ';') ++i;
  type = util::to_lower(util::trim(text.substr(start, i - start)));
  while (i < text.size()) {
    ++i;  // ';'
    skip_ws();
    if (i == text.size()) break;  // a trailing ';'
    start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string name = util::to_lower(util::trim(text.substr(start, i - start)));
    // A parameter without "=" is rejected, as is an empty name; only a single trailing semicolon
    // is tolerated, by the check above.
    if (i == text.size() || text[i] != '=' || !is_token(name)) return false;
    ++i;  // '='
    skip_ws();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash before another character is kept as it is, so "C:\tmp\a.txt" comes out
        // unchanged, while \" gives a plain quote that does not end the value.
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
        value.push_back(c);
      }
      if (!closed) return false;
      skip_ws();
    } else {
      start = i;
      while (i < text.size() && text[i] != ';') ++i;
      value = util::trim(text.substr(start, i - start));
      if (value.empty()) return false;
    }
    // After a closing quote only blanks may come before the next semicolon, so "a"b is malformed.
    if (i < text.size() && text[i] != ';') return false;
    // Names are already lower case here, so "Name" and "name" count as the same parameter, while
    // "filename" and "filename*" stay distinct.
    for (const Param& p : params)
      if (p.name == name) return false;  // a parameter given twice is ambiguous
    params.push_back({std::move(name), std::move(value)});
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value "charset'language'percent-encoded" as UTF-8; nullopt when it is
// malformed or in a character set other than UTF-8 and ISO-8859-1.
std::optional<std::string> decode_ext_value(std::string_view value) {
  // The language between the two quotes may be empty and is ignored: UTF-8''a%20b decodes to "a
  // b".
  size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = util::to_lower(value.substr(0, first));
  bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && !latin1) return std::nullopt;
  std::string bytes;
  std::string_view encoded = value.substr(second + 1);
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both hex digits must be present: "%41" passes with i = 0 and size 3, "%4" does not.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex_value(encoded[i + 1]);
      int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f) {
      bytes.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (!latin1) return bytes;
  std::string utf8;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      utf8.push_back(static_cast<char>(b));
    } else {
      // Latin-1 bytes from 0x80 up equal their code points and need two bytes in UTF-8: 0xE9
      // becomes 0xC3 0xA9.
      utf8.push_back(static_cast<char>(0xc0 | (b >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return utf8;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string type;
  std::vector<Param> params;
  if (!parse_header_params(content_type, type, params)) return std::nullopt;
  // The type was lowered by the parser, so its case does not matter; the boundary value keeps its
  // case.
  if (type != "multipart/form-data") return std::nullopt;
  for (const Param& p : params) {
    if (p.name != "boundary") continue;
    const std::string& b = p.value;
    // A trailing space is refused although spaces are allowed inside a boundary.
    if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return std::nullopt;
    for (char c : b)
      if (!is_bchar(c)) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), sink_(sink), limits_(limits) {}

// Does not return, and callers rely on that: the checks in parse_head() and feed() have no return
// after it. The failed state makes later feed() and finish() calls throw too.
void MultipartParser::fail(const std::string& message) {
  state_ = State::failed;
  pending_.clear();
  throw MultipartError("Malformed multipart body: " + message);
}

// Reads one part's header lines, without the blank line that ends them, and announces the part to
// the sink once the whole head has been accepted.
void MultipartParser::parse_head(std::string_view head) {
  MultipartPart part;
  bool has_disposition = false;
  if (head.find("\r\n ") != std::string_view::npos ||
      head.find("\r\n\t") != std::string_view::npos ||
      (!head.empty() && (head.front() == ' ' || head.front() == '\t')))
    fail("folded part header");
  while (!head.empty()) {
    size_t end = head.find(kCrlf);
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') fail("folded part header");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) fail("part header without a colon");
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) fail("invalid part header name");
    std::string value = util::trim(line.substr(colon + 1));
    // Lines are split only at CRLF, so a lone CR or LF could still sit inside a value.
    for (char c : value)
      if (c == '\0' || c == '\r' || c == '\n') fail("control character in a part header");
    if (util::iequals(name, "Content-Disposition")) {
      if (has_disposition) fail("two Content-Disposition headers in one part");
      has_disposition = true;
      std::string type;
      std::vector<Param> params;
      if (!parse_header_params(value, type, params)) fail("malformed Content-Disposition");
      if (type != "form-data") fail("part disposition is not form-data");
      bool has_name = false;
      std::optional<std::string> plain, extended;
      for (Param& p : params) {
        if (p.name == "name") {
          part.name = std::move(p.value);
          has_name = true;
        } else if (p.name == "filename") {
          plain = std::move(p.value);
        } else if (p.name == "filename*") {
          extended = decode_ext_value(p.value);
          if (!extended) fail("malformed filename*");
        }
      }
      if (!has_name) fail("part without a name");
      // The extended form wins over the plain one in whichever order they came; with neither,
      // filename stays empty.
      part.filename = extended ? extended : plain;
    } else if (util::iequals(name, "Content-Type")) {
      // Copied, not moved, because the value goes into the header list below. If the header is
      // repeated, the last one counts here.
      part.content_type = value;
    }
    part.headers.add(std::string(name), std::move(value));
  }
  // A part with no headers at all arrives as an empty head and ends here.
  if (!has_disposition) fail("part without Content-Disposition");
  // Checked before part_begin, so with a limit of 2 the sink never hears of a third part.
  if (parts_ >= limits_.max_parts) fail("too many parts");
  ++parts_;
  sink_.part_begin(part);
}

// Accepts pieces cut at arbitrary points. Each state either consumes bytes and goes round the loop
// again, or returns to wait for more; whatever is unread stays in pending_.
void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::failed) throw MultipartError("Malformed multipart body");
  if (state_ == State::epilogue) return;  // whatever follows the closing boundary is ignored
  pending_.append(bytes);
  std::string_view opening = std::string_view(delimiter_).substr(2);  // "--" + boundary
  for (;;) {
    switch (state_) {
      case State::opening: {
        // A wrong start is reported as early as possible: for boundary "abc", "--a" waits for more
        // bytes, but "--x" fails at once.
        if (pending_.size() < opening.size()) {
          if (std::string_view(opening).substr(0, pending_.size()) != pending_)
            fail("body does not start with the boundary");
          return;
        }
        if (std::string_view(pending_).substr(0, opening.size()) != opening)
          fail("body does not start with the boundary");
        pending_.erase(0, opening.size());
        state_ = State::after_boundary;
        break;
      }
      case State::after_boundary: {
        // "--" closes the body; otherwise optional blanks and a line end start the next part.
        size_t i = 0;
        if (pending_.size() >= 2 && pending_.compare(0, 2, "--") == 0) {
          pending_.clear();
          state_ = State::epilogue;
          return;
        }
        // A lone "-" may be the first half of the closing "--", so the decision waits for the next
        // byte.
        if (pending_.size() == 1 && pending_[0] == '-') return;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        if (i > 64) fail("too much padding after a boundary");
        // Only padding so far, or a CR whose LF has not arrived yet.
        if (i == pending_.size() || (i + 1 == pending_.size() && pending_[i] == '\r')) return;
        if (pending_.compare(i, 2, kCrlf) != 0) fail("boundary not followed by a line end");
        pending_.erase(0, i + 2);
        state_ = State::head;
        break;
      }
      case State::head: {
        // A part without headers starts with the empty line at once.
        size_t end;
        if (pending_.compare(0, 2, kCrlf) == 0) {
          end = 0;
        } else {
          size_t found = pending_.find("\r\n\r\n");
          if (found == std::string::npos) {
            // Past this size no line end still to come could close the head within the limit.
            if (pending_.size() >= limits_.max_head_bytes + 2) fail("part headers too large");
            return;
          }
          // Keeps the last header's CRLF in the head and leaves out the blank line's. In "A: b",
          // CRLF, CRLF, found is 4, end is 6, and 8 bytes are erased.
          end = found + 2;
        }
        if (end > limits_.max_head_bytes) fail("part headers too large");
        // A copy, because the erase below would shift the bytes under a view into pending_.
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        state_ = State::body;
        parse_head(head);
        break;
      }
      case State::body: {
        size_t found = pending_.find(delimiter_);
        if (found == std::string::npos) {
          // Keep what could be the start of a delimiter split across reads.
          size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // One byte less than the delimiter is enough to keep, since a complete one would have
          // been found. Boundary "abc" gives a 7-byte delimiter, so of 10 pending bytes 4 are
          // passed on and 6 are kept.
          size_t emit = pending_.size() - keep;
          if (emit > 0) {
            sink_.part_data(std::string_view(pending_).substr(0, emit));
            pending_.erase(0, emit);
          }
          return;
        }
        // The CRLF before the boundary belongs to the delimiter and is not passed on as data. An
        // empty part gets no part_data call.
        if (found > 0) sink_.part_data(std::string_view(pending_).substr(0, found));
        pending_.erase(0, found + delimiter_.size());
        state_ = State::after_boundary;
        sink_.part_end();
        break;
      }
      case State::epilogue:
        pending_.clear();
        return;
      case State::failed:
        throw MultipartError("Malformed multipart body");
    }
  }
}

// Succeeds only once the closing boundary has been seen, so an empty or truncated body throws.
void MultipartParser::finish() {
  if (state_ == State::epilogue) return;
  if (state_ == State::failed) throw MultipartError("Malformed multipart body");
  fail("body ended before the closing boundary");
}

async::Awaitable<void> MultipartParser::parse(BodyReader& body) {
  for (;;) {
    std::optional<std::string> piece = co_await body.read();
    // The end of the body is not proof of a complete message; finish() below decides that.
    if (!piece) break;
    feed(*piece);
  }
  finish();
}

}  // namespace corvane::net
