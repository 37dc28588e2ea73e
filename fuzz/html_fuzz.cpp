// HTML extraction on arbitrary bytes: parsing never fails and builds a tree no deeper than
// kMaxHtmlDepth whose parent links are consistent; text stripping, the Markdown conversion and
// main-content extraction never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corvane/text/html.hpp"
#include "corvane/text/readability.hpp"

namespace {

using corvane::text::HtmlNode;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check(const HtmlNode& node, size_t depth) {
  if (depth > corvane::text::kMaxHtmlDepth) fail("tree deeper than kMaxHtmlDepth");
  for (const auto& child : node.children) {
    if (!child || child->parent != &node) fail("inconsistent parent link");
    check(*child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const auto root = corvane::text::parse_html(html);
  if (!root) fail("no document");
  check(*root, 0);
  (void)corvane::text::serialize_html(*root);
  (void)corvane::text::clean_html_text(html);
  (void)corvane::text::html_to_markdown(html);
  (void)corvane::text::extract_article(html);
  return 0;
}
