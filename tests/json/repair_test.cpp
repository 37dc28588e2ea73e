/*
 * Exercises the lenient reader, which digs a JSON value out of model output: fenced, wrapped in
 * prose, loosely written or cut short. Most tests are tables of raw text and the strict JSON it
 * should amount to, run through one shared checker; nullopt marks text that must yield nothing.
 * The rest look at what tables cannot show: the cut-off note, agreement with the strict parser on
 * valid input, and bounded depth on huge or random input. A recurring rule is that any repaired
 * value must dump to text the strict parser accepts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "corvane/json/json.hpp"

namespace corvane::json {
namespace {

struct RepairCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;  // strict JSON text of the expected value; nullopt: none
};

// The expected text goes through the strict parser and is compared as a value, so its spacing does
// not matter. A failed ASSERT leaves only this function, skipping the rest of the table.
void check_cases(const std::vector<RepairCase>& cases) {
  for (const auto& c : cases) {
    const std::optional<Value> got = repair_parse(c.input);
    if (!c.expected) {
      // The message is built only when the check fails, which means got holds a value and may be
      // dereferenced.
      EXPECT_FALSE(got.has_value()) << c.name << ": got " << dump(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, parse(*c.expected)) << c.name << ": got " << dump(*got);
  }
}

// Depth of the deepest container chain in a value.
int depth_of(const Value& v) {
  // A scalar counts 0, an empty container 1 and [[1]] counts 2. The function recurses once per
  // level, so it relies on the value having bounded depth.
  int d = 0;
  if (const Array* a = v.if_array()) {
    for (const Value& x : *a) d = std::max(d, depth_of(x));
    return d + 1;
  }
  if (const Object* o = v.if_object()) {
    for (const auto& m : *o) d = std::max(d, depth_of(m.value()));
    return d + 1;
  }
  return 0;
}

TEST(JsonRepair, CodeFencesAndSurroundingProse) {
  // A fenced block that holds JSON is preferred, and text after it is ignored, while a block
  // without JSON, such as the shell one, is passed over. Outside fences the first bracket that
  // leads to a believable value wins: [the note] and {name} are rejected as prose and reading goes
  // on to {"a": 1}. Backticks inside a JSON string must not be mistaken for a fence.
  check_cases({
      {"json fence", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"fence between prose",
       "Sure! Here it is:\n```json\n{\"a\": [1, 2]}\n```\nAnything else? {\"no\": 1}",
       R"({"a":[1,2]})"},
      {"fence without a label", "```\n[1, 2]\n```", "[1,2]"},
      {"label in capitals", "```JSON\n{\"a\": true}\n```", R"({"a":true})"},
      {"fence on one line", "```{\"a\": 1}```", R"({"a":1})"},
      {"unclosed fence", "```json\n{\"a\": 1, \"b\": [1", R"({"a":1,"b":[1]})"},
      {"first fenced block without JSON is skipped",
       "Run:\n```sh\nls -la\n```\nthen read\n```json\n{\"ok\": true}\n```", R"({"ok":true})"},
      {"fence inside a string of the JSON is not a fence",
       "Result: {\"code\": \"```py\\nprint(1)\\n```\", \"n\": 1,}",
       R"({"code":"```py\nprint(1)\n```","n":1})"},
      {"prose around an object", "The result is {\"a\": 1} as requested.", R"({"a":1})"},
      {"prose around an array", "Numbers: [1, 2, 3]. Done {x", "[1,2,3]"},
      {"first complete value wins", "{\"a\": 1} and {\"b\": 2}", R"({"a":1})"},
      {"bracketed prose before the JSON", "See [the note] below: {\"a\": 1}", R"({"a":1})"},
      {"placeholder braces before the JSON", "Fill {name} in: {\"a\": 1}", R"({"a":1})"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", R"({"a":1})"},
  });
}

TEST(JsonRepair, SyntaxModelsGetWrong) {
  // A single quote ends a string only where the text after it fits: in 'it's fine' the quote
  // before the s is kept, and the one before the comma closes. Commas and colons are optional
  // between items, and a key that never gets a value is dropped. A closer of the wrong type also
  // closes what is open inside it, so the brace in {"a": [1, 2} ends both the array and the
  // object.
  check_cases({
      {"trailing commas", "{\"a\": 1, \"b\": [1, 2,],}", R"({"a":1,"b":[1,2]})"},
      {"repeated and leading commas", "[,1,,2,]", "[1,2]"},
      {"single-quoted strings", "{'a': 'x', 'b': \"y\"}", R"({"a":"x","b":"y"})"},
      {"apostrophe inside a single-quoted string", "{'text': 'it's fine', 'n': 1}",
       R"({"text":"it's fine","n":1})"},
      {"escaped single quote", R"({'a': 'it\'s'})", R"({"a":"it's"})"},
      {"double quote inside single quotes", R"(['say "hi"'])", R"(["say \"hi\""])"},
      {"unquoted keys", "{name: \"x\", count: 2, nested_key: {inner-key: true, $v: 1}}",
       R"({"name":"x","count":2,"nested_key":{"inner-key":true,"$v":1}})"},
      {"python literals", "{'a': True, 'b': False, 'c': None}", R"({"a":true,"b":false,"c":null})"},
      {"JSON literals in a lenient document", "{a: true, b: false, c: null,}",
       R"({"a":true,"b":false,"c":null})"},
      {"line and block comments",
       "{\n  // the answer\n  \"a\": 1, /* block\n comment */ \"b\": 2 // end\n}",
       R"({"a":1,"b":2})"},
      {"comment left open at the end", "[1, 2 /* trailing", "[1,2]"},
      {"missing commas in an array", "[1 2 \"x\" true]", R"([1,2,"x",true])"},
      {"missing commas in an object", "{\"a\": 1\n\"b\": 2 c: 3}", R"({"a":1,"b":2,"c":3})"},
      {"missing commas between objects", "[{\"a\": 1} {\"b\": 2}]", R"([{"a":1},{"b":2}])"},
      {"missing colon", "{\"a\" 1}", R"({"a":1})"},
      {"key without a value is dropped", "{\"a\", \"b\": 2}", R"({"b":2})"},
      {"mismatched closer", "{\"a\": [1, 2}", R"({"a":[1,2]})"},
      {"duplicate keys: the last wins, first place kept", "{a: 1, b: 2, a: 3,}",
       R"({"a":3,"b":2})"},
      {"raw newline inside a string", "{'a': 'line1\nline2'}", R"({"a":"line1\nline2"})"},
  });
}

TEST(JsonRepair, EscapesInStrings) {
  // The trailing commas and single quotes keep these rows from being valid JSON, so the lenient
  // handling of escapes is what gets tested. An unknown escape keeps its backslash, turning \d
  // into a backslash and a d, while \t is still a tab. In the last row both keys become the same
  // text once the bad byte is replaced, so the second value overwrites the first.
  check_cases({
      {"unknown escapes are kept", R"({"path": "C:\data\x", "ok": "\t",})",
       R"({"path":"C:\\data\\x","ok":"\t"})"},
      {"bad \\u escape kept", R"(["\uZZ12",])", R"(["\\uZZ12"])"},
      {"surrogate pair", R"(["\ud83d\ude00",])", R"(["\ud83d\ude00"])"},
      {"lone high surrogate", R"(["\ud800x",])", R"(["\ufffdx"])"},
      {"lone low surrogate", R"(["\udc00",])", R"(["\ufffd"])"},
      {"high surrogate before another escape", R"(["\ud800\n",])", R"(["\ufffd\n"])"},
      {"invalid UTF-8 replaced", "{'a': 'x\xFFy', 'k\xFE': 1}", R"({"a":"x\ufffdy","k\ufffd":1})"},
      {"unquoted and quoted spellings of one invalid key are one key", "{ab\xFF: 1, 'ab\xFF': 2}",
       R"({"ab\ufffd":2})"},
  });
}

TEST(JsonRepair, TruncatedInputIsClosed) {
  // Cut text keeps whatever was certain. An open string keeps its characters, a started literal is
  // completed (fal becomes false), and a key without a value goes. Incomplete tails are trimmed:
  // 1e becomes 1, a lone minus disappears, and so does half an escape. A high surrogate at the
  // very end is dropped as well, whereas one followed by more text becomes U+FFFD.
  check_cases({
      {"nested containers", "{\"a\": 1, \"b\": {\"c\": [1, 2", R"({"a":1,"b":{"c":[1,2]}})"},
      {"string", "{\"a\": \"hello wor", R"({"a":"hello wor"})"},
      {"key", "{\"a\": 1, \"b", R"({"a":1})"},
      {"key and colon", "{\"a\": 1, \"b\":", R"({"a":1})"},
      {"key, colon and space", "{\"a\": 1, \"b\": ", R"({"a":1})"},
      {"unquoted key", "{a: 1, bc", R"({"a":1})"},
      {"literal", "[true, fal", "[true,false]"},
      {"python literal", "{\"a\": Tr", R"({"a":true})"},
      {"null", "{\"a\": nu", R"({"a":null})"},
      {"number", "[1, 2.5, 3", "[1,2.5,3]"},
      {"sign only", "[1, -", "[1]"},
      {"exponent", "[1e", "[1]"},
      {"backslash", "[\"ab\\", R"(["ab"])"},
      {"unicode escape", "[\"a\\u00", R"(["a"])"},
      {"after a high surrogate", R"(["a\ud83d)", R"(["a"])"},
      {"after the comma", "[1, 2,", "[1,2]"},
      {"just an opening bracket", "[", "[]"},
      {"just an opening brace", "Here: {", "{}"},
      {"single-quoted string", "['abc", R"(["abc"])"},
  });
}

// A text that ended with a string, array or object still open was cut off; every other repair
// is not.
TEST(JsonRepair, CutOffOnlyWhenTheEndLeftSomethingOpen) {
  // What counts is whether anything was still open when the text ended, not how much was repaired.
  // {"a": [1} is not cut off because its brace closes both levels, while {"a": {"b": 1} leaves the
  // outer object open.
  const struct {
    const char* name;
    std::string input;
    bool cut_off;
  } cases[] = {
      {"open string", "{\"command\": \"echo hi", true},
      {"open object after a value", "{\"a\": 1", true},
      {"open array", "{\"a\": [1, 2", true},
      {"key without value at the end", "{\"a\": 1, \"b\":", true},
      {"backslash at the end", "[\"ab\\", true},
      {"cut literal", "{\"a\": tru", true},
      {"inner object closed, outer open", "{\"a\": {\"b\": 1}", true},
      {"valid", "{\"command\": \"echo hi\"}", false},
      {"trailing comma", "{\"a\": 1,}", false},
      {"single quotes and bare key", "{a: 'x'}", false},
      {"python literals", "{\"a\": True, \"b\": None}", false},
      {"prose around", "Here it is: {\"a\": 1} done", false},
      {"fenced", "```json\n{\"a\": 1,}\n```", false},
      {"missing comma", "{\"a\": 1 \"b\": 2}", false},
      {"mismatched closer", "{\"a\": [1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairNotes notes;
    // Starts with the opposite of the expected answer, so the test fails if repair_parse leaves
    // the field untouched.
    notes.cut_off = !c.cut_off;
    std::optional<Value> got = repair_parse(c.input, &notes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(notes.cut_off, c.cut_off) << dump(*got);
  }
}

TEST(JsonRepair, ScalarsAndNothingUsable) {
  // A bare scalar counts only when it is the whole text apart from blanks, so "3 apples" and "No"
  // give nothing. In "True, here: ..." the object is taken in place of the literal. None yields a
  // value that holds null, which is different from no value at all.
  check_cases({
      {"integer", "42", "42"},
      {"string", "\"hi\"", "\"hi\""},
      {"single-quoted string", "'hi'", "\"hi\""},
      {"truncated string", "\"hi the", "\"hi the\""},
      {"python True", "True", "true"},
      {"python None", " None\n", "null"},
      {"negative float", "-1.5", "-1.5"},
      {"loose number", "+.5", "0.5"},
      {"empty", "", std::nullopt},
      {"blank", " \n\t ", std::nullopt},
      {"prose", "Just some prose, nothing else.", std::nullopt},
      {"a word that starts a literal", "No", std::nullopt},
      {"number followed by prose", "3 apples", std::nullopt},
      {"bracketed prose only", "I cannot help with that [sorry].", std::nullopt},
      {"placeholder braces only", "Use {name} and {value}.", std::nullopt},
      {"only a comment", "// nothing", std::nullopt},
      {"empty fence", "```json\n```", std::nullopt},
      {"literal followed by JSON", "True, here: {\"a\": 1}", R"({"a":1})"},
  });
}

TEST(JsonRepair, NumbersComeOutAsStrictParsingWouldReadThem) {
  const std::optional<Value> got = repair_parse(
      "[+1, .5, 007, 1., 1e3, -0, 1E+2, 18446744073709551615, 99999999999999999999, "
      "-9223372036854775809, 0.1, 1.1844674407370955e+20,]");
  // The same numbers in standard spelling. Values just outside the 64-bit ranges are included so
  // that the lenient reader must switch to another number kind exactly where the strict one does.
  const Value expected = parse(
      "[1, 0.5, 7, 1.0, 1e3, -0, 1E+2, 18446744073709551615, 99999999999999999999, "
      "-9223372036854775809, 0.1, 1.1844674407370955e+20]");
  ASSERT_TRUE(got.has_value());
  const Array& a = got->as_array();
  const Array& e = expected.as_array();
  ASSERT_EQ(a.size(), e.size()) << dump(*got);
  for (size_t i = 0; i < a.size(); ++i) {
    // Kinds are compared as well because equal signed and unsigned integers compare equal as
    // values.
    EXPECT_EQ(a[i].kind(), e[i].kind()) << i << ": " << dump(a[i]);
    EXPECT_EQ(a[i], e[i]) << i << ": " << dump(a[i]);
  }

  const std::optional<Value> special = repair_parse("[NaN, Infinity, -Infinity, 1]");
  ASSERT_TRUE(special.has_value());
  const Array& s = special->as_array();
  ASSERT_EQ(s.size(), 4u);
  // NaN is unequal even to itself, so it needs isnan and not a comparison.
  EXPECT_TRUE(std::isnan(s[0].as_double()));
  EXPECT_EQ(s[1].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(s[2].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dump(*special), "[null,null,null,1]");
}

TEST(JsonRepair, ValidJsonEqualsStrictParsing) {
  // These documents need no repair, but they contain things a lenient reader could trip over:
  // comment marks, quotes and backticks inside a string, a repeated key, and numbers at the edge
  // of precision or range.
  const char* docs[] = {
      R"({"a": 1, "b": [true, false, null], "c": {"d": "e\n\u00e9"}})",
      R"([1.0000000000000002, 0.1, 1e400, -0.0, -0, 123456789012345678901234567890])",
      R"("just a string")",
      "null",
      "  [ ]  ",
      R"({"s": "'single' and // not a comment /* nor this */", "k": "```"})",
      R"({"dup": 1, "dup": 2})",
  };
  for (const char* d : docs) {
    const std::optional<Value> got = repair_parse(d);
    ASSERT_TRUE(got.has_value()) << d;
    EXPECT_EQ(*got, parse(d)) << d;
    // Embedded in prose, an object or array is read the same way.
    if (d[0] == '{' || d[0] == '[') {
      // Limited to objects and arrays, since a bare scalar surrounded by prose is not picked up.
      const std::optional<Value> embedded =
          repair_parse(std::string("Here you go:\n") + d + "\nHope this helps!");
      ASSERT_TRUE(embedded.has_value()) << d;
      EXPECT_EQ(*embedded, parse(d)) << d;
    }
  }
}

// Hostile inputs repeated to a few hundred kilobytes: a reader that backtracks or rescans would
// not finish; one that recurses without a limit would overflow the stack.
TEST(JsonRepair, HostileInputsFinishWithBoundedDepth) {
  // Each pattern, once repeated, either opens something that is never closed, restarts a construct
  // over and over, or piles up half-finished tokens.
  const char* patterns[] = {"[",    "{\"a\":", "{a:",  "[x",  "{",     "[{",  "'",
                            "\"\\", "/*",      "//\n", "```", "[1 /*", "{'a", "\\u"};
  for (const char* p : patterns) {
    std::string text;
    while (text.size() < 300000) text += p;
    const std::optional<Value> got = repair_parse(text);
    // Finding no value is an acceptable outcome here; finishing is what matters.
    if (!got) continue;
    EXPECT_LE(depth_of(*got), kMaxRepairDepth) << p;
    // The strict parser has its own limit, so a repaired value deeper than kMaxDepth would be
    // refused at this point.
    EXPECT_TRUE(try_parse(dump(*got)).has_value()) << p;
  }
}

TEST(JsonRepair, DeepNestingStopsAtTheLimitAndKeepsWhatWasRead) {
  // The object is level 1 and the 2000 brackets would take the depth to 2001. Reading has to stop
  // at kMaxRepairDepth without losing the key that came before.
  const std::string text = "{\"keep\": 1, \"deep\": " + std::string(2000, '[');
  const std::optional<Value> got = repair_parse(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->as_object().at("keep").as_int64(), 1);
  EXPECT_EQ(depth_of(*got), kMaxRepairDepth);
}

// Random soup of JSON-ish fragments: every result must dump to text the strict parser accepts,
// and that text must read back to the same dump.
TEST(JsonRepair, RandomFragmentsAlwaysGiveSerialisableValues) {
  const char* pieces[] = {"{",    "}",    "[",    "]",    ",",    ":",   "\"",  "'",
                          "\\",   "\\u",  "d83d", "a",    "1",    "-",   ".",   "e",
                          "True", "None", "nul",  "//",   "/*",   "*/",  "\n",  " ",
                          "```",  "json", "\xC3", "\xA9", "\xFF", "key", "1e5", "NaN"};
  // The seed fixes the generator's output, but the distributions may map it differently in another
  // standard library, so the texts can vary between platforms.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    const std::optional<Value> got = repair_parse(text);
    if (!got) continue;
    const std::string out = dump(*got);
    const std::optional<Value> back = try_parse(out);
    ASSERT_TRUE(back.has_value()) << text << " -> " << out;
    // The dumps are compared and not the values, because a NaN is written as null and reads back
    // as null, which is a different value with the same text.
    EXPECT_EQ(dump(*back), out) << text;
  }
}

}  // namespace
}  // namespace corvane::json
