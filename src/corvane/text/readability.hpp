// Readability-style main-content extraction from an HTML page.
#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

struct Article {
  std::string title;         // the page title ("" when the page has none)
  std::string content_html;  // the main content as HTML
};

// Drops scripts, navigation and unlikely blocks, scores paragraph containers by their text
// (length, commas, class and id hints, link density), keeps the best one with its related
// siblings and cleans it. When too little survives, the whole body minus scripts is used.
Article extract_article(std::string_view html);

}  // namespace corvane::text
