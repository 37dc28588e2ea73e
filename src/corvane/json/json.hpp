// JSON for the whole project: Boost.JSON values plus our own serializer and parsers.
// boost::json::object keeps insertion order, which our files rely on for fixed key orders.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;
using Kind = boost::json::kind;

struct DumpOptions {
  // Absent: everything on one line. Present: pretty-printed with this many spaces per level,
  // items separated by ",\n" and keys by ": " (empty containers stay "{}" / "[]").
  std::optional<int> indent;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = false;
  // One-line output only: ", " between items and ": " after keys (the classic Python style)
  // instead of the compact "," and ":".
  bool spaced = false;
};

// Serialises any value. Never throws: invalid UTF-8 inside strings is written as U+FFFD,
// non-finite numbers as null. Integral doubles keep a ".0" (1.0), other doubles use the
// shortest text that reads back to the same value, exponent form as "1e+20" / "1e-07".
std::string dump(const Value& value, const DumpOptions& options = {});
// The same text appended to `out`, for writers that join many documents into one buffer.
void dump_to(std::string& out, const Value& value, const DumpOptions& options = {});

// Shorthands.
inline std::string dump_compact(const Value& v) { return dump(v); }  // {"a":1,"b":[1,2]}
inline std::string dump_spaced(const Value& v, bool ensure_ascii = false) {
  return dump(v, DumpOptions{std::nullopt, ensure_ascii, true});  // {"a": 1, "b": [1, 2]}
}
inline std::string dump_pretty(const Value& v, int indent = 2, bool ensure_ascii = false) {
  return dump(v, DumpOptions{indent, ensure_ascii, false});
}

// Nesting limits: strict parsing refuses deeper documents; repair_parse stops descending at its
// limit and keeps what it has read so far.
inline constexpr int kMaxDepth = 1000;
inline constexpr int kMaxRepairDepth = 512;

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict RFC 8259 parse. Throws ParseError with a readable message.
Value parse(std::string_view text);
// Strict parse that reports failure as nullopt (and the message in *error when given).
std::optional<Value> try_parse(std::string_view text, std::string* error = nullptr) noexcept;

// The double closest to a JSON number's text (std::from_chars), or `fallback` when the text is
// out of range or not a number. Used by both parsers so that every double written by dump()
// reads back exactly.
double exact_double(std::string_view digits, double fallback) noexcept;

// Lenient parse for model output: strips code fences and prose around the first object or
// array, accepts trailing commas, single-quoted strings, unquoted keys, Python literals
// True/False/None, comments, and closes truncated strings, arrays and objects.
// Returns nullopt when nothing usable is found. Never throws.
// Also: missing commas are tolerated, unknown escapes kept as written, a key cut off before its
// value is dropped, and a text that is only a scalar ("42", "'hi'", "True") gives that scalar.
// Valid JSON gives exactly what parse() gives. Linear time; nesting stops at kMaxRepairDepth.
// What repair_parse had to do beyond reading the text.
struct RepairNotes {
  // A string, array or object was still open when the text ended and was closed there: the
  // text was most likely cut off.
  bool cut_off = false;
};
std::optional<Value> repair_parse(std::string_view text, RepairNotes* notes = nullptr) noexcept;

// Small accessors used everywhere: a member of an object, or nullptr.
inline const Value* find(const Object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}
inline const Value* find(const Value& v, std::string_view key) {
  const Object* obj = v.if_object();
  return obj ? find(*obj, key) : nullptr;
}
// The string value of a member, or `fallback` when missing or not a string.
std::string get_string(const Value& v, std::string_view key, std::string_view fallback = "");
// A whole number held by `v` (an integer, or a double with no fraction) that fits a long long;
// nothing for anything else. Never throws, unlike Value::to_number.
std::optional<long long> whole_number(const Value& v);

// Python-style text of a value as the model expects it in messages: 'text', 5, 0.5, True, None,
// ['a', 'b'], {'k': 1}.
std::string python_repr(const Value& value);

// The Python type name of a value's kind: dict, list, str, int, float, bool, NoneType.
const char* python_type_name(const Value& v);

}  // namespace corvane::json
