// /api/memory: the long-term memory file, the part of a session still in context and the
// archived history blocks. Edits go through the memory store's workspace lock.
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/server/workspace_pages.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::server::routes {

namespace {

// Passes the service's own HTTP errors on; anything else is a 500 starting with `failure`.
[[noreturn]] void rethrow_as(std::string_view failure, const std::exception& e) {
  // The bare `throw;` re-raises the exception now being handled with its own type intact, so this
  // function may only be called from inside a catch block; with none active, the program would
  // terminate.
  if (dynamic_cast<const Error*>(&e) || dynamic_cast<const RequestInvalid*>(&e)) throw;
  // A cancelled request has to keep unwinding as a cancellation; wrapped in a ServiceFailure it
  // would look like an ordinary 500.
  if (async::is_cancelled(e)) throw;
  throw ServiceFailure(std::string(failure) + ": " + e.what());
}

async::Awaitable<net::HttpResponse> overview(const Dependencies* deps, net::HttpRequest req) {
  json::Object out;
  try {
    // The configuration is read from its file on each request, at the store's path if there is a
    // store and at the default path otherwise.
    config::Config cfg = config::load_config(deps->config_store ? deps->config_store->path()
                                                                : config::get_config_path());
    out = memory_overview(*deps->chat_service, deps->memory_store, cfg,
                          req.query_param("session_id"), req.query_param("archive_query"));
  } catch (const std::exception& e) {
    rethrow_as("Failed to load memory overview", e);
  }
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> update(const Dependencies* deps, net::HttpRequest req) {
  // Body checks stay outside the try, so their 415 and 422 answers are not reworded as a failed
  // update.
  json::Object body = json_body(req);
  std::string content = required_text(body, "content");
  json::Object out;
  std::string failure;
  try {
    // `content` is a local of this coroutine and therefore lives in its frame, which keeps it
    // valid while the update is suspended.
    auto writing = update_long_term_memory(deps->chat_service, deps->memory_store, content);
    out = co_await std::move(writing);
  } catch (const std::exception& e) {
    if (dynamic_cast<const Error*>(&e) || async::is_cancelled(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) throw ServiceFailure("Failed to update long-term memory: " + failure);
  co_return net::HttpResponse::json(out);
}

}  // namespace

void register_memory_routes(const AddRoute& add, const Dependencies& deps) {
  // The handlers keep this pointer, not a copy, so the Dependencies object must outlive the router
  // that holds them.
  const Dependencies* d = &deps;
  add("GET", "/api/memory", [d](net::HttpRequest r) { return overview(d, std::move(r)); });
  add("PUT", "/api/memory/long-term", [d](net::HttpRequest r) { return update(d, std::move(r)); });
}

}  // namespace corvane::server::routes
