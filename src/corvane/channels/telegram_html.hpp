// The agent's Markdown as the HTML subset Telegram accepts (b, i, s, code, pre, a), rendered from
// the parsed Markdown tree: text is escaped (&, <, >; quotes too inside href), headings and quotes
// become plain lines, bullets "• ", pipe tables an aligned box inside pre/code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::channels {

std::string markdown_to_telegram_html(std::string_view markdown);

// A table as aligned plain text: the first row, a rule of "─" per column, the other rows. Cells
// are padded to their column's display width (East Asian wide characters count 2) and joined by
// two spaces.
std::string render_table_box(const std::vector<std::vector<std::string>>& rows);

}  // namespace corvane::channels
