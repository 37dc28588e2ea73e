// The web server's side of the knowledge base: every operation first applies the current
// `tools.knowledge` settings, then calls the knowledge service on a worker thread. Uploaded
// documents are registered at once and processed in the background; the desk keeps those tasks
// until they end and waits for them at shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"

namespace corvane::knowledge {
class KnowledgeService;
}
namespace corvane::records {
class AuditLogger;
}

namespace corvane::server {

struct KnowledgeUpload {
  std::string file_name;  // as the browser sent it ("" when none)
  std::string content;
};

class KnowledgeDesk {
 public:
  // `settings` is read before every operation; it may throw (the defaults are used then).
  KnowledgeDesk(async::Executor ex, std::shared_ptr<knowledge::KnowledgeService> service,
                std::function<config::KnowledgeConfig()> settings, std::filesystem::path workspace,
                records::AuditLogger* audit);
  ~KnowledgeDesk();

  async::Awaitable<json::Object> overview();
  async::Awaitable<json::Object> create(std::string name, std::string description);
  async::Awaitable<json::Object> detail(std::string id);
  async::Awaitable<json::Object> update(std::string id, std::optional<std::string> name,
                                        std::optional<std::string> description,
                                        std::optional<bool> enabled);
  async::Awaitable<json::Object> remove(std::string id);
  async::Awaitable<std::vector<std::string>> links(std::string session_id);
  async::Awaitable<void> set_links(std::string session_id, std::vector<std::string> ids);
  // Registers every file (in order) and schedules its processing; answers the registered
  // documents at once.
  async::Awaitable<json::Array> upload(std::string knowledge_base_id,
                                       std::vector<KnowledgeUpload> files);
  async::Awaitable<void> delete_document(std::string knowledge_base_id, std::string document_id);

  // Background processing tasks still running.
  size_t pending() const { return tasks_->size(); }
  // Waits until every background task has ended.
  async::Awaitable<void> drain();

 private:
  void apply_settings();

  async::Executor ex_;
  std::shared_ptr<knowledge::KnowledgeService> service_;
  std::function<config::KnowledgeConfig()> settings_;
  std::filesystem::path workspace_;
  records::AuditLogger* audit_;
  std::shared_ptr<std::map<std::uint64_t, async::Task<void>>> tasks_;
  std::uint64_t next_task_ = 0;
  std::optional<config::KnowledgeConfig> applied_;
};

}  // namespace corvane::server
