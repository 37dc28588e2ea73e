// The settings and statistics endpoints over loopback HTTP against the real application: reading
// the whole configuration, saving one section (the atomic write with its fsync included), and
// the token statistics over a million usage rows (whole days from the per-day sums, a bound
// inside a day from the calls themselves). Budgets: 2 ms, 5 ms and 100 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <random>
#include <string>

#include "corvane/agent/session_manager.hpp"
#include "corvane/async/async.hpp"
#include "corvane/config/store.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/records/usage.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/sqlite.hpp"
#include "corvane/util/time.hpp"
#include "support/temp_home.hpp"

namespace {

namespace async = corvane::async;
namespace net = corvane::net;
namespace server = corvane::server;

// The web application on 127.0.0.1 with a configuration service and a usage database.
struct Site {
  Site() {
    // The steps below depend on each other: the configuration is saved before the application is
    // created, and the application exists before the server takes its router.
    store = std::make_shared<corvane::config::ConfigStore>(home.config_path());
    corvane::config::Config cfg;
    cfg.providers.openai.api_key = "sk-bench-0123456789";
    // Eight tool servers with arguments and an environment entry each, so that reading and saving
    // handle a configuration with nested content.
    for (int i = 0; i < 8; ++i) {
      corvane::config::MCPServerConfig s;
      s.command = "npx";
      s.args = {"-y", "server-" + std::to_string(i)};
      s.env.insert_or_assign("TOKEN", "secret-" + std::to_string(i));
      cfg.tools.mcp_servers.insert_or_assign("server" + std::to_string(i), s);
    }
    store->save(cfg);
    usage = std::make_unique<corvane::records::UsageRecorder>(home.workspace() / "usage.sqlite3");
    sessions = std::make_shared<corvane::agent::SessionManager>(home.workspace());
    server::AppOptions options;
    options.find_ui = false;
    options.extra.config_store = store;
    // A plain pointer: the site keeps ownership, and usage is declared before app so that it is
    // destroyed after it.
    options.extra.usage_recorder = usage.get();
    app = server::create_app(bus, sessions, home.workspace(), connections, web, options);
    // The router is moved out of the application, so only one server can be built from it. The
    // application itself has to stay alive beside the server.
    http = std::make_unique<net::HttpServer>(ctx.get_executor(), std::move(app->router()),
                                             app->server_options(0));
    http->start();
    // Port 0 lets the system choose, so the real port is known only after start() and is handed
    // back here.
    app->set_port(http->port());
  }
  // The destructor body runs before any member is destroyed, so the loop, the application and the
  // server are all still there to finish the stop.
  ~Site() { async::run_until_complete(ctx, http->stop()); }

  // Blocks until the response is complete. The same loop drives client and server, so a call must
  // not be made from inside a handler.
  net::ClientResponse send(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(http->port()) + path;
    req.body = body;
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    return async::run_until_complete(ctx, client.send(req));
  }

  // `rows` calls over two years the way a personal assistant makes them: conversations of 10 to
  // 60 calls within one day, each on one of 6 models of 3 providers (about 29,000 sessions).
  void fill_usage(int rows) {
    // Opens a second connection to the recorder's file. No table is created here, so the recorder
    // must have set up token_usage already.
    corvane::util::Sqlite db(usage->path());
    // One transaction for all rows; otherwise SQLite would commit, and sync to disk, after each
    // insert.
    db.exec("BEGIN");
    auto insert = db.prepare(
        "INSERT INTO token_usage (ts, session_id, provider, model, input_tokens, output_tokens, "
        "total_tokens) VALUES (?, ?, ?, ?, ?, ?, ?)");
    std::mt19937 rng(7);
    auto first_day = *corvane::util::parse_iso_instant("2024-06-01T00:00:00Z");
    int session = 0;
    // Has no step of its own: the inner loop advances i. It makes progress because a session has
    // at least 10 calls, and the inner check on rows cuts the last session short.
    for (int i = 0; i < rows;) {
      ++session;
      auto day = first_day + std::chrono::hours(24 * (rng() % 730));
      // Model and provider are drawn once per session, and independently, so all calls of a
      // session share them.
      std::string model = "model-" + std::to_string(rng() % 6);
      std::string provider = "p" + std::to_string(rng() % 3);
      std::string key = "web:s" + std::to_string(session);
      // Gives 10 to 60, on average 35, and a million rows divided by 35 is about 28,600 sessions.
      int calls = 10 + static_cast<int>(rng() % 51);
      for (int c = 0; c < calls && i < rows; ++c, ++i) {
        // Each call gets its own random second of the day, so rows are not inserted in time order.
        auto when = day + std::chrono::seconds(rng() % 86400);
        long long in = 50 + rng() % 5000, out = 10 + rng() % 800;
        // SQLite rejects new bindings on a statement that has been stepped until it is reset.
        // Before the first row the reset does nothing.
        insert.reset();
        insert.bind(1, corvane::util::utc_timestamp(when))
            .bind(2, key)
            .bind(3, provider)
            .bind(4, model)
            .bind(5, in)
            .bind(6, out)
            .bind(7, in + out);
        insert.step();
      }
    }
    db.exec("COMMIT");
  }

  // Member order matters. The directory comes first so that it is removed last, after the database
  // and the configuration in it are closed; bus precedes web, and ctx precedes http and client,
  // which are built on them.
  corvane::testing::TempHome home{"routes-bench"};
  boost::asio::io_context ctx;
  corvane::bus::MessageBus bus;
  server::WebChannel web{bus};
  server::ConnectionManager connections;
  std::shared_ptr<corvane::config::ConfigStore> store;
  std::unique_ptr<corvane::records::UsageRecorder> usage;
  std::shared_ptr<corvane::agent::SessionManager> sessions;
  std::unique_ptr<server::App> app;
  std::unique_ptr<net::HttpServer> http;
  net::HttpClient client{ctx.get_executor()};
};

void BM_GetConfig(benchmark::State& state) {
  Site site;
  for (auto _ : state) {
    auto res = site.send("GET", "/api/config");
    if (res.status != 200) state.SkipWithError("GET /api/config failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_GetConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PutSection(benchmark::State& state) {
  Site site;
  int n = 0;
  for (auto _ : state) {
    // The timeout runs through 30 to 89: n = 1 gives 31, n = 60 gives 30 again. Consecutive
    // requests therefore differ, and each save has a changed value to write.
    std::string body = R"({"exec": {"timeout": )" + std::to_string(30 + (++n % 60)) + "}}";
    auto res = site.send("PUT", "/api/config/tools", body);
    if (res.status != 200) state.SkipWithError("PUT /api/config/tools failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_PutSection)->Unit(benchmark::kMillisecond)->UseRealTime();

// One site with the million calls for every query (filling it takes a while).
Site& statistics_site() {
  // Created on first use and kept until the process ends, so the five queries share one filled
  // database.
  static Site* site = [] {
    auto* s = new Site;
    s->fill_usage(1'000'000);
    return s;
  }();
  return *site;
}

void BM_UsageStatistics(benchmark::State& state) {
  // Selected by the benchmark argument, so the range registered below has to match the number of
  // entries. The fourth query is bounded by whole days, while the last starts at noon.
  static const char* kQueries[] = {"groupBy=day", "groupBy=model", "groupBy=session&limit=50",
                                   "groupBy=month&start=2025-01-01&end=2025-03-01",
                                   "groupBy=provider&start=2025-01-01T12:00:00Z"};
  // Fetched before the loop, so filling the database is not part of any timing.
  Site& site = statistics_site();
  std::string query = kQueries[state.range(0)];
  state.SetLabel(query);
  for (auto _ : state) {
    auto res = site.send("GET", "/api/usage/aggregate?" + query);
    if (res.status != 200) state.SkipWithError("statistics failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_UsageStatistics)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
