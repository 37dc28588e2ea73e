/*
 * Holds the strict parser to standard JSON and to precise error messages, then checks the small
 * helpers that read parsed values. The parser has two entries, try_parse returning nullopt with a
 * message and parse throwing, and the error table runs both on each input to show that they report
 * the same text. The helpers are tested on missing keys, wrong kinds and numbers out of range,
 * where they must give a fallback and not throw.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/json/json.hpp"

namespace corvane::json {
namespace {

TEST(JsonParse, ReadsStandardJson) {
  // Three number kinds are involved: -3 is signed, 18446744073709551615 is too large for that and
  // becomes unsigned, and 1E2 is a double because of its exponent. The accessors throw on a
  // mismatched kind, so each line checks kind and value together.
  const Value v = parse(R"( {"s": "\u00e9\ud83d\ude00", "i": -3, "u": 18446744073709551615,
                              "d": 1.5, "e": 1E2, "b": [true, false, null], "o": {}} )");
  const Object& o = v.as_object();
  EXPECT_EQ(o.at("s").as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(o.at("i").as_int64(), -3);
  EXPECT_EQ(o.at("u").as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(o.at("d").as_double(), 1.5);
  EXPECT_EQ(o.at("e").as_double(), 100.0);
  EXPECT_EQ(dump(o.at("b")), "[true,false,null]");
  // Insertion order is kept and the last duplicate wins.
  EXPECT_EQ(dump(parse(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

// Both expectations are matched as substrings. An empty where is found in any message, so those
// rows do not check a position.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* message_part;  // what
  const char* where;         // where ("" when the input is empty)
};

TEST(JsonParse, RejectsEverythingNonStandardWithWhatAndWhere) {
  // Columns count from 1, and an unexpected end is reported one past the last character: the seven
  // characters of the unclosed object give column 8. A bad word is reported at its start, so tru
  // on the second line gives column 8 as well. In "01" the 0 is already a complete value, which
  // makes the 1 extra data.
  const ErrorCase cases[] = {
      {"empty", "", "empty input", ""},
      {"blank", " \n\t", "empty input", ""},
      {"unclosed object", "{\"a\": 1", "unexpected end of input", "line 1, column 8"},
      {"trailing comma", "[1,2,]", "syntax error", "line 1, column 6"},
      {"single quotes", "{'a':1}", "syntax error", "line 1, column 2"},
      {"unquoted key", "{a:1}", "syntax error", "line 1, column 2"},
      {"comment", "// c\n1", "syntax error", "line 1, column 1"},
      {"python literal", "[True]", "syntax error", "line 1, column 2"},
      {"NaN", "NaN", "syntax error", "line 1, column 1"},
      {"leading zero", "01", "extra data", "line 1, column 2"},
      {"text after the value", "[1] and more", "extra data", "line 1, column 5"},
      {"raw control character in a string", "\"a\tb\"", "syntax error", "line 1, column 3"},
      {"invalid UTF-8 in a string", "[\"a\xFF\"]", "syntax error", "line 1"},
      {"lone surrogate", R"(["\udc00"])", "surrogate", "line 1"},
      {"error on a later line, columns in characters", "{\"\xC3\xA9\xC3\xA9\": 1,\n  \"b\": tru}",
       "syntax error", "line 2, column 8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(try_parse(c.text, &error).has_value()) << c.name;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.name << ": " << error;
    try {
      parse(c.text);
      // Reached only if parse returned normally.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ParseError& e) {
      EXPECT_EQ(error, e.what()) << c.name;
    }
  }
}

TEST(JsonParse, ErrorQuotesTheTextNearTheFault) {
  std::string error;
  EXPECT_FALSE(try_parse("{\"a\": tru}", &error));
  EXPECT_NE(error.find(R"(near "tru}")"), std::string::npos) << error;
}

// Exactly kMaxDepth levels are accepted and one more is refused. The message is expected to name
// 1000, so changing the limit means changing this text too.
TEST(JsonParse, NestingLimit) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(try_parse(ok).has_value());
  const std::string deep = "[" + ok + "]";
  std::string error;
  EXPECT_FALSE(try_parse(deep, &error).has_value());
  EXPECT_NE(error.find("nesting deeper than 1000 levels"), std::string::npos) << error;
}

// A wrong kind, null, a missing key and a value that is not an object all lead to the fallback,
// which is empty by default. find returns a null pointer in the last two cases, so callers must
// test it before use.
TEST(JsonAccessors, GetStringAndFind) {
  const Value v = parse(R"({"name": "x", "n": 3, "none": null})");
  EXPECT_EQ(get_string(v, "name"), "x");
  EXPECT_EQ(get_string(v, "n", "fb"), "fb");
  EXPECT_EQ(get_string(v, "none", "fb"), "fb");
  EXPECT_EQ(get_string(v, "missing"), "");
  EXPECT_EQ(get_string(Value(Array{}), "name", "fb"), "fb");
  ASSERT_NE(find(v, "n"), nullptr);
  EXPECT_EQ(find(v, "n")->as_int64(), 3);
  EXPECT_EQ(find(v, "missing"), nullptr);
  EXPECT_EQ(find(Value("str"), "n"), nullptr);
}

TEST(JsonAccessors, PythonTypeNames) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"{}", "dict"},
      {"[]", "list"},
      {"\"s\"", "str"},
      {"-1", "int"},
      {"18446744073709551615", "int"},
      {"1.5", "float"},
      {"1e3", "float"},
      {"true", "bool"},
      {"null", "NoneType"},
  };
  for (const auto& c : cases) EXPECT_STREQ(python_type_name(parse(c.text)), c.name) << c.text;
}

TEST(WholeNumber, OnlyNumbersWithoutAFractionThatFit) {
  struct Case {
    const char* text;
    std::optional<long long> expected;
  };
  // 3.0 counts as whole, but 18446744073709551615 exceeds long long and 1e300 is far beyond it.
  // Strings and booleans are not converted.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"3.0", 3},
      {"5.5", std::nullopt},
      {"1e300", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"18446744073709551615", std::nullopt},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_number(parse(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace corvane::json
