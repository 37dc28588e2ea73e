#include "corvane/agent/attachment_registrar.hpp"

#include "corvane/records/attachment_store.hpp"

namespace corvane::agent {

namespace {

class StoreRegistrar final : public AttachmentRegistrar {
 public:
  explicit StoreRegistrar(std::shared_ptr<records::AttachmentStore> store)
      : store_(std::move(store)) {}

  json::Object create_local(const std::string& session_id, const std::string& source_path,
                            int /*retention_days*/,
                            const std::optional<std::string>& message_id) override {
    return store_->create_local(session_id, source_path, message_id);
  }

 private:
  std::shared_ptr<records::AttachmentStore> store_;
};

}  // namespace

std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(
    std::shared_ptr<records::AttachmentStore> store) {
  return std::make_shared<StoreRegistrar>(std::move(store));
}

}  // namespace corvane::agent
