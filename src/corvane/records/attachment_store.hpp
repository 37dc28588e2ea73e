// Files that travel with web chat messages, and their index.
//
// Everything lives under one uploads root in the workspace (uploads/web/):
//
//   attachments.json                               the index: attachment id -> record
//   {session}/assistant/saved/{id}/{name}          what the assistant produced
//   {session}/assistant/temp/{id}/{name}           assistant files not kept yet
//   {session}/user/uploads/{id}/{name}             what the user uploaded
//
// {session} is the file-name-safe form of the session id and {name} that of the file name; a
// session id or a name whose safe form is "", "." or ".." is refused (InvalidInput), and every
// path the store builds is checked to lie inside the uploads root on canonical paths, component
// by component, before anything is written or deleted there.
//
// Attachments are always found by their id in the index: nothing the store does reads a path
// that a client supplied.
//
// The index is rewritten whole through util::write_file_atomic on every change. An index that
// cannot be parsed is moved aside ("attachments.json.corrupt-<time>") and logged; the store then
// starts from an empty index, and while such a copy lies in the uploads root the retention sweep
// deletes no file (files of attachments it no longer knows must not go because of a damaged
// index).
//
// Failures carry an HTTP status (corvane::Error and its kinds): 404 "Attachment not found",
// 410 "Attachment has expired", 404 "Attachment file not found: ...", 400 "Only local files can
// be attached", 413 for uploads over a limit (UploadTooLarge), 500 "Failed to delete file: ...".
//
// Several store instances on one workspace share the index; index operations are serialised by
// one lock per process, so instances may be used from worker threads too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_types.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::security {
class NetworkGuard;
}

namespace corvane::records {

class AuditLogger;

// One index entry.
struct AttachmentRecord {
  std::string id;  // "att_" + 16 lowercase hex digits
  std::string session_id;
  std::optional<std::string> message_id;
  std::string owner_role;  // "assistant" | "user"
  std::string origin;      // "assistant_generated" | "assistant_local" | "assistant_remote" |
                           // "user_upload"
  std::string status;      // "temporary" | "saved" | "expired"
  std::string name;        // file name shown to the user (safe form)
  std::string mime_type;
  std::int64_t size = 0;
  std::string category;
  bool is_image = false;
  std::string storage_path;  // absolute path of the stored file
  std::string created_at;    // ISO 8601 local time
  std::optional<std::string> expires_at;
  std::optional<std::string> source_url;
  std::optional<std::string> retained_at;
  std::optional<std::string> preview_text;
  std::optional<std::string> error;
  bool favorite = false;

  // All nineteen fields, keys in alphabetical order, nulls written as null.
  json::Object to_json() const;
  // nullopt when a required field is missing or of the wrong type; unknown keys are ignored.
  static std::optional<AttachmentRecord> from_json(const json::Object& object);
  // The small form attached to messages: id, name, category, is_image, origin, status,
  // mime_type, size, preview_text; null members (and an empty mime_type) left out.
  json::Object message_ref() const;
};

struct AttachmentCategory {
  std::string category;  // image, video, audio, markdown, pdf, presentation, spreadsheet, text,
                         // document
  bool is_image = false;
};

// Coarse category from the file name's last suffix and the MIME type (both case-insensitive).
AttachmentCategory categorize_attachment(std::string_view filename, std::string_view mime_type);

// MIME type guessed from the file name's suffix; "" when unknown.
std::string guess_mime_type(std::string_view filename);

// Short text preview of stored content: none for empty, non-UTF-8 or blank content or an
// image/* type; otherwise the trimmed text with line ends normalised to "\n", cut to 140
// characters and followed by "..." when longer.
std::optional<std::string> content_preview(std::string_view content, std::string_view mime_type);

// The file-name-safe form of a name: each of < > : " / \ | ? * becomes "_" and surrounding white
// space is removed. The result may still be "", "." or ".." (callers check is_safe_name).
std::string storage_name(std::string_view name);

// Byte sizes as shown in messages: "0 B", "500 B", "1.5 KB", "50.0 MB", "118 MB", "1.0 GB".
std::string format_byte_size(std::int64_t bytes);

// The upload policy from the tools.uploads settings.
struct UploadPolicy {
  std::int64_t max_file_bytes = 50LL * 1024 * 1024;
  std::int64_t max_total_bytes = 1024LL * 1024 * 1024;
  std::chrono::seconds retention = std::chrono::hours(24 * 30);
  std::chrono::seconds cleanup_interval = std::chrono::hours(12);

  static UploadPolicy from_config(const config::UploadsConfig& uploads);
};

// 413: one file over the per-file limit, or the uploads over the total quota. what() is the text
// the browser shows.
class UploadTooLarge : public Error {
 public:
  enum class Kind { file, quota };
  UploadTooLarge(Kind kind, std::string message) : Error(message, 413), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// What a downloader fetched: the body and the response's media type (lower case, without
// parameters), nullopt when unknown.
struct DownloadedFile {
  std::string content;
  std::optional<std::string> content_type;
};
using AttachmentDownloader = std::function<async::Awaitable<DownloadedFile>(std::string url)>;

struct DownloadLimits {
  std::size_t max_bytes = 50 * 1024 * 1024;
  std::chrono::milliseconds timeout{20000};  // for the whole redirect chain
  int max_redirects = 5;
};

// The default downloader: GET through the network guard (http/https only, every redirect hop
// checked, the checked address pinned), "User-Agent: Corvane/1.0", a size cap and a time limit.
// A status other than 2xx, a refused address, an oversized body or a time-out throws
// ServiceFailure (502) naming the cause.
AttachmentDownloader guarded_downloader(std::shared_ptr<const security::NetworkGuard> guard,
                                        DownloadLimits limits = {});

// One user upload after commit.
struct StoredUpload {
  json::Object ref;  // message reference
  std::filesystem::path path;
  AttachmentRecord record;
};

struct ExpireResult {
  int expired_attachments = 0;
  int deleted_files = 0;
};

struct CleanupResult {
  int deleted_files = 0;
  int deleted_dirs = 0;
  // True when the run was skipped because the last one is younger than the cleanup interval, or
  // when file deletion was held back because a damaged index copy lies in the uploads root.
  bool skipped = false;
};

class AttachmentStore;

// A user upload streamed to disk: the body arrives in chunks and the limits are checked as bytes
// arrive. Usage, per request:
//
//   UploadBatch batch = store.begin_upload(session_id, policy);
//   for each file part: batch.begin_file(name, content_type); batch.write(chunk)...;
//   std::vector<StoredUpload> stored = batch.commit();
//
// write() throws UploadTooLarge when the current file passes max_file_bytes or the request passes
// what is left of max_total_bytes; the batch is then aborted. Nothing becomes visible in the index
// before commit(), which registers every non-empty file with one index write. abort() (and the
// destructor of an uncommitted batch) removes every partial file and the directories it made.
// Not thread-safe: one request feeds one batch. The store must outlive the batch.
class UploadBatch {
 public:
  UploadBatch(UploadBatch&& other) noexcept;
  UploadBatch& operator=(UploadBatch&& other) noexcept;
  UploadBatch(const UploadBatch&) = delete;
  UploadBatch& operator=(const UploadBatch&) = delete;
  ~UploadBatch();

  // Finishes the previous file and starts the next one. `filename` is reduced to its safe form
  // ("upload" when empty); a file whose safe form is not a usable name is passed over: returns
  // false and the writes that follow are dropped. `mime_type` "" means: guessed from the name.
  bool begin_file(std::string_view filename, std::string_view mime_type = "");
  void write(std::string_view chunk);
  // Registers the files (empty ones are dropped and deleted) and returns them in order.
  std::vector<StoredUpload> commit();
  void abort() noexcept;

  // Bytes received so far in this batch.
  std::int64_t bytes_received() const;

 private:
  friend class AttachmentStore;
  struct State;
  explicit UploadBatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A generated attachment written to disk as it is produced, so that large content (a song
// decoded from a service reply) is never held in memory whole. Usage:
//
//   AttachmentWriter file = store.begin_generated(session_id, filename, message_id, preview);
//   file.write(bytes)...;
//   json::Object ref = file.commit(mime_type);
//
// The file is created at its final place ({session}/assistant/saved/{id}/{name}), but the index
// learns of it only on commit(), which registers it saved with the number of bytes written: no
// half-written attachment is ever listed. abort() (and the destructor of an uncommitted writer)
// deletes the partial file and the directories made for it. head() keeps the first bytes, for a
// check of the content's type by its signature before commit. A failing write aborts and throws
// ServiceFailure. Not thread-safe; the store must outlive the writer.
class AttachmentWriter {
 public:
  static constexpr std::size_t kHeadBytes = 64;

  AttachmentWriter(AttachmentWriter&& other) noexcept;
  AttachmentWriter& operator=(AttachmentWriter&& other) noexcept;
  AttachmentWriter(const AttachmentWriter&) = delete;
  AttachmentWriter& operator=(const AttachmentWriter&) = delete;
  ~AttachmentWriter();

  void write(std::string_view bytes);
  // The first kHeadBytes bytes written (fewer while less was written).
  std::string_view head() const;
  std::int64_t size() const;
  // The stored file name (the safe form of the name asked for).
  const std::string& name() const;
  // Registers the attachment and returns its message reference. `mime_type` absent or empty:
  // guessed from the name, else "application/octet-stream". The preview is the one given to
  // begin_generated, else computed from the file's first bytes.
  json::Object commit(const std::optional<std::string>& mime_type = std::nullopt);
  void abort() noexcept;
  // Neither committed nor aborted yet.
  bool open() const;

 private:
  friend class AttachmentStore;
  struct State;
  explicit AttachmentWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct AttachmentStoreOptions {
  // Source of the wall-clock time written into records and used for retention.
  async::TimeSource* clock = &async::real_time();
  // Used by create_remote when no downloader is given. Absent: guarded_downloader over a
  // NetworkGuard with the system resolver and these limits.
  AttachmentDownloader downloader;
  DownloadLimits download_limits;
};

class AttachmentStore {
 public:
  // Creates the uploads root if needed.
  explicit AttachmentStore(std::filesystem::path workspace, AttachmentStoreOptions options = {});

  const std::filesystem::path& uploads_root() const { return root_; }
  std::filesystem::path index_path() const;
  // The session's upload directory; throws InvalidInput (400) for a session id whose safe form
  // is not a usable name.
  std::filesystem::path session_dir(std::string_view session_id) const;

  // Assistant attachments: created saved, without expiry. Each returns the message reference.
  // `content` is stored as given (text as UTF-8, or bytes).
  json::Object create_generated(std::string_view session_id,
                                const std::optional<std::string>& filename,
                                std::string_view content,
                                const std::optional<std::string>& mime_type = std::nullopt,
                                const std::optional<std::string>& message_id = std::nullopt,
                                const std::optional<std::string>& preview_text = std::nullopt);
  // Starts a generated attachment streamed to disk (see AttachmentWriter). The name is chosen as
  // for create_generated; InvalidInput for a session id that is not usable as a directory name.
  AttachmentWriter begin_generated(std::string_view session_id,
                                   const std::optional<std::string>& filename,
                                   const std::optional<std::string>& message_id = std::nullopt,
                                   const std::optional<std::string>& preview_text = std::nullopt);
  // Copies a local file (with its timestamps and permission bits). 404 "Attachment file not
  // found: ..." when it does not exist, 400 "Only local files can be attached" when it is not a
  // regular file. For the engine and the tools only: never pass a path that came from a client.
  json::Object create_local(std::string_view session_id, const std::filesystem::path& source_path,
                            const std::optional<std::string>& message_id = std::nullopt,
                            const std::optional<std::string>& attachment_name = std::nullopt);
  // Downloads `source_url` with `downloader` (absent: the store's default, which goes through the
  // network guard) and stores it. Downloader failures propagate.
  async::Awaitable<json::Object> create_remote(std::string session_id, std::string source_url,
                                               std::optional<std::string> message_id = {},
                                               std::optional<std::string> filename = {},
                                               AttachmentDownloader downloader = {});

  // Starts a streamed user upload into the session (see UploadBatch). Measures the current usage
  // of the uploads root once, for the quota.
  UploadBatch begin_upload(std::string_view session_id, const UploadPolicy& policy,
                           const std::optional<std::string>& message_id = std::nullopt);
  // One whole upload held in memory, under the same limits. InvalidInput (400) "No valid files
  // uploaded" when the name has no usable safe form or the content is empty.
  StoredUpload create_user_upload(std::string_view session_id, std::string_view filename,
                                  std::string_view content, std::string_view mime_type,
                                  const UploadPolicy& policy,
                                  const std::optional<std::string>& message_id = std::nullopt);

  std::optional<AttachmentRecord> get_record(std::string_view attachment_id);
  // For serving the file: 404 for an unknown id; 410 (after marking it expired) when the record is
  // expired or its file is gone or no longer inside the uploads root.
  AttachmentRecord resolve(std::string_view attachment_id);
  // Makes a temporary attachment saved (moving its file to assistant/saved/{id}/); returns the
  // message reference. 404 / 410 as for resolve.
  json::Object retain(std::string_view attachment_id);
  // nullopt for an unknown id.
  std::optional<json::Object> mark_expired(std::string_view attachment_id);
  // Expires temporary attachments past their expiry, created before `cutoff` or whose file is
  // gone, deleting their files.
  ExpireResult expire_stale(async::SystemTime cutoff);
  // Message references refreshed from the index (the index wins on every field it has);
  // non-object items are dropped, unknown ids kept as given.
  json::Array hydrate_refs(const json::Value& attachments);
  // Attachments a client names in a request (a chat message's list), taken by id only: for each
  // object whose id is in the index and resolvable, its message reference plus "path", the
  // stored file as the server knows it. Every other field the client sent (a "path" included) is
  // ignored; unknown, expired and non-object items are dropped.
  json::Array resolve_client_refs(const json::Value& attachments);
  AttachmentRecord set_favorite(std::string_view attachment_id, bool favorite);
  // Deletes the file and the entry; returns the removed record.
  AttachmentRecord remove(std::string_view attachment_id);
  std::vector<AttachmentRecord> list_records();
  // Canonical paths the sweep must keep: the index and every non-user attachment's file.
  std::set<std::filesystem::path> managed_paths();

  // Total size of the regular files under the uploads root.
  std::int64_t usage_bytes() const;
  // Removes a session's upload directory with everything in it (only a directory strictly inside
  // the uploads root). Returns whether it existed. Errors are ignored.
  bool remove_session_uploads(std::string_view session_id);

  // The retention sweep. Unless `force`, does nothing (skipped) when the last run of this store is
  // younger than the policy's cleanup interval. Deletes regular files under the uploads root that
  // are not managed, not in `referenced_paths()` (canonical paths of files that session messages
  // refer to; called only when the sweep runs) and last modified before now minus the retention;
  // expires stale temporary attachments; removes emptied directories. Records "storage.cleanup"
  // with `audit` when something was deleted. Never fails on single files; logs and goes on.
  CleanupResult cleanup_uploads(
      const UploadPolicy& policy,
      const std::function<std::set<std::filesystem::path>()>& referenced_paths, bool force = false,
      AuditLogger* audit = nullptr);

 private:
  friend class UploadBatch;
  friend class AttachmentWriter;
  struct Index;

  Index load_index();
  void save_index(const Index& index);
  std::string now_text() const;
  std::filesystem::path contained(const std::filesystem::path& path) const;
  json::Object store_assistant(std::string_view session_id, const std::string& name,
                               std::string_view content, const std::string& mime_type,
                               const std::string& origin,
                               const std::optional<std::string>& message_id,
                               const std::optional<std::string>& source_url,
                               const std::optional<std::string>& preview_text,
                               const std::filesystem::path* copy_from);
  void prune_empty_dirs(std::filesystem::path dir) const;

  std::filesystem::path root_;
  AttachmentStoreOptions options_;
  std::optional<async::SystemTime> last_cleanup_;
};

// Response headers for serving an attachment's file: Content-Type, Content-Disposition,
// X-Content-Type-Options: nosniff and a sandboxing Content-Security-Policy. Only passive types
// (raster images, audio, video, plain text) are shown inline, and only when `want_inline`; HTML,
// SVG, XML, scripts, PDF and everything else always go out as a download
// ("attachment; filename=..."), never inline on the API origin.
net::Headers attachment_response_headers(const AttachmentRecord& record, bool want_inline);

}  // namespace corvane::records
