// Text of an uploaded document, by the stored file's extension: PDF pages, the XML parts of
// Office documents (DOCX, PPTX, XLSX), HTML without its markup, and plain text in whatever
// charset it came in. Hostile files are bounded: archive members are read up to an expanded
// size cap, PDF text comes from a separate process with a time limit, HTML nesting is capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::knowledge {

struct ExtractLimits {
  // Total bytes read out of one Office archive; the rest of the archive is ignored.
  size_t max_expanded_bytes = size_t{64} << 20;
  // Time allowed to the PDF extractor before it is killed.
  std::chrono::milliseconds pdf_time_limit{30000};
  // Text a PDF may yield.
  size_t max_pdf_text = size_t{64} << 20;
};

// Extensions (lower-case, with the dot) read as plain text.
bool is_text_extension(std::string_view ext);

// The text of the file. Formats that fail to parse fall back to the bytes decoded as UTF-8 with
// undecodable bytes dropped. Throws when the file cannot be read, or when the PDF extractor
// runs past its time limit.
std::string extract_text(const std::filesystem::path& path, const ExtractLimits& limits = {});

// Bytes in any common charset as UTF-8: valid UTF-8 stays (without a byte-order mark); other
// text is converted from the detected charset; what cannot be decoded is dropped.
std::string decode_text(std::string_view bytes);
// UTF-8 with every invalid byte dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// The visible text of an HTML document: scripts, styles and head content left out, a paragraph
// break after block elements.
std::string html_text(std::string_view html);

}  // namespace corvane::knowledge
