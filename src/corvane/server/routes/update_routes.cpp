// /api/updates/versions: the update feed's versions.json, fetched through the network guard and
// cached for a minute, so the browser can check for new versions without reaching out itself.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/server/routes/params.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

constexpr const char* kPublicFeed = "https://updates.corvane.dev/versions.json";
constexpr auto kTimeToLive = std::chrono::seconds(60);
constexpr auto kFetchTimeout = std::chrono::seconds(6);

// The last good document and when it was fetched (monotonic). Shared by every request; two
// concurrent misses may both fetch, and the last to finish fills it.
struct FeedCache {
  std::optional<std::string> payload;
  async::Clock::time_point fetched_at{};
};

// Created once per registration and shared by the route's lambda and the requests in progress, so
// the cache outlasts any single request. The clock is a plain pointer and has to outlive the
// route.
struct Feed {
  std::string url;
  std::shared_ptr<const security::NetworkGuard> guard;
  async::TimeSource* clock = nullptr;
  FeedCache cache;
};

net::HttpResponse document(const std::string& payload) {
  return net::HttpResponse::text(payload, 200, "application/json");
}

// The cached document, else the failure.
net::HttpResponse fallback(const Feed& feed, int status, std::string detail) {
  // The age is not checked here: after a failed fetch an old document is still served with status
  // 200, and the error shows only while nothing has been cached yet.
  if (feed.cache.payload) return document(*feed.cache.payload);
  return net::HttpResponse::error(status, detail);
}

async::Awaitable<net::HttpResponse> versions(std::shared_ptr<Feed> feed, net::HttpRequest req) {
  bool force = query_bool(req, "force").value_or(false);
  async::TimeSource& clock = *feed->clock;
  // A document fetched at second 0 is served from memory up to just before second 60; at exactly
  // 60 the comparison fails and a fetch starts. The force flag skips this shortcut only, so a
  // forced fetch that fails can still end in the cached document.
  if (!force && feed->cache.payload && clock.now() - feed->cache.fetched_at < kTimeToLive)
    co_return document(*feed->cache.payload);

  security::SafeFetchOptions options;
  options.headers.set("Accept", "application/json");
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
  security::SafeFetchResult result;
  std::optional<std::string> failure;
  try {
    std::string url = feed->url;
    auto fetching = feed->guard->fetch(std::move(url), std::move(options));
    result = co_await std::move(fetching);
  } catch (const std::exception& e) {
    // Cancellation has to travel on to whoever cancelled the request; caught here, it would be
    // logged and answered as an upstream failure.
    if (async::is_cancelled(e)) throw;
    failure = e.what();
  }
  if (failure) {
    log::warning("Failed to fetch upstream versions.json: {}", *failure);
    co_return fallback(*feed, 502, "upstream unavailable");
  }
  const net::ClientResponse& res = result.response;
  if (res.status != 200) {
    log::warning("Upstream versions.json returned {}: {}", res.status,
                 std::string(util::utf8_prefix(res.body, 200)));
    co_return fallback(*feed, 502, "upstream returned " + std::to_string(res.status));
  }
  std::string error;
  // Parsed only as a check, the result being dropped: the body is passed on byte for byte. An
  // error page sent with status 200 fails here and so does not replace the cached document.
  if (!json::try_parse(res.body, &error)) {
    log::warning("Upstream versions.json is not valid JSON: {}", error);
    co_return fallback(*feed, 502, "upstream returned invalid JSON");
  }
  feed->cache.payload = res.body;
  // Taken after the fetch, so a slow answer still gets its full minute. Failed fetches leave the
  // time alone, and the next request after expiry tries again.
  feed->cache.fetched_at = clock.now();
  co_return document(res.body);
}

}  // namespace

std::string default_updates_url() {
  const char* base = std::getenv("CORVANE_UPDATES_API_BASE");
  if (!base || !*base) return kPublicFeed;
  // Trailing slashes are dropped before the file name is added, so "base//" gives
  // "base/versions.json".
  std::string b = util::trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/versions.json";
}

void register_update_routes(const AddRoute& add, const Dependencies& deps) {
  auto feed = std::make_shared<Feed>();
  // An address in the dependencies wins over the environment variable, which wins over the public
  // feed. The choice is made once, at registration, so a later change of the variable has no
  // effect on this route.
  feed->url = deps.updates_url.empty() ? default_updates_url() : deps.updates_url;
  feed->guard =
      deps.network_guard ? deps.network_guard : std::make_shared<const security::NetworkGuard>();
  feed->clock = deps.clock ? deps.clock : &async::real_time();
  add("GET", "/api/updates/versions",
      [feed](net::HttpRequest r) { return versions(feed, std::move(r)); });
}

}  // namespace corvane::server::routes
