/*
 * Specifies the template language through tables of template and result, all rendered against one
 * shared set of values. Successful cases must match the output exactly, while failing cases must
 * raise a TemplateError whose message contains a given fragment. The engine tests call
 * render_template, which throws and keeps its output as rendered; the TemplateRenderer tests cover
 * the layer above, which trims the result, repairs its UTF-8 and turns failures into a logged
 * warning and an empty optional. Limits are tested with templates that would otherwise use up
 * time, memory or stack.
 */
#include "corvane/text/templates_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"

namespace corvane::text {
namespace {

// The same type serves both kinds of table: expect_renders compares the second member as a whole,
// expect_errors looks for it inside the message.
struct Case {
  const char* tmpl;
  std::string expected;  // rendered text, or a part of the error message
};

// GoogleTest builds a new fixture for each test, so no test can see values changed by another.
class TemplateEngine : public ::testing::Test {
 protected:
  // The absent names matter as much as those present: "x", "missing", "other" and "oops" must stay
  // out, because many cases rely on them being undefined. "nothing" is different, being defined
  // with the value null. The key order of "user" is visible as well, in loops and in keys().
  json::Object values = json::parse(R"({
    "name": "Ada", "n": 3, "items": ["a", "b", "c"], "empty": [], "nothing": null,
    "flag": true, "pi": 3.14159, "text": "  Hello World  ", "unicode": "Élan ñandú",
    "user": {"name": "ada", "age": 36, "tags": ["x", "y"]},
    "people": [{"name": "Bob", "age": 40, "admin": false},
               {"name": "Al", "age": 25, "admin": true},
               {"name": "Cy", "age": 31, "admin": false}]
  })")
                            .as_object();

  void expect_renders(const std::vector<Case>& cases, const TemplateLimits& limits = {}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tmpl);
      // Catching per case lets the rest of the table run after an unexpected error, and reports
      // the message under the template that raised it.
      try {
        EXPECT_EQ(render_template(c.tmpl, values, limits), c.expected);
      } catch (const TemplateError& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
      }
    }
  }

  // Turns the outcome into text in both directions. A template that renders where an error was
  // wanted comes back marked as "<rendered: ...>", so the search for the message normally fails
  // and the failure shows what came out instead. Exceptions of other types pass through and fail
  // the test.
  std::string error_of(std::string_view tmpl, const TemplateLimits& limits = {}) {
    try {
      const std::string out = render_template(tmpl, values, limits);
      // Cut to 200 bytes, because the limit tests may produce very large output if a limit does
      // not take effect.
      return "<rendered: " + out.substr(0, 200) + ">";
    } catch (const TemplateError& e) {
      return e.what();
    }
  }

  void expect_errors(const std::vector<Case>& cases, const TemplateLimits& limits = {}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tmpl);
      // A fragment is enough, so a case can leave out the line number or the end of a message. The
      // second call to error_of runs just when the check fails, since GoogleTest evaluates
      // streamed text only then.
      EXPECT_NE(error_of(c.tmpl, limits).find(c.expected), std::string::npos)
          << "got: " << error_of(c.tmpl, limits) << "\nwanted: " << c.expected;
    }
  }
};

// Values print in Python style: True and None are capitalized, strings inside lists are quoted,
// and a float keeps its ".0". Tuples become lists, so (1, 'x') prints with square brackets.
TEST_F(TemplateEngine, ExpressionsAndPrinting) {
  // "/" gives a float even for 6 / 2, which prints 3.0. "//" rounds down, so -7 // 2 is -4, and
  // "%" takes the sign of the divisor: -7 % 3 is -7 - (-3 * 3) = 2, while 7 % -3 is 7 - (-3 * -3)
  // = -2. Repeating an empty text ten billion times is allowed, since its result is empty. Text is
  // indexed by character and not by byte, so unicode[:4] is "Élan" although its first letter takes
  // two bytes.
  expect_renders({
      {"plain text only", "plain text only"},
      {"{{ name }} is {{ n }}", "Ada is 3"},
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 10 - 4 - 3 }}", "7 9 3"},
      {"{{ 7 / 2 }} {{ 6 / 2 }} {{ 10 / 4 * 2 }}", "3.5 3.0 5.0"},
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }}", "3 -4 2 -2"},
      {"{{ 7.5 // 2 }} {{ -7.5 % 2 }}", "3.0 0.5"},
      {"{{ 2 ** 10 }} {{ 2 ** -1 }}", "1024 0.5"},
      {"{{ 0.1 + 0.2 }} {{ 1e20 }} {{ 1.5e-7 }} {{ 2.0 }} {{ pi }}",
       "0.30000000000000004 1e+20 1.5e-07 2.0 3.14159"},
      {"{{ 1_000 }} {{ 0x1F }} {{ 0b101 }} {{ -n }} {{ +n }}", "1000 31 5 -3 3"},
      {"{{ true }} {{ False }} {{ none }} {{ None }} {{ nothing }}", "True False None None None"},
      {"{{ [1, 'a', none, true, 2.5] }}", "[1, 'a', None, True, 2.5]"},
      {"{{ {'a': 1, 'b': [1, 2]} }} {{ {} }} {{ [] }}", "{'a': 1, 'b': [1, 2]} {} []"},
      {"{{ (1, 'x') }} {{ () }}", "[1, 'x'] []"},
      {"{{ \"it's\" }} {{ 'say \"hi\"' }} {{ 'it\\'s' }}", "it's say \"hi\" it's"},
      {"{{ 'tab\\there' }}|{{ \"\\u00e9\\x41\" }}|{{ 'a' 'b' }}", "tab\there|éA|ab"},
      {"{{ 'a' ~ 1 ~ none ~ true ~ 2.5 }}", "a1NoneTrue2.5"},
      {"{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ 2 * 'x' }} {{ [1] + [2] }} {{ [0] * 3 }}",
       "abcd ababab xx [1, 2] [0, 0, 0]"},
      {"{{ '' * 10000000000 }}|{{ [] * 10000000000 }}|{{ 'ab' * -1 }}|{{ [1] * 0 }}", "|[]||[]"},
      {"{{ user.name }} {{ user['age'] }} {{ items[0] }} {{ items[-1] }} {{ items.1 }}",
       "ada 36 a c b"},
      {"{{ user.tags.0 }} {{ people[1].name }} {{ user['tags'][-1] }}", "x Al y"},
      {"{{ items[1:] }} {{ items[::-1] }} {{ items[:-1] }} {{ items[5:] }}",
       "['b', 'c'] ['c', 'b', 'a'] ['a', 'b'] []"},
      {"{{ name[1:3] }} {{ unicode[:4] }} {{ unicode[-5:] }} {{ 'héllo'[1] }}", "da Élan ñandú é"},
      {"{{ 'x' if flag else 'y' }} {{ 'x' if not flag else 'y' }}", "x y"},
      {"{{ n > 2 and n < 5 }} {{ 1 < n < 3 }} {{ 1 < n <= 3 }}", "True False True"},
      {"{{ 'a' in items }} {{ 'z' not in items }} {{ 'name' in user }} {{ 'da' in name }}",
       "True True True True"},
      {"{{ nothing or 'fallback' }} {{ name or 'x' }} {{ 0 and 1 }} {{ empty or [] }}",
       "fallback Ada 0 []"},
      {"{{ 1 == 1.0 }} {{ [1, 2] == [1, 2] }} {{ 'a' != 'b' }} {{ true == 1 }} {{ 1 == '1' }}",
       "True True True True False"},
      {"{{ 'b' < 'c' }} {{ [1, 2] < [1, 3] }} {{ 2.5 >= 2 }}", "True True True"},
      {"{{ not flag }} {{ not not flag }} {{ not empty }}", "False True True"},
  });
}

// Methods work on plain JSON values: a dict offers get, keys, values and items, and text has its
// own set. Dict results follow insertion order, so the first item of "user" is its name.
TEST_F(TemplateEngine, MethodsAndFunctions) {
  // split without a separator treats a run of whitespace as one gap and gives no empty parts, but
  // split(',') keeps the empty text between two commas. The second argument counts splits and not
  // parts: one split of 'a b c' gives two parts. range excludes its end in both directions, so
  // range(5, 0, -2) is 5, 3, 1.
  expect_renders({
      {"{{ user.get('age') }} {{ user.get('zzz', 'none') }} {{ user.get('zzz') }}", "36 none None"},
      {"{{ user.keys() | list }} {{ user.values() | length }}", "['name', 'age', 'tags'] 3"},
      {"{{ user.items() | first }}", "['name', 'ada']"},
      {"{{ 'a,b,,c'.split(',') }} {{ '  x  y '.split() }} {{ 'a b c'.split(' ', 1) }}",
       "['a', 'b', '', 'c'] ['x', 'y'] ['a', 'b c']"},
      {"{{ 'hello'.startswith('he') }} {{ 'hello'.endswith(['x', 'lo']) }}", "True True"},
      {"{{ 'Hi'.upper() }} {{ 'Hi'.lower() }} {{ '  x '.strip() }}|{{ 'xxhixx'.rstrip('x') }}",
       "HI hi x|xxhi"},
      {"{{ ', '.join(items) }} {{ 'a-b'.replace('-', '+') }}", "a, b, c a+b"},
      {"{{ range(3) | list }} {{ range(1, 10, 3) | join(',') }} {{ range(5, 0, -2) | list }}",
       "[0, 1, 2] 1,4,7 [5, 3, 1]"},
      {"{{ dict(a=1, b='x').b }} {{ range(0) | list }}", "x []"},
  });
}

// Covers branches, assignment, captured blocks, comments and raw text. A set may hide a supplied
// value such as "name" for the rest of the template.
TEST_F(TemplateEngine, Statements) {
  // The loop case printing "120" shows the scope rule: c is 0 outside, the first pass prints 0 +
  // 1, the second again starts from 0 and prints 0 + 2, and after the loop c is still 0. A running
  // total therefore cannot be built with set inside a loop; the sum filter does that.
  expect_renders({
      {"{% if n == 1 %}one{% elif n == 3 %}three{% else %}other{% endif %}", "three"},
      {"{% if n == 1 %}one{% elif n == 2 %}two{% else %}other{% endif %}", "other"},
      {"{% if empty %}yes{% endif %}|{% if items %}{% if flag %}both{% endif %}{% endif %}",
       "|both"},
      {"{% set x = 5 %}{{ x * 2 }}", "10"},
      {"{% set a, b = [1, 2] %}{{ a }}-{{ b }}", "1-2"},
      {"{% set a, b = 1, 2 %}{{ b }}{{ a }}", "21"},
      {"{% set greeting %}Hello {{ name }}{% endset %}[{{ greeting }}]", "[Hello Ada]"},
      {"{% set name = 'shadow' %}{{ name }}", "shadow"},
      {"a{# a note {{ ignored }} #}b", "ab"},
      {"{% raw %}{{ not parsed }} {% if %}{% endraw %}", "{{ not parsed }} {% if %}"},
      // "if" opens no scope; a loop body does, and starts fresh from the outer value each time.
      {"{% set x = 1 %}{% if true %}{% set x = 2 %}{% endif %}{{ x }}", "2"},
      {"{% set c = 0 %}{% for i in [1, 2] %}{% set c = c + i %}{{ c }}{% endfor %}{{ c }}", "120"},
      {"{% for i in [1] %}{% set inner = 5 %}{% endfor %}{{ inner is defined }}", "False"},
  });
}

// The loop variable describes the items that are really visited. An inner loop has its own, and
// the outer one is back once the inner loop ends, as "12/1 1/2 " shows.
TEST_F(TemplateEngine, Loops) {
  // A filter after the list is applied before the body starts, since loop.last must know what
  // remains: of range(10) the odd numbers pass, and 9 is the last, so no comma follows it. For the
  // same reason else runs when the filter removes every item. With three items the first pass has
  // revindex 3 and revindex0 2, counting down to 1 and 0.
  expect_renders({
      {"{% for x in items %}{{ loop.index }}:{{ x }}{% if not loop.last %}, {% endif %}"
       "{% endfor %}",
       "1:a, 2:b, 3:c"},
      {"{% for x in items %}{{ loop.index0 }}{{ loop.first }}{{ loop.length }}"
       "{{ loop.revindex }}{{ loop.revindex0 }}|{% endfor %}",
       "0True332|1False321|2False310|"},
      {"{% for x in empty %}x{% else %}none{% endfor %}", "none"},
      {"{% for x in items %}{{ x }}{% else %}none{% endfor %}", "abc"},
      {"{% for k, v in user.items() %}{{ k }}={{ v }};{% endfor %}",
       "name=ada;age=36;tags=['x', 'y'];"},
      {"{% for pair in user.items() %}{{ pair[0] }}{% endfor %}", "nameagetags"},
      {"{% for k in user %}{{ k }},{% endfor %}", "name,age,tags,"},
      {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }} {% endfor %}", "3 7 "},
      {"{% for x in range(10) if x is odd %}{{ x }}{% if not loop.last %},{% endif %}"
       "{% endfor %}",
       "1,3,5,7,9"},
      {"{% for x in items if x == 'q' %}{{ x }}{% else %}filtered out{% endfor %}", "filtered out"},
      {"{% for r in [[1, 2], [3]] %}{% for c in r %}{{ loop.index }}{% endfor %}"
       "/{{ loop.index }} {% endfor %}",
       "12/1 1/2 "},
      {"{% for c in 'héllo' %}{{ c }}.{% endfor %}", "h.é.l.l.o."},
      {"{% for p in people %}{{ p.name }}{{ '(admin)' if p.admin else '' }}"
       "{{ ', ' if not loop.last else '' }}{% endfor %}",
       "Bob, Al(admin), Cy"},
  });
}

// Block tags and comments standing on their own line leave no trace in the output, which lets
// templates be indented freely. Print tags follow other rules, because their text belongs to the
// line.
TEST_F(TemplateEngine, WhitespaceControl) {
  // In the first case the newline after the opening tag and the one after endif go, while the one
  // after "yes" is plain text and stays, giving "yes\nafter".
  expect_renders({
      // The newline after a block tag goes; so do spaces before a tag that starts its line.
      {"{% if true %}\nyes\n{% endif %}\nafter", "yes\nafter"},
      {"<ul>\n  {% for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>",
       "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
      {"{% if true %}\n    {% if true %}\nx\n    {% endif %}\n{% endif %}\nend", "x\nend"},
      {"a\n  {# note #}\nb", "a\nb"},
      // Print tags keep what surrounds them; tags after text on their line keep the spaces.
      {"  {{ 'x' }}\n", "  x"},
      {"a  {% if true %}b{% endif %}", "a  b"},
      {"{{ 'x' }}\n{{ 'y' }}", "x\ny"},
      // Explicit "-" strips every kind of whitespace on that side.
      {"a   {%- if true -%}   b   {%- endif -%}   c", "abc"},
      {"a \n {{- 'x' -}} \n b", "axb"},
      {"a\n\n{#- note -#}\n\nb", "ab"},
      {"{% for x in items -%}\n  {{ x }}\n{%- endfor %}", "abc"},
      // "+" keeps what the environment would strip.
      {"  {%+ if true %}x{% endif %}", "  x"},
      {"{% if true +%}\nx{% endif %}", "\nx"},
      // One trailing newline of the template goes; CR LF reads as LF.
      {"x\n", "x"},
      {"x\n\n", "x\n"},
      {"{% if true %}\r\nyes\r\n{% endif %}\r\nz", "yes\nz"},
      {"{% raw -%}\n  {{ x }}\n{%- endraw %}", "{{ x }}"},
  });
}

// Filters bind tighter than arithmetic, "~" and tests, so '42' | int + 1 is 43 and empty | first
// is defined asks about the filtered value. default replaces an undefined value but keeps null and
// empty text, unless its second argument is true. Sorting and unique ignore case unless told
// otherwise; unique keeps the first spelling it meets.
TEST_F(TemplateEngine, Filters) {
  // truncate counts the end mark in the length: for 20 it keeps 17 characters, "Hello world,
  // this", and then drops the last word unless the second argument is true. Text slightly over the
  // length is left whole by the default leeway. round takes ties to the even neighbour, so 2.5
  // gives 2.0, 3.5 gives 4.0, 1250 to hundreds gives 1200 and 1350 gives 1400; 2.675 gives 2.67
  // because the stored double lies just below the tie. indent skips the first line unless asked,
  // and leaves blank lines empty.
  expect_renders({
      {"{{ missing | default('d') }}|{{ missing | d }}|{{ '' | default('d') }}|"
       "{{ '' | default('d', true) }}|{{ 0 | d('z', boolean=true) }}|{{ name | default('d') }}",
       "d|||d|z|Ada"},
      {"{{ user.missing | default('none') }} {{ nothing | default('x') }}", "none None"},
      {"{{ items | join }} {{ items | join(', ') }} {{ [1, 2] | join('-') }}", "abc a, b, c 1-2"},
      {"{{ people | join(', ', attribute='name') }}", "Bob, Al, Cy"},
      {"{{ unicode | length }} {{ items | count }} {{ user | length }} {{ '' | length }}",
       "10 3 3 0"},
      {"{{ unicode | upper }} {{ unicode | lower }} {{ 'ǆ' | upper }}", "ÉLAN ÑANDÚ élan ñandú Ǆ"},
      {"{{ 'hello wORLD-foo (bar)' | title }} {{ 'élan vital' | title }}",
       "Hello World-Foo (Bar) Élan Vital"},
      {"{{ 'hELLO World' | capitalize }} {{ 'ñu' | capitalize }}", "Hello world Ñu"},
      {"[{{ text | trim }}] [{{ 'xxhixx' | trim('x') }}] [{{ '\\u00a0hi\\u3000' | trim }}]",
       "[Hello World] [hi] [hi]"},
      {"{{ 'a-b-c' | replace('-', '+') }} {{ 'aaa' | replace('a', 'b', 2) }} "
       "{{ 'ab' | replace('', '-') }} {{ 12 | replace('1', 'x') }}",
       "a+b+c bba -a-b- x2"},
      {"{{ 'Hello world, this is a long sentence' | truncate(20) }}", "Hello world,..."},
      {"{{ 'Hello world, this is a long sentence' | truncate(20, true) }}", "Hello world, this..."},
      {"{{ 'Hello world, this is a long sentence' | truncate(20, true, '…') }}",
       "Hello world, this i…"},
      {"{{ 'abcdefghij' | truncate(8) }} {{ 'abcdefghij' | truncate(5, leeway=0) }}",
       "abcdefghij ab..."},
      {"{{ 'ñandú ñandú ñandú' | truncate(9, end='~', leeway=0) }}", "ñandú~"},
      {"{{ items | first }} {{ items | last }} {{ 'éa' | first }} {{ 'aé' | last }} "
       "{{ user | first }} {{ empty | first is defined }}",
       "a c é é name False"},
      {"{{ 3 | string ~ 'x' }} {{ [1] | string }} {{ none | string }}", "3x [1] None"},
      {"{{ '42' | int + 1 }} {{ '4.7' | int }} {{ 'abc' | int }} {{ 'abc' | int(-1) }} "
       "{{ 3.99 | int }} {{ -3.99 | int }}",
       "43 4 0 -1 3 -3"},
      {"{{ '0x1f' | int(base=16) }} {{ ' 1_000 ' | int }} {{ true | int }} {{ none | int }}",
       "31 1000 1 0"},
      {"{{ '2.5' | float * 2 }} {{ 3 | float }} {{ 'x' | float }} {{ ' 1e3 ' | float }}",
       "5.0 3.0 0.0 1000.0"},
      {"{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ 42 | round }}",
       "2.0 4.0 2.67 42"},
      {"{{ 3.14159 | round(2, 'floor') }} {{ 3.001 | round(1, 'ceil') }} {{ 5 | round(0, 'ceil') "
       "}}",
       "3.14 3.1 5.0"},
      {"{{ 1234 | round(-2) }} {{ 1250 | round(-2) }} {{ 1350 | round(-2) }} {{ -1250 | round(-2) "
       "}}",
       "1200 1200 1400 -1200"},
      {"{{ user | tojson }}", R"({"name": "ada", "age": 36, "tags": ["x", "y"]})"},
      {"{{ 'é<\"' | tojson }} {{ none | tojson }} {{ 1.0 | tojson }}", R"("é<\"" null 1.0)"},
      {"{{ {'a': [1]} | tojson(indent=2) }}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"{{ '  Mixed Case  ' | trim | lower | replace(' ', '_') }}", "mixed_case"},
      {"{{ items | reverse | join }} {{ 'abc' | reverse }} {{ -3 | abs }} {{ -2.5 | abs }}",
       "cba cba 3 2.5"},
      {"{{ [3, 1, 2] | sort }} {{ ['b', 'a', 'C'] | sort }} "
       "{{ ['b', 'a', 'C'] | sort(case_sensitive=true) }} {{ [1, 3, 2] | sort(reverse=true) }}",
       "[1, 2, 3] ['a', 'b', 'C'] ['C', 'a', 'b'] [3, 2, 1]"},
      {"{{ people | sort(attribute='age') | map(attribute='name') | join(',') }}", "Al,Cy,Bob"},
      {"{{ [1, 2, 3] | sum }} {{ people | sum(attribute='age') }} {{ [1, 5, 3] | max }} "
       "{{ [1, 5, 3] | min }} {{ (people | max(attribute='age')).name }} {{ empty | max is defined "
       "}}",
       "6 96 5 1 Bob False"},
      {"{{ [1, 2, 1, 3] | unique | list }} {{ ['a', 'A', 'b'] | unique | list }}",
       "[1, 2, 3] ['a', 'b']"},
      {"{{ [1, 2, 3, 4] | select('even') | list }} {{ [1, 2, 3, 4] | reject('odd') | list }} "
       "{{ [0, 1, '', 'x'] | select | list }} {{ [3, 6, 8] | select('divisibleby', 3) | list }}",
       "[2, 4] [2, 4] [1, 'x'] [3, 6]"},
      {"{{ people | selectattr('admin') | map(attribute='name') | join }} "
       "{{ people | rejectattr('admin') | map(attribute='name') | join(',') }} "
       "{{ people | selectattr('age', 'gt', 30) | map(attribute='name') | join(',') }}",
       "Al Bob,Cy Bob,Cy"},
      {"{{ ['a', 'b'] | map('upper') | join }} {{ ['1', '2'] | map('int') | sum }} "
       "{{ people | map(attribute='nick', default='?') | join }}",
       "AB 3 ???"},
      {"{{ user | dictsort | first }} {{ user | items | list | length }}", "['age', 36] 3"},
      {"{{ 'a\\nb' | indent(2) }}|{{ 'a\\nb' | indent(2, true) }}|{{ 'a\\n\\nb' | indent('> ') }}",
       "a\n  b|  a\n  b|a\n\n> b"},
      {"{{ 'hello big_world, 42 times' | wordcount }}", "4"},
      {"{{ \"<a href='x'>&</a>\" | e }} {{ '<b>' | safe }}",
       "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt; <b>"},
  });
}

// Tests that ask what a value is, such as "none" and "string", accept an undefined name and answer
// False; a test that computes with the value, such as "odd", raises an error instead.
TEST_F(TemplateEngine, Tests) {
  // A test argument may follow with or without parentheses, as in "divisibleby 3" and
  // "divisibleby(4)". In the last case "and" stops at the first False, so the undefined x is never
  // compared.
  expect_renders({
      {"{{ x is defined }} {{ name is defined }} {{ x is not defined }} {{ x is undefined }}",
       "False True True True"},
      {"{{ nothing is none }} {{ x is none }} {{ name is not none }}", "True False True"},
      {"{{ user.missing is defined }} {{ items[9] is defined }} {{ user.age is defined }}",
       "False False True"},
      {"{{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }}",
       "True True True False"},
      {"{{ name is string }} {{ user is mapping }} {{ items is sequence }} {{ 3 is number }} "
       "{{ 3.0 is float }} {{ 3 is integer }} {{ true is boolean }} {{ x is string }}",
       "True True True True True True True False"},
      {"{{ 'b' is in items }} {{ 3 is gt 2 }} {{ 3 is eq(3) }} {{ 'abc' is lower }} "
       "{{ 'aBc' is upper }}",
       "True True True True False"},
      {"{{ 'yes' if x is defined else 'no' }} {{ x is defined and x > 1 }}", "no False"},
  });
}

// A misspelt name must not silently print as nothing. Using an undefined value in an operator, a
// condition, a list, a filter, a loop or an assignment raises an error that names it.
TEST_F(TemplateEngine, UndefinedNamesAreErrors) {
  // Just the last step of a path may be missing under "is defined": user.missing is defined is
  // False, but user.missing.deeper fails, since there is nothing to look into. The message names
  // the path up to the failing step, such as 'user.tags' for index 5. An if-expression without
  // else is undefined when its condition is false, and so is the first item of an empty list.
  // Arguments of default are evaluated too, so an undefined fallback is an error.
  expect_errors({
      {"{{ missing }}", "'missing' is undefined (line 1)"},
      {"a\nb\n{{ oops }}", "'oops' is undefined (line 3)"},
      {"{% for x in missing %}{% endfor %}", "'missing' is undefined"},
      {"{{ missing.attr }}", "'missing' is undefined"},
      {"{{ missing['k'] }}", "'missing' is undefined"},
      {"{{ missing == 1 }}", "'missing' is undefined"},
      {"{{ 1 < missing }}", "'missing' is undefined"},
      {"{{ missing | upper }}", "'missing' is undefined"},
      {"{{ missing | length }}", "'missing' is undefined"},
      {"{% if missing %}{% endif %}", "'missing' is undefined"},
      {"{{ not missing }}", "'missing' is undefined"},
      {"{{ missing or 'x' }}", "'missing' is undefined"},
      {"{{ missing ~ 'x' }}", "'missing' is undefined"},
      {"{{ missing + 1 }}", "'missing' is undefined"},
      {"{{ 'a' in missing }}", "'missing' is undefined"},
      {"{{ [missing] }}", "'missing' is undefined"},
      {"{{ missing is odd }}", "'missing' is undefined"},
      {"{{ missing.upper() }}", "'missing' is undefined"},
      {"{{ items | join(missing) }}", "'missing' is undefined"},
      {"{% set y = missing %}{{ y }}", "'missing' is undefined"},
      {"{{ user.missing }}", "'user' has no attribute 'missing'"},
      {"{{ user.missing.deeper is defined }}", "'user' has no attribute 'missing'"},
      {"{{ user.tags[5] }}", "'user.tags' has no item 5"},
      {"{{ name.first }}", "'name' is a str and has no attribute 'first'"},
      {"{{ empty | first }}", "no first item"},
      {"{{ 'x' if false }}", "inline if-expression"},
      {"{{ missing | default(other) }}", "'other' is undefined"},
  });
}

// Many of these templates use names that have no value, such as x and f. The syntax error must
// still be the one reported, so unknown filters, tests and tags have to be found before an
// undefined name is.
TEST_F(TemplateEngine, SyntaxErrors) {
  // An unclosed block is reported with the line of its opening tag, which is where the author has
  // to look, and a wrong end tag is named itself. The integer literal has 20 digits, beyond the 19
  // of the largest signed 64-bit number.
  expect_errors({
      {"{% if x %}no end",
       "expected 'elif' or 'else' or 'endif' to close the 'if' block from "
       "line 1"},
      {"{% for x in items %}\n{% if x %}\n{% endfor %}", "unexpected 'endfor'"},
      {"{% endfor %}", "unexpected 'endfor' (line 1)"},
      {"{% for x in items %}{% endif %}", "unexpected 'endif'"},
      {"{% else %}", "unexpected 'else'"},
      {"line one\n{{ 1 + }}", "unexpected end of print statement (line 2)"},
      {"{% if %}{% endif %}", "expected an expression, got end of statement block"},
      {"{% for x items %}{% endfor %}", "expected 'in', got 'items'"},
      {"{% set = 1 %}", "expected a variable name"},
      {"{{ x | nosuch }}", "no filter named 'nosuch'"},
      {"{{ x is nosuch }}", "no test named 'nosuch'"},
      {"{% macro m() %}{% endmacro %}", "unknown tag 'macro'"},
      {"{% for x in items recursive %}{% endfor %}", "recursive loops are not supported"},
      {"{{ 'abc }}", "unterminated string"},
      {"{{ x ", "missing end of print tag"},
      {"{% if x ", "missing end of block tag"},
      {"a\n{# open", "missing end of comment tag '#}' (line 2)"},
      {"{% raw %}abc", "missing end of raw block"},
      {"{{ (1 }}", "unexpected '}', expected ')'"},
      {"{{ 1) }}", "unexpected ')'"},
      {"{{ 1 @ 2 }}", "unexpected character '@'"},
      {"{{ 99999999999999999999 }}", "integer literal too large"},
      {"{{ '\\x4' }}", "truncated \\x escape"},
      {"{{ f(a=1, 2) }}", "positional argument after a keyword argument"},
      {"{{ items.join(', ')(1) }}", "only functions and methods can be called"},
      {"{{ 1 2 }}", "expected end of print statement, got '2'"},
      {"{% for loop in items %}{% endfor %}", "cannot assign to the special variable 'loop'"},
  });
}

// Well-formed templates that fail on the values they meet. Messages name types the Python way, as
// str, int, list and dict, and filter arguments are checked for count, name and double use.
TEST_F(TemplateEngine, RuntimeErrors) {
  // Integers are signed 64-bit, and leaving that range is an error, never a wrap-around. The abs
  // case builds the smallest integer as -9223372036854775807 - 1, because its digits alone would
  // be too large a literal; it has no positive counterpart, so abs must fail. Zero is refused as a
  // divisor for both integers and floats, and as a step for ranges and slices.
  expect_errors({
      {"{{ 1 / 0 }}", "division by zero"},
      {"{{ 1 // 0 }}", "division or modulo by zero"},
      {"{{ 5 % 0.0 }}", "division or modulo by zero"},
      {"{{ 'a' + 1 }}", "unsupported operand types for +: 'str' and 'int'"},
      {"{{ [1] - [1] }}", "unsupported operand types for -: 'list' and 'list'"},
      {"{{ 'a' < 1 }}", "'<' not supported between instances of 'str' and 'int'"},
      {"{{ 'a' % 1 }}", "string formatting"},
      {"{{ 9223372036854775807 + 1 }}", "integer overflow"},
      {"{{ 2 ** 64 }}", "integer overflow"},
      {"{{ -n | abs ~ (-9223372036854775807 - 1) | abs }}", "integer overflow"},
      {"{{ 1 in 2 }}", "argument of type 'int' is not iterable"},
      {"{{ 1 in 'abc' }}", "requires a string as left operand"},
      {"{{ items | truncate(1) }}", "length must be at least 3"},
      {"{{ 3 | length }}", "object of type 'int' has no length"},
      {"{{ 3 | join }}", "'int' object is not iterable"},
      {"{% for x in 5 %}{% endfor %}", "'int' object is not iterable"},
      {"{{ [1, 'a'] | sort }}", "not supported between instances"},
      {"{{ 'x' | round }}", "filter 'round' needs a number"},
      {"{{ 1.5 | round(1, 'up') }}", "method must be common, ceil or floor"},
      {"{{ items | join(', ', bogus=1) }}", "filter 'join' got an unexpected argument 'bogus'"},
      {"{{ items | join(', ', d=',') }}", "more than one value for argument 'd'"},
      {"{{ items | join(1, 2, 3) }}", "takes at most 2 arguments (3 given)"},
      {"{{ items | first(1) }}", "takes at most 0 arguments"},
      {"{{ foo() }}", "'foo' is undefined"},
      {"{{ name() }}", "'name' is a str and cannot be called"},
      {"{{ name.nosuch() }}", "'str' object has no method 'nosuch'"},
      {"{{ items.append(1) }}", "'list' object has no method 'append'"},
      {"{{ range(1, 2, 0) }}", "range step must not be zero"},
      {"{{ 'abc'[::0] }}", "slice step cannot be zero"},
      {"{{ 'abc'['a':] }}", "slice indices must be integers"},
      {"{{ user[1:] }}", "'dict' object cannot be sliced"},
      {"{{ 'a,b'.split('') }}", "empty separator"},
      {"{% set a, b = [1] %}", "cannot unpack 1 values into 2 names"},
      {"{% for a, b in items %}{% endfor %}", "cannot unpack a 'str' into 2 names"},
      {"{{ {1: 2} }}", "dict keys must be strings, not 'int'"},
      {"{{ 3 is divisibleby 0 }}", "modulo by zero"},
      {"{{ 2.5 is odd }}", "test 'odd' needs an integer"},
  });
}

// Each template is short or cheap to write but asks for a huge amount of work. Most are aimed at
// one particular limit, and the expected message shows that this limit and not another one stopped
// it.
TEST_F(TemplateEngine, LimitsStopHostileTemplates) {
  // Builds the long templates, by joining a piece the given number of times.
  auto repeated = [](std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
  };
  // Taken before the first limit case, so that the check further down covers all the cases run
  // with default limits.
  const auto started = std::chrono::steady_clock::now();
  // Two nested loops of 1000 ask for a million passes, ten times the limit. The range between the
  // two extreme integers has more items than a signed 64-bit number can count, so its length has
  // to be worked out without overflow. For texts the size of the result is what counts: 100000
  // lines indented by 100 spaces would take about ten million bytes.
  expect_errors({
      {"{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}",
       "more than 100000 loop iterations"},
      {"{{ range(10 ** 9) | length }}", "range of more than 100000 items"},
      {"{{ range(-9223372036854775807, 9223372036854775807) | length }}", "range of more than"},
      {"{{ 'x' * 10000000000 }}", "text longer than 1048576 bytes"},
      {"{{ ['x'] * 10000000000 }}", "list longer than"},
      {"{{ ('x' * 100000) | replace('x', 'xxxxxxxxxxxxxxxxxxxx') }}", "text longer than"},
      {"{{ ('x' * 100000) | replace('', 'xxxxxxxxxxxxxxxxxxxx') }}", "text longer than"},
      {"{{ ('x\\n' * 100000) | indent(100) }}", "text longer than"},
  });
  // Doubling a text or a list in place is refused long before memory runs out.
  const std::string text_doubling = "{% set s = 'ab' %}" + repeated("{% set s = s ~ s %}", 40);
  // Starting from 2 bytes, 20 doublings give 2^21 bytes, already past the limit of 1048576; all 40
  // would need 2^41.
  EXPECT_NE(error_of(text_doubling).find("text longer than"), std::string::npos);
  // Each new list has just two items and the depth stays at 61, so neither the length nor the
  // nesting limit applies. The ones inside double every time, though, up to 2^60, and the work
  // limit has to catch that.
  const std::string list_doubling = "{% set l = [1] %}" + repeated("{% set l = [l, l] %}", 60);
  EXPECT_NE(error_of(list_doubling).find("units of work"), std::string::npos)
      << error_of(list_doubling);
  // The opposite shape: one item per list and very little data, but 600 levels deep. Code that
  // walks such a value recursively depends on the depth limit.
  const std::string list_nesting = "{% set l = 1 %}" + repeated("{% set l = [l] %}", 600);
  EXPECT_NE(error_of(list_nesting).find("nested more than 512 levels"), std::string::npos);
  // Deep syntax is refused by the parser before it can exhaust the stack.
  const std::string parens = "{{ " + repeated("(", 5000) + "1" + repeated(")", 5000) + " }}";
  // Parentheses nest visibly, one level each. The same limit has to hold for the flatter-looking
  // forms below.
  EXPECT_NE(error_of(parens).find("expression nested more than 256 levels"), std::string::npos);
  // A sum looks flat, but each "+" takes the whole sum before it as its left operand, so 5000 of
  // them make a tree 5000 levels deep.
  const std::string chain = "{{ 1" + repeated(" + 1", 5000) + " }}";
  EXPECT_NE(error_of(chain).find("expression nested more than 256 levels"), std::string::npos);
  // A chain of filters grows the same way, since each filter wraps the result of the one before.
  const std::string filters = "{{ 'a'" + repeated(" | upper", 5000) + " }}";
  EXPECT_NE(error_of(filters).find("expression nested"), std::string::npos);
  // Prefix operators nest to the right: every "not" waits for the expression after it, as does
  // every minus sign below.
  const std::string nots = "{{ " + repeated("not ", 5000) + "1 }}";
  EXPECT_NE(error_of(nots).find("expression nested"), std::string::npos);
  const std::string negs = "{{ " + repeated("- ", 5000) + "1 }}";
  EXPECT_NE(error_of(negs).find("expression nested"), std::string::npos);
  // One block more than allowed, paired with the next check, where exactly 64 still render.
  // Together they fix the limit on both sides.
  const std::string blocks = repeated("{% if true %}", 65) + "x" + repeated("{% endif %}", 65);
  EXPECT_NE(error_of(blocks).find("blocks nested more than 64 levels"), std::string::npos);
  EXPECT_EQ(
      render_template(repeated("{% if true %}", 64) + "x" + repeated("{% endif %}", 64), values),
      "x");
  // There are no loops, large values or nesting here, just 100000 statements that each add a new
  // variable. The work limit is the one that applies to plain template length.
  std::string many_names;
  for (int i = 0; i < 100000; ++i) many_names += "{% set v" + std::to_string(i) + " = 1 %}";
  EXPECT_NE(error_of(many_names).find("units of work"), std::string::npos);
  // No block is ever closed, but the nesting error must come first, long before the end of the
  // template shows that the end tags are missing.
  const std::string unclosed = repeated("{% for x in items %}", 100000);
  EXPECT_NE(error_of(unclosed).find("blocks nested"), std::string::npos);
  // Any error will do as long as it gives the line; the point is that such input ends in a
  // TemplateError.
  EXPECT_NE(error_of(repeated("{{", 100000)).find("line 1"), std::string::npos);
  // A wide bound that is meant to catch a case running nearly without end, not to measure speed,
  // so slow machines and debug builds still pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  // Smaller limits apply as configured.
  TemplateLimits small;
  // 200 passes of ten characters make 2000 bytes and fail; the 100 passes below make exactly 1000
  // and render, so the limit itself is still allowed.
  small.max_output_bytes = 1000;
  EXPECT_NE(error_of("{% for i in range(200) %}0123456789{% endfor %}", small)
                .find("output longer than 1000 bytes"),
            std::string::npos);
  EXPECT_EQ(
      render_template("{% for i in range(100) %}0123456789{% endfor %}", values, small).size(),
      1000u);
  // Resetting to the defaults removes the output limit set before, so that one lowered limit acts
  // at a time. The same is done again for the loop limit.
  small = {};
  small.max_work = 20000;
  // 5000 passes are well within the default loop limit of 100000, which leaves the lowered work
  // limit to end the loop.
  EXPECT_NE(error_of("{% for i in range(5000) %}{{ i }}{{ name }}{% endfor %}", small)
                .find("units of work"),
            std::string::npos);
  small = {};
  // Each loop has just three items, below the limit of 10. The passes of all loops add up, and the
  // innermost alone would run 3 * 3 * 3 = 27 times.
  small.max_loop_iterations = 10;
  EXPECT_NE(error_of("{% for i in items %}{% for j in items %}{% for k in items %}{% endfor %}"
                     "{% endfor %}{% endfor %}",
                     small)
                .find("more than 10 loop iterations"),
            std::string::npos);
}

// The counterpart to the limit tests: lowering a default too far would break this one.
TEST_F(TemplateEngine, LargeValuesWithinLimitsRender) {
  // A long conversation passes through untouched: the limits only stop runaway templates.
  json::Object big;
  std::string conversation;
  // Runs until the text reaches 600000 bytes, however many messages that takes; this is over half
  // of the 1048576 allowed for one text.
  for (int i = 0; conversation.size() < 600'000; ++i)
    conversation += "[2024-01-01 10:00] USER: message number " + std::to_string(i) + "\n";
  big["conversation"] = conversation;
  json::Array many;
  // 20000 items are a fifth of the default loop limit, and they are visited by the loop as well as
  // by the sum filter.
  for (int i = 0; i < 20'000; ++i) many.emplace_back(i);
  big["many"] = many;
  const std::string out = render_template(
      "{{ conversation }}{% for x in many %}{% if loop.last %}{{ x }}{% endif %}{% endfor %}"
      "|{{ many | sum }}|{{ conversation | length }}",
      big);
  // The loop prints just its last item, 19999, and the sum from 0 to 19999 is 19999 * 20000 / 2 =
  // 199990000. length counts characters, which equals size() here because the conversation is pure
  // ASCII.
  EXPECT_EQ(out, conversation + "19999|199990000|" + std::to_string(conversation.size()));
}

// Values that the template does not use, such as "channel" here, are no error; just the names a
// template mentions must exist.
TEST(TemplateRenderer, ResponseTemplateRendersWithModelName) {
  TemplateRenderer renderer;
  json::Object values{{"content", "The answer is 42."},
                      {"model", "gpt-4o-mini"},
                      {"channel", "cli"},
                      {"chat_id", "direct"},
                      {"session_key", "cli:direct"},
                      {"sender_id", "user"},
                      {"tools_used", json::Array{"web_search"}}};
  EXPECT_EQ(renderer.render("{{ content }} ({{ model }})", values),
            "The answer is 42. (gpt-4o-mini)");
  // The newline after the if tag is removed by the engine and the one before it stays, so the
  // tools line follows directly. The newline after the closing underscore would remain, and it is
  // the renderer's trimming that takes it off.
  EXPECT_EQ(renderer.render("{{ content }}\n{% if tools_used %}\n_Tools: "
                            "{{ tools_used | join(', ') }}_\n{% endif %}\n",
                            values),
            "The answer is 42.\n_Tools: web_search_");
}

// The renderer never lets a TemplateError reach its caller. An empty optional tells the caller
// that there is no text to use, and the log tells the user why.
TEST(TemplateRenderer, FailuresAreLoggedAndGiveNothing) {
  TemplateRenderer renderer;
  const json::Object values{{"content", "Hi"}, {"model", "m"}};
  // Must exist before the first render, since it collects the log entries the following checks
  // look for.
  log::Capture capture;
  EXPECT_EQ(renderer.render("{{ content }} ({{ modle }})", values), std::nullopt);
  EXPECT_TRUE(capture.contains("warning", "Template render failed: 'modle' is undefined (line 1)"));
  // Without this the entry of the previous failure would still be there, and the final check for
  // an empty log could not hold.
  capture.clear();
  EXPECT_EQ(renderer.render("{% if content %}open", values), std::nullopt);
  EXPECT_TRUE(capture.contains("warning", "Template render failed: unexpected end of template"));
  capture.clear();
  // Absent, blank and empty results give nothing without a warning.
  EXPECT_EQ(renderer.render(std::nullopt, values), std::nullopt);
  // Blank output counts as no output, whether the template itself is blank or its condition left
  // nothing but whitespace. Neither is a mistake in the template, so nothing is logged.
  EXPECT_EQ(renderer.render("", values), std::nullopt);
  EXPECT_EQ(renderer.render(" \n\t ", values), std::nullopt);
  EXPECT_EQ(renderer.render("{% if false %}x{% endif %}\n  ", values), std::nullopt);
  EXPECT_TRUE(capture.entries().empty());
}

TEST(TemplateRenderer, ResultIsTrimmedAndValidUtf8) {
  TemplateRenderer renderer;
  json::Object values{{"content", "Hi"}, {"raw", std::string("ok \xff end")}};
  // Trimming knows Unicode whitespace: the ideographic space U+3000 goes together with the line
  // ends.
  EXPECT_EQ(renderer.render("\n\n  {{ content }} \u3000\n", values), "Hi");
  // The byte FF can never occur in UTF-8 and becomes U+FFFD, so callers get valid text even when a
  // value was not.
  EXPECT_EQ(renderer.render("{{ raw }}", values), "ok \xEF\xBF\xBD end");
  // render_template itself keeps everything as rendered.
  EXPECT_EQ(render_template("  {{ content }}  ", values), "  Hi  ");
}

// Runs two complete prompts the way a user would write them, so that expressions, filters and
// whitespace rules are tested together.
TEST(TemplateRenderer, MemoryConsolidationPrompts) {
  TemplateRenderer renderer;
  const std::string builtin =
      "Process this conversation and call the save_memory tool with your consolidation.\n"
      "\n"
      "## Current Long-term Memory\n"
      "{{ current_memory or \"(empty)\" }}\n"
      "\n"
      "## Conversation to Process\n"
      "{{ conversation }}";
  // "current_memory" is present but empty. That makes "or" choose "(empty)"; if the key were
  // absent, the template would fail with an undefined name.
  json::Object values{{"current_memory", ""},
                      {"conversation", "[10:00] USER: hi\n[10:01] ASSISTANT: hello"},
                      {"message_count", 2},
                      {"model", "m1"},
                      {"role_name", "memory consolidation agent"}};
  EXPECT_EQ(renderer.render(builtin, values),
            "Process this conversation and call the save_memory tool with your consolidation.\n\n"
            "## Current Long-term Memory\n(empty)\n\n"
            "## Conversation to Process\n[10:00] USER: hi\n[10:01] ASSISTANT: hello");

  // A user-written prompt with blocks, loops and filters, laid out with indentation that the
  // environment strips.
  const std::string custom =
      "You are a {{ role_name | title }} working for {{ model | default('the assistant') }}.\n"
      "{% if current_memory | trim %}\n"
      "Known facts ({{ current_memory | wordcount }} words):\n"
      "{{ current_memory | indent(2, true) }}\n"
      "{% else %}\n"
      "No memory yet.\n"
      "{% endif %}\n"
      "{# numbered, blank lines skipped #}\n"
      "Messages ({{ message_count }}):\n"
      "{% for line in conversation.split('\\n') if line | trim %}\n"
      "  {{ loop.index }}. {{ line | truncate(30) }}\n"
      "{% endfor %}\n"
      "Reply with {{ 'one call' if message_count < 10 else 'several calls' }}.\n";
  // wordcount finds likes, tea, lives, in and Oslo, five words, as the dashes are not counted.
  // Both lines get two spaces because indent is told to include the first.
  values["current_memory"] = "- likes tea\n- lives in Oslo";
  // The blank line in the middle is removed by the loop's filter, so the messages are numbered 1
  // and 2 without a gap.
  values["conversation"] =
      "[10:00] USER: remember that I moved to Bergen last week\n\n[10:01] ASSISTANT: noted";
  // The first message is cut to 27 characters to leave room for "...", which ends at "that"; the
  // last word is then dropped, leaving "remember...". The second has 24 characters, fits into 30
  // and stays whole. The two spaces before the number survive because a print tag follows them.
  EXPECT_EQ(renderer.render(custom, values),
            "You are a Memory Consolidation Agent working for m1.\n"
            "Known facts (5 words):\n"
            "  - likes tea\n"
            "  - lives in Oslo\n"
            "Messages (2):\n"
            "  1. [10:00] USER: remember...\n"
            "  2. [10:01] ASSISTANT: noted\n"
            "Reply with one call.");
  // Two spaces are not empty text and would count as true, so the template needs its trim filter
  // to reach the else branch.
  values["current_memory"] = "  ";
  // Erasing the key, and not setting it to null, is what makes default supply "the assistant"; a
  // null would print as None.
  values.erase("model");
  EXPECT_EQ(renderer.render(custom, values),
            "You are a Memory Consolidation Agent working for the assistant.\n"
            "No memory yet.\n"
            "Messages (2):\n"
            "  1. [10:00] USER: remember...\n"
            "  2. [10:01] ASSISTANT: noted\n"
            "Reply with one call.");
}

}  // namespace
}  // namespace corvane::text
