// Filters, tests, methods of strings and objects, and the global functions of the template
// engine. Text operations work on code points; case mapping uses utf8proc.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "corvane/text/templates_engine_internal.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text::detail {
namespace {

// ---------------------------------------------------------------- text helpers

bool word_char(char32_t c) {
  // The underscore is punctuation in Unicode, so it needs its own test beside the letter and
  // number categories. Combining marks are not in the list and therefore end a word: for
  // f_wordcount, "e" + U+0301 + "a" is two words.
  if (c == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// One code point maps to one code point here and in the two functions below, so case mappings that
// would lengthen the text, such as the ligature U+FB01 to "FI", are not applied.
char32_t upper(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}
char32_t lower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
// Differs from upper() for digraph letters: U+01C6 has the upper case U+01C4 but the title case
// U+01C5. Only capitalize_text uses it; title_text starts its words with upper().
char32_t titlecase(char32_t c) {
  return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c)));
}

// Decodes `s` one code point at a time, passes each to `f` and encodes what it returns. `f` is
// called exactly once per code point, from left to right, and title_text and capitalize_text rely
// on that for the state their lambdas carry along. The reserve is only a hint, since a mapped
// character can take more bytes than the original.
template <class F>
std::string map_chars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) util::utf8_append(out, f(util::utf8_next(s, pos)));
  return out;
}

std::string to_upper_text(std::string_view s) { return map_chars(s, upper); }
std::string to_lower_text(std::string_view s) { return map_chars(s, lower); }

// Every word (after whitespace, "-", "(", "{", "[", "<") starts upper case, the rest is lower.
std::string title_text(std::string_view s) {
  bool boundary = true;
  return map_chars(s, [&](char32_t c) {
    if (util::is_unicode_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<') {
      boundary = true;
      return c;
    }
    // Any character other than a delimiter ends the boundary, digits and apostrophes included:
    // "foo-bar (baz)" becomes "Foo-Bar (Baz)", "3RD" becomes "3rd" and "it's" becomes "It's".
    const char32_t r = boundary ? upper(c) : lower(c);
    boundary = false;
    return r;
  });
}

// Only the very first code point is title-cased, whatever it is; the rest is lowered. So "hELLO
// wORLD" becomes "Hello world", but " ABC" becomes " abc", because the leading space uses up the
// first position.
std::string capitalize_text(std::string_view s) {
  bool first = true;
  return map_chars(s, [&](char32_t c) {
    const char32_t r = first ? titlecase(c) : lower(c);
    first = false;
    return r;
  });
}

// With `chars` null, Unicode whitespace is stripped; otherwise `chars` is a set of single code
// points, not a prefix or suffix, and an empty set strips nothing. `left` and `right` choose the
// ends to work on.
std::string strip_impl(std::string_view s, const std::u32string* chars, bool left, bool right) {
  auto stripped = [&](char32_t c) {
    return chars ? chars->find(c) != std::u32string::npos : util::is_unicode_space(c);
  };
  std::size_t b = 0;
  if (left) {
    // Starting at the end means that text made up only of strippable characters leaves an empty
    // result; the loop moves b back to the first character that is kept.
    b = s.size();
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t start = pos;
      if (!stripped(util::utf8_next(s, pos))) {
        b = start;
        break;
      }
    }
  }
  std::size_t e = s.size();
  if (right) {
    // UTF-8 is decoded forwards, so the right end is found by a full scan: e is moved to just
    // after each kept character and stays behind during a trailing run. For "ab c  " it ends at 4.
    // Starting from b keeps e - b from going negative when nothing is kept.
    e = b;
    std::size_t pos = b;
    while (pos < s.size())
      if (!stripped(util::utf8_next(s, pos))) e = pos;
  }
  return std::string(s.substr(b, e - b));
}

// Python str.splitlines() without the line ends.
std::vector<std::string_view> split_lines(std::string_view s) {
  // The lines are views into `s`, so the text must outlive the result.
  std::vector<std::string_view> lines;
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = util::utf8_next(s, pos);
    const bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
                     c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    lines.push_back(s.substr(start, at - start));
    // CRLF is one line break: without this skip "a\r\nb" would give an empty line between "a" and
    // "b".
    if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    start = pos;
  }
  // Only text after the last break forms a further line, so "a\n" gives one line, "\n" gives one
  // empty line and empty input gives none. f_indent appends a newline to its input because of
  // this.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// Filters hand their finished text to this function so that its size is checked against the string
// limit before it becomes a template value.
Val text_val(Runtime& rt, std::string s, int line) {
  rt.check_string(s.size(), line);
  return Val::own(json::String(s));
}

// The string form of a defined input (the input itself when it already is a string).
std::string text_of(Runtime& rt, const Val& v, int line) {
  rt.require(v, line);
  if (v.get().is_string()) {
    // A string input is charged for the copy made here. Inputs of other kinds are printed with
    // to_text, so text filters also work on numbers, lists and the rest.
    rt.charge(v.get().get_string().size(), line);
    return std::string(v.get().get_string());
  }
  return to_text(v.get());
}

// Works in two passes: the first counts the replacements so that the size of the result is known
// before memory is taken for it, the second builds the text. A negative `count` means no limit.
// Both passes must find the same matches, otherwise the second would run past the last one.
std::string replace_text(Runtime& rt, std::string_view s, std::string_view old,
                         std::string_view repl, std::int64_t count, int line) {
  rt.charge(s.size(), line);
  if (count < 0) count = INT64_MAX;
  std::size_t hits = 0;
  if (old.empty()) {
    // An empty `old` matches before each code point and once more at the end, as in Python:
    // replacing "" with "-" in "abc" has 3 + 1 = 4 hits and gives "-a-b-c-". With a count of 2 it
    // gives "-a-bc".
    hits = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(util::utf8_length(s)) + 1));
  } else {
    // The search resumes after the whole match, so matches do not overlap: "aa" occurs once in
    // "aaa".
    for (std::size_t p = s.find(old); p != std::string_view::npos && hits < std::size_t(count);
         p = s.find(old, p + old.size()))
      ++hits;
  }
  // Computed in double because hits times the length difference can be negative when `repl` is
  // shorter, and could wrap around in std::size_t when it is long.
  const double predicted = static_cast<double>(s.size()) +
                           static_cast<double>(hits) *
                               (static_cast<double>(repl.size()) - static_cast<double>(old.size()));
  // A size just over the limit is passed on purpose, so an oversized result is reported before the
  // reserve below asks for its memory.
  if (predicted > static_cast<double>(rt.limits().max_output_bytes))
    rt.check_string(rt.limits().max_output_bytes + 1, line);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max(predicted, 0.0)));
  if (old.empty()) {
    std::size_t pos = 0, done = 0;
    while (done < hits) {
      out.append(repl);
      ++done;
      // After the last code point only the closing replacement was due and it has just been
      // written, so the loop must stop before it decodes past the end.
      if (pos >= s.size()) break;
      const std::size_t start = pos;
      util::utf8_next(s, pos);
      out.append(s.substr(start, pos - start));
    }
    out.append(s.substr(pos));
  } else {
    std::size_t pos = 0, done = 0;
    while (done < hits) {
      // find cannot return npos here, because the counting loop above saw `hits` matches with the
      // same non-overlapping steps; p - pos is therefore a valid length.
      const std::size_t p = s.find(old, pos);
      out.append(s.substr(pos, p - pos));
      out.append(repl);
      pos = p + old.size();
      ++done;
    }
    out.append(s.substr(pos));
  }
  rt.check_string(out.size(), line);
  return out;
}

// Digits with single underscores between them (Python literal rules); empty when malformed.
std::string clean_digits(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // Neighbours may be letters as well as digits because hexadecimal and other bases use them:
      // "ff_ff" passes, while "_1", "1_" and "1__0" do not. Other characters are copied unchecked
      // and are left for from_chars to judge.
      const bool ok = i > 0 && i + 1 < t.size() &&
                      std::isalnum(static_cast<unsigned char>(t[i - 1])) &&
                      std::isalnum(static_cast<unsigned char>(t[i + 1]));
      if (!ok) return {};
      continue;
    }
    out += t[i];
  }
  return out;
}

// Python int(text, base) within 64 bits.
std::optional<std::int64_t> parse_py_int(std::string_view text, int base) {
  // The text is taken apart from the left: surrounding whitespace, an optional sign, an optional
  // base prefix, then the digits. The result is nullopt when some part is malformed or the number
  // does not fit.
  const std::string t = strip_text(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (t.size() >= i + 2 && t[i] == '0') {
    const char p = static_cast<char>(t[i + 1] | 0x20);
    const int prefixed = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    // A prefix is skipped only if it agrees with the base or the base is 0, which means "detect".
    // In base 16 the text "0b1" has no prefix; its "b" is a digit, and the value is 11 * 16 + 1 =
    // 177.
    if (prefixed && (base == prefixed || base == 0)) {
      base = prefixed;
      i += 2;
      // Python allows an underscore directly after the prefix, as in "0x_ff". clean_digits would
      // refuse it as a leading underscore, so it is skipped first.
      if (i < t.size() && t[i] == '_') ++i;
    }
  }
  if (base == 0) base = 10;
  const std::string digits = clean_digits(std::string_view(t).substr(i));
  if (digits.empty()) return std::nullopt;
  // The magnitude is read as unsigned for two reasons: 2^63, the magnitude of INT64_MIN, does not
  // fit a signed 64-bit integer, and from_chars takes no minus sign for an unsigned type, so "+-5"
  // is refused.
  std::uint64_t mag = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // The whole text must be consumed, otherwise "12abc" would pass as 12.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // INT64_MIN is returned directly because its magnitude cannot be converted to a positive
    // std::int64_t and then negated.
    return mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                            : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Python float(text).
std::optional<double> parse_py_float(std::string_view text) {
  std::string t = strip_text(text);
  if (t.find('_') != std::string::npos) {
    t = clean_digits(t);
    if (t.empty()) return std::nullopt;
  }
  std::string_view v = t;
  // from_chars does not accept a leading plus, so it is removed here. A minus right after it must
  // be refused by hand, since "+-1" would otherwise parse as -1.
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  double d = 0;
  // from_chars ignores the locale and also reads "inf" and "nan", so the result may be non-finite;
  // f_int checks for that before it converts.
  const auto res = std::from_chars(v.data(), v.data() + v.size(), d);
  if (res.ptr != v.data() + v.size()) return std::nullopt;
  // On a range error from_chars leaves d untouched, so the value is chosen here. A negative
  // exponent is taken as underflow and gives a signed zero, otherwise a signed infinity: "1e-999"
  // becomes 0.0 and "-1e999" becomes minus infinity.
  if (res.ec == std::errc::result_out_of_range) {
    const bool tiny =
        v.find("e-") != std::string_view::npos || v.find("E-") != std::string_view::npos;
    const bool neg = v[0] == '-';
    return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  if (res.ec != std::errc()) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------- arguments

class Params {
 public:
  // Binds the arguments of one call to the parameter names: positional ones fill the slots from
  // the left, then named ones go to the slot of their name. An empty slot means the argument was
  // not given. The constructor makes all the checks on count, names and duplicates, so merely
  // creating a Params object with no names is how an argument-free filter refuses arguments.
  Params(std::string_view kind, std::string_view name,
         std::initializer_list<std::string_view> names, const CallArgs& args, int line)
      : kind_(kind), name_(name), names_(names), slots_(names.size(), nullptr), line_(line) {
    if (args.positional.size() > names_.size())
      fail(line, fmt::format("{} takes at most {} argument{} ({} given)", what(), names_.size(),
                             names_.size() == 1 ? "" : "s", args.positional.size()));
    for (std::size_t i = 0; i < args.positional.size(); ++i) slots_[i] = &args.positional[i];
    for (const auto& [key, v] : args.named) {
      const auto it = std::find(names_.begin(), names_.end(), key);
      if (it == names_.end())
        fail(line, fmt::format("{} got an unexpected argument '{}'", what(), key));
      const auto idx = static_cast<std::size_t>(it - names_.begin());
      // The slot may have been filled by position or by an earlier name: replace("a", old="b")
      // fails here.
      if (slots_[idx])
        fail(line, fmt::format("{} got more than one value for argument '{}'", what(), key));
      slots_[idx] = &v;
    }
  }

  std::string what() const { return fmt::format("{} '{}'", kind_, name_); }
  bool has(std::size_t i) const { return slots_[i] != nullptr; }
  // Hands out the argument even if it is undefined, which value() does not. Both need has(i) to be
  // true, as an empty slot is a null pointer.
  const Val& val(std::size_t i) const { return *slots_[i]; }
  const json::Value& value(Runtime& rt, std::size_t i) const {
    rt.require(*slots_[i], line_);
    return slots_[i]->get();
  }
  // Given and not none.
  bool given(Runtime& rt, std::size_t i) const { return has(i) && !value(rt, i).is_null(); }
  // Missing and none both select `fallback`. A float is refused even if it is whole, so
  // truncate(10.0) is an error.
  std::int64_t integer(Runtime& rt, std::size_t i, std::int64_t fallback) const {
    if (!given(rt, i)) return fallback;
    const auto n = as_number(value(rt, i));
    if (!n || n->is_float)
      fail(line_, fmt::format("{}: argument '{}' must be an integer, not '{}'", what(), names_[i],
                              type_name(value(rt, i))));
    return n->i;
  }
  // An explicit none is tested for truth instead of selecting `fallback`, unlike in integer().
  bool flag(Runtime& rt, std::size_t i, bool fallback) const {
    return has(i) ? truthy(value(rt, i)) : fallback;
  }
  // An explicit none is printed like any other value, not replaced by `fallback`. Callers for
  // which none means "not given", such as f_trim and split_text, ask given() first.
  std::string text(Runtime& rt, std::size_t i, std::string_view fallback) const {
    return has(i) ? to_text(value(rt, i)) : std::string(fallback);
  }

 private:
  // These are views and are not copied, so the strings behind them must outlive the object.
  std::string_view kind_, name_;
  std::vector<std::string_view> names_;
  // Pointers into the CallArgs of the call, null where the argument is missing. Params must not
  // outlive those arguments.
  std::vector<const Val*> slots_;
  int line_;
};

// The value at a dotted attribute path ("user.name", "items.0") of an item.
Val attribute_of(Runtime& rt, const Val& item, const json::Value& attr, int line) {
  rt.require(item, line);
  // An attribute that is not a string, such as the number in map(attribute=0), is a single index
  // lookup. It stays owned by the call's arguments, so the temporary reference carries no owner.
  if (!attr.is_string()) return get_item(rt, item, Val::ref(attr, nullptr), "item", line);
  Val cur = item;
  std::string path = "item";
  // Follows the path one part at a time. The check at the top of the loop makes an undefined value
  // in the middle an error, while an undefined last part is returned. So map(attribute="a.b",
  // default=0) covers a missing "b" but not a missing "a".
  for (const auto& part : util::split(attr.get_string(), ".")) {
    rt.require(cur, line);
    const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    // Digits are an index only for arrays. On an object "0" is looked up as an ordinary key.
    if (numeric && cur.get().is_array()) {
      const auto idx = parse_py_int(part, 10);
      // An index too large for 64 bits cannot exist in the array, so it is undefined like any
      // other missing item.
      cur = idx ? get_item(rt, cur, Val::own(json::Value(*idx)), path, line)
                : Val::undefined(fmt::format("'{}' has no item {}", path, part));
    } else {
      cur = get_attr(cur, part, path);
    }
    // The path walked so far goes into the messages of later steps, so they can name the exact
    // place.
    path += "." + part;
  }
  return cur;
}

// Copies go through rt.copy, which charges for their size, so repeated list building counts
// against the work limit.
json::Array copy_all(Runtime& rt, const std::vector<Val>& items, int line) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& v : items) out.push_back(rt.copy(v, line));
  return out;
}

// Sort key: the item or its attribute, lower-cased when strings compare case-insensitively.
Val key_of(Runtime& rt, const Val& item, const Params& p, std::size_t attr_slot,
           bool case_sensitive, int line) {
  // The attribute's slot is passed in because the filters order their parameters differently: it
  // is 2 for sort and 1 for min, max and unique.
  Val v = p.given(rt, attr_slot) ? attribute_of(rt, item, p.value(rt, attr_slot), line) : item;
  rt.require(v, line);
  if (!case_sensitive && v.get().is_string()) {
    rt.charge(v.get().get_string().size(), line);
    // The lowered text serves for comparison only. Callers keep the item itself beside the key, so
    // the output has the original spelling.
    return Val::own(json::String(to_lower_text(v.get().get_string())));
  }
  return v;
}

// Values that have no order count as equal here, whereas t_compare answers false for them.
int order(Runtime& rt, const Val& a, const Val& b, int line) {
  const int c = compare_values(rt, a.get(), b.get(), "<", line);
  return c == kUnordered ? 0 : c;
}

// Estimates n * log2(n) comparisons, with the logarithm rounded up and at least 1: 1000 items are
// charged 1000 * 10 = 10000 units. Callers charge before sorting, so a list that is too long fails
// before the work is done.
void charge_sort(Runtime& rt, std::size_t n, int line) {
  std::size_t log = 1;
  while ((std::size_t{1} << log) < n) ++log;
  rt.charge(n * log, line);
}

// Fails for anything that is not a number, which is what makes the unchecked dereference of
// as_number in f_round and f_abs valid.
const json::Value& number_input(const Val& in, std::string_view filter, int line) {
  if (!as_number(in.get()))
    fail(line, fmt::format("filter '{}' needs a number, not '{}'", filter, type_name(in.get())));
  return in.get();
}

// ---------------------------------------------------------------- filters

using FilterFn = Val (*)(Runtime&, const Val&, const CallArgs&, int);

Val f_default(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "default", {"default_value", "boolean"}, args, line);
  // The order of the test matters: get() is reached only for a defined input. With the second
  // argument true, false and empty values are replaced too, so ""|default("x", true) gives "x"
  // while ""|default("x") stays empty.
  const bool use = !in.defined() || (p.flag(rt, 1, false) && !truthy(in.get()));
  if (!use) return in;
  return p.has(0) ? p.val(0) : Val::own(json::String());
}

Val f_length(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "length", {}, args, line);
  const json::Value& v = in.get();
  switch (v.kind()) {
    case json::Kind::string:
      // The length of a string is counted in code points, which takes a scan of its bytes and is
      // charged as such. Arrays and objects know their size.
      rt.charge(v.get_string().size(), line);
      return Val::own(json::Value(static_cast<std::int64_t>(util::utf8_length(v.get_string()))));
    case json::Kind::array:
      return Val::own(json::Value(static_cast<std::int64_t>(v.get_array().size())));
    case json::Kind::object:
      return Val::own(json::Value(static_cast<std::int64_t>(v.get_object().size())));
    default:
      fail(line, fmt::format("object of type '{}' has no length", type_name(v)));
  }
}

Val f_join(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "join", {"d", "attribute"}, args, line);
  const std::string sep = p.text(rt, 0, "");
  std::string out;
  bool first = true;
  for (const Val& item : iterate(rt, in, line)) {
    const Val v = p.given(rt, 1) ? attribute_of(rt, item, p.value(rt, 1), line) : item;
    // An undefined item, or an item without the requested attribute, is an error and is not joined
    // as empty text.
    rt.require(v, line);
    std::string piece = v.get().is_string() ? std::string(v.get().get_string()) : to_text(v.get());
    // Limit and charge come before the append, so a long join stops as soon as it grows too large
    // and not after everything has been built.
    rt.limit_string(out.size() + sep.size() + piece.size(), line);
    rt.charge(sep.size() + piece.size(), line);
    // A flag is used because `out` may still be empty after the first item: ["", "a"]|join(",")
    // must give ",a".
    if (!first) out += sep;
    first = false;
    out += piece;
  }
  return Val::own(json::String(out));
}

// The input is printed to text first, then mapped, then checked for size; lower, title and
// capitalize follow the same path. The string methods of the same names call these functions
// directly.
Val f_upper(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "upper", {}, args, line);
  return text_val(rt, to_upper_text(text_of(rt, in, line)), line);
}

Val f_lower(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "lower", {}, args, line);
  return text_val(rt, to_lower_text(text_of(rt, in, line)), line);
}

Val f_title(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "title", {}, args, line);
  return text_val(rt, title_text(text_of(rt, in, line)), line);
}

Val f_capitalize(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "capitalize", {}, args, line);
  return text_val(rt, capitalize_text(text_of(rt, in, line)), line);
}

Val f_trim(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "trim", {"chars"}, args, line);
  const std::string s = text_of(rt, in, line);
  if (!p.given(rt, 0)) return text_val(rt, strip_impl(s, nullptr, true, true), line);
  // The set is decoded to code points so that a multi-byte character is one member and not several
  // bytes. "xxabyx"|trim("xy") gives "ab".
  const std::u32string chars = util::utf8_decode(p.text(rt, 0, ""));
  return text_val(rt, strip_impl(s, &chars, true, true), line);
}

Val f_replace(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "replace", {"old", "new", "count"}, args, line);
  if (!p.has(0) || !p.has(1)) fail(line, "filter 'replace' needs the old and the new text");
  const std::string s = text_of(rt, in, line);
  // A count of -1 stands for "not given" and makes replace_text replace all matches.
  return text_val(
      rt, replace_text(rt, s, p.text(rt, 0, ""), p.text(rt, 1, ""), p.integer(rt, 2, -1), line),
      line);
}

// `length` and `leeway` count code points and the result includes `end`. For "foo bar baz qux" (15
// code points), truncate(9) keeps 9 - 3 = 6, "foo ba", cuts back to the last space and returns
// "foo..."; with killwords it returns "foo ba...". truncate(11) changes nothing, because the
// excess of 4 is within the leeway of 5.
Val f_truncate(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "truncate", {"length", "killwords", "end", "leeway"}, args, line);
  const std::int64_t length = p.integer(rt, 0, 255);
  const bool killwords = p.flag(rt, 1, false);
  const std::string end = p.text(rt, 2, "...");
  const std::int64_t leeway = p.integer(rt, 3, 5);
  const auto end_len = static_cast<std::int64_t>(util::utf8_length(end));
  // Guarantees that length - end_len below is not negative before it is converted to an unsigned
  // size.
  if (length < end_len)
    fail(line,
         fmt::format("filter 'truncate': length must be at least {}, got {}", end_len, length));
  if (leeway < 0) fail(line, "filter 'truncate': leeway must not be negative");
  const std::string s = text_of(rt, in, line);
  const auto n = static_cast<std::int64_t>(util::utf8_length(s));
  if (n <= length || n - length <= leeway) return text_val(rt, s, line);
  std::string_view cut = util::utf8_prefix(s, static_cast<std::size_t>(length - end_len));
  if (!killwords) {
    // A byte search is enough, since a space never occurs inside a multi-byte UTF-8 sequence. If
    // the part that is kept has no space, the word is cut in the middle.
    const std::size_t space = cut.rfind(' ');
    if (space != std::string_view::npos) cut = cut.substr(0, space);
  }
  return text_val(rt, std::string(cut) + end, line);
}

// An empty input yields undefined and not an error, so []|first|default("x") gives "x". For an
// object the first key is returned, for a string the first code point.
Val f_first(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "first", {}, args, line);
  const json::Value& v = in.get();
  if (v.is_array()) {
    if (v.get_array().empty()) return Val::undefined("no first item, the sequence was empty");
    return in.part(v.get_array().front());
  }
  if (v.is_object()) {
    if (v.get_object().empty()) return Val::undefined("no first item, the mapping was empty");
    return Val::own(json::String(v.get_object().begin()->key()));
  }
  if (!v.is_string()) fail(line, fmt::format("'{}' object is not iterable", type_name(v)));
  const std::string_view s = v.get_string();
  if (s.empty()) return Val::undefined("no first item, the string was empty");
  return Val::own(json::String(util::utf8_prefix(s, 1)));
}

Val f_last(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "last", {}, args, line);
  const json::Value& v = in.get();
  if (v.is_array()) {
    if (v.get_array().empty()) return Val::undefined("no last item, the sequence was empty");
    return in.part(v.get_array().back());
  }
  if (v.is_object()) {
    if (v.get_object().empty()) return Val::undefined("no last item, the mapping was empty");
    return Val::own(json::String((v.get_object().end() - 1)->key()));
  }
  if (!v.is_string()) fail(line, fmt::format("'{}' object is not iterable", type_name(v)));
  const std::string_view s = v.get_string();
  if (s.empty()) return Val::undefined("no last item, the string was empty");
  // Finds the last code point by stepping back over continuation bytes, by three at most because a
  // UTF-8 sequence has no more than four bytes. For "é" (C3 A9) start moves from A9 to C3 and both
  // bytes are decoded together.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
    --start;
  std::size_t pos = start;
  std::string ch;
  util::utf8_append(ch, util::utf8_next(s, pos));
  if (pos != s.size()) ch = "\xEF\xBF\xBD";  // the tail is a broken sequence
  return Val::own(json::String(ch));
}

Val f_string(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "string", {}, args, line);
  if (in.get().is_string()) return in;
  return text_val(rt, to_text(in.get()), line);
}

// Text is tried as an integer first and as a float only when that fails. The order keeps large
// values exact: "9007199254740993" would lose its last digit as a double, while "3.7" falls
// through to the float and is truncated to 3. What cannot be converted gives the default or 0, not
// an error.
Val f_int(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "int", {"default", "base"}, args, line);
  const std::int64_t base = p.integer(rt, 1, 10);
  if (base != 0 && (base < 2 || base > 36))
    fail(line, "filter 'int': base must be 0 or between 2 and 36");
  const json::Value& v = in.get();
  auto fallback = [&] { return p.has(0) ? p.val(0) : Val::own(json::Value(std::int64_t{0})); };
  auto from_double = [&](double d) -> Val {
    // The bounds are -2^63 and 2^63, which a double holds exactly; INT64_MAX has no exact double.
    // Casting a value outside this range, or a NaN, to std::int64_t would be undefined behaviour.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      return fallback();
    return Val::own(json::Value(static_cast<std::int64_t>(std::trunc(d))));
  };
  if (v.is_string()) {
    rt.charge(v.get_string().size(), line);
    if (auto i = parse_py_int(v.get_string(), static_cast<int>(base)))
      return Val::own(json::Value(*i));
    if (auto d = parse_py_float(v.get_string())) return from_double(*d);
    return fallback();
  }
  // Returned as it is, so that a value above INT64_MAX does not pass through a signed integer.
  if (v.is_uint64()) return in;
  if (const auto n = as_number(v))
    return n->is_float ? from_double(n->d) : Val::own(json::Value(n->i));
  return fallback();
}

// Like f_int, this falls back to the default or 0.0 for text that does not parse and for inputs
// that are not numbers, such as lists and none.
Val f_float(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "float", {"default"}, args, line);
  const json::Value& v = in.get();
  if (v.is_string()) {
    rt.charge(v.get_string().size(), line);
    if (auto d = parse_py_float(v.get_string())) return Val::own(json::Value(*d));
  } else if (const auto n = as_number(v)) {
    return Val::own(json::Value(to_double(*n)));
  }
  return p.has(0) ? p.val(0) : Val::own(json::Value(0.0));
}

// Python round(x, n): half to even on the exact binary value.
double round_half_even(double x, std::int64_t precision) {
  if (!std::isfinite(x)) return x;
  if (precision >= 0) {
    // Returning early for very high precisions also bounds the text written below.
    if (precision > 330) return x;
    std::vector<char> buf(720);  // up to 309 integer digits, the point and 330 decimals
    // Formatting works on the exact stored value, which multiplying by a power of ten would not:
    // 2.675 is stored slightly below the tie, so two decimals give 2.67.
    std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(precision), x);
    return std::strtod(buf.data(), nullptr);
  }
  // 10^309 is beyond the range of a double; the scale would be infinite and the result NaN. The
  // zero keeps the sign of x.
  if (precision < -308) return std::copysign(0.0, x);
  const double scale = std::pow(10.0, static_cast<double>(-precision));
  // nearbyint follows the current rounding mode, by default half to even: 1250.0 with precision -2
  // gives 12.5, then 12, then 1200.
  return std::nearbyint(x / scale) * scale;
}

Val f_round(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "round", {"precision", "method"}, args, line);
  const std::int64_t precision = p.integer(rt, 0, 0);
  const std::string method = p.text(rt, 1, "common");
  if (method != "common" && method != "ceil" && method != "floor")
    fail(line, "filter 'round': method must be common, ceil or floor");
  const Num n = *as_number(number_input(in, "round", line));
  if (method == "common") {
    // The default method keeps the kind of number: floats go to round_half_even, integers stay
    // integers and are computed without a double, so large ones lose no digits.
    if (n.is_float) return Val::own(json::Value(round_half_even(n.d, precision)));
    if (precision >= 0) return Val::own(json::Value(n.i));
    if (precision < -18) return Val::own(json::Value(std::int64_t{0}));
    std::int64_t scale = 1;
    // 10^18 is the largest power of ten that fits in 64 bits, so with at most 18 steps the product
    // cannot overflow.
    for (std::int64_t k = 0; k < -precision; ++k) scale *= 10;
    // C++ division truncates towards zero, so a negative remainder is shifted to make q the floor
    // and r lie in [0, scale). For -25 with precision -1, q = -2 and r = -5 become q = -3 and r =
    // 5.
    std::int64_t q = n.i / scale, r = n.i % scale;
    if (r < 0) {
      q -= 1;
      r += scale;
    }
    // A tie goes to the even quotient: in the example above 5 * 2 equals 10 and -3 is odd, so q
    // becomes -2 and the result is -20. r * 2 stays below 2 * 10^18 and cannot overflow.
    if (r * 2 > scale || (r * 2 == scale && (q & 1))) q += 1;
    std::int64_t out = 0;
    // Rounding up can leave the range: 9223372036854775807 with precision -1 would be
    // 9223372036854775810.
    if (__builtin_mul_overflow(q, scale, &out)) fail(line, "integer overflow");
    return Val::own(json::Value(out));
  }
  // ceil and floor return a float even for an integer input. 42.55 with precision 1 and floor
  // becomes 425.5, then 425, then 42.5.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = to_double(n) * scale;
  return Val::own(json::Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale));
}

Val f_tojson(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "tojson", {"indent"}, args, line);
  rt.copy(in, line);  // charges the size and checks the nesting
  if (p.given(rt, 0)) {
    // Values out of range are clamped and not refused: an indent of 100 is treated as 64 and -1 as
    // 0. An indent of none selects the other form below.
    const std::int64_t indent = std::clamp<std::int64_t>(p.integer(rt, 0, 0), 0, 64);
    return text_val(rt, json::dump_pretty(in.get(), static_cast<int>(indent)), line);
  }
  return text_val(rt, json::dump_spaced(in.get()), line);
}

Val f_abs(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "abs", {}, args, line);
  const Num n = *as_number(number_input(in, "abs", line));
  if (n.is_float) return Val::own(json::Value(std::fabs(n.d)));
  // The positive counterpart of INT64_MIN does not fit in 64 bits, so negating it would overflow.
  if (n.i == INT64_MIN) fail(line, "integer overflow");
  return Val::own(json::Value(n.i < 0 ? -n.i : n.i));
}

Val f_list(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "list", {}, args, line);
  return Val::own(copy_all(rt, iterate(rt, in, line), line));
}

Val f_reverse(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "reverse", {}, args, line);
  if (in.get().is_string()) {
    // Reversed by code point, since reversing bytes would tear multi-byte sequences apart.
    std::u32string s = util::utf8_decode(in.get().get_string());
    rt.charge(in.get().get_string().size(), line);
    std::reverse(s.begin(), s.end());
    return text_val(rt, util::utf8_encode(s), line);
  }
  std::vector<Val> items = iterate(rt, in, line);
  std::reverse(items.begin(), items.end());
  return Val::own(copy_all(rt, items, line));
}

// Keys are computed once per item before sorting, so attribute lookups and lower-casing are not
// repeated for each comparison. ["b", "A", "a"]|sort compares "b", "a", "a" and returns ["A", "a",
// "b"].
Val f_sort(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "sort", {"reverse", "case_sensitive", "attribute"}, args, line);
  const bool reverse = p.flag(rt, 0, false);
  const bool case_sensitive = p.flag(rt, 1, false);
  std::vector<std::pair<Val, Val>> keyed;
  for (const Val& item : iterate(rt, in, line))
    keyed.emplace_back(key_of(rt, item, p, 2, case_sensitive, line), item);
  charge_sort(rt, keyed.size(), line);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const int c = order(rt, a.first, b.first, line);
    // Reversing flips the comparison and not the finished list, so equal items keep their input
    // order in both directions: the example above reversed gives ["b", "A", "a"].
    return reverse ? c > 0 : c < 0;
  });
  json::Array out;
  out.reserve(keyed.size());
  for (const auto& kv : keyed) out.push_back(rt.copy(kv.second, line));
  return Val::own(std::move(out));
}

Val min_max(Runtime& rt, const Val& in, const CallArgs& args, int line, bool want_max) {
  Params p("filter", want_max ? "max" : "min", {"case_sensitive", "attribute"}, args, line);
  const bool case_sensitive = p.flag(rt, 0, false);
  // An undefined `best` means that no item has been taken yet. This is unambiguous because key_of
  // refuses undefined items.
  Val best, best_key;
  for (const Val& item : iterate(rt, in, line)) {
    Val key = key_of(rt, item, p, 1, case_sensitive, line);
    // The first of several equal items wins, since only a strictly better key replaces it. The
    // test is for exactly 1 or -1, so it depends on compare_values returning those values and not
    // just any positive or negative number.
    if (!best.defined() || order(rt, key, best_key, line) == (want_max ? 1 : -1)) {
      best = item;
      best_key = std::move(key);
    }
  }
  if (!best.defined())
    return Val::undefined(fmt::format("no {} item, the sequence was empty", p.what()));
  return best;
}

Val f_min(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  return min_max(rt, in, args, line, false);
}
Val f_max(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  return min_max(rt, in, args, line, true);
}

// Adds with the "+" operator of the template language, so its rules on types apply to each step.
// An empty input returns the start value, 0 by default.
Val f_sum(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "sum", {"attribute", "start"}, args, line);
  Val total = p.has(1) ? p.val(1) : Val::own(json::Value(std::int64_t{0}));
  for (const Val& item : iterate(rt, in, line)) {
    const Val v = p.given(rt, 0) ? attribute_of(rt, item, p.value(rt, 0), line) : item;
    total = binary_op(rt, "+", total, v, line);
  }
  return total;
}

// Keeps the first item of each group of equal keys, in input order: ["a", "A", "b"]|unique gives
// ["a", "b"]. Each key is compared with the keys kept so far, so 1000 distinct items need 1000 *
// 999 / 2 = 499500 comparisons.
Val f_unique(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "unique", {"case_sensitive", "attribute"}, args, line);
  const bool case_sensitive = p.flag(rt, 0, false);
  std::vector<Val> seen;
  json::Array out;
  for (const Val& item : iterate(rt, in, line)) {
    Val key = key_of(rt, item, p, 1, case_sensitive, line);
    bool dup = false;
    for (const Val& s : seen)
      if ((dup = values_equal(rt, s.get(), key.get(), line))) break;
    if (dup) continue;
    seen.push_back(std::move(key));
    out.push_back(rt.copy(item, line));
  }
  return Val::own(std::move(out));
}

// Positional arguments from `from` on, with all named ones.
CallArgs rest_args(const CallArgs& args, std::size_t from) {
  CallArgs rest;
  for (std::size_t i = from; i < args.positional.size(); ++i)
    rest.positional.push_back(args.positional[i]);
  // Named arguments go to the inner filter or test as they are, and that callee refuses the names
  // it does not know.
  rest.named = args.named;
  return rest;
}

// The caller must have checked that argument i exists.
std::string name_arg(Runtime& rt, const CallArgs& args, std::size_t i, std::string_view filter,
                     int line) {
  rt.require(args.positional[i], line);
  const json::Value& v = args.positional[i].get();
  if (!v.is_string())
    fail(line, fmt::format("filter '{}': expected a name, got '{}'", filter, type_name(v)));
  return std::string(v.get_string());
}

// Has two forms, told apart by whether there is a positional argument. Without one, `attribute` is
// looked up in each item; with one, it names a filter that gets the remaining arguments. So
// map("name") looks for a filter, not for an attribute. The filter may be map again:
// [["a"]]|map("map", "upper") gives [["A"]].
Val f_map(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  std::vector<Val> items = iterate(rt, in, line);
  json::Array out;
  out.reserve(items.size());
  if (args.positional.empty()) {
    // Arguments are bound to names only in this form. In the other one they belong to the inner
    // filter, and its own Params checks them.
    Params p("filter", "map", {"attribute", "default"}, args, line);
    if (!p.has(0)) fail(line, "filter 'map' needs a filter name or attribute=...");
    for (const Val& item : items) {
      Val v = attribute_of(rt, item, p.value(rt, 0), line);
      // The default replaces only an undefined attribute; one that is present and none stays none.
      if (!v.defined() && p.has(1)) v = p.val(1);
      out.push_back(rt.copy(v, line));
    }
    return Val::own(std::move(out));
  }
  const std::string filter = name_arg(rt, args, 0, "map", line);
  // Checked before the loop, so an unknown name is an error even for an empty list.
  if (!is_filter(filter)) fail(line, fmt::format("no filter named '{}'", filter));
  const CallArgs rest = rest_args(args, 1);
  for (const Val& item : items)
    out.push_back(rt.copy(apply_filter(rt, filter, item, rest, line), line));
  return Val::own(std::move(out));
}

// Shared by four filters: `by_attr` says whether a leading attribute argument is read, `keep_when`
// which test outcome keeps an item. Positional arguments are read in the order attribute, test
// name, test arguments. In users|selectattr("age", "gt", 18) the attribute is "age", the test is
// "gt" and 18 is left for the test.
Val select_impl(Runtime& rt, const Val& in, const CallArgs& args, int line, bool by_attr,
                bool keep_when) {
  const std::string_view fname =
      by_attr ? (keep_when ? "selectattr" : "rejectattr") : (keep_when ? "select" : "reject");
  std::size_t next = 0;
  const json::Value* attr = nullptr;
  if (by_attr) {
    if (args.positional.empty()) fail(line, fmt::format("filter '{}' needs an attribute", fname));
    rt.require(args.positional[0], line);
    attr = &args.positional[0].get();
    next = 1;
  }
  std::string test;
  if (args.positional.size() > next) {
    test = name_arg(rt, args, next, fname, line);
    if (!is_test(test)) fail(line, fmt::format("no test named '{}'", test));
    ++next;
  }
  const CallArgs rest = rest_args(args, next);
  json::Array out;
  for (const Val& item : iterate(rt, in, line)) {
    const Val v = attr ? attribute_of(rt, item, *attr, line) : item;
    bool ok;
    // Without a test name the value's own truth decides, and an undefined value is an error.
    if (test.empty()) {
      rt.require(v, line);
      ok = truthy(v.get());
    } else {
      // A missing attribute passes only to tests that accept undefined values: selectattr("email",
      // "defined") drops such items, while "gt" fails on them.
      if (!v.defined() && !test_accepts_undefined(test)) rt.require(v, line);
      ok = apply_test(rt, test, v, rest, line);
    }
    // The whole item goes to the output, even when the test looked at one of its attributes.
    if (ok == keep_when) out.push_back(rt.copy(item, line));
  }
  return Val::own(std::move(out));
}

Val f_select(Runtime& rt, const Val& in, const CallArgs& a, int line) {
  return select_impl(rt, in, a, line, false, true);
}
Val f_reject(Runtime& rt, const Val& in, const CallArgs& a, int line) {
  return select_impl(rt, in, a, line, false, false);
}
Val f_selectattr(Runtime& rt, const Val& in, const CallArgs& a, int line) {
  return select_impl(rt, in, a, line, true, true);
}
Val f_rejectattr(Runtime& rt, const Val& in, const CallArgs& a, int line) {
  return select_impl(rt, in, a, line, true, false);
}

// Turns an object into a list of [key, value] pairs in the object's own order. It serves the items
// filter, the items() method and dictsort, and fails for anything but an object.
json::Array pairs_of(Runtime& rt, const Val& in, int line) {
  const json::Object* obj = in.get().if_object();
  if (!obj) fail(line, fmt::format("a mapping is needed, not '{}'", type_name(in.get())));
  json::Array out;
  out.reserve(obj->size());
  for (const auto& m : *obj) {
    json::Array pair;
    pair.emplace_back(json::String(m.key()));
    pair.push_back(rt.copy(in.part(m.value()), line));
    out.emplace_back(std::move(pair));
  }
  return out;
}

Val f_items(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "items", {}, args, line);
  return Val::own(pairs_of(rt, in, line));
}

Val f_dictsort(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "dictsort", {"case_sensitive", "by", "reverse"}, args, line);
  const bool case_sensitive = p.flag(rt, 0, false);
  const std::string by = p.text(rt, 1, "key");
  if (by != "key" && by != "value") fail(line, "filter 'dictsort': by must be 'key' or 'value'");
  const bool reverse = p.flag(rt, 2, false);
  // The pairs are held by a shared pointer so that the key references below can share ownership.
  // `keyed` also stores plain pointers to the pairs; they stay valid because the array is constant
  // and lives until the function returns.
  auto pairs = std::make_shared<const json::Value>(pairs_of(rt, in, line));
  std::vector<std::pair<Val, const json::Value*>> keyed;
  for (const auto& pair : pairs->get_array()) {
    Val key = Val::ref(pair.get_array()[by == "key" ? 0 : 1], pairs);
    // Only the comparison key is lowered, so {"a": 1, "B": 2} sorts as "a", "B" and the output
    // keeps the capital.
    if (!case_sensitive && key.get().is_string())
      key = Val::own(json::String(to_lower_text(key.get().get_string())));
    keyed.emplace_back(std::move(key), &pair);
  }
  charge_sort(rt, keyed.size(), line);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const int c = order(rt, a.first, b.first, line);
    return reverse ? c > 0 : c < 0;
  });
  json::Array out;
  for (const auto& kv : keyed) out.push_back(*kv.second);
  return Val::own(std::move(out));
}

Val f_indent(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "indent", {"width", "first", "blank"}, args, line);
  std::string pad;
  // A string is used as the line prefix itself, as in indent("> "); otherwise the width is a
  // number of spaces, and a negative one counts as 0.
  if (p.has(0) && p.value(rt, 0).is_string()) {
    pad = std::string(p.value(rt, 0).get_string());
  } else {
    const std::int64_t width = p.integer(rt, 0, 4);
    // The width comes from the template, so it is checked before the padding is allocated.
    rt.check_string(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), line);
    pad.assign(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), ' ');
  }
  const bool first = p.flag(rt, 1, false);
  const bool blank = p.flag(rt, 2, false);
  // split_lines drops a final line break; the extra newline preserves it. "a\n" becomes "a\n\n",
  // which splits into "a" and an empty line and is joined to "a\n" again. Line ends of other kinds
  // come out as "\n".
  const std::string s = text_of(rt, in, line) + "\n";
  const auto lines = split_lines(s);
  std::string out;
  auto add = [&](std::string_view piece) {
    rt.limit_string(out.size() + piece.size(), line);
    rt.charge(piece.size(), line);
    out.append(piece);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      add("\n");
      // Empty lines get no padding unless `blank` is set: with width 2, "a\n\nb" becomes "a\n\n
      // b", and with `blank` "a\n  \n  b".
      if (blank || !lines[i].empty()) add(pad);
    }
    add(lines[i]);
  }
  // The loop leaves the first line alone, so its padding is added here, even when that line is
  // empty.
  if (first) out = pad + out;
  return text_val(rt, std::move(out), line);
}

Val f_wordcount(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "wordcount", {}, args, line);
  const std::string s = text_of(rt, in, line);
  std::int64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const bool w = word_char(util::utf8_next(s, pos));
    // Counts the changes from non-word to word characters. An apostrophe separates words, so
    // "don't stop" counts as 3.
    if (w && !in_word) ++words;
    in_word = w;
  }
  return Val::own(json::Value(words));
}

// The result is an ordinary string without a mark, so a second escape works on text that is
// already escaped.
Val f_escape(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "escape", {}, args, line);
  const std::string s = text_of(rt, in, line);
  std::string out = util::html_escape(s, util::HtmlQuotes::both);
  return text_val(rt, std::move(out), line);
}

// Returns the input unchanged and unmarked; a later escape still applies to it.
Val f_safe(Runtime& rt, const Val& in, const CallArgs& args, int line) {
  Params p("filter", "safe", {}, args, line);
  return in;
}

const std::unordered_map<std::string_view, FilterFn>& filters() {
  // Built on first use and constant from then on; the keys are views of string literals, which
  // live as long as the program. Whether a filter takes undefined input is not recorded here but
  // in filter_accepts_undefined, so a new filter of that sort needs a change in both places.
  static const std::unordered_map<std::string_view, FilterFn> table = {
      {"default", f_default},
      {"d", f_default},
      {"length", f_length},
      {"count", f_length},
      {"join", f_join},
      {"upper", f_upper},
      {"lower", f_lower},
      {"title", f_title},
      {"capitalize", f_capitalize},
      {"trim", f_trim},
      {"replace", f_replace},
      {"truncate", f_truncate},
      {"first", f_first},
      {"last", f_last},
      {"string", f_string},
      {"int", f_int},
      {"float", f_float},
      {"round", f_round},
      {"tojson", f_tojson},
      {"abs", f_abs},
      {"list", f_list},
      {"reverse", f_reverse},
      {"sort", f_sort},
      {"min", f_min},
      {"max", f_max},
      {"sum", f_sum},
      {"unique", f_unique},
      {"map", f_map},
      {"select", f_select},
      {"reject", f_reject},
      {"selectattr", f_selectattr},
      {"rejectattr", f_rejectattr},
      {"items", f_items},
      {"dictsort", f_dictsort},
      {"indent", f_indent},
      {"wordcount", f_wordcount},
      {"escape", f_escape},
      {"e", f_escape},
      {"safe", f_safe},
  };
  return table;
}

// ---------------------------------------------------------------- tests

using TestFn = bool (*)(Runtime&, const Val&, const CallArgs&, int);

// Goes by the stored kind and not by the value, so booleans and whole floats such as 2.0 are not
// integers.
bool is_int_kind(const json::Value& v) { return v.is_int64() || v.is_uint64(); }

// The tests from here to t_sequence can be called with an undefined value, so the ones that read
// it check defined() first. get() must not be reached without that check.
bool t_defined(Runtime&, const Val& v, const CallArgs&, int) { return v.defined(); }
bool t_undefined(Runtime&, const Val& v, const CallArgs&, int) { return !v.defined(); }
bool t_none(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_null();
}
bool t_boolean(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_bool();
}
bool t_true(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_bool() && v.get().get_bool();
}
bool t_false(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_bool() && !v.get().get_bool();
}
bool t_integer(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && is_int_kind(v.get());
}
bool t_float(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_double();
}
bool t_number(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && as_number(v.get()).has_value();
}
bool t_string(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_string();
}
bool t_mapping(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && v.get().is_object();
}
// Strings and objects count as sequences too, and the table uses the same function for "iterable".
bool t_sequence(Runtime&, const Val& v, const CallArgs&, int) {
  return v.defined() && (v.get().is_string() || v.get().is_array() || v.get().is_object());
}

// Refuses floats even if they are whole. It reads the value without a defined() check, because
// apply_test has already rejected undefined input for the tests that use it.
std::int64_t int_input(const Val& v, std::string_view test, int line) {
  const auto n = as_number(v.get());
  if (!n || n->is_float)
    fail(line, fmt::format("test '{}' needs an integer, not '{}'", test, type_name(v.get())));
  return n->i;
}

bool t_odd(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "odd", {}, a, line);
  // The lowest bit is also right for negative numbers, whereas -3 % 2 is -1 in C++ and would fail
  // a comparison with 1.
  return (int_input(v, "odd", line) & 1) != 0;
}
bool t_even(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "even", {}, a, line);
  return (int_input(v, "even", line) & 1) == 0;
}
bool t_divisibleby(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "divisibleby", {"num"}, a, line);
  if (!p.has(0)) fail(line, "test 'divisibleby' needs a number");
  const std::int64_t d = p.integer(rt, 0, 1);
  if (d == 0) fail(line, "integer division or modulo by zero");
  const std::int64_t x = int_input(v, "divisibleby", line);
  // Everything is divisible by -1, and the shortcut is needed because INT64_MIN % -1 overflows.
  return d == -1 || x % d == 0;
}

// One template gives a separate function pointer per operator. `Kind` is an index into kOps, and
// the numbers in the tests() table and in the switch must agree with that order. Error messages
// name the operator, so a failing "lessthan" is reported as "<".
template <int Kind>
bool t_compare(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  static constexpr std::string_view kOps[] = {"==", "!=", "<", "<=", ">", ">="};
  Params p("test", kOps[Kind], {"other"}, a, line);
  if (!p.has(0)) fail(line, fmt::format("test '{}' needs a value to compare with", kOps[Kind]));
  const json::Value& other = p.value(rt, 0);
  if (Kind == 0) return values_equal(rt, v.get(), other, line);
  if (Kind == 1) return !values_equal(rt, v.get(), other, line);
  const int c = compare_values(rt, v.get(), other, kOps[Kind], line);
  // Must come before the switch, which would read the marker as an ordinary comparison result.
  // Values without an order fail all four ordering tests.
  if (c == kUnordered) return false;
  switch (Kind) {
    case 2:
      return c < 0;
    case 3:
      return c <= 0;
    case 4:
      return c > 0;
    default:
      return c >= 0;
  }
}

bool t_in(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "in", {"seq"}, a, line);
  if (!p.has(0)) fail(line, "test 'in' needs a sequence");
  return contains(rt, v, p.val(0), line);
}

// Follows Python's islower and isupper: at least one character must have case, and those that do
// must have the wanted one. For lower, "abc1" is true, while "aBc" and "123" are false. Values
// that are not strings give false.
bool cased_all(const Val& v, bool want_lower) {
  if (!v.get().is_string()) return false;
  const std::string_view s = v.get().get_string();
  bool cased = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = util::utf8_next(s, pos);
    const char32_t l = lower(c), u = upper(c);
    // Equal mappings mean a character without case, such as a digit, which is skipped. A
    // title-case digraph like U+01C5 differs from both of its mappings and fails either test.
    if (l == u) continue;
    cased = true;
    if (want_lower ? c != l : c != u) return false;
  }
  return cased;
}
bool t_lower(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "lower", {}, a, line);
  // Charged by length because the whole string may be scanned; other values cost one unit.
  rt.charge(v.get().is_string() ? v.get().get_string().size() : 1, line);
  return cased_all(v, true);
}
bool t_upper(Runtime& rt, const Val& v, const CallArgs& a, int line) {
  Params p("test", "upper", {}, a, line);
  rt.charge(v.get().is_string() ? v.get().get_string().size() : 1, line);
  return cased_all(v, false);
}

struct TestEntry {
  TestFn fn;
  // Read by apply_test and select_impl to decide whether an undefined value may reach the function
  // or is an error beforehand.
  bool accepts_undefined;
};

const std::unordered_map<std::string_view, TestEntry>& tests() {
  // Several names may share a function, and the t_compare entries choose their operator by index.
  // An entry marked true must have a function that checks defined() itself.
  static const std::unordered_map<std::string_view, TestEntry> table = {
      {"defined", {t_defined, true}},
      {"undefined", {t_undefined, true}},
      {"none", {t_none, true}},
      {"boolean", {t_boolean, true}},
      {"true", {t_true, true}},
      {"false", {t_false, true}},
      {"integer", {t_integer, true}},
      {"float", {t_float, true}},
      {"number", {t_number, true}},
      {"string", {t_string, true}},
      {"mapping", {t_mapping, true}},
      {"sequence", {t_sequence, true}},
      {"iterable", {t_sequence, true}},
      {"odd", {t_odd, false}},
      {"even", {t_even, false}},
      {"divisibleby", {t_divisibleby, false}},
      {"eq", {t_compare<0>, false}},
      {"equalto", {t_compare<0>, false}},
      {"ne", {t_compare<1>, false}},
      {"lt", {t_compare<2>, false}},
      {"lessthan", {t_compare<2>, false}},
      {"le", {t_compare<3>, false}},
      {"gt", {t_compare<4>, false}},
      {"greaterthan", {t_compare<4>, false}},
      {"ge", {t_compare<5>, false}},
      {"in", {t_in, false}},
      {"lower", {t_lower, false}},
      {"upper", {t_upper, false}},
  };
  return table;
}

// ---------------------------------------------------------------- methods

std::vector<std::string> split_text(Runtime& rt, std::string_view s, const Params& p, int line) {
  // Counts splits and not parts, so "a,b,c".split(",", 1) gives ["a", "b,c"]. A negative value
  // means no limit.
  std::int64_t maxsplit = p.integer(rt, 1, -1);
  if (maxsplit < 0) maxsplit = INT64_MAX;
  std::vector<std::string> parts;
  rt.charge(s.size(), line);
  // With a separator, empty fields are kept: "a,,b" gives "a", "" and "b". The rest of the text is
  // appended after the loop in any case, so there is at least one part, even for an empty string.
  if (p.given(rt, 0)) {
    const std::string sep = p.text(rt, 0, "");
    if (sep.empty()) fail(line, "split: empty separator");
    std::size_t pos = 0;
    while (static_cast<std::int64_t>(parts.size()) < maxsplit) {
      const std::size_t at = s.find(sep, pos);
      if (at == std::string_view::npos) break;
      parts.emplace_back(s.substr(pos, at - pos));
      pos = at + sep.size();
    }
    parts.emplace_back(s.substr(pos));
    return parts;
  }
  // Without a separator, runs of whitespace divide the text and produce no empty parts: "  a  b "
  // gives ["a", "b"], and blank text gives an empty list.
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < s.size()) {
      // Decoding goes through a copy of the position, so that pos stays on the first character
      // that is not whitespace.
      std::size_t next = pos;
      if (!util::is_unicode_space(util::utf8_next(s, next))) break;
      pos = next;
    }
  };
  skip_space();
  while (pos < s.size()) {
    if (static_cast<std::int64_t>(parts.size()) == maxsplit) {
      // Once the limit is reached, the remainder is taken whole, with its inner and trailing
      // whitespace: "a b  c ".split(none, 1) gives ["a", "b  c "].
      parts.emplace_back(s.substr(pos));
      break;
    }
    const std::size_t start = pos;
    std::size_t end = pos;
    while (pos < s.size()) {
      std::size_t next = pos;
      if (util::is_unicode_space(util::utf8_next(s, next))) break;
      pos = end = next;
    }
    parts.emplace_back(s.substr(start, end - start));
    skip_space();
  }
  return parts;
}

bool affix_match(Runtime& rt, std::string_view s, const json::Value& affix, bool prefix, int line) {
  auto one = [&](const json::Value& a) {
    if (!a.is_string())
      fail(line, fmt::format("{} needs a string or a list of strings, not '{}'",
                             prefix ? "startswith" : "endswith", type_name(a)));
    const std::string_view x = a.get_string();
    // substr shortens the prefix when `s` is too short, and the comparison then fails by itself.
    // The suffix needs the size test first, because the subtraction would wrap around.
    return prefix ? s.substr(0, x.size()) == x
                  : s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
  };
  // A list matches if one of its strings does, and an empty list never does. The scan stops at the
  // first match, so a later element that is not a string goes unnoticed.
  if (const json::Array* list = affix.if_array()) {
    rt.charge(list->size(), line);
    for (const auto& a : *list)
      if (one(a)) return true;
    return false;
  }
  return one(affix);
}

Val string_method(Runtime& rt, const Val& target, std::string_view name, const CallArgs& args,
                  int line) {
  // The caller has made sure that the target is a string. The view points into it, so the target
  // must stay alive during the call.
  const std::string_view s = target.get().get_string();
  if (name == "upper") return f_upper(rt, target, args, line);
  if (name == "lower") return f_lower(rt, target, args, line);
  if (name == "title") return f_title(rt, target, args, line);
  if (name == "capitalize") return f_capitalize(rt, target, args, line);
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    Params p("method", name, {"chars"}, args, line);
    rt.charge(s.size(), line);
    // "strip" works on both ends, and each of the other two names switches one end off.
    const bool left = name != "rstrip", right = name != "lstrip";
    if (!p.given(rt, 0)) return text_val(rt, strip_impl(s, nullptr, left, right), line);
    const std::u32string chars = util::utf8_decode(p.text(rt, 0, ""));
    return text_val(rt, strip_impl(s, &chars, left, right), line);
  }
  if (name == "startswith" || name == "endswith") {
    Params p("method", name, {"affix"}, args, line);
    if (!p.has(0)) fail(line, fmt::format("{} needs an argument", name));
    return bool_val(affix_match(rt, s, p.value(rt, 0), name == "startswith", line));
  }
  if (name == "split") {
    Params p("method", name, {"sep", "maxsplit"}, args, line);
    json::Array out;
    for (auto& part : split_text(rt, s, p, line)) out.emplace_back(json::String(part));
    return Val::own(std::move(out));
  }
  if (name == "replace") {
    Params p("method", name, {"old", "new", "count"}, args, line);
    if (!p.has(0) || !p.has(1)) fail(line, "replace needs the old and the new text");
    return text_val(
        rt, replace_text(rt, s, p.text(rt, 0, ""), p.text(rt, 1, ""), p.integer(rt, 2, -1), line),
        line);
  }
  if (name == "join") {
    Params p("method", name, {"iterable"}, args, line);
    if (!p.has(0)) fail(line, "join needs a sequence");
    // The roles are swapped for the join filter: in ",".join(items) the target is the separator
    // and the argument is the input.
    CallArgs sep;
    sep.positional.push_back(target);
    return f_join(rt, p.val(0), sep, line);
  }
  // fail throws, so no return value is needed on this path.
  fail(line, fmt::format("'str' object has no method '{}'", name));
}

Val object_method(Runtime& rt, const Val& target, std::string_view name, const CallArgs& args,
                  int line) {
  const json::Object& obj = target.get().get_object();
  if (name == "items") {
    Params p("method", name, {}, args, line);
    return Val::own(pairs_of(rt, target, line));
  }
  if (name == "keys" || name == "values") {
    Params p("method", name, {}, args, line);
    json::Array out;
    out.reserve(obj.size());
    // Keys and values are listed in the same order, the one pairs_of uses too, so the three
    // methods match up by position.
    for (const auto& m : obj) {
      if (name == "keys")
        out.emplace_back(json::String(m.key()));
      else
        out.push_back(rt.copy(target.part(m.value()), line));
    }
    return Val::own(std::move(out));
  }
  if (name == "get") {
    Params p("method", name, {"key", "default"}, args, line);
    if (!p.has(0)) fail(line, "get needs a key");
    const json::Value& key = p.value(rt, 0);
    // Object keys are strings, so a key of another kind cannot match and leads to the default. A
    // key that is present with the value none returns that none, not the default.
    if (key.is_string())
      if (const json::Value* v = json::find(obj, key.get_string())) return target.part(*v);
    // Without a default, a missing key gives none, whereas attribute access on it gives undefined.
    return p.has(1) ? p.val(1) : Val::own(json::Value(nullptr));
  }
  fail(line, fmt::format("'dict' object has no method '{}'", name));
}

}  // namespace

std::string strip_text(std::string_view s) { return strip_impl(s, nullptr, true, true); }

bool is_filter(std::string_view name) { return filters().count(name) > 0; }
bool is_test(std::string_view name) { return tests().count(name) > 0; }
// The names are fixed here because the filter table has no field for this; both spellings of the
// filter must be listed.
bool filter_accepts_undefined(std::string_view name) { return name == "default" || name == "d"; }
bool test_accepts_undefined(std::string_view name) {
  const auto it = tests().find(name);
  // An unknown name gives false and no error; select_impl has already checked the name with
  // is_test.
  return it != tests().end() && it->second.accepts_undefined;
}

// The common entry for filters, also used by map for its inner filter. Rejecting undefined input
// here is what lets the filter functions read the input without checking it themselves.
Val apply_filter(Runtime& rt, std::string_view name, const Val& input, const CallArgs& args,
                 int line) {
  const auto it = filters().find(name);
  if (it == filters().end()) fail(line, fmt::format("no filter named '{}'", name));
  if (!input.defined() && !filter_accepts_undefined(name)) rt.require(input, line);
  // A flat charge per call, so that many calls on small values still use up the work limit.
  rt.charge(1, line);
  return it->second(rt, input, args, line);
}

bool apply_test(Runtime& rt, std::string_view name, const Val& input, const CallArgs& args,
                int line) {
  const auto it = tests().find(name);
  if (it == tests().end()) fail(line, fmt::format("no test named '{}'", name));
  // The counterpart of the check in apply_filter, but decided by the test's own table entry.
  if (!input.defined() && !it->second.accepts_undefined) rt.require(input, line);
  rt.charge(1, line);
  return it->second.fn(rt, input, args, line);
}

// Only strings and objects have methods. The check for undefined comes first, since the dispatch
// below reads the value.
Val call_method(Runtime& rt, const Val& target, std::string_view name, const CallArgs& args,
                int line) {
  rt.require(target, line);
  rt.charge(1, line);
  if (target.get().is_string()) return string_method(rt, target, name, args, line);
  if (target.get().is_object()) return object_method(rt, target, name, args, line);
  fail(line, fmt::format("'{}' object has no method '{}'", type_name(target.get()), name));
}

// Must name the same functions as the branches of call_global.
bool is_global(std::string_view name) { return name == "range" || name == "dict"; }

Val call_global(Runtime& rt, std::string_view name, const CallArgs& args, int line) {
  if (name == "range") {
    Params p("function", "range", {"start", "stop", "step"}, args, line);
    if (!p.has(0)) fail(line, "range needs at least one argument");
    std::int64_t start = 0, stop = 0;
    // As in Python, a single argument is the end and not the start: range(5) arrives in the
    // "start" slot but is read as `stop`, with a start of 0.
    if (p.has(1)) {
      start = p.integer(rt, 0, 0);
      stop = p.integer(rt, 1, 0);
    } else {
      stop = p.integer(rt, 0, 0);
    }
    const std::int64_t step = p.integer(rt, 2, 1);
    // Ruled out before the count is computed, because the step is its divisor.
    if (step == 0) fail(line, "range step must not be zero");
    // Count in 128 bits: the bounds may be anywhere in the 64-bit range.
    const __int128 span =
        step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    // The step is widened before it is negated, since the positive counterpart of INT64_MIN does
    // not fit in 64 bits.
    const __int128 mag = step > 0 ? step : -static_cast<__int128>(step);
    // Division rounded up, with 0 for an empty range. range(0, 10, 3) gives (10 + 2) / 3 = 4
    // items: 0, 3, 6, 9. range(5, 0, -2) gives (5 + 1) / 2 = 3 items: 5, 3, 1.
    const __int128 count = span <= 0 ? 0 : (span + mag - 1) / mag;
    // Checked before memory is reserved, so a huge range costs nothing but the error.
    if (count > static_cast<__int128>(rt.limits().max_loop_iterations))
      fail(line, fmt::format("range of more than {} items", rt.limits().max_loop_iterations));
    rt.charge(static_cast<std::size_t>(count), line);
    json::Array out;
    out.reserve(static_cast<std::size_t>(count));
    // The 128-bit index makes the multiplication wide as well. Each value lies between start and
    // stop, so the conversion back to 64 bits is exact.
    for (__int128 i = 0; i < count; ++i)
      out.emplace_back(static_cast<std::int64_t>(start + i * step));
    return Val::own(std::move(out));
  }
  if (name == "dict") {
    if (!args.positional.empty()) fail(line, "dict takes keyword arguments only");
    json::Object out;
    // Values are copied through the runtime, so the new object is charged for its contents and
    // does not depend on the arguments.
    for (const auto& [k, v] : args.named) out[k] = rt.copy(v, line);
    return Val::own(std::move(out));
  }
  fail(line, fmt::format("'{}' is undefined", name));
}

}  // namespace corvane::text::detail
