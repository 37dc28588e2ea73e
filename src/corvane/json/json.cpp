// Strict parsing on Boost.JSON, with errors that say what went wrong and where; small accessors.
#include "corvane/json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "corvane/util/strings.hpp"

namespace corvane::json {
namespace {

// "line L, column C" for a byte offset; columns count code points, both start at 1.
std::string position_text(std::string_view text, size_t offset) {
  // The clamp keeps the loop and the substr below inside the text.
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = util::utf8_length(text.substr(line_start, offset - line_start)) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string error_message(std::string_view text, size_t offset,
                          const boost::system::error_code& ec) {
  // Input of white space alone is reported as empty, without a position.
  if (util::trim_view(text).empty()) return "invalid JSON: empty input";
  std::string msg = "invalid JSON at " + position_text(text, offset) + ": ";
  // The text ended too early, so there is nothing after the error to quote.
  if (ec == boost::json::error::incomplete) {
    msg += "unexpected end of input";
    return msg;
  }
  if (ec == boost::json::error::too_deep)
    msg += "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  else
    msg += ec.message();
  std::string_view rest = text.substr(std::min(offset, text.size()));
  if (!rest.empty()) {
    // The excerpt may hold broken UTF-8 or line breaks. Sanitising repairs the bytes, and dump()
    // then quotes and escapes the text, which keeps the message on one line.
    std::string near = util::utf8_sanitize(util::utf8_prefix(rest, 20));
    msg += " near ";
    msg += dump(Value(near));
  }
  return msg;
}

// Builds values like boost::json::parser does, except for doubles: Boost.JSON 1.81 can miss the
// correctly rounded double by one unit in the last place (e.g. "1.1844674407370955e+20"), so
// the digits are read again with std::from_chars. Without this, a double written by dump()
// could drift a little on every read and write cycle of a file.
class ValueBuilder {
 public:
  // basic_parser requires these limits of its handler and reports an error when the input exceeds
  // one.
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = String::max_size();
  static constexpr size_t max_string_size = String::max_size();

  using ErrorCode = boost::system::error_code;
  using StringView = boost::json::string_view;

  ValueBuilder() = default;

  // The stack must be reset before parsing starts and may be released only after a complete
  // document.
  boost::json::value_stack& stack() { return stack_; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  // The members are already on the stack when the object ends, so n says how many key and value
  // pairs to fold into one. For {"a":[1,2]} the key, 1 and 2 are pushed, then an array of 2
  // replaces the numbers, then an object of 1 replaces the rest.
  bool on_object_end(size_t n, ErrorCode&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(size_t n, ErrorCode&) {
    stack_.push_array(n);
    return true;
  }
  // A key or string may arrive in pieces; the stack gathers them until the final call pushes the
  // last piece and completes the text.
  bool on_key_part(StringView s, size_t, ErrorCode&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(StringView s, size_t, ErrorCode&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(StringView s, size_t, ErrorCode&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(StringView s, size_t, ErrorCode&) {
    stack_.push_string(s);
    return true;
  }
  // The parser may also split a number, and its text is collected here because on_double() needs
  // all the digits.
  bool on_number_part(StringView s, ErrorCode&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, StringView, ErrorCode&) {
    // Integers arrive already exact, so the collected text is dropped. Left in place, it would be
    // put in front of the next double's digits.
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, StringView, ErrorCode&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, StringView s, ErrorCode&) {
    std::string_view digits(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(digits);
      // digits may now view number_, so number_ must not be cleared until exact_double() has
      // returned.
      digits = number_;
    }
    stack_.push_double(exact_double(digits, d));
    number_.clear();
    return true;
  }
  bool on_bool(bool b, ErrorCode&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(ErrorCode&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

 private:
  boost::json::value_stack stack_;
  std::string number_;
};

}  // namespace

// Reads the digits with correct rounding and accepts the result only if the whole text was
// consumed; otherwise the caller's value stands.
double exact_double(std::string_view digits, double fallback) noexcept {
  double exact = 0;
  const char* end = digits.data() + digits.size();
  auto res = std::from_chars(digits.data(), end, exact);
  // Out of range: keep the fallback (infinity or zero, as Boost.JSON gives).
  return res.ec == std::errc() && res.ptr == end ? exact : fallback;
}

std::optional<Value> try_parse(std::string_view text, std::string* error) noexcept {
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::basic_parser<ValueBuilder> parser(options);
    // A value_stack has to be given its storage by reset() before the first push.
    parser.handler().stack().reset();
    boost::system::error_code ec;
    // Passing false says that no more input will follow, so a truncated document fails instead of
    // waiting for the rest.
    size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    // write_some() stops after one complete document without complaint. In "1 2" the second number
    // stays unconsumed and is turned into an error here.
    if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
    if (!ec) return parser.handler().stack().release();
    if (error) *error = error_message(text, consumed, ec);
  } catch (const std::exception& e) {
    if (error) *error = std::string("invalid JSON: ") + e.what();
  } catch (...) {
    // The function is noexcept, so an exception escaping it would end the process.
    if (error) *error = "invalid JSON";
  }
  return std::nullopt;
}

Value parse(std::string_view text) {
  std::string error;
  std::optional<Value> value = try_parse(text, &error);
  // Turns the empty optional into an exception carrying the message that try_parse() composed.
  if (!value) throw ParseError(error);
  return std::move(*value);
}

std::optional<long long> whole_number(const Value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Unsigned values above the signed maximum are refused rather than wrapped to negative
    // numbers.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // 2^63 is the first double past the range.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::string get_string(const Value& v, std::string_view key, std::string_view fallback) {
  const Value* member = find(v, key);
  // A member of another type gets the fallback just as a missing one does.
  if (member && member->is_string()) return std::string(member->get_string());
  return std::string(fallback);
}

// Recurses through containers to build Python literal text: [true,null,1.0] becomes [True, None,
// 1.0]. Numbers can go through dump_compact() because the serializer already writes finite doubles
// the way Python does.
std::string python_repr(const json::Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "None";
    case Kind::bool_:
      return value.get_bool() ? "True" : "False";
    case Kind::int64:
    case Kind::uint64:
    case Kind::double_:
      return dump_compact(value);
    case Kind::string:
      return util::python_string_repr(value.get_string());
    case Kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += python_repr(v);
      }
      return out + "]";
    }
    case Kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& kv : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += util::python_string_repr(kv.key());
        out += ": ";
        out += python_repr(kv.value());
      }
      return out + "}";
    }
  }
  return "";
}

const char* python_type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::object:
      return "dict";
    case Kind::array:
      return "list";
    case Kind::string:
      return "str";
    // Python has a single integer type, so both storage kinds share one name.
    case Kind::int64:
    case Kind::uint64:
      return "int";
    case Kind::double_:
      return "float";
    case Kind::bool_:
      return "bool";
    case Kind::null:
      return "NoneType";
  }
  return "NoneType";
}

}  // namespace corvane::json
