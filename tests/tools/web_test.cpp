// web_search and web_fetch against fakes on loopback: every search backend, the fallback chain,
// the reader service, direct fetches through the network guard (redirects, pinning, size cap,
// proxy) and the extraction of fetched pages.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/tools/registry.hpp"
#include "corvane/tools/web_fetch.hpp"
#include "corvane/tools/web_search.hpp"
#include "corvane/util/strings.hpp"
#include "support/fake_web.hpp"

namespace corvane::tools {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeWebServer;
using corvane::testing::RecordedRequest;
using corvane::testing::WebReply;
using security::IpAddress;
using security::NetworkGuard;

// make_address throws on malformed text, so a typo in a test address fails the test at once.
IpAddress ip(const std::string& text) { return asio::ip::make_address(text); }

// Builds an environment lookup that never touches the process environment. The map is copied into
// the closure, so the lookup can outlive the caller's map and does not see later changes. An empty
// value is reported as unset, which tests use to say "no key".
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Takes everything after the first "?"; a target without one gives an empty list, not an error.
net::QueryItems query_of(const RecordedRequest& r) {
  size_t q = r.target.find('?');
  return q == std::string::npos ? net::QueryItems{} : net::parse_query(r.target.substr(q + 1));
}

// The marker separates a header that was never sent from one that was sent empty.
std::string header_of(const RecordedRequest& r, std::string_view name) {
  return r.headers.get(name).value_or("<absent>");
}

// A member of a result object as text ("<absent>" / the JSON of a non-string).
std::string str(const json::Object& o, std::string_view key) {
  // Numbers and booleans are compared in their JSON spelling, so status 200 reads "200" and a
  // false flag reads "false".
  const json::Value* v = json::find(o, key);
  if (!v) return "<absent>";
  return v->is_string() ? std::string(v->as_string()) : json::dump(*v);
}

// Raises the log level to debug while it lives.
struct DebugLogging {
  DebugLogging() { log::set_level(log::Level::debug); }
  // Sets info whatever the level was before, so instances should not be nested.
  ~DebugLogging() { log::set_level(log::Level::info); }
};

// Base for the web tool tests: it owns the io_context, starts fake servers on it and runs
// awaitables to completion from ordinary test code. Tools are called directly here, without the
// parameter checks a ToolRegistry makes first.
class WebTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // stop() is a coroutine, so it has to be driven while io_ still exists; that is why this
    // happens here and not in a destructor.
    for (auto& s : servers_) run(s->stop());
  }

  FakeWebServer& server(std::string host = "127.0.0.1") {
    // Servers are held by pointer, so the returned reference stays good when later calls make the
    // vector grow. The derived fixtures keep such addresses for the whole test.
    servers_.push_back(std::make_unique<FakeWebServer>(io_.get_executor(), std::move(host)));
    servers_.back()->start();
    return *servers_.back();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // Blocks the test until the coroutine finishes and returns its result.
    return async::run_until_complete(io_, std::move(aw));
  }
  void run(asio::awaitable<void> aw) { async::run_until_complete(io_, std::move(aw)); }

  std::string call(Tool& tool, json::Object params) {
    // The result is the text the tool answers with. Tool failures show up in that text, so tests
    // compare strings instead of catching exceptions.
    return run(tool.execute(std::move(params), ToolContext{}));
  }

  // Declared before servers_ and therefore destroyed after them, because the servers are built on
  // its executor.
  asio::io_context io_;
  std::vector<std::unique_ptr<FakeWebServer>> servers_;
};

// ---------------------------------------------------------------------------------------------
// web_search

json::Value brave_results(int count) {
  // Numbering starts at 1, so result n also appears under list number n and a test can look for
  // "3. Result 3".
  json::Array results;
  for (int i = 1; i <= count; ++i) {
    json::Object r;
    r["title"] = "Result " + std::to_string(i);
    r["url"] = "https://r" + std::to_string(i) + ".example/";
    r["description"] = "Snippet " + std::to_string(i);
    results.push_back(std::move(r));
  }
  json::Object web;
  web["results"] = std::move(results);
  json::Object body;
  body["web"] = std::move(web);
  return body;
}

// One advertisement and three organic results, each of a different shape: a redirect link carrying
// the real address in its uddg parameter, a direct link with no snippet, and one whose snippet has
// no href.
const char* kDuckDuckGoPage = R"(<!DOCTYPE html><html><body>
<div class="result results_links results_links_deep result--ad">
  <h2 class="result__title"><a class="result__a" href="https://duckduckgo.com/y.js?ad_domain=shop.example">Buy crows</a></h2>
  <a class="result__snippet" href="#">Sponsored</a>
</div>
<div class="result results_links results_links_deep web-result">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fcrows.example%2Fa%3Fb%3D1&amp;rut=abc">Crows &amp; <b>Ravens</b></a></h2>
    <a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">Clever   <b>birds</b> of the corvid family.</a>
  </div>
</div>
<div class="result results_links web-result"><div class="result__body">
  <h2 class="result__title"><a class="result__a" href="https://direct.example/">Direct link</a></h2>
</div></div>
<div class="result web-result"><div class="result__body">
  <h2 class="result__title"><a class="result__a" href="https://third.example/">Third</a></h2>
  <a class="result__snippet">Third snippet</a>
</div></div>
</body></html>)";

const char* kDuckDuckGoAnswer =
    "Results for: crows\n\n"
    "1. Crows & Ravens\n   https://crows.example/a?b=1\n   Clever birds of the corvid family.\n"
    "2. Direct link\n   https://direct.example/\n"
    "3. Third\n   https://third.example/\n   Third snippet";

// Gives each search backend its own fake, so the request counts tell which backend was asked.
// DuckDuckGo alone has an answer prepared, because it is the one the others fall back to; the
// remaining tests set what they need.
class WebSearchTest : public WebTest {
 protected:
  void SetUp() override {
    brave_ = &server();
    tavily_ = &server();
    jina_ = &server();
    ddg_ = &server();
    searx_ = &server();
    ddg_->set("/html/", WebReply::html(kDuckDuckGoPage));
  }

  std::map<std::string, std::string> endpoints() const {
    // SearXNG is left out because its address comes from the setting or from SEARXNG_BASE_URL, and
    // a test without either must see it as not configured.
    return {{"CORVANE_BRAVE_API_BASE", brave_->base_url()},
            {"CORVANE_TAVILY_API_BASE", tavily_->base_url()},
            {"CORVANE_JINA_API_BASE", jina_->base_url()},
            {"CORVANE_DUCKDUCKGO_API_BASE", ddg_->base_url()}};
  }

  WebSearchTool tool(std::string provider, std::string key = "", int64_t max_results = 5,
                     std::map<std::string, std::string> extra_env = {}) {
    config::WebSearchConfig cfg;
    cfg.provider = std::move(provider);
    cfg.api_key = std::move(key);
    cfg.max_results = max_results;
    auto env = endpoints();
    // Extra variables are applied last, so a test can replace a fake's address as well as add a
    // key.
    for (auto& [k, v] : extra_env) env[k] = v;
    return WebSearchTool(cfg, std::nullopt, env_of(env));
  }

  size_t keyed_requests() const {
    // Counts requests to every backend but DuckDuckGo. SearXNG is included although it needs an
    // address and not a key.
    return brave_->request_count() + tavily_->request_count() + jina_->request_count() +
           searx_->request_count();
  }

  FakeWebServer* brave_ = nullptr;
  FakeWebServer* tavily_ = nullptr;
  FakeWebServer* jina_ = nullptr;
  FakeWebServer* ddg_ = nullptr;
  FakeWebServer* searx_ = nullptr;
};

TEST_F(WebSearchTest, BraveRequestAndNumberedCleanResults) {
  // The texts are dirty on purpose: markup, a script, entities, and runs of spaces, tabs and
  // newlines. The third result is there to show that the tool cuts the list itself, even when the
  // backend sends more than was asked for.
  brave_->set("/res/v1/web/search", WebReply::json(json::parse(R"({"web": {"results": [
      {"title": "<b>Corvid</b> facts &amp; figures<script>alert(1)</script>",
       "url": "https://birds.example/corvids",
       "description": "Crows   and\travens <em>are</em>\n\n\n\nclever &#8212; really."},
      {"title": "Second", "url": "https://two.example/", "description": ""},
      {"title": "Third", "url": "https://three.example/", "description": "not shown"}]}})")));
  auto t = tool("brave", "brave-key");
  // The script disappears with its content, the space and tab runs become one space, and four
  // newlines become two. The second result has an empty description and so no third line.
  EXPECT_EQ(call(t, {{"query", "corvid facts"}, {"count", 2}}),
            "Results for: corvid facts\n\n"
            "1. Corvid facts & figures\n   https://birds.example/corvids\n"
            "   Crows and ravens are\n\nclever — really.\n"
            "2. Second\n   https://two.example/");
  ASSERT_EQ(brave_->request_count(), 1u);
  const RecordedRequest r = brave_->requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/res/v1/web/search");
  // The requested count is passed on to Brave as well as applied to the answer.
  EXPECT_EQ(query_of(r), (net::QueryItems{{"q", "corvid facts"}, {"count", "2"}}));
  EXPECT_EQ(header_of(r, "Accept"), "application/json");
  EXPECT_EQ(header_of(r, "X-Subscription-Token"), "brave-key");
  EXPECT_EQ(ddg_->request_count(), 0u);
}

TEST_F(WebSearchTest, CountFallsBackToMaxResultsAndIsClamped) {
  // Twelve results are more than the limit of 10, so a list that stops at 10 was cut by the tool
  // and not by a short answer.
  brave_->set("/res/v1/web/search", WebReply::json(brave_results(12)));
  struct Case {
    std::optional<int64_t> count;
    int64_t max_results;
    size_t expected;
  };
  // An absent count and a count of 0 both take max_results, so {0, 4} gives 4. Whatever is chosen
  // is then held between 1 and 10: 50 becomes 10, -2 becomes 1, and a max_results of 0 becomes 1.
  const Case cases[] = {
      {std::nullopt, 3, 3},   {0, 4, 4},  {7, 3, 7}, {50, 5, 10}, {std::nullopt, 0, 1},
      {std::nullopt, 99, 10}, {-2, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count ? std::to_string(*c.count) : "absent");
    // The fake lives through all cases, so its record is emptied to keep the count at one per
    // case.
    brave_->clear_requests();
    auto t = tool("brave", "k", c.max_results);
    json::Object params{{"query", "q"}};
    if (c.count) params["count"] = *c.count;
    std::string out = call(t, params);
    // The last expected result has to be there, and the number after it must not be.
    EXPECT_NE(out.find(std::to_string(c.expected) + ". Result " + std::to_string(c.expected)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(std::to_string(c.expected + 1) + ". "), std::string::npos) << out;
    ASSERT_EQ(brave_->request_count(), 1u);
    // The second query item is the count, and it must carry the limited value rather than the raw
    // one.
    EXPECT_EQ(query_of(brave_->requests()[0])[1].second, std::to_string(c.expected));
  }
}

TEST_F(WebSearchTest, RegistryRefusesCountOutsideRange) {
  ToolRegistry registry;
  config::WebSearchConfig cfg;
  // With a key and fake addresses in place, a call that got past validation would reach a fake and
  // show up in the counts below.
  cfg.api_key = "k";
  registry.register_tool(std::make_shared<WebSearchTool>(cfg, std::nullopt, env_of(endpoints())));
  // Through the registry a count of 50 is refused with a message, whereas the direct calls of the
  // previous test limit it to 10.
  std::string out = run(
      registry.execute("web_search", json::parse(R"({"query": "q", "count": 50})"), ToolContext{}));
  EXPECT_EQ(out,
            std::string("Error: Invalid parameters for tool 'web_search': count must be <= 10") +
                kErrorHint);
  EXPECT_EQ(keyed_requests() + ddg_->request_count(), 0u);
}

TEST_F(WebSearchTest, TavilyPostsJsonWithBearerKey) {
  // Tavily names the snippet "content". The escaped "&lt;hit&gt;" has to survive as "<hit>", which
  // works when tags are stripped before entities are decoded and not after.
  tavily_->set("/search", WebReply::json(json::parse(R"({"results": [
      {"title": "Tavily one", "url": "https://t1.example/", "content": "First &lt;hit&gt;"},
      {"title": "Tavily two", "url": "https://t2.example/", "content": ""}]})")));
  auto t = tool("tavily", "tv-key");
  EXPECT_EQ(call(t, {{"query", "ravens"}, {"count", 3}}),
            "Results for: ravens\n\n1. Tavily one\n   https://t1.example/\n   First <hit>\n"
            "2. Tavily two\n   https://t2.example/");
  ASSERT_EQ(tavily_->request_count(), 1u);
  const RecordedRequest r = tavily_->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(header_of(r, "Authorization"), "Bearer tv-key");
  // The count travels as max_results in the body, and the key stays out of it.
  EXPECT_EQ(json::dump(r.body), R"({"query":"ravens","max_results":3})");
}

TEST_F(WebSearchTest, SearxngUsesConfiguredOrEnvironmentAddress) {
  searx_->set("/searx/search", WebReply::json(json::parse(R"({"results": [
      {"title": "Searx hit", "url": "https://s.example/", "content": "From searx"}]})")));
  config::WebSearchConfig cfg;
  // The provider name is matched without regard to case.
  cfg.provider = "SearXNG";
  // The trailing slashes must be dropped before "/search" is added; otherwise the path would not
  // match the one the fake answers.
  cfg.base_url = searx_->base_url() + "/searx//";
  WebSearchTool configured(cfg, std::nullopt, env_of(endpoints()));
  const std::string expected =
      "Results for: jackdaw\n\n1. Searx hit\n   https://s.example/\n"
      "   From searx";
  EXPECT_EQ(call(configured, {{"query", "jackdaw"}}), expected);

  auto env = endpoints();
  env["SEARXNG_BASE_URL"] = searx_->base_url() + "/searx";
  // The fields are provider, API key, base address and result count. With the address empty, the
  // environment variable supplies it.
  WebSearchTool from_env(config::WebSearchConfig{"searxng", "", "", 5}, std::nullopt, env_of(env));
  EXPECT_EQ(call(from_env, {{"query", "jackdaw"}}), expected);

  ASSERT_EQ(searx_->request_count(), 2u);
  for (const auto& r : searx_->requests()) {
    EXPECT_EQ(r.path, "/searx/search");
    // SearXNG receives no count, so cutting the list is left to the tool.
    EXPECT_EQ(query_of(r), (net::QueryItems{{"q", "jackdaw"}, {"format", "json"}}));
    EXPECT_EQ(header_of(r, "User-Agent"), kWebUserAgent);
  }
}

TEST_F(WebSearchTest, SearxngAddressMustBeHttpWithAuthority) {
  struct Case {
    const char* base;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://searx.example", "Error: invalid SearXNG URL: Only http/https allowed, got 'ftp'"},
      {"searx.example", "Error: invalid SearXNG URL: Only http/https allowed, got 'none'"},
      {"http://", "Error: invalid SearXNG URL: Missing domain"},
      {"http://[::1", "Error: invalid SearXNG URL: Invalid IPv6 URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    WebSearchTool t(config::WebSearchConfig{"searxng", "", c.base, 5}, std::nullopt,
                    env_of(endpoints()));
    EXPECT_EQ(call(t, {{"query", "q"}}), c.error);
  }
  // A malformed address is reported and ends the search. That differs from a missing address,
  // which falls back to DuckDuckGo.
  EXPECT_EQ(keyed_requests() + ddg_->request_count(), 0u);
}

TEST_F(WebSearchTest, JinaTakesFirstResultsAndCutsContent) {
  // 498 letters and three two-byte characters make 501 characters in 504 bytes. A cut at 500
  // characters keeps two of the three, while a cut at 500 bytes would keep one.
  std::string long_content = std::string(498, 'x') + "ééé";
  json::Array data;
  for (int i = 1; i <= 4; ++i) {
    json::Object item;
    item["title"] = "Jina " + std::to_string(i);
    item["url"] = "https://j" + std::to_string(i) + ".example/";
    item["content"] = i == 1 ? long_content : "short";
    data.push_back(std::move(item));
  }
  jina_->set("/", WebReply::json(json::Object{{"data", data}}));
  auto t = tool("jina", "jn-key");
  EXPECT_EQ(call(t, {{"query", "magpie"}, {"count", 2}}),
            "Results for: magpie\n\n1. Jina 1\n   https://j1.example/\n   " +
                std::string(498, 'x') + "éé\n2. Jina 2\n   https://j2.example/\n   short");
  ASSERT_EQ(jina_->request_count(), 1u);
  const RecordedRequest r = jina_->requests()[0];
  EXPECT_EQ(r.path, "/");
  // No count is sent to Jina; the tool takes the first two of the four items.
  EXPECT_EQ(query_of(r), (net::QueryItems{{"q", "magpie"}}));
  EXPECT_EQ(header_of(r, "Accept"), "application/json");
  EXPECT_EQ(header_of(r, "Authorization"), "Bearer jn-key");
}

TEST_F(WebSearchTest, DuckDuckGoScrapesResultPage) {
  // The provider name is trimmed and lowercased before it is matched.
  auto t = tool("  DuckDuckGo ");
  EXPECT_EQ(call(t, {{"query", "crows"}}), kDuckDuckGoAnswer);
  ASSERT_EQ(ddg_->request_count(), 1u);
  const RecordedRequest r = ddg_->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/html/");
  // The query is posted as a form body, and no result count goes with it.
  EXPECT_EQ(net::parse_query(r.body_text), (net::QueryItems{{"q", "crows"}}));
  EXPECT_EQ(header_of(r, "User-Agent"), kWebUserAgent);
  // At most n results.
  EXPECT_EQ(call(t, {{"query", "crows"}, {"count", 1}}),
            "Results for: crows\n\n1. Crows & Ravens\n   https://crows.example/a?b=1\n"
            "   Clever birds of the corvid family.");
}

TEST_F(WebSearchTest, KeyedBackendWithoutKeyFallsBackToDuckDuckGo) {
  struct Case {
    const char* provider;
    const char* variable;
  };
  // An empty provider name means Brave, so its warning names the Brave variable.
  const Case cases[] = {{"brave", "BRAVE_API_KEY"},
                        {"", "BRAVE_API_KEY"},
                        {"tavily", "TAVILY_API_KEY"},
                        {"jina", "JINA_API_KEY"},
                        {"searxng", "SEARXNG_BASE_URL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A fresh capture for each case keeps a warning from an earlier provider from satisfying this
    // one's check.
    log::Capture logs;
    // The variable is present but empty, which env_of reports as unset.
    auto t = tool(c.provider, "", 5, {{c.variable, ""}});
    EXPECT_EQ(call(t, {{"query", "crows"}}), kDuckDuckGoAnswer);
    EXPECT_TRUE(
        logs.contains("warning", std::string(c.variable) + " not set, falling back to DuckDuckGo"));
  }
  EXPECT_EQ(keyed_requests(), 0u);
  // Each case costs exactly one DuckDuckGo request.
  EXPECT_EQ(ddg_->request_count(), std::size(cases));
}

TEST_F(WebSearchTest, KeyFromEnvironmentWhenSettingEmpty) {
  // An empty result list is a valid answer. It yields "No results" and must not set off the
  // fallback, as the last check confirms.
  tavily_->set("/search", WebReply::json(json::parse(R"({"results": []})")));
  auto from_env = tool("tavily", "", 5, {{"TAVILY_API_KEY", "env-key"}});
  EXPECT_EQ(call(from_env, {{"query", "nothing"}}), "No results for: nothing");
  // Both sources are filled with different keys here, so the header shows which one wins: the
  // setting.
  auto from_setting = tool("tavily", "setting-key", 5, {{"TAVILY_API_KEY", "env-key"}});
  EXPECT_EQ(call(from_setting, {{"query", "nothing"}}), "No results for: nothing");
  ASSERT_EQ(tavily_->request_count(), 2u);
  EXPECT_EQ(header_of(tavily_->requests()[0], "Authorization"), "Bearer env-key");
  EXPECT_EQ(header_of(tavily_->requests()[1], "Authorization"), "Bearer setting-key");
  EXPECT_EQ(ddg_->request_count(), 0u);
}

TEST_F(WebSearchTest, UnknownProviderIsAnError) {
  auto t = tool(" Bing ", "k");
  // The message shows the normalized name, trimmed and lowercase. An unknown provider does not
  // fall back to DuckDuckGo even though a key is set.
  EXPECT_EQ(call(t, {{"query", "q"}}), "Error: unknown search provider 'bing'");
  EXPECT_EQ(keyed_requests() + ddg_->request_count(), 0u);
}

TEST_F(WebSearchTest, BackendFailuresBecomeErrorTexts) {
  brave_->set("/res/v1/web/search", WebReply::error(500, "boom"));
  auto failing = tool("brave", "k");
  EXPECT_EQ(call(failing, {{"query", "q"}}),
            "Error: HTTP error 500 for url '" + brave_->base_url() + "/res/v1/web/search'");

  jina_->set("/", WebReply::text("this is not json"));
  auto garbled = tool("jina", "k");
  std::string out = call(garbled, {{"query", "q"}});
  // Just the "Error: " prefix is checked, because the rest is the wording of the JSON parser.
  EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;

  // A backend that is not listening at all.
  auto closed = std::make_unique<FakeWebServer>(io_.get_executor());
  closed->start();
  // The address is read while the server runs. After the stop nobody listens there, so connecting
  // to it fails.
  std::string closed_base = closed->base_url();
  run(closed->stop());
  config::WebSearchConfig cfg{"tavily", "k", "", 5};
  auto env = endpoints();
  env["CORVANE_TAVILY_API_BASE"] = closed_base;
  WebSearchTool unreachable(cfg, std::nullopt, env_of(env));
  out = call(unreachable, {{"query", "q"}});
  EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;

  log::Capture logs;
  ddg_->set("/html/", WebReply::error(503, "slow down"));
  auto ddg = tool("duckduckgo");
  // The same message is used in two wrappings: in parentheses in the tool's answer and after a
  // colon in the log.
  std::string message = "HTTP error 503 for url '" + ddg_->base_url() + "/html/'";
  EXPECT_EQ(call(ddg, {{"query", "q"}}), "Error: DuckDuckGo search failed (" + message + ")");
  EXPECT_TRUE(logs.contains("warning", "DuckDuckGo search failed: " + message));
}

TEST(SearchFormatting, TitlesAndSnippetsAreCleaned) {
  // The second hit shows that non-breaking spaces are trimmed like ordinary ones, and that a
  // snippet of nothing but markup counts as empty and gets no line. In the first, the tab after
  // the newlines becomes a single space that stays in front of "line two".
  std::vector<SearchHit> hits = {
      {"<style>p{}</style><i>A</i> &lt;b&gt; &quot;quoted&quot;", "https://a.example/",
       "  line one\n\n\n\n\tline   two  "},
      {"&nbsp;Spaced&nbsp;", "https://b.example/", "<br>"},
  };
  EXPECT_EQ(format_search_results("q", hits, 5),
            "Results for: q\n\n1. A <b> \"quoted\"\n   https://a.example/\n"
            "   line one\n\n line two\n2. Spaced\n   https://b.example/");
  // No hits give a sentence of their own rather than a heading over an empty list.
  EXPECT_EQ(format_search_results("q", {}, 5), "No results for: q");
}

// ---------------------------------------------------------------------------------------------
// web_fetch

// The fetch environment: a reader service, a site the guard lets through (an exemption for its
// exact socket), and an internal server on loopback that nothing may ever reach.
class WebFetchTest : public WebTest {
 protected:
  void SetUp() override {
    reader_ = &server();
    site_ = &server();
    internal_ = &server();
    // The handler would answer with recognizable text, so a request that slipped through would
    // show in the output as well as in the count.
    internal_->set_handler(
        "/secret", [](const net::HttpRequest&) { return WebReply::text("internal secret"); });
    // The names and their addresses live in the test's own table; tests that need more names add
    // them before they build a guard.
    names_["localhost"] = {"127.0.0.1"};
    names_["intranet.test"] = {"10.0.0.7"};
    names_["public.test"] = {"93.184.216.34"};
  }

  NetworkGuard::Resolver resolver() const {
    // The table is copied when the resolver is made, so changes to names_ after that have no
    // effect on an existing guard.
    auto names = names_;
    return [names](const std::string& host) {
      auto it = names.find(host);
      // An unknown name throws, which the guard turns into "Cannot resolve hostname".
      if (it == names.end()) throw std::runtime_error("unknown host");
      std::vector<IpAddress> out;
      for (const auto& a : it->second) out.push_back(ip(a));
      return out;
    };
  }

  std::shared_ptr<const NetworkGuard> guard() const {
    // The exemption names an address together with a port. The internal server has the same
    // address on another port and therefore stays refused.
    return std::make_shared<NetworkGuard>(
        resolver(), std::vector<NetworkGuard::Exemption>{{ip("127.0.0.1"), site_->port()}});
  }

  WebFetchTool tool(std::map<std::string, std::string> extra_env = {},
                    WebFetchOptions options = {}) {
    // The reader's address points at a fake, so no test calls the real service. Entries in
    // extra_env replace those with the same name.
    std::map<std::string, std::string> env = {
        {"CORVANE_JINA_READER_API_BASE", reader_->base_url()}};
    for (auto& [k, v] : extra_env) env[k] = v;
    // guard() takes its snapshot of names_ at this point.
    return WebFetchTool(options, env_of(env), guard());
  }

  std::string site_url(const std::string& path) const {
    // Uses the name and not the address, so each fetch goes through the resolver as well as the
    // address check.
    return "http://localhost:" + std::to_string(site_->port()) + path;
  }

  static json::Object parsed(const std::string& out) {
    auto v = json::try_parse(out);
    EXPECT_TRUE(v && v->is_object()) << out;
    // When the output is not an object, the failure is recorded and an empty object is returned.
    // The test then goes on and sees "<absent>" for each member it reads through str().
    return v && v->is_object() ? v->as_object() : json::Object{};
  }

  static std::string error_json(const std::string& error, const std::string& url) {
    // The member order is part of the comparison, since the tests match the whole output string.
    return json::dump_spaced(json::Object{{"error", error}, {"url", url}});
  }

  static std::string banner_and(const std::string& text) {
    // Fetched text follows the banner and one empty line; those two newlines are the "+ 2" in the
    // length checks.
    return std::string(kUntrustedBanner) + "\n\n" + text;
  }

  // Host names and the addresses they resolve to, as text that ip() can parse.
  std::map<std::string, std::vector<std::string>> names_;
  FakeWebServer* reader_ = nullptr;
  FakeWebServer* site_ = nullptr;
  FakeWebServer* internal_ = nullptr;
};

TEST_F(WebFetchTest, ReaderServiceAnswersFirst) {
  std::string url = site_url("/article?id=7");
  // The fake is keyed by path, so the query is cut off here. The full target, query included, is
  // compared further down.
  reader_->set("/" + url.substr(0, url.find('?')),
               WebReply::json(json::parse(R"({"code": 200, "data": {
                   "title": "Reader Title", "url": "https://final.example/x",
                   "content": "Reader body é"}})")));
  auto t = tool({{"JINA_API_KEY", "jina-key"}});
  std::string out = call(t, {{"url", url}});
  std::string text = banner_and("# Reader Title\n\nReader body é");
  // finalUrl is the one the reader reports, and the title becomes a heading above the content. The
  // length counts characters of the finished text, banner included, so the two-byte character
  // counts once.
  EXPECT_EQ(out, json::dump_spaced(json::Object{{"url", url},
                                                {"finalUrl", "https://final.example/x"},
                                                {"status", 200},
                                                {"extractor", "jina"},
                                                {"truncated", false},
                                                {"length", util::utf8_length(text)},
                                                {"untrusted", true},
                                                {"text", text}}));
  // Non-ASCII is written as itself.
  EXPECT_NE(out.find("é"), std::string::npos);
  // Nothing in the reader's answer holds this dash, so it has to come from the banner.
  EXPECT_NE(out.find("—"), std::string::npos);

  ASSERT_EQ(reader_->request_count(), 1u);
  const RecordedRequest r = reader_->requests()[0];
  // The page address is appended to the reader's address as it is, without percent-encoding.
  EXPECT_EQ(r.target, "/" + url);
  EXPECT_EQ(header_of(r, "Accept"), "application/json");
  EXPECT_EQ(header_of(r, "User-Agent"), kWebUserAgent);
  EXPECT_EQ(header_of(r, "Authorization"), "Bearer jina-key");
  // A usable answer from the reader means the page itself is not fetched.
  EXPECT_EQ(site_->request_count(), 0u);
}

TEST_F(WebFetchTest, ReaderWithoutTitleOrFinalUrlAndWithoutKey) {
  std::string url = site_url("/plain");
  reader_->set("/" + url, WebReply::json(json::parse(R"({"data": {"content": "Just text"}})")));
  auto t = tool();
  json::Object result = parsed(call(t, {{"url", url}}));
  // With no address in the answer, the requested one is reported. With no title, the text starts
  // without a heading.
  EXPECT_EQ(str(result, "finalUrl"), url);
  EXPECT_EQ(str(result, "text"), banner_and("Just text"));
  // Without a key the header is left out altogether, not sent empty.
  EXPECT_EQ(header_of(reader_->requests().at(0), "Authorization"), "<absent>");
}

TEST_F(WebFetchTest, ReaderFailuresFallBackToDirectFetch) {
  // The fallback messages are written at debug level, so the level has to be raised before the
  // first case runs.
  DebugLogging debug;
  site_->set("/doc", WebReply::text("direct body"));
  std::string url = site_url("/doc");
  struct Case {
    WebReply reader;
    const char* log;
  };
  // Every kind of unusable answer leads to the direct fetch: a rate limit, a server error,
  // something that is not JSON, empty content and null data. A null log entry means that no
  // message is checked for that case.
  const Case cases[] = {
      {WebReply::error(429, "slow"), "Jina Reader rate limited, falling back to readability"},
      {WebReply::error(500, "down"), "falling back to readability: HTTP error 500"},
      {WebReply::text("<html>not json"), "falling back to readability: "},
      {WebReply::json(json::parse(R"({"data": {"title": "T", "content": ""}})")), nullptr},
      {WebReply::json(json::parse(R"({"data": null})")), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader.body);
    log::Capture logs;
    reader_->set("/" + url, c.reader);
    // Clears the previous case's fetch, so the check for exactly one direct request holds in each
    // round.
    site_->clear_requests();
    auto t = tool();
    json::Object result = parsed(call(t, {{"url", url}}));
    // "raw" is the extractor of a direct text/plain fetch; an answer taken from the reader would
    // say "jina".
    EXPECT_EQ(str(result, "extractor"), "raw");
    EXPECT_EQ(str(result, "text"), banner_and("direct body"));
    EXPECT_EQ(site_->request_count(), 1u);
    if (c.log) {
      EXPECT_TRUE(logs.contains("debug", c.log));
    }
  }
}

// The next test quotes the article's prose word for word, so an edit here needs the same edit in
// the expected text.
const char* kArticlePage = R"(<!DOCTYPE html>
<html><head><title>Corvid Cognition | Bird Notes</title>
<style>body { color: red; }</style>
<script>var tracking = "should never appear";</script></head>
<body>
<nav class="site-nav"><a href="/">Home</a> <a href="/about">About</a> <a href="/contact">Contact</a></nav>
<div id="sidebar"><h3>Popular posts</h3><ul><li><a href="/p1">Post one</a></li><li><a href="/p2">Post two</a></li></ul></div>
<div class="post-content">
  <h1>Corvid Cognition</h1>
  <p>Crows, ravens and jays belong to the corvid family, and they are among the most intelligent birds that have ever been studied by researchers.</p>
  <h2>Tool use</h2>
  <p>New Caledonian crows shape twigs into hooks, a skill that was long thought to be unique to humans and a few other primates, as <a href='https://science.example/hooks'>the <b>hook</b> study</a> describes.</p>
  <ul><li>They remember faces.</li><li>They plan ahead &amp; cache food.</li></ul>
  <p>Ravens can solve multi-step puzzles, wait for better rewards later, and even appear to understand what other ravens can see.<br>A new line follows.</p>
</div>
<div class="comments"><p>Great post, thanks for sharing it with everyone here!</p></div>
<footer><p>Copyright 2024 Bird Notes. All rights reserved, everywhere and always.</p></footer>
</body></html>)";

TEST_F(WebFetchTest, HtmlBecomesMarkdownOfTheMainContent) {
  site_->set("/corvids", WebReply::html(kArticlePage));
  auto t = tool();
  std::string url = site_url("/corvids");
  // The reader fake has nothing for this address, so the tool falls back to fetching the page
  // itself. Most of the following tests rely on the same path.
  json::Object result = parsed(call(t, {{"url", url}}));
  EXPECT_EQ(str(result, "extractor"), "readability");
  EXPECT_EQ(str(result, "status"), "200");
  EXPECT_EQ(str(result, "finalUrl"), url);
  EXPECT_EQ(str(result, "truncated"), "false");
  // The first heading comes from the page's title element. The h1 "Corvid Cognition" does not
  // appear again below it, while the h2 stays.
  EXPECT_EQ(
      str(result, "text"),
      banner_and(
          "# Corvid Cognition | Bird Notes\n\n"
          "Crows, ravens and jays belong to the corvid family, and they are among the most "
          "intelligent birds that have ever been studied by researchers.\n\n"
          "## Tool use\n\n"
          "New Caledonian crows shape twigs into hooks, a skill that was long thought to be "
          "unique to humans and a few other primates, as [the hook "
          "study](https://science.example/hooks) describes.\n\n"
          "- They remember faces.\n- They plan ahead & cache food.\n\n"
          "Ravens can solve multi-step puzzles, wait for better rewards later, and even appear "
          "to understand what other ravens can see.\nA new line follows."));
  // The length is measured on the final text, with banner and title.
  EXPECT_EQ(str(result, "length"), std::to_string(util::utf8_length(str(result, "text"))));
}

TEST_F(WebFetchTest, TextModeOnlyStripsTags) {
  site_->set("/corvids", WebReply::html(kArticlePage));
  auto t = tool();
  json::Object result = parsed(call(t, {{"url", site_url("/corvids")}, {"extractMode", "text"}}));
  std::string text = str(result, "text");
  // The title still gets its "# " in text mode, because it is put above the content and is not
  // part of the converted markup.
  EXPECT_EQ(text.rfind(banner_and("# Corvid Cognition | Bird Notes\n\n"), 0), 0u) << text;
  EXPECT_NE(text.find("as the hook study describes."), std::string::npos) << text;
  EXPECT_NE(text.find("They plan ahead & cache food."), std::string::npos);
  // "](" would betray a Markdown link and "## " a converted subheading; text mode must leave just
  // the words of both.
  EXPECT_EQ(text.find("]("), std::string::npos);
  EXPECT_EQ(text.find("## "), std::string::npos);
  // The main content is still picked first in this mode, so the boilerplate is gone here too.
  for (const char* absent : {"tracking", "Popular posts", "Great post", "Copyright", "About"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST_F(WebFetchTest, ExtractorByContentType) {
  site_->set("/data.json",
             WebReply::json(json::parse(R"({"name": "Kråka", "tags": ["bird", "corvid"]})")));
  site_->set("/notes.txt", WebReply::text("plain <b>text</b> kept as is"));
  // The declared type says nothing useful, so the page is recognized as HTML by how its body
  // begins.
  site_->set("/page.bin", WebReply::text("<!DOCTYPE html><html><head><title>Sniffed</title>"
                                         "</head><body><p>Body text</p></body></html>",
                                         "application/octet-stream"));
  // Two Latin-1 bytes that are not valid UTF-8 by themselves. They must be converted using the
  // charset of the header, and the case below expects them as proper accented letters.
  site_->set("/latin1", WebReply::text("caf\xe9 cr\xe8me", "text/plain; charset=ISO-8859-1"));
  auto t = tool();
  struct Case {
    const char* path;
    const char* extractor;
    const char* text;
  };
  // JSON is written out again with an indent of two, its non-ASCII letters unescaped. Plain text
  // keeps its tags, since nothing but HTML is converted.
  const Case cases[] = {
      {"/data.json", "json",
       "{\n  \"name\": \"Kråka\",\n  \"tags\": [\n    \"bird\",\n    \"corvid\"\n  ]\n}"},
      {"/notes.txt", "raw", "plain <b>text</b> kept as is"},
      {"/page.bin", "readability", "# Sniffed\n\nBody text"},
      {"/latin1", "raw", "café crème"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json::Object result = parsed(call(t, {{"url", site_url(c.path)}}));
    EXPECT_EQ(str(result, "extractor"), c.extractor);
    EXPECT_EQ(str(result, "text"), banner_and(c.text));
  }
  // Text that is declared as JSON but does not parse gives an error and is not passed on raw. The
  // parser's wording is not pinned, just that an error and the address are there.
  site_->set("/broken.json", WebReply::text("{not json", "application/json"));
  json::Object broken = parsed(call(t, {{"url", site_url("/broken.json")}}));
  EXPECT_NE(str(broken, "error"), "<absent>");
  EXPECT_EQ(str(broken, "url"), site_url("/broken.json"));
}

TEST_F(WebFetchTest, LongTextIsCutToTheLimitInCharacters) {
  std::string body;
  // 250 characters in 500 bytes, so counting bytes instead of characters would give a different
  // cut.
  for (int i = 0; i < 250; ++i) body += "é";
  site_->set("/long", WebReply::text(body));
  auto t = tool();
  std::string url = site_url("/long");
  json::Object cut = parsed(call(t, {{"url", url}, {"maxChars", 100}}));
  std::string expected_text = banner_and(body.substr(0, 200));  // 100 two-byte characters
  EXPECT_EQ(str(cut, "truncated"), "true");
  EXPECT_EQ(str(cut, "text"), expected_text);
  // The limit applies to the page text alone; the banner and its two newlines come on top.
  EXPECT_EQ(str(cut, "length"), std::to_string(util::utf8_length(kUntrustedBanner) + 2 + 100));

  // A text exactly as long as the limit is not cut and not marked as truncated.
  json::Object whole = parsed(call(t, {{"url", url}, {"maxChars", 250}}));
  EXPECT_EQ(str(whole, "truncated"), "false");
  EXPECT_EQ(str(whole, "length"), std::to_string(util::utf8_length(kUntrustedBanner) + 2 + 250));

  // Zero means no limit. The registry would refuse it as below its minimum of 100, but call() goes
  // straight to the tool.
  json::Object unlimited = parsed(call(t, {{"url", url}, {"maxChars", 0}}));
  EXPECT_EQ(str(unlimited, "truncated"), "false");
}

TEST_F(WebFetchTest, RedirectsAreFollowedHopByHop) {
  site_->set("/start", WebReply::redirect("/a/b", 301));
  // The relative target is resolved against the address of the current hop: "../final?x=1" seen
  // from /a/b is /final?x=1.
  site_->set("/a/b", WebReply::redirect("../final?x=1", 307));
  site_->set("/final", WebReply::text("arrived"));
  auto t = tool();
  json::Object result = parsed(call(t, {{"url", site_url("/start")}}));
  // finalUrl is where the chain ended, and url remains what the caller asked for.
  EXPECT_EQ(str(result, "finalUrl"), site_url("/final?x=1"));
  EXPECT_EQ(str(result, "url"), site_url("/start"));
  EXPECT_EQ(str(result, "text"), banner_and("arrived"));
  std::vector<std::string> targets;
  for (const auto& r : site_->requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/start", "/a/b", "/final?x=1"}));
  // The header has to be set again on every hop.
  for (const auto& r : site_->requests()) EXPECT_EQ(header_of(r, "User-Agent"), kWebUserAgent);
}

TEST_F(WebFetchTest, RedirectIntoInternalNetworkIsNotFollowed) {
  std::string q = std::to_string(internal_->port());
  struct Case {
    std::string location;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + q + "/secret",
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {"http://localhost:" + q + "/secret",
       "Redirect blocked: Redirect target localhost resolves to private address 127.0.0.1"},
      {"http://0x7f.1:" + q + "/secret",
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {"http://2130706433:" + q + "/secret",
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {"http://[::ffff:127.0.0.1]:" + q + "/secret",
       "Redirect blocked: Redirect target is a private address: ::ffff:127.0.0.1"},
      {"http://127.0.0.1:" + q + "/secret#frag",
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {"file:///etc/passwd", "Redirect blocked: Only http/https allowed, got 'file'"},
      {"gopher://127.0.0.1:" + q + "/_x",
       "Redirect blocked: Only http/https allowed, got 'gopher'"},
  };
  auto t = tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    site_->set("/jump", WebReply::redirect(c.location));
    // The error carries the address the caller gave, not the redirect target.
    EXPECT_EQ(call(t, {{"url", site_url("/jump")}}), error_json(c.error, site_url("/jump")));
  }
  // A second hop into the internal server is refused the same way.
  site_->set("/hop1", WebReply::redirect("/hop2"));
  site_->set("/hop2", WebReply::redirect("http://127.0.0.1:" + q + "/secret"));
  // Each hop is checked on its own, so an allowed first redirect does not open the way for the
  // second.
  EXPECT_EQ(call(t, {{"url", site_url("/hop1")}}),
            error_json("Redirect blocked: Redirect target is a private address: 127.0.0.1",
                       site_url("/hop1")));
  EXPECT_EQ(internal_->request_count(), 0u);
}

TEST_F(WebFetchTest, AtMostFiveRedirects) {
  log::Capture logs;
  site_->set("/loop", WebReply::redirect("/loop"));
  auto t = tool();
  std::string url = site_url("/loop");
  EXPECT_EQ(call(t, {{"url", url}}), error_json("Exceeded maximum allowed redirects (5)", url));
  // The first request and five followed redirects make six; the redirect in the sixth answer is
  // the one that fails.
  EXPECT_EQ(site_->request_count(), 6u);
  EXPECT_TRUE(logs.contains(
      "error", "WebFetch error for " + url + ": Exceeded maximum allowed redirects (5)"));
}

TEST_F(WebFetchTest, ErrorStatusAndSizeCapAreFailures) {
  log::Capture logs;
  auto t = tool();
  std::string missing = site_url("/missing");
  // Nothing is set for this path, so the fake answers 404.
  EXPECT_EQ(call(t, {{"url", missing}}),
            error_json("HTTP error 404 for url '" + missing + "'", missing));
  EXPECT_TRUE(logs.contains("error", "WebFetch error for " + missing + ": HTTP error 404"));

  site_->set("/huge", WebReply::text(std::string(5000, 'x')));
  WebFetchOptions small;
  // The body of 5000 bytes is five times this cap, and the result is an error instead of a
  // shortened page.
  small.max_response_bytes = 1000;
  auto capped = tool({}, small);
  json::Object result = parsed(call(capped, {{"url", site_url("/huge")}}));
  std::string error = str(result, "error");
  EXPECT_NE(error.find("larger than 1000 bytes"), std::string::npos) << error;
}

TEST_F(WebFetchTest, RefusedTargetsAreNeverRequested) {
  auto t = tool();
  std::string q = std::to_string(internal_->port());
  struct Case {
    std::string url;
    std::string error;
  };
  // The message keeps the host as it was written and adds the address it stands for: "0177.1" is
  // octal and means 127.0.0.1. The IPv4-mapped host is shown in its dotted form.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + q + "/secret",
       "Blocked: 127.0.0.1 resolves to private/internal address 127.0.0.1"},
      {"http://localhost:" + q + "/secret",
       "Blocked: localhost resolves to private/internal address 127.0.0.1"},
      {"http://0177.1:" + q + "/secret",
       "Blocked: 0177.1 resolves to private/internal address 127.0.0.1"},
      {"http://[::ffff:7f00:1]:" + q + "/secret",
       "Blocked: ::ffff:7f00:1 resolves to private/internal address ::ffff:127.0.0.1"},
      {"file:///etc/passwd", "Only http/https allowed, got 'file'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call(t, {{"url", c.url}}), error_json("URL validation failed: " + c.error, c.url));
  }
  EXPECT_EQ(internal_->request_count(), 0u);
  // Validation comes before the reader is asked, so a refused address is not even disclosed to the
  // reader service.
  EXPECT_EQ(reader_->request_count(), 0u);
}

TEST_F(WebFetchTest, ConnectionUsesThePinnedAddress) {
  // "localhost" is 127.0.0.1 to the system; the guard's resolver says 127.0.0.2, where the only
  // server with this page listens. Reaching it proves curl never looked the name up itself.
  auto elsewhere = std::make_unique<FakeWebServer>(io_.get_executor(), "127.0.0.2");
  try {
    elsewhere->start();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on 127.0.0.2: " << e.what();
  }
  elsewhere->set("/pinned", WebReply::text("pinned page"));
  // Has to come before resolver() below, which copies the table.
  names_["localhost"] = {"127.0.0.2"};
  auto pinned_guard = std::make_shared<NetworkGuard>(
      resolver(), std::vector<NetworkGuard::Exemption>{{ip("127.0.0.2"), elsewhere->port()}});
  WebFetchTool t({}, env_of({{"CORVANE_JINA_READER_API_BASE", reader_->base_url()}}), pinned_guard);
  std::string url = "http://localhost:" + std::to_string(elsewhere->port()) + "/pinned";
  json::Object result = parsed(call(t, {{"url", url}}));
  EXPECT_EQ(str(result, "text"), banner_and("pinned page")) << json::dump(result);
  EXPECT_EQ(elsewhere->request_count(), 1u);
  // This server is not in servers_, so TearDown would not stop it.
  run(elsewhere->stop());
}

TEST_F(WebFetchTest, FinalAddressIsCheckedAgainAfterTheResponse) {
  // The name turns internal after the checks that preceded the request (DNS rebinding).
  auto calls = std::make_shared<std::atomic<int>>(0);
  uint16_t port = site_->port();
  auto rebinding = std::make_shared<NetworkGuard>(
      [calls](const std::string& host) -> std::vector<IpAddress> {
        if (host != "localhost") throw std::runtime_error("unknown host");
        // The first two lookups give the exempt address and every later one an internal address.
        // The number matches the checks made before the request; an added or removed lookup there
        // would move the change to another moment. The counter is shared through a pointer, so
        // copies of the resolver keep one count.
        return {ip(++*calls <= 2 ? "127.0.0.1" : "10.0.0.9")};
      },
      std::vector<NetworkGuard::Exemption>{{ip("127.0.0.1"), port}});
  site_->set("/r", WebReply::text("fetched from the checked address"));
  WebFetchTool t({}, env_of({{"CORVANE_JINA_READER_API_BASE", reader_->base_url()}}), rebinding);
  std::string url = "http://localhost:" + std::to_string(port) + "/r";
  // The page did arrive, yet the whole output is the error; none of the body may be handed on.
  EXPECT_EQ(call(t, {{"url", url}}),
            error_json("Redirect blocked: Redirect target localhost resolves to private address "
                       "10.0.0.9",
                       url));
  // One request proves that the refusal came after the response and not before it.
  EXPECT_EQ(site_->request_count(), 1u);
}

// Through a proxy every request the tool makes lands at the fake, whatever its address, and
// nothing leaves the machine even if the guard failed. None of the refused addresses may arrive.
TEST_F(WebFetchTest, RefusedAddressTableThroughProxy) {
  FakeWebServer& proxy = server();
  // Requests through a proxy name the full address, so the fake is keyed by whole URLs here
  // instead of paths.
  proxy.set("http://93.184.216.34/page", WebReply::html("<html><head><title>Public</title></head>"
                                                        "<body><p>Public page</p></body></html>"));
  proxy.set("http://public.test/page", WebReply::text("public by name"));
  proxy.set_handler("http://93.184.216.34/redirect", [](const net::HttpRequest& req) {
    // Redirects to whatever the "to" parameter holds, so one public page can serve every redirect
    // case.
    return WebReply::redirect(req.query_param("to").value_or("/"));
  });
  names_["metadata.google.internal"] = {"169.254.169.254"};
  names_["ula.test"] = {"fd00::5"};
  // A single private address among several is enough to refuse the name, even though the public
  // one is listed first.
  names_["both.test"] = {"93.184.216.34", "192.168.7.7"};
  // The proxy itself is on loopback and not exempt. The guard judges the addresses of the pages,
  // so the configured proxy is still usable.
  auto strict = std::make_shared<NetworkGuard>(resolver());  // no exemptions at all
  WebFetchOptions options;
  options.proxy = proxy.base_url();
  // The reader's address is the proxy fake too, so requests meant for the reader are recorded in
  // the same list.
  WebFetchTool t(options, env_of({{"CORVANE_JINA_READER_API_BASE", proxy.base_url()}}), strict);

  auto via_redirect = [](const std::string& target) {
    // The target is encoded so that its own special characters cannot end the parameter early.
    return "http://93.184.216.34/redirect?to=" + net::percent_encode(target);
  };
  auto blocked = [](const std::string& host, const std::string& address) {
    return "URL validation failed: Blocked: " + host + " resolves to private/internal address " +
           address;
  };
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/", blocked("127.0.0.1", "127.0.0.1")},
      {"http://127.0.0.1:" + std::to_string(internal_->port()) + "/secret",
       blocked("127.0.0.1", "127.0.0.1")},
      {"http://2130706433/", blocked("2130706433", "127.0.0.1")},
      {"http://0177.0.0.1/", blocked("0177.0.0.1", "127.0.0.1")},
      {"http://0x7f.1/", blocked("0x7f.1", "127.0.0.1")},
      {"http://127.1/", blocked("127.1", "127.0.0.1")},
      {"http://localhost/", blocked("localhost", "127.0.0.1")},
      {"http://0.0.0.0/", blocked("0.0.0.0", "0.0.0.0")},
      {"http://[::]/", blocked("::", "::")},
      {"http://[::1]/", blocked("::1", "::1")},
      {"http://10.1.2.3/", blocked("10.1.2.3", "10.1.2.3")},
      {"http://172.16.5.4/", blocked("172.16.5.4", "172.16.5.4")},
      {"http://192.168.0.10/", blocked("192.168.0.10", "192.168.0.10")},
      {"http://169.254.169.254/latest/meta-data/", blocked("169.254.169.254", "169.254.169.254")},
      {"http://metadata.google.internal/", blocked("metadata.google.internal", "169.254.169.254")},
      {"http://100.64.1.1/", blocked("100.64.1.1", "100.64.1.1")},
      {"http://224.0.0.251/", blocked("224.0.0.251", "224.0.0.251")},
      {"http://250.1.1.1/", blocked("250.1.1.1", "250.1.1.1")},
      {"http://[fd00::5]/", blocked("fd00::5", "fd00::5")},
      {"http://[fe80::1]/", blocked("fe80::1", "fe80::1")},
      {"http://[::ffff:10.0.0.1]/", blocked("::ffff:10.0.0.1", "::ffff:10.0.0.1")},
      {"http://[::10.0.0.1]/", blocked("::10.0.0.1", "::10.0.0.1")},
      {"http://intranet.test/", blocked("intranet.test", "10.0.0.7")},
      {"http://ula.test/", blocked("ula.test", "fd00::5")},
      {"http://both.test/", blocked("both.test", "192.168.7.7")},
      {"http://nowhere.test/", "URL validation failed: Cannot resolve hostname: nowhere.test"},
      {"file:///etc/passwd", "URL validation failed: Only http/https allowed, got 'file'"},
      {"ftp://93.184.216.34/", "URL validation failed: Only http/https allowed, got 'ftp'"},
      {"gopher://127.0.0.1:70/", "URL validation failed: Only http/https allowed, got 'gopher'"},
      {via_redirect("http://127.0.0.1/admin"),
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {via_redirect("http://0x7f.1/"),
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {via_redirect("http://10.0.0.5/"),
       "Redirect blocked: Redirect target is a private address: 10.0.0.5"},
      {via_redirect("http://[::ffff:169.254.169.254]/latest"),
       "Redirect blocked: Redirect target is a private address: ::ffff:169.254.169.254"},
      {via_redirect("http://intranet.test/"),
       "Redirect blocked: Redirect target intranet.test resolves to private address 10.0.0.7"},
      {via_redirect("http://metadata.google.internal/"),
       "Redirect blocked: Redirect target metadata.google.internal resolves to private address "
       "169.254.169.254"},
      {via_redirect("file:///etc/shadow"), "Redirect blocked: Only http/https allowed, got 'file'"},
      {"http://127.0.0.1:8080/admin", blocked("127.0.0.1", "127.0.0.1")},
      {"http://0x7f000001/", blocked("0x7f000001", "127.0.0.1")},
      {"http://017700000001/", blocked("017700000001", "127.0.0.1")},
      {"http://127.0.0.1./", blocked("127.0.0.1.", "127.0.0.1")},
      {"http://0/", blocked("0", "0.0.0.0")},
      {"http://167772161/", blocked("167772161", "10.0.0.1")},
      {"http://0xc0.0xa8.1.1/", blocked("0xc0.0xa8.1.1", "192.168.1.1")},
      {"http://2852039166/", blocked("2852039166", "169.254.169.254")},
      {"http://100.127.255.255/", blocked("100.127.255.255", "100.127.255.255")},
      {"http://255.255.255.255/", blocked("255.255.255.255", "255.255.255.255")},
      {"http://[fc00::1]/", blocked("fc00::1", "fc00::1")},
      {"http://[ff02::1]/", blocked("ff02::1", "ff02::1")},
      {"http://[::ffff:7f00:1]/", blocked("::ffff:7f00:1", "::ffff:127.0.0.1")},
      {"http://[64:ff9b::a9fe:a9fe]/", blocked("64:ff9b::a9fe:a9fe", "64:ff9b::a9fe:a9fe")},
      {"http://[2002:c0a8:101::1]/", blocked("2002:c0a8:101::1", "2002:c0a8:101::1")},
      {"http://public.test@127.0.0.1/", blocked("127.0.0.1", "127.0.0.1")},
      {"http://127.0.0.1\\@public.test/", blocked("127.0.0.1", "127.0.0.1")},
      {"HTTP://LOCALHOST/", blocked("localhost", "127.0.0.1")},
      {"javascript:alert(1)", "URL validation failed: Only http/https allowed, got 'javascript'"},
      {"http:///etc/passwd", "URL validation failed: Missing domain"},
      {"http://:80/", "URL validation failed: Missing hostname"},
      {via_redirect("http://2130706433/"),
       "Redirect blocked: Redirect target is a private address: 127.0.0.1"},
      {via_redirect("http://[::1]/"),
       "Redirect blocked: Redirect target is a private address: ::1"},
      {via_redirect("http://192.168.1.1/"),
       "Redirect blocked: Redirect target is a private address: 192.168.1.1"},
      {via_redirect("http://localhost/"),
       "Redirect blocked: Redirect target localhost resolves to private address 127.0.0.1"},
      {via_redirect("gopher://127.0.0.1/"),
       "Redirect blocked: Only http/https allowed, got 'gopher'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Comparing the whole output also shows that no page content comes along with the error.
    EXPECT_EQ(call(t, {{"url", c.url}}), error_json(c.error, c.url));
  }
  // Only the redirecting public page was requested (by the reader and directly).
  size_t redirects = 0;
  for (const auto& r : proxy.requests()) {
    SCOPED_TRACE(r.target);
    // Any other target in the record would mean that a refused address had been requested or told
    // to the reader.
    EXPECT_NE(r.target.find("93.184.216.34/redirect?to="), std::string::npos);
    // A direct fetch starts with the page's own address. A request to the reader merely contains
    // it further in, so it is not counted here.
    if (r.target.rfind("http://93.184.216.34/redirect", 0) == 0) ++redirects;
  }
  // One for each via_redirect entry in the table, so adding such a case means raising this number.
  EXPECT_EQ(redirects, 12u);
  EXPECT_EQ(internal_->request_count(), 0u);

  // Public addresses pass, through the same proxy.
  json::Object by_address = parsed(call(t, {{"url", "http://93.184.216.34/page"}}));
  // The public fetches come after the record was examined, since their targets would fail the
  // check that every request is for the redirecting page.
  EXPECT_EQ(str(by_address, "text"), banner_and("# Public\n\nPublic page"));
  json::Object by_name = parsed(call(t, {{"url", "http://public.test/page"}}));
  // A resolved name has to pass as well as a literal address, or the guard could be passing the
  // table by refusing all names.
  EXPECT_EQ(str(by_name, "text"), banner_and("public by name"));
}

TEST_F(WebFetchTest, UnreachableProxyIsAProxyError) {
  log::Capture logs;
  auto closed = std::make_unique<FakeWebServer>(io_.get_executor());
  closed->start();
  // The address is taken while the server runs and used after it has stopped, which leaves a proxy
  // that refuses connections.
  std::string proxy = closed->base_url();
  run(closed->stop());
  WebFetchOptions options;
  options.proxy = proxy;
  auto t = tool({}, options);
  std::string url = site_url("/doc");
  json::Object result = parsed(call(t, {{"url", url}}));
  std::string error = str(result, "error");
  // A proxy failure has its own prefix, which sets it apart from failures of the page. The text
  // after it is not pinned.
  EXPECT_EQ(error.rfind("Proxy error: ", 0), 0u) << error;
  EXPECT_EQ(str(result, "url"), url);
  EXPECT_TRUE(logs.contains("error", "WebFetch proxy error for " + url + ": "));
  // An unreachable proxy must not lead to a direct request that goes around it.
  EXPECT_EQ(site_->request_count(), 0u);
}

TEST_F(WebFetchTest, RegistryValidatesParameters) {
  ToolRegistry registry;
  registry.register_tool(std::make_shared<WebFetchTool>(tool()));
  std::string out = run(registry.execute(
      "web_fetch",
      json::parse(R"({"url": "http://x.test/", "maxChars": 50, "extractMode": "pdf"})"),
      ToolContext{}));
  // Both wrong parameters are reported in one message, separated by a semicolon, so the caller can
  // correct them together.
  EXPECT_EQ(out, std::string("Error: Invalid parameters for tool 'web_fetch': maxChars must be >= "
                             "100; extractMode must be one of ['markdown', 'text']") +
                     kErrorHint);
  // Nothing was sent to the reader or the site, as validation ends the call before the tool runs.
  EXPECT_EQ(reader_->request_count() + site_->request_count(), 0u);
}

TEST(DuckDuckGoPage, OrganicResultsOnly) {
  // The limit of 10 is above the number of results, so the three hits reflect the filtering and
  // not the cut. The advertisement comes first in the page, which would shift every index if it
  // were kept.
  auto hits = parse_duckduckgo_html(kDuckDuckGoPage, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "Crows & Ravens");
  EXPECT_EQ(hits[0].url, "https://crows.example/a?b=1");
  // The parser removes the tags but leaves the run of spaces. The formatted answer has a single
  // space there because format_search_results tidies it later.
  EXPECT_EQ(hits[0].snippet, "Clever   birds of the corvid family.");
  EXPECT_EQ(hits[1].url, "https://direct.example/");
  // A result without a snippet is kept, with an empty text in its place.
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_EQ(parse_duckduckgo_html(kDuckDuckGoPage, 2).size(), 2u);
  // A page without results gives an empty list and no error.
  EXPECT_TRUE(
      parse_duckduckgo_html("<html><div class=\"no-results\">none</div></html>", 5).empty());
}

}  // namespace
}  // namespace corvane::tools
