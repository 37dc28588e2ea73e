// Renders the user-written templates (reply format, memory consolidation prompts) in the
// double-brace syntax: {{ expression }}, {% if %}/{% elif %}/{% else %}/{% endif %},
// {% for %}/{% else %}/{% endfor %}, {% set %}, {% raw %}, {# comments #}, filters after "|"
// and tests after "is".
//
// The environment is fixed:
//  - no HTML escaping;
//  - the first newline after a block tag or comment is dropped, and spaces/tabs before a block
//    tag or comment that starts its line are dropped ("{%+" keeps them, "+%}" keeps the newline);
//  - "{{-", "{%-", "{#-" strip all whitespace before the tag, "-}}", "-%}", "-#}" after it;
//  - using an undefined name (printing, testing for truth, iterating, comparing, attribute or
//    index access on it, filtering it) is an error; only "is defined", "is undefined",
//    "is none", the type tests ("is string", ...) and the default/d filter accept it.
//    A missing key of an object or element of a list is undefined too.
//
// Values are JSON values; printing follows Python's str(): None, True/False, 1.0, ['a', 1].
// Rendering is bounded (loop iterations, output size, nesting, total work) so a hostile template
// fails with TemplateError instead of hanging or exhausting memory.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"

namespace corvane::text {

// A syntax or render error; the message names the template line ("... (line 3)").
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TemplateLimits {
  // Rendered text, and any single string built while rendering.
  std::size_t max_output_bytes = std::size_t{1} << 20;
  // Loop iterations over the whole render (all loops together), and the length of range().
  std::size_t max_loop_iterations = 100'000;
  // Nested {% if %}/{% for %}/{% set %} blocks.
  int max_block_depth = 64;
  // Nested sub-expressions (parentheses, operators, filter chains...).
  int max_expression_depth = 256;
  // Work units for one render, roughly bytes of text and values built plus elements visited
  // by loops, comparisons, searches and sorts. Bounds both time and memory.
  std::size_t max_work = std::size_t{32} << 20;
};

// Renders `tmpl` with `values` as the top-level names. Throws TemplateError.
// One trailing newline of the template is dropped; CRLF and CR line ends read as LF.
std::string render_template(std::string_view tmpl, const json::Object& values,
                            const TemplateLimits& limits = {});

class TemplateRenderer {
 public:
  TemplateRenderer() = default;
  explicit TemplateRenderer(TemplateLimits limits) : limits_(limits) {}

  // nullopt when the template is absent or blank, when rendering fails (logged as a warning
  // "Template render failed: <message>") or when the trimmed result is empty. Otherwise the
  // trimmed result, with invalid UTF-8 replaced by U+FFFD.
  std::optional<std::string> render(std::optional<std::string_view> tmpl,
                                    const json::Object& values) const;
  // Whether `tmpl` is a template at all (present and not blank): render gives nullopt otherwise,
  // so a caller can skip gathering its values.
  static bool is_set(std::optional<std::string_view> tmpl);

 private:
  TemplateLimits limits_;
};

}  // namespace corvane::text
