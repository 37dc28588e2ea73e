// Outbound HTTP throughput against our own server core on loopback. The event loop runs on the
// benchmark thread: each iteration drives it until the request (or the whole stream) is done.
// Client and server share that thread, so figures are wall-clock (time spent waiting on the
// network stack counts).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/net/sse.hpp"

namespace {

using corvane::async::Awaitable;
namespace net = corvane::net;
namespace async = corvane::async;

// One loop, one server on 127.0.0.1 port 0, one client; torn down at the end of the benchmark.
struct Loopback {
  explicit Loopback(net::Router router)
      : server(ctx.get_executor(), std::move(router)), client(ctx.get_executor()) {
    server.start();
  }
  ~Loopback() { async::run_until_complete(ctx, server.stop()); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  boost::asio::io_context ctx;
  net::HttpServer server;
  net::HttpClient client;
};

void BM_HttpClientRequests(benchmark::State& state) {
  net::Router router;
  router.get("/ping", [](net::HttpRequest) -> Awaitable<net::HttpResponse> {
    co_return net::HttpResponse::text("pong");
  });
  Loopback loop(std::move(router));
  net::ClientRequest req;
  req.url = loop.url("/ping");
  for (auto _ : state) {
    auto resp = async::run_until_complete(loop.ctx, loop.client.send(req));
    if (resp.status != 200 || resp.body != "pong") {
      state.SkipWithError("unexpected response");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpClientRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes `count` chat-completion-like events and the closing marker, one chunk each.
Awaitable<void> write_events(std::shared_ptr<net::BodyWriter> writer, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    std::string event =
        "data: {\"choices\":[{\"delta\":{\"content\":\"token " + std::to_string(i) + "\"}}]}\n\n";
    co_await writer->write(std::move(event));
  }
  std::string done = "data: [DONE]\n\n";
  co_await writer->write(std::move(done));
}

// One event stream of N events per iteration.
void BM_SseEvents(benchmark::State& state) {
  const int64_t count = state.range(0);
  net::Router router;
  router.get("/events", [count](net::HttpRequest) -> Awaitable<net::HttpResponse> {
    net::HttpResponse res;
    res.headers.set("Content-Type", "text/event-stream");
    res.stream = [count](std::shared_ptr<net::BodyWriter> writer) {
      return write_events(std::move(writer), count);
    };
    co_return res;
  });
  Loopback loop(std::move(router));
  net::ClientRequest req;
  req.url = loop.url("/events");
  auto received = std::make_shared<int64_t>(0);
  for (auto _ : state) {
    *received = 0;
    auto resp = async::run_until_complete(
        loop.ctx, loop.client.send_sse(req, [received](const net::SseEvent& e) {
          benchmark::DoNotOptimize(e.data.data());
          ++*received;
        }));
    if (resp.status != 200 || *received != count + 1) {
      state.SkipWithError("events lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (count + 1));
}
BENCHMARK(BM_SseEvents)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
