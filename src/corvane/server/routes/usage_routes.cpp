// GET /api/usage/aggregate: token statistics by day, month, year, model, session or provider.
// The SQL grouping runs on a worker thread so a large table never holds up the event loop.
#include "corvane/records/usage.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::server::routes {

namespace {

async::Awaitable<net::HttpResponse> aggregate(const Dependencies* deps, net::HttpRequest req) {
  records::UsageRecorder* recorder = deps->usage_recorder;
  if (!recorder) throw ServiceFailure("Usage recorder not initialized", 503);
  auto query = std::make_shared<std::vector<std::pair<std::string, std::string>>>(req.query);
  auto work = [recorder, query] { return records::usage_aggregate_answer(*recorder, *query); };
  json::Object answer = co_await async::run_blocking(std::move(work));
  co_return net::HttpResponse::json(answer);
}

}  // namespace

void register_usage_routes(const AddRoute& add, const Dependencies& deps) {
  const Dependencies* d = &deps;
  add("GET", "/api/usage/aggregate",
      [d](net::HttpRequest r) { return aggregate(d, std::move(r)); });
}

}  // namespace corvane::server::routes
