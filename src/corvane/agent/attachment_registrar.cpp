/*
 * Passes requests to save or look up an attachment on to one AttachmentStore. The store is either
 * handed in or built from a workspace path by store() at the first request that needs it, and then
 * kept for the later ones. root() does not go through store(), so asking for the upload directory
 * opens nothing.
 */
#include "corvane/agent/attachment_registrar.hpp"

#include "corvane/records/attachment_store.hpp"

namespace corvane::agent {

namespace {

class StoreRegistrar final : public AttachmentRegistrar {
 public:
  // `store` must not be null: workspace_ stays empty in this form, so store() would build one on
  // an empty path.
  explicit StoreRegistrar(std::shared_ptr<records::AttachmentStore> store)
      : store_(std::move(store)) {}
  explicit StoreRegistrar(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}

  json::Object create_local(const std::string& session_id, const std::string& source_path,
                            int /*retention_days*/, const std::optional<std::string>& message_id,
                            const std::optional<std::string>& name) override {
    return store().create_local(session_id, source_path, message_id, name);
  }

  // The strings are taken by value because the coroutine can outlive the caller's arguments. This
  // object must itself stay alive until the await ends, since it holds the store.
  async::Awaitable<json::Object> create_remote(std::string session_id, std::string url,
                                               int /*retention_days*/,
                                               std::optional<std::string> message_id,
                                               std::optional<std::string> filename) override {
    records::AttachmentStore& target = store();
    json::Object ref = co_await target.create_remote(std::move(session_id), std::move(url),
                                                     std::move(message_id), std::move(filename));
    co_return ref;
  }

  json::Object create_generated(const std::string& session_id,
                                const std::optional<std::string>& filename,
                                std::string_view content,
                                const std::optional<std::string>& mime_type, int /*retention_days*/,
                                const std::optional<std::string>& message_id) override {
    return store().create_generated(session_id, filename, content, mime_type, message_id);
  }

  // An unknown id gives nullopt.
  std::optional<std::filesystem::path> storage_path(const std::string& attachment_id) override {
    auto record = store().get_record(attachment_id);
    if (!record) return std::nullopt;
    return std::filesystem::path(record->storage_path);
  }

  // Before a store is open, the path is derived: /home/u/ws gives /home/u/ws/uploads/web. It has
  // to agree with the store's uploads_root(), or the answer would change with the first
  // attachment.
  std::filesystem::path root() const override {
    if (store_) return store_->uploads_root();
    return workspace_ / "uploads" / "web";
  }

 private:
  records::AttachmentStore& store() {
    if (!store_) store_ = std::make_shared<records::AttachmentStore>(workspace_);
    return *store_;
  }

  // Null in the workspace form until store() fills it.
  std::shared_ptr<records::AttachmentStore> store_;
  std::filesystem::path workspace_;
};

}  // namespace

std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(
    std::shared_ptr<records::AttachmentStore> store) {
  return std::make_shared<StoreRegistrar>(std::move(store));
}

std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(std::filesystem::path workspace) {
  return std::make_shared<StoreRegistrar>(std::move(workspace));
}

}  // namespace corvane::agent
