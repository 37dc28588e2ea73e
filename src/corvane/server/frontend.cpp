/*
 * Finds the built web interface and serves it over HTTP, or serves a setup page when there is
 * none. resolve_frontend_dist_dir picks the directory, and frontend_handler or
 * missing_frontend_handler wraps the matching coroutine as a handler. Both coroutines accept only
 * GET, decode and strip the path, and refuse names reserved for the API, WebSocket and
 * documentation routes. Files are read from disk on each request, and paths that name no file get
 * index.html so the browser-side router can handle them.
 */
#include "corvane/server/frontend.hpp"

#include <unistd.h>

#include <map>
#include <stdexcept>

#include "corvane/net/url_codec.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

#ifndef CORVANE_SOURCE_DIR
#define CORVANE_SOURCE_DIR ""
#endif

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns an unreadable or missing path into false instead of an exception.
bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

// Resolves the Linux /proc link to the running executable. On failure the result is empty, and the
// caller then skips the locations derived from it.
fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Removes slashes at both ends only: "/assets/app.js/" becomes "assets/app.js", and "///" becomes
// empty, which serve_ui treats as the start page.
std::string strip_slashes(std::string_view path) {
  size_t b = 0;
  size_t e = path.size();
  while (b < e && path[b] == '/') ++b;
  while (e > b && path[e - 1] == '/') --e;
  return std::string(path.substr(b, e - b));
}

// The last component has an extension: a "." neither first nor last.
bool looks_like_file(std::string_view stripped) {
  // "assets/app.js" counts as a file; "chat/12", ".env" and "name." do not.
  auto slash = stripped.rfind('/');
  std::string_view last = slash == std::string_view::npos ? stripped : stripped.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != last.size();
}

net::HttpResponse file_response(const fs::path& file, bool immutable) {
  net::HttpResponse res =
      net::HttpResponse::text(util::read_file(file), 200, guess_content_type(file));
  // Browsers will not second-guess the type, so a script whose extension is absent from the table
  // in guess_content_type would be refused.
  res.headers.set("X-Content-Type-Options", "nosniff");
  // 31536000 seconds is 365 days. An immutable file is not asked for again in that time, so
  // changed content needs a new name; other files must be revalidated before reuse.
  res.headers.set("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
  return res;
}

net::HttpResponse not_found() { return net::HttpResponse::error(404, "Not Found"); }

// Sent exactly as written, so the ports in the text are fixed and do not follow the server's
// actual port.
constexpr std::string_view kSetupPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane Web UI not built</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f1115; color: #e6e6e6; font-family: system-ui, sans-serif; }
  .card { max-width: 640px; padding: 32px 40px; border-radius: 12px; background: #1a1d24;
          box-shadow: 0 8px 32px rgba(0, 0, 0, 0.4); line-height: 1.6; }
  .eyebrow { color: #8a93a6; font-size: 13px; letter-spacing: .04em; }
  h1 { margin: 4px 0 16px; font-size: 24px; }
  code { background: #262a33; padding: 2px 6px; border-radius: 4px; }
  .note { color: #8a93a6; font-size: 13px; }
</style>
</head>
<body>
<div class="card">
  <div class="eyebrow">Corvane Web UI has not been built yet</div>
  <h1>Corvane Web UI 还没有构建</h1>
  <p>后端服务已经在运行，但在源码目录中没有找到构建好的浏览器界面。</p>
  <p><strong>方式 A：</strong>先构建一次界面（在 <code>frontend</code> 目录运行 <code>npm ci &amp;&amp; npm run build</code>），然后运行 <code>corvane web</code>，打开 <code>http://127.0.0.1:18888</code>。如果你选择了其他端口，请把 18888 换成实际端口。</p>
  <p><strong>方式 B：</strong>先运行 <code>corvane web</code>，再在 <code>frontend</code> 目录运行 <code>npm run dev</code> 启动带热重载的开发服务器，然后打开它自己的地址 <code>http://127.0.0.1:5173</code>，而不是后端的端口。</p>
  <p class="note">打包好的安装版本已经包含界面，会直接在 18888 端口打开。</p>
</div>
</body>
</html>
)";

}  // namespace

// Returns the first candidate holding an index.html, with the source tree ahead of installed
// locations. For a program at /usr/local/bin/corvane the latter are /usr/local/bin/webui and
// /usr/local/share/corvane/webui. With no match the result is nullopt.
std::optional<fs::path> resolve_frontend_dist_dir() {
  std::vector<fs::path> candidates;
  if (std::string_view(CORVANE_SOURCE_DIR).size())
    candidates.push_back(fs::path(CORVANE_SOURCE_DIR) / "frontend" / "dist");
  fs::path here = program_dir();
  if (!here.empty()) {
    candidates.push_back(here / "webui");
    candidates.push_back(here.parent_path() / "share" / "corvane" / "webui");
  }
  for (const auto& c : candidates)
    if (has_index(c)) return c;
  return std::nullopt;
}

// Expects a path already stripped of outer slashes. "api" and "api/x" are reserved but "apis" is
// not, because the prefix test includes the slash.
bool is_reserved_ui_path(std::string_view stripped) {
  return stripped == "docs" || stripped == "redoc" || stripped == "openapi.json" ||
         stripped == "api" || stripped == "ws" || stripped.substr(0, 4) == "api/" ||
         stripped.substr(0, 3) == "ws/";
}

std::string guess_content_type(const fs::path& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last extension counts, in any case: "LOGO.PNG" gives image/png, while "a.tar.gz" is
  // looked up as ".gz" and falls back to the generic type.
  auto it = types.find(util::to_lower(name.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {

// Takes root by value so the coroutine owns its copy while suspended. It must already be
// canonical, since it is compared with a canonical path below.
async::Awaitable<net::HttpResponse> serve_ui(fs::path root, net::HttpRequest req) {
  if (req.method != "GET") co_return net::HttpResponse::error(405, "Method Not Allowed");
  // Decoding comes before every check, so an encoded slash or NUL is judged in its real form.
  std::string stripped = strip_slashes(net::percent_decode(req.path));
  if (stripped.empty()) co_return file_response(root / "index.html", false);
  if (is_reserved_ui_path(stripped) || stripped.find('\0') != std::string::npos)
    co_return not_found();
  // Canonicalising before the containment test means ".." parts and symbolic links are judged by
  // where they lead.
  fs::path wanted = security::canonical_path(root / fs::path(stripped).relative_path());
  std::error_code ec;
  if (security::path_is_within(wanted, root) && fs::is_regular_file(wanted, ec)) {
    bool immutable = stripped.rfind("assets/", 0) == 0;
    co_return file_response(wanted, immutable);
  }
  // A missing script or image must answer 404; sending index.html instead would hand the browser
  // HTML where it expects something else.
  if (looks_like_file(stripped)) co_return not_found();
  co_return file_response(root / "index.html", false);
}

async::Awaitable<net::HttpResponse> serve_setup_page(net::HttpRequest req) {
  if (req.method != "GET") co_return net::HttpResponse::error(405, "Method Not Allowed");
  std::string stripped = strip_slashes(net::percent_decode(req.path));
  if (is_reserved_ui_path(stripped)) co_return not_found();
  // Every other path gets the page with status 503, so clients can tell that the interface is
  // unavailable.
  co_return net::HttpResponse::text(std::string(kSetupPage), 503, "text/html; charset=utf-8");
}

}  // namespace

net::Handler frontend_handler(const fs::path& directory) {
  fs::path root = security::canonical_path(directory);
  if (!has_index(root))
    throw std::runtime_error("Corvane frontend bundle is missing index.html: " +
                             (root / "index.html").string());
  return [root](net::HttpRequest req) { return serve_ui(root, std::move(req)); };
}

net::Handler missing_frontend_handler() {
  return [](net::HttpRequest req) { return serve_setup_page(std::move(req)); };
}

}  // namespace corvane::server
