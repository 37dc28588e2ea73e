// The PDF text extractor, a small shared module over poppler. The knowledge base loads it only
// inside the child process that extracts a PDF (with a time limit), so the main program never
// maps poppler and its libraries.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(const char* data, size_t size) {
  size_t b = 0, e = size;
  while (b < e && is_space(static_cast<unsigned char>(data[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(data[e - 1]))) --e;
  return std::string(data + b, e - b);
}

char* copy_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

// The text of every page, each trimmed, blank pages skipped, joined by two line feeds. Returns 0
// and a malloc'ed text in *out, or -1 and a malloc'ed reason in *out.
extern "C" __attribute__((visibility("default"))) int corvane_pdf_text(const char* path, char** out,
                                                                       size_t* out_len) {
  std::string result;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    *out = copy_out("not a readable PDF");
    *out_len = std::strlen(*out);
    return -1;
  }
  if (doc->is_locked()) {
    *out = copy_out("the PDF is encrypted");
    *out_len = std::strlen(*out);
    return -1;
  }
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array bytes = page->text().to_utf8();
    std::string text = trimmed(bytes.data(), bytes.size());
    if (text.empty()) continue;
    if (!result.empty()) result += "\n\n";
    result += text;
  }
  *out = copy_out(result);
  *out_len = result.size();
  return 0;
}
