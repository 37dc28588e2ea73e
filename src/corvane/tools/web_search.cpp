/*
 * Turns a query into a numbered text list of hits through one of five search backends.
 * WebSearchTool::execute settles the result count, the provider and its key or base URL, and goes
 * to DuckDuckGo, which needs no key, when that value is missing. The backends share the send
 * helper, which applies the proxy and throws on a bad status. Four of them return SearchHit lists
 * that execute formats, while duckduckgo formats its own hits and handles its own errors. Request
 * failures come back as text starting with "Error:", but cancellation is rethrown.
 */
#include "corvane/tools/web_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/text/html.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::tools {

namespace asio = boost::asio;
using async::Awaitable;
using namespace std::chrono_literals;

namespace {

// Callers append paths that begin with "/", so a base ending in slashes would otherwise give
// "host//search". A base made of slashes alone becomes empty.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "https://host/path" without its query: what an error message may show.
std::string shown_url(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// Turns an unsuccessful status into an exception, which the handlers in execute and duckduckgo
// make into the result text.
void require_ok(const net::ClientResponse& response, std::string_view url) {
  if (!response.ok())
    throw std::runtime_error("HTTP error " + std::to_string(response.status) + " for url '" +
                             shown_url(url) + "'");
}

Awaitable<net::ClientResponse> send(net::ClientRequest req, std::optional<std::string> proxy) {
  auto ex = co_await asio::this_coro::executor;
  req.proxy = std::move(proxy);
  // Copied before req is moved into the client, because the error message still needs it. The
  // parameters are taken by value so that the coroutine owns them while it is suspended.
  std::string url = req.url;
  net::HttpClient client(ex);
  net::ClientResponse response = co_await client.send(std::move(req));
  require_ok(response, url);
  co_return response;
}

std::string string_member(const json::Value& v, std::string_view key) {
  return json::get_string(v, key);
}

// Null stands for a missing member as well as one that is not an array; hits_from reads it as no
// hits.
const json::Array* array_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json::find(v, key);
  return m ? m->if_array() : nullptr;
}

// Takes every item, with no limit of its own; format_search_results makes the cut. The snippet's
// member name differs by service: "description" for Brave, "content" for Tavily and SearXNG.
std::vector<SearchHit> hits_from(const json::Array* items, std::string_view snippet_key) {
  std::vector<SearchHit> hits;
  if (!items) return hits;
  for (const auto& item : *items)
    hits.push_back({string_member(item, "title"), string_member(item, "url"),
                    string_member(item, snippet_key)});
  return hits;
}

// DuckDuckGo links point at its redirector ("//duckduckgo.com/l/?uddg=<target>&rut=...").
std::string duckduckgo_target(std::string_view href) {
  size_t q = href.find('?');
  // A redirector link without a `uddg` parameter falls through and is kept as an ordinary link.
  if (q != std::string_view::npos && href.find("/l/") != std::string_view::npos) {
    for (const auto& [name, value] : net::parse_query(href.substr(q + 1)))
      if (name == "uddg") return value;
  }
  if (href.rfind("//", 0) == 0) return "https:" + std::string(href);
  return std::string(href);
}

// The walk has no early exit, so `found` keeps the first match and later ones are ignored. The
// pointer refers into the tree and is valid only as long as the document lives.
text::HtmlNode* find_by_class(text::HtmlNode& root, std::string_view cls) {
  text::HtmlNode* found = nullptr;
  text::for_each_element(root, [&](text::HtmlNode& e) {
    if (!found && e.has_class(cls)) found = &e;
  });
  return found;
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty counts as unset. The value is copied because a later change
    // to the environment may invalidate getenv's pointer.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
}

WebServiceEndpoints WebServiceEndpoints::from_environment(const EnvLookup& env) {
  WebServiceEndpoints e;
  // Overwrites a field just when the variable holds more than blanks; otherwise the default of the
  // struct stays. A value " host/api// " is stored as "host/api".
  auto take = [&](const char* variable, std::string& field) {
    if (!env) return;
    auto value = env(variable);
    if (value && !util::trim(*value).empty()) field = without_trailing_slashes(util::trim(*value));
  };
  take("CORVANE_BRAVE_API_BASE", e.brave);
  take("CORVANE_TAVILY_API_BASE", e.tavily);
  take("CORVANE_JINA_API_BASE", e.jina_search);
  take("CORVANE_JINA_READER_API_BASE", e.jina_reader);
  take("CORVANE_DUCKDUCKGO_API_BASE", e.duckduckgo);
  return e;
}

std::string format_search_results(std::string_view query, const std::vector<SearchHit>& hits,
                                  size_t limit) {
  if (hits.empty()) return "No results for: " + std::string(query);
  std::vector<std::string> lines = {"Results for: " + std::string(query), ""};
  // Stops at the limit or the end of the hits, whichever comes first: 12 hits with a limit of 10
  // print as 1 to 10.
  for (size_t i = 0; i < hits.size() && i < limit; ++i) {
    // Titles and snippets may carry markup or entities, so they are cleaned for display; the URL
    // is printed as it is.
    lines.push_back(std::to_string(i + 1) + ". " + text::clean_html_text(hits[i].title));
    lines.push_back("   " + hits[i].url);
    std::string snippet = text::clean_html_text(hits[i].snippet);
    if (!snippet.empty()) lines.push_back("   " + snippet);
  }
  return util::join(lines, "\n");
}

std::vector<SearchHit> parse_duckduckgo_html(std::string_view html, size_t limit) {
  auto doc = text::parse_html(html);
  std::vector<SearchHit> hits;
  text::for_each_element(*doc, [&](text::HtmlNode& e) {
    // The limit is tested inside the callback because the walk itself goes on to the end; once
    // enough hits are collected, the remaining elements are passed over. Elements marked as ads do
    // not use up the limit.
    if (hits.size() >= limit || !e.has_class("result") || e.has_class("result--ad")) return;
    text::HtmlNode* link = find_by_class(e, "result__a");
    if (!link) return;
    const std::string* href = link->attribute("href");
    if (!href || href->empty()) return;
    std::string url = duckduckgo_target(*href);
    // Tested after the redirector has been unwrapped, so a y.js address inside `uddg` is dropped
    // as well.
    if (url.empty() || url.find("duckduckgo.com/y.js") != std::string::npos) return;
    SearchHit hit;
    hit.title = link->text_content();
    hit.url = std::move(url);
    if (text::HtmlNode* snippet = find_by_class(e, "result__snippet"))
      hit.snippet = snippet->text_content();
    hits.push_back(std::move(hit));
  });
  return hits;
}

// endpoints_ is built from env_, not from the moved-from parameter. Members are initialised in the
// order the class declares them, so env_ has to be declared before endpoints_. A blank proxy is
// stored as none.
WebSearchTool::WebSearchTool(config::WebSearchConfig config, std::optional<std::string> proxy,
                             EnvLookup env)
    : config_(std::move(config)),
      proxy_(proxy && !util::trim(*proxy).empty() ? std::move(proxy) : std::nullopt),
      env_(std::move(env)),
      endpoints_(WebServiceEndpoints::from_environment(env_)) {
  parameters_ = json::parse(R"json({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "Search query"},
      "count": {"type": "integer", "description": "Results (1-10)", "minimum": 1, "maximum": 10}
    },
    "required": ["query"]
  })json")
                    .as_object();
}

// The configured setting wins over the environment variable, and both are trimmed. An empty result
// means "not configured" and makes execute fall back to DuckDuckGo.
std::string WebSearchTool::setting_or_env(const std::string& setting, const char* variable) const {
  if (!util::trim(setting).empty()) return util::trim(setting);
  if (!env_) return "";
  auto value = env_(variable);
  return value ? util::trim(*value) : "";
}

Awaitable<std::vector<SearchHit>> WebSearchTool::brave(std::string query, size_t n,
                                                       std::string key) const {
  net::ClientRequest req;
  req.url = endpoints_.brave + "/res/v1/web/search?" +
            net::encode_query({{"q", query}, {"count", std::to_string(n)}});
  req.headers.set("Accept", "application/json");
  req.headers.set("X-Subscription-Token", key);
  req.total_timeout = 10s;
  net::ClientResponse response = co_await send(std::move(req), proxy_);
  json::Value body = json::parse(response.body);
  const json::Value* web = json::find(body, "web");
  // Brave nests its list as web.results; a reply without "web" gives an empty list, which is
  // reported as no results rather than as an error.
  co_return hits_from(web ? array_member(*web, "results") : nullptr, "description");
}

Awaitable<std::vector<SearchHit>> WebSearchTool::tavily(std::string query, size_t n,
                                                        std::string key) const {
  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoints_.tavily + "/search";
  req.headers.set("Authorization", "Bearer " + key);
  json::Object payload;
  payload["query"] = query;
  payload["max_results"] = static_cast<int64_t>(n);
  req.json_body(payload);
  req.total_timeout = 15s;
  net::ClientResponse response = co_await send(std::move(req), proxy_);
  json::Value body = json::parse(response.body);
  co_return hits_from(array_member(body, "results"), "content");
}

// `endpoint` is the complete search address that execute built and checked. The request names no
// count, so the reply may hold more hits than wanted; the formatting step cuts them.
Awaitable<std::vector<SearchHit>> WebSearchTool::searxng(std::string query,
                                                         std::string endpoint) const {
  net::ClientRequest req;
  req.url = endpoint + "?" + net::encode_query({{"q", query}, {"format", "json"}});
  req.headers.set("User-Agent", kWebUserAgent);
  req.total_timeout = 10s;
  net::ClientResponse response = co_await send(std::move(req), proxy_);
  json::Value body = json::parse(response.body);
  co_return hits_from(array_member(body, "results"), "content");
}

Awaitable<std::vector<SearchHit>> WebSearchTool::jina(std::string query, size_t n,
                                                      std::string key) const {
  net::ClientRequest req;
  req.url = endpoints_.jina_search + "/?" + net::encode_query({{"q", query}});
  req.headers.set("Accept", "application/json");
  req.headers.set("Authorization", "Bearer " + key);
  req.total_timeout = 15s;
  net::ClientResponse response = co_await send(std::move(req), proxy_);
  json::Value body = json::parse(response.body);
  std::vector<SearchHit> hits;
  if (const json::Array* data = array_member(body, "data")) {
    for (const auto& item : *data) {
      // The request carries no count, so the limit is applied while reading the reply.
      if (hits.size() >= n) break;
      std::string content = string_member(item, "content");
      // The content is cut to 500 characters so that long page text does not swamp the result
      // list.
      hits.push_back({string_member(item, "title"), string_member(item, "url"),
                      std::string(util::utf8_prefix(content, 500))});
    }
  }
  co_return hits;
}

// Returns finished text instead of hits, since execute calls it outside its own try block, both as
// the chosen provider and as the fallback. Errors therefore have to be handled in here.
Awaitable<std::string> WebSearchTool::duckduckgo(std::string query, size_t n) const {
  std::string message;
  try {
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoints_.duckduckgo + "/html/";
    req.headers.set("User-Agent", kWebUserAgent);
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.body = net::encode_query({{"q", query}});
    req.total_timeout = 10s;
    net::ClientResponse response = co_await send(std::move(req), proxy_);
    // Parsing a result page is CPU work: it runs on a worker thread.
    std::string page = std::move(response.body);
    // Page and limit are captured by value, so the worker thread shares nothing with this
    // coroutine's frame.
    auto job = [page = std::move(page), n]() { return parse_duckduckgo_html(page, n); };
    auto hits = co_await async::run_blocking(std::move(job));
    co_return format_search_results(query, hits, n);
  } catch (const std::exception& e) {
    // A cancelled search must end the call, not be reported to the model as a failed one.
    if (async::is_cancelled(e)) throw;
    message = e.what();
  }
  log::warning("DuckDuckGo search failed: {}", message);
  co_return "Error: DuckDuckGo search failed (" + message + ")";
}

Awaitable<std::string> WebSearchTool::execute(json::Object params, ToolContext) {
  std::string query = json::get_string(params, "query");
  int64_t count = 0;
  if (const json::Value* c = json::find(params, "count")) {
    if (c->is_int64()) count = c->as_int64();
    // Capped at 100 before the cast, because a huge unsigned value could turn negative as int64_t
    // and then be clamped to 1 instead of 10.
    if (c->is_uint64()) count = static_cast<int64_t>(std::min<uint64_t>(c->as_uint64(), 100));
  }
  // Zero means "not given" and selects the configured maximum. The clamp then holds the range: 25
  // becomes 10 and -3 becomes 1.
  int64_t wanted = count != 0 ? count : config_.max_results;
  size_t n = static_cast<size_t>(std::clamp<int64_t>(wanted, 1, 10));

  std::string provider = util::to_lower(util::trim(config_.provider));
  if (provider.empty()) provider = "brave";

  // Handled before the key lookup because this provider has no key to look up.
  if (provider == "duckduckgo") {
    std::string out = co_await duckduckgo(query, n);
    co_return out;
  }
  // Rejecting other names here lets the last branches further down stand for one provider each:
  // SearXNG in the choice of variable, Jina in the dispatch.
  if (provider != "tavily" && provider != "searxng" && provider != "jina" && provider != "brave")
    co_return "Error: unknown search provider '" + provider + "'";

  const char* variable = provider == "brave"    ? "BRAVE_API_KEY"
                         : provider == "tavily" ? "TAVILY_API_KEY"
                         : provider == "jina"   ? "JINA_API_KEY"
                                                : "SEARXNG_BASE_URL";
  // For SearXNG this holds the base URL of the instance rather than a key; the missing-value
  // fallback below treats both alike.
  std::string key =
      setting_or_env(provider == "searxng" ? config_.base_url : config_.api_key, variable);
  if (key.empty()) {
    log::warning("{} not set, falling back to DuckDuckGo", variable);
    std::string out = co_await duckduckgo(query, n);
    co_return out;
  }

  std::string endpoint;
  if (provider == "searxng") {
    // The base URL is free text from the settings, so the built endpoint is checked for an http or
    // https scheme and a host before a request is made. A parse failure leaves its reason in
    // `error`.
    endpoint = without_trailing_slashes(key) + "/search";
    std::string error;
    auto parsed = security::parse_url(endpoint, &error);
    if (parsed && parsed->scheme != "http" && parsed->scheme != "https")
      error = "Only http/https allowed, got '" +
              (parsed->scheme.empty() ? std::string("none") : parsed->scheme) + "'";
    else if (parsed && (!parsed->has_authority || parsed->authority.empty()))
      error = "Missing domain";
    if (!parsed || !error.empty()) co_return "Error: invalid SearXNG URL: " + error;
  }

  std::vector<SearchHit> hits;
  std::string failure;
  try {
    if (provider == "brave") {
      auto found = co_await brave(query, n, key);
      hits = std::move(found);
    } else if (provider == "tavily") {
      auto found = co_await tavily(query, n, key);
      hits = std::move(found);
    } else if (provider == "searxng") {
      auto found = co_await searxng(query, endpoint);
      hits = std::move(found);
    } else {
      auto found = co_await jina(query, n, key);
      hits = std::move(found);
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    failure = e.what();
    if (failure.empty()) failure = "request failed";
  }
  if (!failure.empty()) co_return "Error: " + failure;
  co_return format_search_results(query, hits, n);
}

}  // namespace corvane::tools
