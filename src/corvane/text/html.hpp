// HTML as text: a small owned DOM built with gumbo (HTML5 parsing rules), character reference
// decoding, tag stripping and the HTML-to-Markdown conversion of fetched pages. Main-content
// extraction over this DOM is in readability.hpp.
//
// Everything here is pure computation (no I/O) and safe to call from worker threads. Deeply
// nested documents are flattened below kMaxHtmlDepth so that no walk can exhaust the stack.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::text {

inline constexpr size_t kMaxHtmlDepth = 256;

struct HtmlNode {
  enum class Kind { document, element, text };

  Kind kind = Kind::element;
  std::string tag;  // lower-case element name ("" for text and document nodes)
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower-case, values decoded
  std::string text;                                             // text nodes: decoded text
  std::vector<std::unique_ptr<HtmlNode>> children;
  HtmlNode* parent = nullptr;

  bool is_element(std::string_view name) const { return kind == Kind::element && tag == name; }
  // nullptr when absent.
  const std::string* attribute(std::string_view name) const;
  // True when the class attribute holds `name` as one of its space-separated tokens.
  bool has_class(std::string_view name) const;
  // All descendant text in document order, unchanged.
  std::string text_content() const;
};

// Parses a whole document (gumbo, HTML5 rules). Comments are dropped. Never fails: invalid
// input gives whatever tree the HTML5 algorithm builds.
std::unique_ptr<HtmlNode> parse_html(std::string_view html);

// The node as HTML (a document: its children). Text and attribute values are escaped.
std::string serialize_html(const HtmlNode& node);

// Pre-order walk over elements.
void for_each_element(HtmlNode& root, const std::function<void(HtmlNode&)>& fn);

// Tree editing.
// The first element named `tag` in pre-order, or nullptr.
HtmlNode* find_element(HtmlNode& root, std::string_view tag);
// A new element without attributes or children.
std::unique_ptr<HtmlNode> make_element(std::string tag);
// Appends `child` to `into`'s children.
void adopt(HtmlNode& into, std::unique_ptr<HtmlNode> child);
// Detaches `node` from its parent and hands it over (nullptr when it has no parent).
std::unique_ptr<HtmlNode> take(HtmlNode* node);
// Removes and destroys `node` (nothing when it has no parent).
void remove_node(HtmlNode* node);

// Decodes named (HTML 4 set, plus &apos;) and numeric character references.
std::string unescape_html(std::string_view text);

// Removes script and style elements with their content, then every tag; decodes entities; trims.
std::string strip_tags(std::string_view html);

// Runs of blanks and tabs become one blank, three or more line breaks two; trimmed.
std::string normalize_whitespace(std::string_view text);

// strip_tags then normalize_whitespace: how titles and snippets are shown.
inline std::string clean_html_text(std::string_view html) {
  return normalize_whitespace(strip_tags(html));
}

// The Markdown conversion of fetched pages (links, headings, list items, block breaks, then
// tags stripped, entities decoded and whitespace normalised).
std::string html_to_markdown(std::string_view html);

}  // namespace corvane::text
