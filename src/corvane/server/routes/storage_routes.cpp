// /api/storage: uploaded files with the sessions that refer to them, usage against the quota,
// the forced cleanup and deleting single unreferenced files. They run on the event loop, which
// owns the cached sessions that the reference map reads.
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/server/workspace_pages.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::server::routes {

namespace {

records::UploadPolicy upload_policy(const Dependencies* deps) {
  config::Config cfg = config::load_config(deps->config_store ? deps->config_store->path()
                                                              : config::get_config_path());
  return records::UploadPolicy::from_config(cfg.tools.uploads);
}

using Work = std::function<json::Object()>;

// Runs `work`; the service's HTTP errors pass, others become a 500 that starts with `failure`.
async::Awaitable<net::HttpResponse> answer(std::string failure, Work work) {
  json::Object out;
  try {
    out = work();
  } catch (const Error&) {
    throw;
  } catch (const RequestInvalid&) {
    throw;
  } catch (const std::exception& e) {
    throw ServiceFailure(failure + ": " + e.what());
  }
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> overview(const Dependencies* deps, net::HttpRequest) {
  Work work = [deps] { return storage_overview(*deps->chat_service, upload_policy(deps)); };
  std::string failure = "Failed to load storage overview";
  auto running = answer(std::move(failure), std::move(work));
  net::HttpResponse res = co_await std::move(running);
  co_return res;
}

async::Awaitable<net::HttpResponse> cleanup(const Dependencies* deps, net::HttpRequest) {
  Work work = [deps] { return cleanup_uploads(*deps->chat_service, upload_policy(deps)); };
  std::string failure = "Failed to cleanup storage";
  auto running = answer(std::move(failure), std::move(work));
  net::HttpResponse res = co_await std::move(running);
  co_return res;
}

async::Awaitable<net::HttpResponse> remove(const Dependencies* deps, net::HttpRequest req) {
  json::Object body = json_body(req);
  std::string path = required_text(body, "path");
  Work work = [deps, path] { return delete_upload_file(*deps->chat_service, path); };
  std::string failure = "Failed to delete upload file";
  auto running = answer(std::move(failure), std::move(work));
  net::HttpResponse res = co_await std::move(running);
  co_return res;
}

}  // namespace

void register_storage_routes(const AddRoute& add, const Dependencies& deps) {
  const Dependencies* d = &deps;
  add("GET", "/api/storage", [d](net::HttpRequest r) { return overview(d, std::move(r)); });
  add("POST", "/api/storage/cleanup", [d](net::HttpRequest r) { return cleanup(d, std::move(r)); });
  add("POST", "/api/storage/delete", [d](net::HttpRequest r) { return remove(d, std::move(r)); });
}

}  // namespace corvane::server::routes
