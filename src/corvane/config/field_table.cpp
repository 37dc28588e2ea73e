/*
 * Converts single settings between JSON values, environment text and C++ types, and builds the
 * error messages for values that do not fit. A value from a JSON document goes through read_into,
 * which switches on its kind; text from the environment goes through from_text, which parses the
 * string itself. Either way a value that does not fit ends in fail, which throws ConfigError with
 * the dotted path of the setting in front. The record, list and map codecs in the header call down
 * to these scalar ones.
 */
#include "corvane/config/field_table.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "corvane/util/strings.hpp"

namespace corvane::config::detail {
namespace {

// The text of a value for messages, shortened.
std::string shown_text(std::string_view text) {
  constexpr size_t kMax = 60;
  std::string shown(util::utf8_prefix(text, kMax));
  // The cut is detected by comparing lengths, so the dots appear only when something was dropped.
  if (shown.size() < text.size()) shown += "...";
  return "\"" + shown + "\"";
}

// Whole-text integer parse (optional sign, decimal digits).
std::optional<std::int64_t> parse_integer(std::string_view text) {
  // from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text; "12abc" stops after 12 and is refused, as is a
  // number outside 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // from_chars also reads "inf" and "nan"; neither may become a setting.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// An integral real that fits in 64 bits, as an integer.
std::optional<std::int64_t> integral(double d) {
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double kLimit = 9223372036854775808.0;
  // The limits are uneven because the range is: -2^63 fits and is accepted, 2^63 does not and is
  // refused. Casting an out-of-range double would be undefined, so this test must come before the
  // cast.
  if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string join_path(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return "null";
    case json::Kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::Kind::int64:
    case json::Kind::uint64:
      return "an integer";
    case json::Kind::double_:
      return "a real number";
    case json::Kind::string:
      return "the text " + shown_text(v.get_string());
    case json::Kind::array:
      return "a list";
    case json::Kind::object:
      return "an object";
  }
  return "a value";
}

// Does not return, which is why functions with a result may end in a call to it. An empty path
// stands for the whole document and is shown as "configuration".
void fail(std::string_view path, std::string_view problem) {
  std::string message(path.empty() ? std::string_view("configuration") : path);
  message += ": ";
  message += problem;
  throw ConfigError(message);
}

void type_error(std::string_view path, std::string_view expected, const json::Value& got) {
  // Nullable fields handle null in their own codec before reaching a scalar one, so a null seen
  // here belongs to a field that must have a value.
  if (got.is_null()) fail(path, "null is not allowed");
  fail(path, "expected " + std::string(expected) + ", got " + kind_name(got));
}

// The path must have at least one segment, as the last one names the member to set. With path
// {"a", "b"}, text 5 gives {"a": {"b": 5}} and text hello stores the string "hello".
void set_free_form(json::Object& target, std::span<const std::string> path, std::string_view text) {
  json::Object* obj = &target;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Indexing adds a missing member as null, so the next test covers both absent and non-object
    // members; an existing scalar on the way is replaced by an object.
    json::Value& next = (*obj)[path[i]];
    if (!next.is_object()) next = json::Object{};
    obj = &next.as_object();
  }
  std::optional<json::Value> parsed = json::try_parse(text);
  (*obj)[path.back()] = parsed ? std::move(*parsed) : json::Value(json::String(text));
}

Check<std::optional<std::string>> one_of(std::vector<std::string> allowed) {
  // The returned check owns its copy of the list, so it can outlive the caller's vector.
  return [allowed = std::move(allowed)](const std::optional<std::string>& value,
                                        const std::string& path) {
    if (!value) return;
    for (const auto& a : allowed)
      if (*value == a) return;
    std::string names;
    for (const auto& a : allowed) names += (names.empty() ? "\"" : ", \"") + a + "\"";
    fail(path, "must be one of " + names + " or null, got " + shown_text(*value));
  };
}

// --- text ---

void Codec<std::string>::read_into(std::string& target, const json::Value& v,
                                   const std::string& path) {
  // The kind is tested before the target is touched, so a failed read leaves the old value.
  const json::String* s = v.if_string();
  if (!s) type_error(path, "text", v);
  target.assign(s->data(), s->size());
}

json::Value Codec<std::string>::write(const std::string& value) { return json::String(value); }

std::string Codec<std::string>::from_text(std::string_view text, const std::string&) {
  // Kept exactly as given, including surrounding spaces, unlike the numeric and flag versions.
  return std::string(text);
}

// --- integers: JSON integers, and reals with no fractional part ---

void Codec<std::int64_t>::read_into(std::int64_t& target, const json::Value& v,
                                    const std::string& path) {
  switch (v.kind()) {
    case json::Kind::int64:
      target = v.get_int64();
      return;
    case json::Kind::uint64:
      // Checked while still unsigned; converting first would turn a large value negative.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(path, "integer out of range");
      target = static_cast<std::int64_t>(v.get_uint64());
      return;
    case json::Kind::double_:
      if (auto i = integral(v.get_double())) {
        target = *i;
        return;
      }
      fail(path, "expected an integer, got a real number with a fractional part");
    default:
      type_error(path, "an integer", v);
  }
}

json::Value Codec<std::int64_t>::write(std::int64_t value) { return value; }

std::int64_t Codec<std::int64_t>::from_text(std::string_view text, const std::string& path) {
  std::string_view t = util::trim_view(text);
  if (auto i = parse_integer(t)) return *i;
  // Second try for integers written as reals: "1e3" fails the integer parse at the e, then reads
  // as 1000.0 and gives 1000, while "2.5" is refused.
  if (auto d = parse_real(t))
    if (auto i = integral(*d)) return *i;
  fail(path, "expected an integer, got " + shown_text(text));
}

// --- reals ---

void Codec<double>::read_into(double& target, const json::Value& v, const std::string& path) {
  switch (v.kind()) {
    case json::Kind::int64:
      // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
      target = static_cast<double>(v.get_int64());
      return;
    case json::Kind::uint64:
      target = static_cast<double>(v.get_uint64());
      return;
    case json::Kind::double_:
      target = v.get_double();
      return;
    default:
      type_error(path, "a number", v);
  }
}

json::Value Codec<double>::write(double value) { return value; }

double Codec<double>::from_text(std::string_view text, const std::string& path) {
  if (auto d = parse_real(util::trim_view(text))) return *d;
  fail(path, "expected a number, got " + shown_text(text));
}

// --- flags ---

void Codec<bool>::read_into(bool& target, const json::Value& v, const std::string& path) {
  // Only JSON true and false are accepted here; 1 or "yes" work only as environment text.
  if (!v.is_bool()) type_error(path, "true or false", v);
  target = v.get_bool();
}

json::Value Codec<bool>::write(bool value) { return value; }

bool Codec<bool>::from_text(std::string_view text, const std::string& path) {
  std::string t = util::to_lower(util::trim_view(text));
  if (t == "true" || t == "1" || t == "yes") return true;
  if (t == "false" || t == "0" || t == "no") return false;
  fail(path, "expected true/false/1/0/yes/no, got " + shown_text(text));
}

}  // namespace corvane::config::detail
