// The engine's view of the knowledge base: retrieval for a turn, run on a worker thread, with
// the settings the engine last read from the configuration.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "corvane/agent/services.hpp"
#include "corvane/knowledge/service.hpp"

namespace corvane::knowledge {

class ServiceRetriever : public agent::KnowledgeRetriever {
 public:
  explicit ServiceRetriever(std::shared_ptr<KnowledgeService> service)
      : service_(std::move(service)) {}

  void configure(const config::KnowledgeConfig& cfg) override;
  async::Awaitable<json::Array> retrieve_for_session(std::string session_key,
                                                     std::string text) override;

  KnowledgeService& service() { return *service_; }

 private:
  std::shared_ptr<KnowledgeService> service_;
  std::mutex mutex_;
  std::optional<config::KnowledgeConfig> applied_;
};

}  // namespace corvane::knowledge
