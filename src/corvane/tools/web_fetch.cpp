/*
 * Fetches one page in up to two attempts and hands back success and failure alike as a JSON
 * string. The guard checks the URL first, then execute awaits from_reader; an empty optional from
 * there passes control to direct, whose answer is final. A directly fetched body is decoded to
 * UTF-8 and extracted on a worker thread, while reader text goes straight into the result. Both
 * paths end in fetch_result, which cleans, cuts and labels the text.
 */
#include "corvane/tools/web_fetch.hpp"

#include <errno.h>
#include <iconv.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/text/html.hpp"
#include "corvane/text/readability.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::tools {

namespace asio = boost::asio;
using async::Awaitable;
using namespace std::chrono_literals;

namespace {

std::string error_result(std::string_view message, std::string_view url) {
  json::Object out;
  out["error"] = message;
  out["url"] = url;
  return json::dump_spaced(out);
}

// Sanitizing comes first so that the length and the prefix are taken from valid UTF-8. The banner
// is added after the cut, so a small limit cannot remove it, and `length` counts it too: 250
// characters with a limit of 100 give truncated = true and a length of 100 plus the banner and two
// newlines.
std::string fetch_result(std::string_view url, std::string_view final_url, int status,
                         std::string_view extractor, std::string text, size_t limit) {
  text = util::utf8_sanitize(text);
  bool truncated = util::utf8_length(text) > limit;
  if (truncated) text = std::string(util::utf8_prefix(text, limit));
  text = std::string(kUntrustedBanner) + "\n\n" + text;
  json::Object out;
  out["url"] = url;
  out["finalUrl"] = final_url;
  out["status"] = status;
  out["extractor"] = extractor;
  out["truncated"] = truncated;
  out["length"] = static_cast<int64_t>(util::utf8_length(text));
  out["untrusted"] = true;
  out["text"] = text;
  return json::dump_spaced(out);
}

// The value of `charset=` in a Content-Type or meta tag, lower-case, without quotes.
std::string charset_in(std::string_view text) {
  std::string lower = util::to_lower(text);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  // Skips the 8 characters of "charset=", then opening quotes and spaces. The name ends at the
  // first character outside the accepted set, so `charset="ISO-8859-1"; x` yields iso-8859-1.
  size_t i = at + 8;
  while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || lower[i] == ' ')) ++i;
  size_t start = i;
  while (i < lower.size() &&
         (std::isalnum(static_cast<unsigned char>(lower[i])) || lower[i] == '-' ||
          lower[i] == '_' || lower[i] == ':' || lower[i] == '.'))
    ++i;
  return lower.substr(start, i - start);
}

// Converts with iconv; undecodable bytes become U+FFFD.
std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports an unknown charset name with (iconv_t)-1; nullopt lets to_utf8 fall back to
  // sanitizing the raw bytes.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv wants a non-const input pointer, hence the copy.
  std::string in(body);
  char* src = in.data();
  size_t src_left = in.size();
  char buffer[4096];
  while (src_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Appended before the error check, because iconv may have converted part of the input before
    // it stopped.
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc == static_cast<size_t>(-1)) {
      // The 4096-byte buffer is full, which is no decoding error: src and src_left already stand
      // behind the converted part, so the next round carries on from there.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one byte.
      out += "\xEF\xBF\xBD";
      // Stepping over a byte guarantees progress; without it the same bad byte would stop iconv
      // again and the loop would not end.
      ++src;
      --src_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string to_utf8(std::string_view body, std::string_view content_type, bool html) {
  std::string charset = charset_in(content_type);
  // The Content-Type header wins over the page. Just the first 2048 bytes are searched for a meta
  // charset, and just for HTML, since other text may mention "charset=" as content.
  if (charset.empty() && html) charset = charset_in(body.substr(0, 2048));
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
      charset == "ascii")
    return util::utf8_sanitize(body);
  auto converted = convert_to_utf8(body, charset);
  return converted ? *converted : util::utf8_sanitize(body);
}

// Matches at the very start of the body, so a page that opens with a blank line or a comment
// depends on its Content-Type to be treated as HTML.
bool looks_like_html(std::string_view body) {
  std::string head = util::to_lower(util::utf8_prefix(body, 256));
  return head.rfind("<!doctype", 0) == 0 || head.rfind("<html", 0) == 0;
}

// A guess from the error kind and wording. Connection errors count as well, which makes sense just
// when a proxy is configured; direct checks that before calling.
bool is_proxy_failure(const net::HttpError& e) {
  std::string message = util::to_lower(e.what());
  return e.kind() == net::HttpErrorKind::connect || message.find("proxy") != std::string::npos ||
         message.find("tunnel") != std::string::npos;
}

}  // namespace

ExtractedText extract_fetched_text(std::string_view body, std::string_view content_type,
                                   std::string_view mode) {
  std::string type = util::to_lower(content_type);
  // Searched as a substring because the header may carry parameters such as "; charset=utf-8".
  // JSON is tested before the HTML sniffing, so a declared JSON body is parsed whatever it starts
  // with.
  if (type.find("application/json") != std::string::npos) {
    json::Value value = json::parse(to_utf8(body, content_type, false));
    return {json::dump_pretty(value, 2, false), "json"};
  }
  if (type.find("text/html") != std::string::npos || looks_like_html(body)) {
    text::Article article = text::extract_article(to_utf8(body, content_type, true));
    std::string content = mode == "markdown" ? text::html_to_markdown(article.content_html)
                                             : text::strip_tags(article.content_html);
    // The title goes in front as a "# " heading in both modes, plain text included.
    std::string text = article.title.empty() ? content : "# " + article.title + "\n\n" + content;
    return {std::move(text), "readability"};
  }
  return {to_utf8(body, content_type, false), "raw"};
}

WebFetchTool::WebFetchTool(WebFetchOptions options, EnvLookup env,
                           std::shared_ptr<const security::NetworkGuard> guard)
    : options_(std::move(options)),
      endpoints_(WebServiceEndpoints::from_environment(env)),
      guard_(guard ? std::move(guard) : std::make_shared<const security::NetworkGuard>()) {
  // A blank proxy setting becomes no proxy, so has_value() can later stand for "a proxy is in
  // use".
  if (options_.proxy && util::trim(*options_.proxy).empty()) options_.proxy.reset();
  if (env) {
    auto key = env("JINA_API_KEY");
    if (key) jina_key_ = util::trim(*key);
  }
  parameters_ = json::parse(R"json({
    "type": "object",
    "properties": {
      "url": {"type": "string", "description": "URL to fetch"},
      "extractMode": {"type": "string", "enum": ["markdown", "text"], "default": "markdown"},
      "maxChars": {"type": "integer", "minimum": 100}
    },
    "required": ["url"]
  })json")
                    .as_object();
}

Awaitable<std::string> WebFetchTool::execute(json::Object params, ToolContext) {
  std::string url = json::get_string(params, "url");
  std::string mode = json::get_string(params, "extractMode", "markdown");
  if (mode != "text") mode = "markdown";
  size_t limit = kDefaultFetchChars;
  // Signed and unsigned integers are separate JSON kinds. Zero, negative numbers and other types
  // leave the default of 50000 in place.
  if (const json::Value* m = json::find(params, "maxChars")) {
    if (m->is_int64() && m->as_int64() > 0) limit = static_cast<size_t>(m->as_int64());
    if (m->is_uint64() && m->as_uint64() > 0) limit = static_cast<size_t>(m->as_uint64());
  }

  // The reader request does not pass through guard_->fetch, so the URL has to be checked here,
  // before either path starts.
  security::GuardResult verdict = co_await guard_->validate_url_target(url);
  if (!verdict.ok) co_return error_result("URL validation failed: " + verdict.error, url);

  std::optional<std::string> read = co_await from_reader(url, limit);
  if (read) co_return *read;
  std::string direct_result = co_await direct(url, mode, limit);
  co_return direct_result;
}

Awaitable<std::optional<std::string>> WebFetchTool::from_reader(std::string url,
                                                                size_t limit) const {
  std::string failure;
  try {
    auto ex = co_await asio::this_coro::executor;
    net::ClientRequest req;
    req.url = endpoints_.jina_reader + "/" + security::escape_unsafe_url_bytes(url);
    req.headers.set("Accept", "application/json");
    req.headers.set("User-Agent", kWebUserAgent);
    if (!jina_key_.empty()) req.headers.set("Authorization", "Bearer " + jina_key_);
    req.proxy = options_.proxy;
    req.total_timeout = 20s;
    req.max_response_size = options_.max_response_bytes;
    net::HttpClient client(ex);
    net::ClientResponse response = co_await client.send(std::move(req));
    if (response.status == 429) {
      log::debug("Jina Reader rate limited, falling back to readability");
      co_return std::nullopt;
    }
    if (!response.ok())
      throw std::runtime_error("HTTP error " + std::to_string(response.status) +
                               " from the reader service");
    json::Value body = json::parse(response.body);
    const json::Value* data = json::find(body, "data");
    std::string content = data ? json::get_string(*data, "content") : "";
    // Also covers a reply without "data", where content stays empty; the lines below may therefore
    // dereference `data`.
    if (content.empty()) co_return std::nullopt;
    std::string title = json::get_string(*data, "title");
    std::string text = title.empty() ? content : "# " + title + "\n\n" + content;
    std::string final_url = json::get_string(*data, "url");
    if (final_url.empty()) final_url = url;
    co_return fetch_result(url, final_url, response.status, "jina", std::move(text), limit);
  } catch (const std::exception& e) {
    // Swallowing a cancellation here would make execute start the direct fetch for a call that was
    // already called off.
    if (async::is_cancelled(e)) throw;
    failure = e.what();
  }
  log::debug("Jina Reader failed for {}, falling back to readability: {}", url, failure);
  co_return std::nullopt;
}

Awaitable<std::string> WebFetchTool::direct(std::string url, std::string mode, size_t limit) const {
  std::string failure;
  std::string blocked;
  bool proxy_failure = false;
  try {
    security::SafeFetchOptions fetch_options;
    fetch_options.headers.set("User-Agent", kWebUserAgent);
    fetch_options.proxy = options_.proxy;
    fetch_options.max_redirects = kMaxFetchRedirects;
    fetch_options.timeout = 30s;
    fetch_options.max_response_size = options_.max_response_bytes;
    security::SafeFetchResult fetched = co_await guard_->fetch(url, fetch_options);
    const net::ClientResponse& response = fetched.response;
    if (!response.ok())
      throw std::runtime_error("HTTP error " + std::to_string(response.status) + " for url '" +
                               fetched.final_url + "'");
    std::string body = response.body;
    std::string type = response.headers.get("Content-Type").value_or("");
    // Extraction of a large page is CPU work: keep it off the event loop.
    auto job = [body = std::move(body), type = std::move(type), mode]() {
      return extract_fetched_text(body, type, mode);
    };
    ExtractedText extracted = co_await async::run_blocking(std::move(job));
    co_return fetch_result(url, fetched.final_url, response.status, extracted.extractor,
                           std::move(extracted.text), limit);
  } catch (const security::BlockedUrl& e) {
    // The stage tells a refused redirect target from a refused first URL.
    blocked = (e.stage() == security::BlockedUrl::Stage::redirect ? "Redirect blocked: "
                                                                  : "URL validation failed: ") +
              std::string(e.what());
  } catch (const net::HttpError& e) {
    failure = e.what();
    proxy_failure = options_.proxy.has_value() && is_proxy_failure(e);
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    failure = e.what();
  }
  // A non-empty `blocked` marks a refusal by the guard. It is tested first and returned without an
  // error log entry, unlike the failures below.
  if (!blocked.empty()) co_return error_result(blocked, url);
  if (proxy_failure) {
    log::error("WebFetch proxy error for {}: {}", url, failure);
    co_return error_result("Proxy error: " + failure, url);
  }
  log::error("WebFetch error for {}: {}", url, failure);
  co_return error_result(failure, url);
}

}  // namespace corvane::tools
