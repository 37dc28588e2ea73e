// GET /api/status.
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/build_info.hpp"

namespace corvane::server::routes {

namespace {

async::Awaitable<net::HttpResponse> status(ConnectionManager* connections) {
  json::Object out;
  out["status"] = "running";
  out["version"] = std::string(kVersion);
  // The figure is the number of session keys the manager reports, or 0 when there is no manager.
  // The cast turns the unsigned size into a signed integer for the JSON value.
  out["active_connections"] =
      static_cast<std::int64_t>(connections ? connections->get_session_keys().size() : 0);
  json::Array channels;
  channels.push_back(json::Value("web"));
  out["channels"] = std::move(channels);
  co_return net::HttpResponse::json(out);
}

}  // namespace

void register_status_routes(const AddRoute& add, const Dependencies& deps) {
  // May be null, which `status` allows for; otherwise the manager must outlive the route.
  ConnectionManager* connections = deps.connection_manager;
  add("GET", "/api/status", [connections](net::HttpRequest) { return status(connections); });
}

}  // namespace corvane::server::routes
