/*
 * Compares the JSON writer's output byte for byte with tables of expected text, covering layout,
 * string escaping, key order and numbers. Most tests build a value, dump it under one or more
 * option sets and name the failing row in the message. Several then feed the text to the strict
 * parser, so the writer is also held to producing text that reads back to the same value. The
 * option triples are positional: indent, ASCII-only output, then spaces after separators.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "corvane/json/json.hpp"

namespace corvane::json {
namespace {

// Builds a value from JSON text without going through our own parser.
Value doc(std::string_view text) { return boost::json::parse(text); }

// An indent of nullopt means a single line, while 0 still breaks lines but adds no leading spaces,
// so the two are different layouts.
struct LayoutCase {
  const char* name;
  DumpOptions options;
  const char* expected;
};

TEST(JsonDump, Layouts) {
  const Value v = doc(R"({"a":1,"b":[1,2,{"c":null}],"d":{},"e":[],"f":"x"})");
  // The first three rows double as the expected text for dump_compact, dump_spaced and dump_pretty
  // below, which pick them by index. Their order must not change.
  const LayoutCase cases[] = {
      {"compact", {}, R"({"a":1,"b":[1,2,{"c":null}],"d":{},"e":[],"f":"x"})"},
      {"spaced",
       {std::nullopt, false, true},
       R"({"a": 1, "b": [1, 2, {"c": null}], "d": {}, "e": [], "f": "x"})"},
      {"indent 2",
       {2, false, false},
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2,\n    {\n      \"c\": null\n    }\n  ],\n"
       "  \"d\": {},\n  \"e\": [],\n  \"f\": \"x\"\n}"},
      {"indent 0 keeps the line breaks",
       {0, false, false},
       "{\n\"a\": 1,\n\"b\": [\n1,\n2,\n{\n\"c\": null\n}\n],\n\"d\": {},\n\"e\": [],\n\"f\": "
       "\"x\"\n}"},
      {"indent wins over spaced",
       {2, false, true},
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2,\n    {\n      \"c\": null\n    }\n  ],\n"
       "  \"d\": {},\n  \"e\": [],\n  \"f\": \"x\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(v, c.options), c.expected) << c.name;

  EXPECT_EQ(dump_compact(v), cases[0].expected);
  EXPECT_EQ(dump_spaced(v), cases[1].expected);
  EXPECT_EQ(dump_pretty(v), cases[2].expected);
}

// An empty container stays on one line at any depth, yet its parent still breaks: [[]] at indent 4
// becomes an opening line, an indented [] and a closing line.
TEST(JsonDump, NestedEmptyContainersAndScalarsAtTop) {
  const Value v = doc(R"({"a":{},"b":[[]],"c":[{}]})");
  EXPECT_EQ(
      dump_pretty(v, 4),
      "{\n    \"a\": {},\n    \"b\": [\n        []\n    ],\n    \"c\": [\n        {}\n    ]\n}");
  EXPECT_EQ(dump_pretty(Value(Object{})), "{}");
  EXPECT_EQ(dump_pretty(Value(Array{})), "[]");
  EXPECT_EQ(dump_pretty(Value("x")), "\"x\"");
  EXPECT_EQ(dump_pretty(Value(nullptr)), "null");
  EXPECT_EQ(dump(Value(true)), "true");
  EXPECT_EQ(dump(Value(false)), "false");
}

TEST(JsonDump, KeyOrderIsInsertionOrder) {
  Object o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  o["mid"] = 3;
  o["alpha"] = 4;  // reassigning keeps the original place
  EXPECT_EQ(dump(Value(o)), R"({"zeta":1,"alpha":4,"mid":3})");
}

// The input is a std::string because one row contains a NUL byte, which would end a C string
// early. The expected texts can be C strings since NUL is escaped in both modes.
struct StringCase {
  const char* name;
  std::string input;
  const char* ascii;  // ensure_ascii on
  const char* utf8;   // ensure_ascii off
};

TEST(JsonDump, StringEscapes) {
  // Every byte that is not part of a valid sequence becomes its own U+FFFD: the truncated E2 82
  // gives two, the encoded surrogate ED A0 80 three and F4 90 80 80 four. Under ASCII output a
  // character beyond the BMP becomes a surrogate pair, so U+1D11E is written as d834 dd1e. The
  // literals around FF are split because a following b would be read as another hex digit of the
  // escape.
  const StringCase cases[] = {
      {"plain", "hello", R"("hello")", R"("hello")"},
      {"empty", "", R"("")", R"("")"},
      {"short escapes", "q\" b\\ n\n r\r t\t b\b f\f /", R"("q\" b\\ n\n r\r t\t b\b f\f /")",
       R"("q\" b\\ n\n r\r t\t b\b f\f /")"},
      {"other controls as \\u00XX", std::string("z\0 u\x1f", 5), R"("z\u0000 u\u001f")",
       R"("z\u0000 u\u001f")"},
      {"DEL escaped only under ensure_ascii", "d\x7f", R"("d\u007f")", "\"d\x7f\""},
      {"BMP and astral", "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9D\x84\x9E",
       R"("h\u00e9llo \u20ac\ud834\udd1e")", "\"h\xC3\xA9llo \xE2\x82\xAC\xF0\x9D\x84\x9E\""},
      {"stray byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence at the end", "x\xE2\x82", R"("x\ufffd\ufffd")",
       "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong encoding", "\xC0\xAF", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"continuation byte alone between valid text", "\xC3\xA9\x80\xC3\xA9",
       R"("\u00e9\ufffd\u00e9")", "\"\xC3\xA9\xEF\xBF\xBD\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    // Built directly from the bytes, because the strict parser rejects invalid UTF-8 and could not
    // deliver these inputs.
    const Value v(c.input);
    EXPECT_EQ(dump(v, {std::nullopt, true, false}), c.ascii) << c.name;
    EXPECT_EQ(dump(v), c.utf8) << c.name;
    // Whatever went in, what comes out is valid JSON.
    EXPECT_TRUE(try_parse(dump(v)).has_value()) << c.name;
    EXPECT_TRUE(try_parse(dump(v, {std::nullopt, true, false})).has_value()) << c.name;
  }
}

// Keys take the same path as string values: the newline is escaped, the bad byte replaced, and
// valid UTF-8 is left alone unless ASCII output is on.
TEST(JsonDump, KeysAreEscapedAndSanitisedLikeStrings) {
  Object o;
  o["line\nbreak"] = 1;
  o["bad\xFF"] = 2;
  o["\xC3\xA9"] = 3;
  const Value v(o);
  EXPECT_EQ(dump(v), "{\"line\\nbreak\":1,\"bad\xEF\xBF\xBD\":2,\"\xC3\xA9\":3}");
  EXPECT_EQ(dump(v, {std::nullopt, true, true}),
            R"({"line\nbreak": 1, "bad\ufffd": 2, "\u00e9": 3})");
}

TEST(JsonDump, AsciiOutputIsPureAscii) {
  const Value v = doc(R"({"k\u00e9y":["\u4e2d\u6587","emoji \ud83d\ude00"]})");
  const std::string out = dump_pretty(v, 2, true);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  for (char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << out;
  EXPECT_EQ(parse(out), v);
}

struct DoubleCase {
  double value;
  const char* expected;
};

TEST(JsonDump, DoublesFollowShortestReprRules) {
  // Positional notation covers magnitudes from 1e-4 up to but not including 1e16; outside that an
  // exponent of at least two digits is used. Whole values keep ".0" so that they read back as
  // doubles and not integers. The digits are the fewest that identify the double: near
  // 1234567890123456.7 doubles are 0.25 apart, the stored value is .75, and .8 is enough to name
  // it.
  const DoubleCase cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-1234.5, "-1234.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.1844674407370955e+20, "1.1844674407370955e+20"},
      {0.0001, "0.0001"},
      {0.000123456, "0.000123456"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(Value(c.value)), c.expected) << c.expected;
    // NaN and the infinities are written as null, which cannot read back as a double.
    if (std::isfinite(c.value)) {
      // The text reads back to the very same double.
      const Value back = parse(c.expected);
      ASSERT_TRUE(back.is_double()) << c.expected;
      EXPECT_EQ(back.get_double(), c.value) << c.expected;
      // The sign is checked separately because -0.0 and 0.0 compare equal.
      EXPECT_EQ(std::signbit(back.get_double()), std::signbit(c.value)) << c.expected;
    }
  }
}

// Any finite double, written and read back, is the same double (bit for bit, sign of zero too).
TEST(JsonDump, RandomDoublesRoundTripExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240501);
  int checked = 0;
  for (int i = 0; i < 50000; ++i) {
    // Random bit patterns reach the whole exponent range, subnormals included. About one in 2048
    // has all exponent bits set, which means NaN or infinity, so roughly 24 of the 50000 are
    // skipped.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = dump(Value(d));
    const Value back = parse(text);
    ASSERT_TRUE(back.is_double()) << text;
    std::uint64_t back_bits;
    const double b = back.get_double();
    std::memcpy(&back_bits, &b, sizeof b);
    ASSERT_EQ(back_bits, bits) << text;
    ++checked;
  }
  // Guards against a loop that passes because it skipped nearly everything.
  EXPECT_GT(checked, 40000);
}

// The extremes would expose a detour through double, which cannot hold them exactly:
// 9223372036854775807 would come out as 9223372036854775808. The unsigned maximum also needs its
// own kind, as it does not fit a signed 64-bit integer.
TEST(JsonDump, IntegersStayIntegers) {
  Array a;
  a.emplace_back(std::numeric_limits<std::int64_t>::min());
  a.emplace_back(std::numeric_limits<std::int64_t>::max());
  a.emplace_back(std::numeric_limits<std::uint64_t>::max());
  a.emplace_back(0);
  a.emplace_back(-7);
  EXPECT_EQ(dump_spaced(Value(a)),
            "[-9223372036854775808, 9223372036854775807, 18446744073709551615, 0, -7]");
}

TEST(JsonDump, RoundTripsRealisticDocument) {
  const Value v = doc(R"({
    "session": "cli:direct", "created_at": "2024-05-01T10:00:00.123456",
    "messages": [
      {"role": "user", "content": "Gr\u00fc\u00dfe \ud83d\udc4b \"quoted\"\n", "tokens": 12},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_1", "function": {"name": "exec", "arguments": "{\"cmd\": \"ls\"}"}}]},
      {"role": "tool", "content": "", "score": -0.25, "weights": [1.5e-9, 3.0, 1e300]}
    ],
    "metadata": {"nested": {"deeper": [[], {}, [[1]]]}}
  })");
  for (const DumpOptions& o : {DumpOptions{}, DumpOptions{std::nullopt, true, true},
                               DumpOptions{2, false, false}, DumpOptions{3, true, false}}) {
    const std::string text = dump(v, o);
    EXPECT_EQ(parse(text), v) << text;
    // Dumping the parsed value again must give identical text. This adds to the check above
    // because comparing objects ignores key order, while comparing text does not.
    EXPECT_EQ(dump(parse(text), o), text);
  }
}

}  // namespace
}  // namespace corvane::json
