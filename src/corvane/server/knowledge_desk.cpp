/*
 * Carries web requests to the knowledge service without blocking the coroutine that asks. An
 * operation applies the settings, packs its arguments and a shared_ptr to the service into a
 * closure, and awaits that closure on a worker thread. upload goes further: once the files are
 * registered it spawns one processing task per document. Those tasks sit in a shared map, each
 * removes its own entry when it ends, and drain joins whatever is left.
 */
#include "corvane/server/knowledge_desk.hpp"

#include "corvane/agent/helpers.hpp"
#include "corvane/knowledge/service.hpp"
#include "corvane/log/log.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"

namespace corvane::server {

namespace fs = std::filesystem;
using knowledge::KnowledgeService;

namespace {

// Processes one document on a worker thread; the task leaves the set when it ends.
async::Awaitable<void> process_in_background(
    std::shared_ptr<KnowledgeService> service, std::string document_id,
    std::shared_ptr<std::map<std::uint64_t, async::Task<void>>> tasks, std::uint64_t key) {
  // The service and the task map are held by shared_ptr in the coroutine's own frame, so this body
  // never touches the desk object.
  try {
    auto work = [service, document_id] { return service->process_document(document_id); };
    json::Object done = co_await async::run_blocking(std::move(work));
    (void)done;
  } catch (const std::exception& e) {
    // Cancellation is passed on so that the task ends as cancelled; any other failure stops at the
    // log, and the task then ends normally for whoever joins it.
    if (async::is_cancelled(e)) {
      tasks->erase(key);
      throw;
    }
    log::error("Failed background processing for knowledge document {}: {}", document_id, e.what());
  }
  tasks->erase(key);
}

// The name a part is written under in tmp-knowledge: its safe form, or "upload.bin".
std::string temporary_name(const std::string& file_name) {
  // The name is tested again at the end because safe_filename may have altered it, and a name that
  // safe_name refuses arrives there as an empty string.
  std::optional<std::string> name = security::safe_name(file_name);
  std::string safe = name ? agent::safe_filename(*name) : "";
  if (!security::is_safe_name(safe)) safe = "upload.bin";
  return safe;
}

}  // namespace

KnowledgeDesk::KnowledgeDesk(async::Executor ex, std::shared_ptr<KnowledgeService> service,
                             std::function<config::KnowledgeConfig()> settings, fs::path workspace,
                             records::AuditLogger* audit)
    : ex_(std::move(ex)),
      service_(std::move(service)),
      settings_(std::move(settings)),
      workspace_(std::move(workspace)),
      audit_(audit),
      tasks_(std::make_shared<std::map<std::uint64_t, async::Task<void>>>()) {}

KnowledgeDesk::~KnowledgeDesk() = default;

// Reconfigures the service only when the settings differ from those last applied, so an operation
// under unchanged settings costs one read and one comparison.
void KnowledgeDesk::apply_settings() {
  config::KnowledgeConfig cfg;
  if (settings_) {
    try {
      cfg = settings_();
    } catch (const std::exception& e) {
      log::warning("Failed to load knowledge settings, falling back to defaults: {}", e.what());
      // The defaults are applied and remembered like any other settings, so once loading works
      // again the next operation sees a difference and configures the service anew.
      cfg = config::KnowledgeConfig{};
    }
  }
  // applied_ is empty until the first operation, which therefore always configures.
  if (applied_ && *applied_ == cfg) return;
  knowledge::KnowledgeSettings s = knowledge::settings_from_config(cfg);
  // These four values are carried over from the running service; without this, configure would
  // replace them with whatever settings_from_config put there.
  knowledge::KnowledgeSettings current = service_->settings();
  s.embedding_batch_size = current.embedding_batch_size;
  s.request_timeout = current.request_timeout;
  s.extract = current.extract;
  s.embedder = current.embedder;
  service_->configure(s);
  // Set after configure, so if that throws, the next operation tries again.
  applied_ = cfg;
}

async::Awaitable<json::Object> KnowledgeDesk::overview() {
  apply_settings();
  // The closure gets its own reference to the service and does not capture `this`, so the worker
  // does not depend on the desk's members. The other operations do the same.
  auto service = service_;
  auto work = [service] { return service->get_knowledge_overview(); };
  json::Object out = co_await async::run_blocking(std::move(work));
  co_return out;
}

async::Awaitable<json::Object> KnowledgeDesk::create(std::string name, std::string description) {
  apply_settings();
  auto service = service_;
  auto work = [service, name = std::move(name), description = std::move(description)] {
    return service->create_knowledge_base(name, description);
  };
  json::Object out = co_await async::run_blocking(std::move(work));
  co_return out;
}

async::Awaitable<json::Object> KnowledgeDesk::detail(std::string id) {
  apply_settings();
  auto service = service_;
  auto work = [service, id = std::move(id)] { return service->get_knowledge_base_detail(id); };
  json::Object out = co_await async::run_blocking(std::move(work));
  co_return out;
}

async::Awaitable<json::Object> KnowledgeDesk::update(std::string id,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> description,
                                                     std::optional<bool> enabled) {
  apply_settings();
  auto service = service_;
  auto work = [service, id = std::move(id), name = std::move(name),
               description = std::move(description),
               enabled] { return service->update_knowledge_base(id, name, description, enabled); };
  json::Object out = co_await async::run_blocking(std::move(work));
  co_return out;
}

async::Awaitable<json::Object> KnowledgeDesk::remove(std::string id) {
  apply_settings();
  auto service = service_;
  // The id is copied here, not moved, because the audit record below still needs it.
  auto work = [service, id] { return service->delete_knowledge_base(id); };
  json::Object out = co_await async::run_blocking(std::move(work));
  // Reached only when the deletion did not throw, so a failed one leaves no "success" record. The
  // logger may be null.
  if (audit_) {
    json::Object details;
    details["knowledge_base_id"] = id;
    audit_->record("knowledge.base.deleted", "success", "", "", "", "web_user", details);
  }
  co_return out;
}

async::Awaitable<std::vector<std::string>> KnowledgeDesk::links(std::string session_id) {
  apply_settings();
  auto service = service_;
  auto work = [service, session_id = std::move(session_id)] {
    return service->get_session_links(session_id);
  };
  std::vector<std::string> out = co_await async::run_blocking(std::move(work));
  co_return out;
}

async::Awaitable<void> KnowledgeDesk::set_links(std::string session_id,
                                                std::vector<std::string> ids) {
  apply_settings();
  auto service = service_;
  auto work = [service, session_id = std::move(session_id), ids = std::move(ids)] {
    service->set_session_links(session_id, ids);
  };
  co_await async::run_blocking(std::move(work));
}

async::Awaitable<json::Array> KnowledgeDesk::upload(std::string knowledge_base_id,
                                                    std::vector<KnowledgeUpload> files) {
  apply_settings();
  auto service = service_;
  fs::path tmp_dir = workspace_ / "tmp-knowledge";
  auto work = [service, tmp_dir, knowledge_base_id, files = std::move(files)] {
    json::Array registered;
    for (const auto& file : files) {
      // A directory of its own per part, so two uploads of one name never meet.
      fs::path dir = tmp_dir / util::random_hex(12);
      fs::path tmp = dir / temporary_name(file.file_name);
      // Mode 0600 lets only the owner read the upload while it waits to be registered.
      util::write_file_atomic(tmp, file.content, 0600);
      // The exception is kept until the directory has been removed, so cleanup happens on success
      // and failure alike. The first failing file then ends the loop.
      std::exception_ptr failure;
      try {
        registered.push_back(
            service->register_document_upload(knowledge_base_id, tmp, file.file_name));
      } catch (...) {
        failure = std::current_exception();
      }
      std::error_code ec;
      // With an error_code a failed removal is only logged and cannot hide the outcome of the
      // registration.
      fs::remove_all(dir, ec);
      if (ec) log::warning("Failed to remove temporary knowledge upload {}", tmp.string());
      if (failure) std::rethrow_exception(failure);
    }
    return registered;
  };
  json::Array registered = co_await async::run_blocking(std::move(work));
  for (const auto& doc : registered) {
    // Keys come from a counter and are not reused, so a finishing task can erase only its own
    // entry.
    std::uint64_t key = next_task_++;
    (*tasks_)[key] = async::Task<void>::spawn(
        ex_, process_in_background(service_, json::get_string(doc, "id"), tasks_, key));
  }
  co_return registered;
}

async::Awaitable<void> KnowledgeDesk::delete_document(std::string knowledge_base_id,
                                                      std::string document_id) {
  apply_settings();
  auto service = service_;
  auto work = [service, knowledge_base_id = std::move(knowledge_base_id),
               document_id = std::move(document_id)] {
    service->delete_document(knowledge_base_id, document_id);
  };
  co_await async::run_blocking(std::move(work));
}

async::Awaitable<void> KnowledgeDesk::drain() {
  // The map is looked at afresh after each join, because tasks erase themselves during the wait
  // and would invalidate a kept iterator. Tasks added meanwhile are waited for too.
  while (!tasks_->empty()) {
    std::uint64_t key = tasks_->begin()->first;
    // A copy of the handle stays valid when the task erases its map entry.
    async::Task<void> task = tasks_->begin()->second;
    co_await task.join();
    // Usually the entry is gone already and this does nothing; if it is still there, removing it
    // keeps the loop from joining the same task forever.
    tasks_->erase(key);
  }
}

}  // namespace corvane::server
