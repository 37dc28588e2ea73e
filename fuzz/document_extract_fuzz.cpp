// Text extraction of uploaded documents for the knowledge bases. The first byte picks the file's
// extension (Office archives, HTML, plain text in any charset, unknown kinds; never PDF, which
// is read in a child process); the rest is written to a temporary file of that name and handed to
// extract_text with a small expansion cap. The same bytes also go to decode_text and html_text.
// A first byte of 0x80 or more instead stores the rest as the text member of a DOCX, XLSX or
// PPTX archive made here, so that the XML reading sees mutated content behind a valid archive.
//
// Properties: the only failure is an Office archive expanding past the cap; the text is valid
// UTF-8; an archive yields no more than its own size plus the cap (a ZIP bomb is cut off), other
// kinds no more than the UTF-8 of their bytes can take; decode_text leaves valid UTF-8 as it is
// (without a byte-order mark) and extract_text reads plain text files exactly as decode_text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zip.h>

#include "corvane/knowledge/extract.hpp"
#include "corvane/util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::util::utf8_valid;

constexpr std::array<std::string_view, 12> kExtensions = {
    ".docx", ".xlsx", ".pptx", ".xls", ".ppt", ".html", ".htm", ".txt", ".csv", ".md", ".odt", ""};

fs::path g_root;

[[noreturn]] void fail(const char* what, std::string_view detail = "") {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_office(std::string_view ext) {
  return ext == ".docx" || ext == ".xlsx" || ext == ".pptx" || ext == ".xls" || ext == ".ppt";
}

// The member each generated archive kind is read from.
struct ArchiveKind {
  std::string_view ext;
  const char* member;
};
constexpr std::array<ArchiveKind, 3> kArchives = {ArchiveKind{".docx", "word/document.xml"},
                                                  ArchiveKind{".xlsx", "xl/sharedStrings.xml"},
                                                  ArchiveKind{".pptx", "ppt/slides/slide1.xml"}};

void write_archive(const fs::path& path, const char* member, std::string_view content,
                   bool deflate) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fail("cannot create the archive");
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_int64_t index = source ? zip_file_add(archive, member, source, ZIP_FL_OVERWRITE) : -1;
  if (index < 0) fail("cannot add the archive member");
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                           deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  if (zip_close(archive) != 0) fail("cannot write the archive");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "corvane-extract-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_root = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] >= 0x80) {
    const ArchiveKind& kind = kArchives[data[0] % kArchives.size()];
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path path = g_root / ("generated" + std::string(kind.ext));
    write_archive(path, kind.member, content, (data[0] & 0x40) != 0);
    std::error_code ec;
    const auto file_size = fs::file_size(path, ec);
    // The member is far below the cap, so nothing may fail.
    const std::string text = corvane::knowledge::extract_text(path);
    fs::remove(path, ec);
    if (!utf8_valid(text)) fail("text of an archive member is not valid UTF-8", text);
    if (text.size() > std::max<size_t>(content.size(), file_size))
      fail("archive text longer than its member and its file");
    return 0;
  }
  const std::string_view ext = kExtensions[data[0] % kExtensions.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string decoded = corvane::knowledge::decode_text(bytes);
  if (!utf8_valid(decoded)) fail("decode_text gave invalid UTF-8", decoded);
  std::string_view plain = bytes;
  if (plain.starts_with("\xEF\xBB\xBF")) plain.remove_prefix(3);
  if (utf8_valid(plain) && decoded != plain) fail("decode_text changed valid UTF-8", decoded);
  if (decoded.size() > 3 * bytes.size()) fail("decode_text grew past three bytes a byte");
  const std::string html = corvane::knowledge::html_text(decoded);
  if (!utf8_valid(html)) fail("html_text gave invalid UTF-8", html);

  const fs::path path = g_root / ("document" + std::string(ext));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  corvane::knowledge::ExtractLimits limits;
  limits.max_expanded_bytes = 64 * 1024;
  std::string text;
  try {
    text = corvane::knowledge::extract_text(path, limits);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (!is_office(ext) || what.find("size limit") == std::string::npos)
      fail("extraction failed", what);
    return 0;
  }
  std::error_code ec;
  fs::remove(path, ec);

  if (!utf8_valid(text)) fail("extracted text is not valid UTF-8", text);
  const size_t bound =
      is_office(ext) ? bytes.size() + limits.max_expanded_bytes : 3 * bytes.size() + 8;
  if (text.size() > bound) fail("extracted text exceeds its bound");
  if ((ext == ".txt" || ext == ".csv" || ext == ".md") && text != decoded)
    fail("a text file reads differently from decode_text", text);
  if ((ext == ".html" || ext == ".htm") && text != html)
    fail("an HTML file reads differently from html_text", text);
  return 0;
}
