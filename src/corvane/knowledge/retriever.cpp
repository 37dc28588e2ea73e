/*
 * Applies changed configuration to the knowledge service and runs its blocking retrieval on a
 * worker thread.
 */
#include "corvane/knowledge/retriever.hpp"

#include "corvane/log/log.hpp"

namespace corvane::knowledge {

void ServiceRetriever::configure(const config::KnowledgeConfig& cfg) {
  std::lock_guard guard(mutex_);
  if (applied_ && *applied_ == cfg) return;
  KnowledgeSettings settings = settings_from_config(cfg);
  // These four values do not come from the configuration, so the running ones are carried over.
  KnowledgeSettings current = service_->settings();
  settings.embedding_batch_size = current.embedding_batch_size;
  settings.request_timeout = current.request_timeout;
  settings.extract = current.extract;
  settings.embedder = current.embedder;
  service_->configure(settings);
  // Recorded last, so a configure() that throws is tried again next time.
  applied_ = cfg;
}

async::Awaitable<json::Array> ServiceRetriever::retrieve_for_session(std::string session_key,
                                                                     std::string text) {
  // The worker shares ownership, keeping the service alive independently of this object.
  std::shared_ptr<KnowledgeService> service = service_;
  auto work = [service, session_key = std::move(session_key), text = std::move(text)] {
    return service->retrieve_for_session(session_key, text);
  };
  json::Array hits = co_await async::run_blocking(std::move(work));
  co_return hits;
}

}  // namespace corvane::knowledge
