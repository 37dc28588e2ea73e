/*
 * Streams multipart uploads of the web chat into the attachment store and sweeps out old ones.
 * receive_uploads checks the headers, then lets the parser push the body into an UploadForm, which
 * opens a batch at the first file part and writes the bytes as they come. The batch is committed
 * only after the whole body has been parsed and both required fields were seen, so an exception on
 * the way skips the commit. The sweep also runs just before a batch opens, and is given the paths
 * that session messages still mention.
 */
#include "corvane/server/uploads.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "corvane/net/multipart.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// Form fields other than the files are small; a longer one is refused rather than held.
constexpr size_t kMaxFieldBytes = 4096;
// Room for the multipart framing and the session id field beside the files themselves.
constexpr std::uint64_t kFramingAllowance = 1024 * 1024;

json::Object missing_field(std::string_view field) {
  json::Object item;
  json::Array loc;
  loc.emplace_back("body");
  loc.emplace_back(field);
  item["loc"] = std::move(loc);
  item["msg"] = "Field required";
  item["type"] = "missing";
  return item;
}

// Feeds the file parts of the form into an upload batch as they arrive.
class UploadForm final : public net::MultipartSink {
 public:
  UploadForm(ChatService& chat, records::UploadPolicy policy)
      : chat_(chat), policy_(std::move(policy)) {}

  void part_begin(const net::MultipartPart& part) override {
    // A session_id part that carries a filename is not taken as the field; it falls through to the
    // next test and is ignored.
    if (part.name == "session_id" && !part.filename) {
      current_ = Current::session;
      field_.clear();
      return;
    }
    if (part.name != "files") {
      current_ = Current::ignored;
      return;
    }
    // The batch is opened for a session, so the id must be known before the first file byte
    // arrives. Waiting for a later id would mean holding the files in memory.
    if (!session_id_) {
      json::Object item;
      json::Array loc;
      loc.emplace_back("body");
      loc.emplace_back("session_id");
      item["loc"] = std::move(loc);
      item["msg"] = "session_id must come before the files";
      item["type"] = "value_error";
      json::Array detail;
      detail.push_back(std::move(item));
      throw routes::RequestInvalid(std::move(detail));
    }
    // Opened at the first file part and reused for the rest, so one request runs at most one sweep
    // and fills one batch. A failing sweep is only logged, because it should not cost the user the
    // upload.
    if (!batch_) {
      try {
        cleanup_uploads(chat_, false);
      } catch (const std::exception& e) {
        log::warning("Upload cleanup failed: {}", e.what());
      }
      batch_.emplace(chat_.attachments().begin_upload(*session_id_, policy_));
    }
    // Counts parts even when the batch declines them. That keeps "no files field", a 422, apart
    // from "files sent but none usable", a 400.
    ++file_parts_;
    current_ = Current::file;
    File file;
    file.filename = part.filename.value_or("");
    file.declared_type = part.content_type;
    file.stored = batch_->begin_file(file.filename, part.content_type);
    files_.push_back(std::move(file));
  }

  void part_data(std::string_view data) override {
    switch (current_) {
      case Current::session:
        // Tested before appending, so the buffer never grows past the limit: with 4000 bytes held,
        // 96 more are accepted and 97 are refused.
        if (field_.size() + data.size() > kMaxFieldBytes)
          throw InvalidInput("session_id is too long");
        field_.append(data);
        break;
      case Current::file:
        // The batch exists whenever the state is file, since part_begin opens it before setting
        // that state. Bytes are passed on and counted even for a part that was not stored;
        // kept_declared_types filters those out later.
        batch_->write(data);
        files_.back().bytes += data.size();
        break;
      case Current::ignored:
        break;
    }
  }

  void part_end() override {
    // The id becomes visible only once its part is complete, because the value may arrive in
    // several pieces.
    if (current_ == Current::session) session_id_ = field_;
    current_ = Current::ignored;
  }

  const std::optional<std::string>& session_id() const { return session_id_; }
  size_t file_parts() const { return file_parts_; }
  std::optional<records::UploadBatch>& batch() { return batch_; }
  // The declared content types of the files the batch keeps (stored and not empty), in order.
  std::vector<std::string> kept_declared_types() const {
    std::vector<std::string> out;
    for (const auto& f : files_)
      if (f.stored && f.bytes > 0) out.push_back(f.declared_type);
    return out;
  }

 private:
  enum class Current { ignored, session, file };
  struct File {
    std::string filename;
    std::string declared_type;
    bool stored = false;
    std::uint64_t bytes = 0;
  };

  ChatService& chat_;
  records::UploadPolicy policy_;
  Current current_ = Current::ignored;
  std::string field_;
  std::optional<std::string> session_id_;
  std::optional<records::UploadBatch> batch_;
  std::vector<File> files_;
  size_t file_parts_ = 0;
};

// The message reference with the upload's own view laid over it: the MIME type is the declared
// one, else the one guessed from the name, else empty.
json::Object attachment_object(const records::StoredUpload& upload, std::string declared_type) {
  // Starts from the stored reference, so its other keys survive and only those set below are
  // overwritten. The category is worked out again from the MIME type chosen here: a declared type
  // of "  " trims to nothing and the name decides.
  json::Object out = upload.ref;
  const records::AttachmentRecord& r = upload.record;
  std::string mime = util::trim(declared_type);
  if (mime.empty()) mime = records::guess_mime_type(r.name);
  records::AttachmentCategory category = records::categorize_attachment(r.name, mime);
  out["name"] = r.name;
  out["path"] = upload.path.string();
  out["mime_type"] = mime;
  out["size"] = r.size;
  out["category"] = category.category;
  out["is_image"] = category.is_image;
  return out;
}

}  // namespace

// Called afresh for each upload and each sweep and not kept, so both follow the settings without a
// restart.
records::UploadPolicy current_upload_policy() {
  try {
    return records::UploadPolicy::from_config(config::load_config().tools.uploads);
  } catch (const std::exception& e) {
    log::warning("Upload settings could not be read, using the defaults: {}", e.what());
    return records::UploadPolicy{};
  }
}

std::set<fs::path> referenced_upload_paths(agent::SessionManager& sessions) {
  std::set<fs::path> out;
  for (const auto& entry : sessions.list_sessions()) {
    std::string key = json::get_string(entry, "key");
    if (key.empty()) continue;
    std::shared_ptr<agent::Session> session;
    try {
      session = sessions.get_or_create(key);
    } catch (const std::exception& e) {
      log::warning("Session {} could not be read for the upload references: {}", key, e.what());
      continue;
    }
    for (const auto& message : session->messages) {
      if (!message.is_object()) continue;
      const json::Value* list = json::find(message.get_object(), "attachments");
      if (!list || !list->is_array()) continue;
      for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const json::Value* path = json::find(item.get_object(), "path");
        if (!path || !path->is_string() || path->get_string().empty()) continue;
        std::error_code ec;
        // Canonical form makes different spellings of one file equal: "/u/a/../x.png" and
        // "/u/x.png" end up as a single entry. The weak variant also accepts a path whose file no
        // longer exists.
        fs::path canonical = fs::weakly_canonical(fs::path(std::string(path->get_string())), ec);
        if (!ec) out.insert(canonical);
      }
    }
  }
  return out;
}

records::CleanupResult cleanup_uploads(ChatService& chat, bool force) {
  records::UploadPolicy policy = current_upload_policy();
  agent::SessionManager* sessions = &chat.sessions();
  // The references are handed over as a callback, so the walk through the sessions happens only
  // when the store asks for it.
  return chat.attachments().cleanup_uploads(
      policy, [sessions] { return referenced_upload_paths(*sessions); }, force, &chat.audit());
}

async::Awaitable<json::Object> receive_uploads(ChatService* chat, net::HttpRequest req) {
  std::shared_ptr<net::BodyReader> body = req.body_stream;
  // A route set up without body streaming is a programming error, hence logic_error and not one of
  // the client errors.
  if (!body) throw std::logic_error("upload route without a streamed body");
  std::optional<std::string> boundary =
      net::multipart_boundary(req.headers.get("Content-Type").value_or(""));
  if (!boundary) throw InvalidInput("Expected a multipart/form-data body with a boundary");

  records::UploadPolicy policy = current_upload_policy();
  // With a quota of 100 MiB the ceiling is 101 MiB, so files that just fill the quota are not
  // refused for their multipart framing.
  auto ceiling = static_cast<std::uint64_t>(policy.max_total_bytes) + kFramingAllowance;
  if (body->content_length() && *body->content_length() > ceiling) {
    // More than the whole quota is announced: refuse before reading any of it.
    std::int64_t used = chat->attachments().usage_bytes();
    // Usage can exceed a quota that was lowered later: 100 allowed and 120 used gives 0 remaining,
    // not -20.
    std::int64_t remaining = std::max<std::int64_t>(policy.max_total_bytes - used, 0);
    throw records::UploadTooLarge(records::UploadTooLarge::Kind::quota,
                                  "上传空间不足。 当前总配额为 " +
                                      records::format_byte_size(policy.max_total_bytes) +
                                      "， 剩余可用 " + records::format_byte_size(remaining) + "。");
  }
  // The check above relies on an announced length, which a chunked request does not have; this
  // limit applies while the body is being read.
  body->set_limit(ceiling);
  UploadForm form(*chat, policy);
  net::MultipartParser parser(*boundary, form);
  co_await parser.parse(*body);

  // Both fields are checked before throwing, so one reply can name both.
  json::Array missing;
  if (!form.session_id()) missing.push_back(missing_field("session_id"));
  if (form.file_parts() == 0) missing.push_back(missing_field("files"));
  if (!missing.empty()) throw routes::RequestInvalid(std::move(missing));

  std::vector<std::string> declared = form.kept_declared_types();
  // The batch is present here, because at least one file part was counted and part_begin opens the
  // batch before counting.
  std::vector<records::StoredUpload> stored = form.batch()->commit();
  if (stored.empty()) throw InvalidInput("No valid files uploaded");

  json::Array attachments;
  json::Array audited;
  for (size_t i = 0; i < stored.size(); ++i) {
    const records::StoredUpload& upload = stored[i];
    // The two lists are paired by position, so kept_declared_types must leave out the same files
    // as commit(). If the second of three files is empty, declared[1] belongs to the third. A
    // missing entry falls back to "", and the type is then guessed from the name.
    attachments.push_back(attachment_object(upload, i < declared.size() ? declared[i] : ""));
    json::Object item;
    item["name"] = upload.record.name;
    item["path"] = upload.path.string();
    item["size"] = upload.record.size;
    item["category"] = upload.record.category;
    audited.push_back(std::move(item));
  }
  const std::string& session_id = *form.session_id();
  json::Object details;
  details["files"] = std::move(audited);
  chat->audit().record("storage.upload.saved", "success", session_id, "web", session_id, "web_user",
                       details);

  json::Object out;
  out["session_id"] = session_id;
  out["attachments"] = std::move(attachments);
  co_return out;
}

}  // namespace corvane::server
