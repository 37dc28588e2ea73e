/*
 * Turns a stored file into UTF-8 text, with the route chosen by the lower-cased extension. Office
 * documents are read as ZIP members whose XML text nodes are collected, PDFs go through a module
 * loaded in an isolated child process, HTML is decoded and stripped of markup, and listed text
 * extensions are only decoded. The helpers report trouble by throwing, and extract_text decides
 * from the wording of the message whether to pass the error on or to fall back to the file's raw
 * bytes with invalid UTF-8 dropped. Changing an error text can therefore change which failures
 * callers see.
 */
#include "corvane/knowledge/extract.hpp"

#include <dlfcn.h>
#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <vector>

#include "corvane/proc/isolated.hpp"
#include "corvane/text/html.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::knowledge {

namespace {

// ".html" matters only to other callers of is_text_extension, since extract_text tests for HTML
// before it consults this list.
constexpr std::array<std::string_view, 16> kTextExtensions = {
    ".js",  ".md",  ".py",  ".ts",  ".css",  ".csv",  ".log",  ".tsv",
    ".tsx", ".txt", ".xml", ".yml", ".html", ".json", ".yaml", ".markdown"};

// Lower-casing lets "REPORT.PDF" take the same route as "report.pdf"; the comparisons in
// extract_text are all against lower-case names.
std::string lower_extension(const std::filesystem::path& path) {
  return util::to_lower(path.extension().string());
}

// ---- Office documents: selected ZIP members, their XML text nodes ----

// libzip brings OpenSSL, bzip2 and zlib of its own; linked in, they were mapped and relocated at
// every start (about 1.5 MB resident). It is loaded on the first Office document instead.
struct ZipApi {
  // decltype only takes the type of each libzip function, so the header's signatures are checked
  // without creating a link-time reference to the library.
  decltype(&::zip_open) open;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_name_locate) name_locate;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
};

// Starts every load error and is matched as a prefix in extract_text, which is how a missing
// library is told apart from a damaged document.
constexpr std::string_view kOfficeUnavailable = "Office document support is not available";

ZipApi load_zip_api() {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a document, and
  // RTLD_LOCAL keeps the library's symbols out of later lookups by other modules.
  void* handle = ::dlopen(CORVANE_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string(kOfficeUnavailable) + ": " + ::dlerror());
  // Fn is deduced from the field passed in, so each symbol is cast to exactly the pointer type
  // that its field declares.
  auto find = [handle]<typename Fn>(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!fn)
      throw std::runtime_error(std::string(kOfficeUnavailable) + ": " + CORVANE_LIBZIP_SONAME +
                               " has no " + name);
  };
  ZipApi api{};
  find(api.open, "zip_open");
  find(api.discard, "zip_discard");
  find(api.get_num_entries, "zip_get_num_entries");
  find(api.get_name, "zip_get_name");
  find(api.name_locate, "zip_name_locate");
  find(api.fopen_index, "zip_fopen_index");
  find(api.fread, "zip_fread");
  find(api.fclose, "zip_fclose");
  return api;  // the library stays loaded for the rest of the process
}

// Loaded once; a failed load is tried again on the next document.
const ZipApi& zip_api() {
  // A function-local static whose initialiser throws stays uninitialised, which is what allows the
  // retry; threads arriving during a load wait for it to finish.
  static const ZipApi api = load_zip_api();
  return api;
}

struct ZipCloser {
  // Discard closes the archive without writing anything back. unique_ptr does not call this for a
  // null pointer, so a failed open needs no special case.
  void operator()(zip_t* z) const { zip_api().discard(z); }
};

// Reads one member completely and takes its size off the caller's budget, which all members of a
// document share. With a budget of 64 MiB, a first member of 40 MiB leaves 24 MiB, and a second of
// 30 MiB throws partway through.
std::string read_member(zip_t* archive, zip_uint64_t index, size_t& budget) {
  const ZipApi& zip = zip_api();
  zip_file_t* file = zip.fopen_index(archive, index, 0);
  if (!file) throw std::runtime_error("cannot open archive member");
  std::string out;
  char buffer[65536];
  while (true) {
    zip_int64_t n = zip.fread(file, buffer, sizeof buffer);
    if (n < 0) {
      zip.fclose(file);
      throw std::runtime_error("cannot read archive member");
    }
    if (n == 0) break;
    // Counts the bytes actually decompressed, not the size the archive declares, and checks before
    // appending so that the output stays within the budget. extract_text looks for "size limit" in
    // this message.
    if (static_cast<size_t>(n) > budget) {
      zip.fclose(file);
      throw std::runtime_error("archive expands beyond the size limit");
    }
    budget -= static_cast<size_t>(n);
    out.append(buffer, static_cast<size_t>(n));
  }
  zip.fclose(file);
  return out;
}

// All text nodes, each trimmed, non-empty ones joined by a line feed. Walks without recursion.
std::string xml_text(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(std::string("invalid XML: ") + parsed.description());
  std::string out;
  std::vector<pugi::xml_node> stack{doc};
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      std::string t = util::trim_unicode(node.value());
      if (!t.empty()) {
        if (!out.empty()) out.push_back('\n');
        out += t;
      }
      continue;
    }
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      children.push_back(child);
    // Pushed in reverse so that the first child is popped first: children a, b, c go on as c, b, a
    // and come off in document order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  // The parser copies bytes and encodes character references (lone surrogates included) without
  // checking them.
  if (!util::utf8_valid(out)) out = drop_invalid_utf8(out);
  return out;
}

std::string office_text(const std::filesystem::path& path, const std::string& ext,
                        const ExtractLimits& limits) {
  const ZipApi& zip = zip_api();
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip.open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw std::runtime_error("not a ZIP archive");
  std::vector<std::string> wanted;
  auto count = zip.get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Entries without a readable name are skipped; the others are copied into strings of our own.
    const char* name = zip.get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name) names.emplace_back(name);
  }
  auto with_prefix = [&](std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& n : names)
      if (n.starts_with(prefix)) found.push_back(n);
    std::sort(found.begin(), found.end());
    return found;
  };
  if (ext == ".docx") {
    wanted.push_back("word/document.xml");
  } else if (ext == ".ppt" || ext == ".pptx") {
    // The prefix picks up the slide parts themselves but not their relationship files, whose path
    // continues with "_rels/" after "ppt/slides/".
    wanted = with_prefix("ppt/slides/slide");
  } else {
    wanted.push_back("xl/sharedStrings.xml");
    for (auto& n : with_prefix("xl/worksheets/sheet")) wanted.push_back(std::move(n));
  }
  size_t budget = limits.max_expanded_bytes;
  std::vector<std::string> texts;
  for (const auto& member : wanted) {
    zip_int64_t index = zip.name_locate(archive.get(), member.c_str(), 0);
    // A wanted part may be absent, such as the shared strings of a workbook that has none; it is
    // passed over and the other parts still count.
    if (index < 0) continue;
    std::string xml = read_member(archive.get(), static_cast<zip_uint64_t>(index), budget);
    texts.push_back(xml_text(xml));
  }
  return util::join(texts, "\n\n");
}

// ---- PDF: poppler, loaded only inside the extracting child ----

std::string pdf_module_path() {
  char exe[4096];
  // readlink does not add a terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::filesystem::path beside =
        std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path() /
        "libcorvane_pdf_text.so";
    // With an error code, exists() reports a failed check as "not there" instead of throwing, and
    // the fallback below is used.
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
#ifdef CORVANE_PDF_MODULE
  return CORVANE_PDF_MODULE;
#else
  return "libcorvane_pdf_text.so";
#endif
}

// Meant to run in the isolated child, so the module is never mapped into the calling process.
// Errors that start with "PDF support" are recognised by extract_text and passed on to its caller.
std::string pdf_text_in_child(const std::string& module, const std::string& path) {
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error(std::string("PDF support is not available: ") + ::dlerror());
  using Fn = int (*)(const char*, char**, size_t*);
  auto fn = reinterpret_cast<Fn>(::dlsym(handle, "corvane_pdf_text"));
  if (!fn) throw std::runtime_error("PDF support is not available");
  char* out = nullptr;
  size_t len = 0;
  int rc = fn(path.c_str(), &out, &len);
  // The module hands over a buffer that must be released with free, so it is copied first. When rc
  // is not 0 the same buffer carries the error message instead of the document's text.
  std::string text = out ? std::string(out, len) : std::string();
  std::free(out);
  if (rc != 0) throw std::runtime_error(text);
  return text;
}

// ---- charsets ----

std::string convert_charset(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown charset");
  std::string out;
  // The minimum of 64 bytes keeps room for at least one converted character when the input is very
  // short.
  std::vector<char> buffer(std::max<size_t>(bytes.size() * 4, 64));
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is examined, because iconv may have converted a good stretch
    // before it stopped at an error.
    out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is no error: the input pointer has already moved past what was converted, so
      // the next round carries on with an empty buffer.
      if (errno == E2BIG) continue;
      // An undecodable or truncated sequence: drop one byte and go on.
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string detect_charset(std::string_view bytes) {
  uchardet_t detector = uchardet_new();
  std::string charset;
  if (uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(detector);
    const char* found = uchardet_get_charset(detector);
    // The name belongs to the detector and has to be copied before the detector is deleted. An
    // empty result means no charset was found.
    if (found) charset = found;
  }
  uchardet_delete(detector);
  return charset;
}

}  // namespace

bool is_text_extension(std::string_view ext) {
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    bool valid = true;
    char32_t c = util::utf8_next(bytes, pos, &valid);
    (void)c;
    // Valid sequences are copied as their original bytes, not re-encoded; utf8_next has moved pos
    // past the sequence either way.
    if (valid) out.append(bytes.substr(start, pos - start));
  }
  return out;
}

std::string decode_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Tested before any detection, so that a wrong guess cannot garble text that is already valid.
  if (util::utf8_valid(bytes)) return std::string(bytes);
  std::string charset = util::to_upper(detect_charset(bytes));
  // The bytes have just failed the UTF-8 check, so a guess of UTF-8 or its subset ASCII offers
  // nothing to convert from. Those cases, and a charset iconv rejects, end in dropping the invalid
  // bytes.
  if (!charset.empty() && charset != "UTF-8" && charset != "ASCII") {
    try {
      return convert_charset(bytes, charset);
    } catch (const std::exception&) {
    }
  }
  return drop_invalid_utf8(bytes);
}

std::string html_text(std::string_view html) {
  auto root = text::parse_html(html);
  std::string out;
  static constexpr std::array<std::string_view, 6> skipped = {"script",   "style",    "head",
                                                              "noscript", "template", "svg"};
  static constexpr std::array<std::string_view, 24> blocks = {
      "p",  "div", "section",    "article", "header", "footer", "li",    "tr",
      "h1", "h2",  "h3",         "h4",      "h5",     "h6",     "table", "ul",
      "ol", "pre", "blockquote", "br",      "hr",     "main",   "aside", "nav"};
  auto contains = [](const auto& list, std::string_view tag) {
    return std::find(list.begin(), list.end(), tag) != list.end();
  };
  // Depth is bounded by the parser (kMaxHtmlDepth), so recursion is safe here.
  std::function<void(const text::HtmlNode&)> walk = [&](const text::HtmlNode& node) {
    if (node.kind == text::HtmlNode::Kind::text) {
      out += node.text;
      return;
    }
    // Returning here leaves out the whole subtree, including the title inside head, and adds no
    // paragraph break.
    if (node.kind == text::HtmlNode::Kind::element && contains(skipped, node.tag)) return;
    for (const auto& child : node.children) walk(*child);
    // Added after the children, so nested blocks pile up breaks: a p inside a div ends with four
    // line feeds, which are left to normalize_whitespace.
    if (node.kind == text::HtmlNode::Kind::element && contains(blocks, node.tag)) out += "\n\n";
  };
  walk(*root);
  return text::normalize_whitespace(out);
}

std::string extract_text(const std::filesystem::path& path, const ExtractLimits& limits) {
  std::string ext = lower_extension(path);
  if (ext == ".pdf") {
    std::string file = path.string();
    std::string module = pdf_module_path();
    try {
      // The lambda captures copies of both strings, so it does not depend on this function's
      // locals.
      return proc::run_isolated([module, file] { return pdf_text_in_child(module, file); },
                                limits.pdf_time_limit, limits.max_pdf_text);
    } catch (const proc::IsolatedFailure& e) {
      std::string what = e.what();
      // Running out of time or output space is reported to the caller. Other failures, such as a
      // PDF that cannot be parsed, leave the handler and reach the raw-byte fallback at the end.
      if (what.starts_with("timed out") || what.starts_with("output larger"))
        throw std::runtime_error("PDF text extraction " + what);
      if (what.starts_with("PDF support")) throw std::runtime_error(what);
    }
  } else if (ext == ".docx" || ext == ".ppt" || ext == ".pptx" || ext == ".xls" || ext == ".xlsx") {
    try {
      return office_text(path, ext, limits);
    } catch (const std::exception& e) {
      std::string what = e.what();
      // Only an exceeded budget or an unavailable library is rethrown; a file that is no ZIP
      // archive or holds broken XML goes on to the fallback.
      if (what.find("size limit") != std::string::npos || what.starts_with(kOfficeUnavailable))
        throw;
    }
  } else if (ext == ".html" || ext == ".htm") {
    return html_text(decode_text(util::read_file(path)));
  } else if (is_text_extension(ext)) {
    return decode_text(util::read_file(path));
  }
  // Reached by unknown extensions and by PDF or Office files that failed to parse. No charset
  // detection happens here, unlike for the text extensions.
  return drop_invalid_utf8(util::read_file(path));
}

}  // namespace corvane::knowledge
