// The serializer: compact, spaced and indented layouts, ensure_ascii, U+FFFD for invalid UTF-8.
// Everything is appended to one std::string; no per-value allocations.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "corvane/json/json.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Byte classes for string escaping: 0 copied as is, 1 short escape or \u00XX, 2 DEL (escaped only
// under ensure_ascii), 3 start of a multi-byte UTF-8 sequence (or a stray byte).
constexpr auto kByteClass = [] {
  // The struct wraps the array because a lambda cannot return a bare one. Value initialisation
  // zeroes the table, so bytes not set below are copied as they are.
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 1;
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 1;
  t.v[0x7F] = 2;
  // The counter is an int because an unsigned char could never reach 0x100 and the loop would not
  // end.
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 3;
  return t;
}();

// Appends one value to a string it does not own, leaving earlier contents in place. value() picks
// the form by kind, and array() and object() call it again with depth + 1, so the call stack grows
// with the nesting of the document.
class Writer {
 public:
  // Indentation takes precedence over spacing: a line break follows each comma, so no space is
  // added there. A negative indent becomes 0, which still breaks lines but adds no leading spaces.
  // pretty_ must stay declared before the separators, whose initialisers read it.
  Writer(std::string& out, const DumpOptions& options)
      : out_(out),
        ensure_ascii_(options.ensure_ascii),
        pretty_(options.indent.has_value()),
        indent_(options.indent ? std::max(0, *options.indent) : 0),
        item_sep_(!pretty_ && options.spaced ? std::string_view(", ") : std::string_view(",")),
        key_sep_(pretty_ || options.spaced ? std::string_view(": ") : std::string_view(":")) {}

  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::null:
        out_.append("null", 4);
        break;
      case Kind::bool_:
        if (v.get_bool())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        break;
      case Kind::int64:
        integer(v.get_int64());
        break;
      case Kind::uint64:
        integer(v.get_uint64());
        break;
      case Kind::double_:
        number(v.get_double());
        break;
      case Kind::string:
        string(v.get_string());
        break;
      case Kind::array:
        array(v.get_array(), depth);
        break;
      case Kind::object:
        object(v.get_object(), depth);
        break;
    }
  }

 private:
  void array(const Array& a, int depth) {
    // Empty containers stay on one line even in the indented layout.
    if (a.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& item : a) {
      if (!first) out_.append(item_sep_);
      first = false;
      // With an indent of 2, the array [1,2] at depth 0 puts each item on its own line after two
      // spaces, and the closing bracket returns to the depth of the opening one.
      if (pretty_) newline(depth + 1);
      value(item, depth + 1);
    }
    if (pretty_) newline(depth);
    out_.push_back(']');
  }

  void object(const Object& o, int depth) {
    if (o.empty()) {
      out_.append("{}", 2);
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& member : o) {
      if (!first) out_.append(item_sep_);
      first = false;
      if (pretty_) newline(depth + 1);
      // Keys go through the same escaping as string values.
      string(member.key());
      out_.append(key_sep_);
      value(member.value(), depth + 1);
    }
    if (pretty_) newline(depth);
    out_.push_back('}');
  }

  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(indent_), ' ');
  }

  template <class Int>
  void integer(Int i) {
    // The longest results, the smallest int64 and the largest uint64, take 20 characters each. No
    // terminator is written, so the length comes from res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  // Python's repr of a float: shortest round-trip digits, fixed notation with at least one
  // fractional digit when the decimal exponent is in [-4, 16), otherwise d.ddde+XX.
  void number(double d) {
    // JSON has no notation for NaN or infinity, so such a value reads back as null.
    if (!std::isfinite(d)) {
      out_.append("null", 4);
      return;
    }
    // Negative zero compares equal to 0, so its sign has to be taken from the sign bit.
    if (d == 0) {
      if (std::signbit(d))
        out_.append("-0.0", 4);
      else
        out_.append("0.0", 3);
      return;
    }
    char sci[40];
    // Without a precision argument this gives the fewest digits that read back as the same double.
    // 1234.5 becomes "1.2345e+03", which the next steps split into digits "12345" and exponent 3.
    auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* end = res.ptr;
    char out[48];
    size_t n = 0;
    if (*p == '-') {
      out[n++] = '-';
      ++p;
    }
    // Mantissa digits without the point, then the exponent.
    char digits[24];
    size_t nd = 0;
    while (p < end && *p != 'e') {
      if (*p != '.') digits[nd++] = *p;
      ++p;
    }
    int exp = 0;
    // std::from_chars rejects a leading plus, so it is skipped along with the "e"; a minus is left
    // in place to be parsed.
    if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
    if (exp >= -4 && exp < 16) {
      if (exp >= 0) {
        size_t int_digits = static_cast<size_t>(exp) + 1;
        // For 1234.5 four digits go before the point and "5" after it. For 1e15 the single digit
        // is padded with 15 zeros, and ".0" keeps the number recognisable as a float.
        for (size_t k = 0; k < int_digits; ++k) out[n++] = k < nd ? digits[k] : '0';
        out[n++] = '.';
        if (nd > int_digits) {
          for (size_t k = int_digits; k < nd; ++k) out[n++] = digits[k];
        } else {
          out[n++] = '0';
        }
      } else {
        out[n++] = '0';
        out[n++] = '.';
        // 0.00012 has exponent -4 and digits "12", so three zeros are written after the point
        // before the digits.
        for (int k = -1; k > exp; --k) out[n++] = '0';
        for (size_t k = 0; k < nd; ++k) out[n++] = digits[k];
      }
    } else {
      out[n++] = digits[0];
      if (nd > 1) {
        out[n++] = '.';
        for (size_t k = 1; k < nd; ++k) out[n++] = digits[k];
      }
      out[n++] = 'e';
      out[n++] = exp < 0 ? '-' : '+';
      int a = exp < 0 ? -exp : exp;
      // The exponent has at least two digits: 1.5e-7 is written as "1.5e-07", and 1e16 as "1e+16".
      if (a < 10) out[n++] = '0';
      auto er = std::to_chars(out + n, out + sizeof out, a);
      n = static_cast<size_t>(er.ptr - out);
    }
    out_.append(out, n);
  }

  // Writes exactly four hex digits, so the argument must not exceed 0xFFFF; string() splits larger
  // code points first.
  void escape_u(unsigned v) {
    char buf[6] = {
        '\\',         'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
        kHex[v & 0xF]};
    out_.append(buf, 6);
  }

  void string(std::string_view sv) {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    const size_t n = sv.size();
    out_.push_back('"');
    // Bytes from run up to i are accepted but not yet written. Each escape must first flush them
    // and then set run past the escaped input, or text would be lost or written twice.
    size_t run = 0;  // start of the pending run copied verbatim
    size_t i = 0;
    while (i < n) {
      unsigned char c = s[i];
      unsigned char cls = kByteClass.v[c];
      if (cls == 0) {
        ++i;
        continue;
      }
      if (cls == 3) {
        size_t next = i;
        bool valid = false;
        const char32_t cp = util::utf8_next(sv, next, &valid);
        // A length of 0 marks an invalid sequence.
        const size_t len = valid ? next - i : 0;
        if (len && !ensure_ascii_) {
          i += len;
          continue;
        }
        out_.append(sv.data() + run, i - run);
        if (!len) {
          if (ensure_ascii_)
            escape_u(0xFFFD);
          else
            out_.append(kReplacementUtf8);
          // Only one byte is skipped, so a good character right after a bad byte is still
          // recognised.
          i += 1;
        } else {
          if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            escape_u(0xD800 + static_cast<unsigned>(v >> 10));
            escape_u(0xDC00 + static_cast<unsigned>(v & 0x3FF));
          } else {
            escape_u(static_cast<unsigned>(cp));
          }
          i += len;
        }
        run = i;
        continue;
      }
      if (cls == 2 && !ensure_ascii_) {
        ++i;
        continue;
      }
      out_.append(sv.data() + run, i - run);
      switch (c) {
        case '"':
          out_.append("\\\"", 2);
          break;
        case '\\':
          out_.append("\\\\", 2);
          break;
        case '\n':
          out_.append("\\n", 2);
          break;
        case '\r':
          out_.append("\\r", 2);
          break;
        case '\t':
          out_.append("\\t", 2);
          break;
        case '\b':
          out_.append("\\b", 2);
          break;
        case '\f':
          out_.append("\\f", 2);
          break;
        default:
          escape_u(c);
          break;
      }
      ++i;
      run = i;
    }
    // Writes what followed the last escape, or the whole text if nothing was escaped.
    out_.append(sv.data() + run, n - run);
    out_.push_back('"');
  }

  std::string& out_;
  const bool ensure_ascii_;
  const bool pretty_;
  const int indent_;
  const std::string_view item_sep_;
  const std::string_view key_sep_;
};

// A cheap first guess at the output size, so that small and medium documents need no regrowth.
size_t size_hint(const Value& v) {
  // Only the top level is examined, so the cost does not grow with the document. An object of 10
  // members reserves 322 bytes, and too low a guess merely lets the string grow.
  switch (v.kind()) {
    case Kind::string:
      return v.get_string().size() + 2;
    case Kind::array:
      return 2 + v.get_array().size() * 16;
    case Kind::object:
      return 2 + v.get_object().size() * 32;
    default:
      return 24;
  }
}

}  // namespace

std::string dump(const Value& value, const DumpOptions& options) {
  std::string out;
  out.reserve(size_hint(value));
  Writer(out, options).value(value, 0);
  return out;
}

void dump_to(std::string& out, const Value& value, const DumpOptions& options) {
  // Output is added after whatever out already holds, without reserving space first.
  Writer(out, options).value(value, 0);
}

}  // namespace corvane::json
