// web_search: asks one of five search backends (Brave, Tavily, SearXNG, Jina, DuckDuckGo) and
// returns a numbered plain-text list of results. A keyed backend without its key falls back to
// DuckDuckGo.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/tools_config.hpp"
#include "corvane/tools/base.hpp"

namespace corvane::tools {

inline constexpr const char* kWebUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36";

// Reads an environment variable; nullopt when unset. An empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// The outside services of the web tools. Each defaults to the public host and can be moved by
// an environment variable (tests point them at fakes on 127.0.0.1). These are configured,
// trusted hosts; addresses chosen by the model never go here.
struct WebServiceEndpoints {
  std::string brave = "https://api.search.brave.com";      // CORVANE_BRAVE_API_BASE
  std::string tavily = "https://api.tavily.com";           // CORVANE_TAVILY_API_BASE
  std::string jina_search = "https://s.jina.ai";           // CORVANE_JINA_API_BASE
  std::string jina_reader = "https://r.jina.ai";           // CORVANE_JINA_READER_API_BASE
  std::string duckduckgo = "https://html.duckduckgo.com";  // CORVANE_DUCKDUCKGO_API_BASE

  static WebServiceEndpoints from_environment(const EnvLookup& env);
};

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// "Results for: {query}", an empty line, then per hit "{i}. {title}", "   {url}" and, when not
// empty, "   {snippet}" (title and snippet cleaned of markup). "No results for: {query}" when
// there are none. At most `limit` hits are shown.
std::string format_search_results(std::string_view query, const std::vector<SearchHit>& hits,
                                  size_t limit);

// The organic results of a DuckDuckGo HTML result page (ads skipped), at most `limit`.
std::vector<SearchHit> parse_duckduckgo_html(std::string_view html, size_t limit);

class WebSearchTool : public Tool {
 public:
  // `proxy` is tools.web.proxy (empty or absent: none). Keys and the SearXNG address come from
  // `config`, else from BRAVE_API_KEY, TAVILY_API_KEY, JINA_API_KEY, SEARXNG_BASE_URL in `env`.
  explicit WebSearchTool(config::WebSearchConfig config,
                         std::optional<std::string> proxy = std::nullopt,
                         EnvLookup env = process_environment());

  std::string name() const override { return "web_search"; }
  std::string description() const override {
    return "Search the web. Returns titles, URLs, and snippets.";
  }
  const json::Object& parameters() const override { return parameters_; }
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;

 private:
  std::string setting_or_env(const std::string& setting, const char* variable) const;
  async::Awaitable<std::vector<SearchHit>> brave(std::string query, size_t n,
                                                 std::string key) const;
  async::Awaitable<std::vector<SearchHit>> tavily(std::string query, size_t n,
                                                  std::string key) const;
  async::Awaitable<std::vector<SearchHit>> searxng(std::string query, std::string endpoint) const;
  async::Awaitable<std::vector<SearchHit>> jina(std::string query, size_t n, std::string key) const;
  async::Awaitable<std::string> duckduckgo(std::string query, size_t n) const;

  config::WebSearchConfig config_;
  std::optional<std::string> proxy_;
  EnvLookup env_;
  WebServiceEndpoints endpoints_;
  json::Object parameters_;
};

}  // namespace corvane::tools
