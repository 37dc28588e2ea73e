/*
 * Builds the JSON behind the memory and storage pages and carries out their edits. The memory half
 * joins the long-term text, the filtered archive and the messages of one session that are not yet
 * consolidated. The storage half rests on one map from canonical file path to the sessions that
 * mention it, rebuilt from the session messages whenever it is needed; listing, cleanup and
 * deletion all consult it, so a file a conversation mentions is reported as not deletable and
 * refused on delete. Paths are made canonical before they are compared, because the map, the
 * managed set and the upload root are matched by path value.
 */
#include "corvane/server/workspace_pages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "corvane/agent/memory.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// Tells the user that long-term memory persists across sessions, that the current context shows
// the recent content taking part in inference, and that the archive keeps fragments moved out of
// the main context.
constexpr std::string_view kMemorySummary =
    "长期记忆会跨会话保留，当前上下文展示正在参与推理的近期内容，近期归档保存已经从主上下文移出的历"
    "史片段。";

// The file clock may have another epoch and tick than the system clock, so the time is converted
// first and then cast to the system clock's duration.
std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

// Gives null when the time cannot be read, for example while the file does not exist yet, so an
// overview still succeeds.
json::Value modified_at(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return nullptr;
  return json::Value(util::local_timestamp(to_system(t)));
}

// Strips trailing ASCII whitespace and leaves the start alone, so leading indentation in the
// edited text survives; text made of blanks alone becomes empty.
std::string rstrip(std::string text) {
  while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string::npos)
    text.pop_back();
  return text;
}

// Needs twelve hex digits, an underscore and at least one more character, hence the minimum of 14.
// "0123456789ab_x.png" matches and list_upload_files shows it as "x.png" through substr(13);
// "0123456789ab_" does not match, so a display name never ends up empty.
bool hex12_prefixed(const std::string& name) {
  if (name.size() < 14 || name[12] != '_') return false;
  for (size_t i = 0; i < 12; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A session's display label: its title, the listing's title, its preview, else its key.
std::string session_label(const agent::Session& session, const json::Value* entry) {
  if (auto title = session.title(); title && !title->empty()) return *title;
  // The entry is null when the caller has no session listing at hand, as in current_context; the
  // preview is tried next.
  if (entry) {
    std::string listed = json::get_string(*entry, "title");
    if (!listed.empty()) return listed;
  }
  json::Value preview = session_preview(session);
  if (preview.is_string() && !preview.get_string().empty())
    return std::string(preview.get_string());
  return session.key;
}

// Without a session id the same three keys are returned with nulls and an empty list, so the page
// can read one shape in both cases.
json::Object current_context(ChatService& chat, const std::optional<std::string>& session_id) {
  json::Object out;
  if (!session_id || session_id->empty()) {
    out["session_id"] = nullptr;
    out["session_label"] = nullptr;
    out["items"] = json::Array();
    return out;
  }
  auto session = chat.sessions().get_or_create(*session_id);
  json::Array items;
  // Messages before last_consolidated have left the context. A negative value is clamped to 0
  // before the cast, which would otherwise turn it into a huge index; a value beyond the end
  // simply gives no items.
  size_t start = static_cast<size_t>(std::max<long long>(0, session->last_consolidated));
  for (size_t i = start; i < session->messages.size(); ++i) {
    const json::Value& m = session->messages[i];
    if (!m.is_object()) continue;
    const json::Value* content = json::find(m, "content");
    if (!content) continue;
    // Content is judged after cleaning, so a message whose cleaned form is not text, or is blank,
    // is left out. The item carries the cleaned content, not the raw one.
    json::Value clean = sanitize_content(*content);
    if (!clean.is_string() || util::trim_unicode(clean.get_string()).empty()) continue;
    json::Object item;
    std::string role = json::get_string(m, "role");
    item["role"] = role.empty() ? "unknown" : role;
    item["content"] = clean;
    const json::Value* ts = json::find(m, "timestamp");
    item["timestamp"] = ts && ts->is_string() ? *ts : json::Value(nullptr);
    items.push_back(std::move(item));
  }
  out["session_id"] = *session_id;
  out["session_label"] = session_label(*session, nullptr);
  out["items"] = std::move(items);
  return out;
}

// Climbs from the directory of a deleted file towards the root and stops at the first directory
// that is not empty or cannot be removed. With root/a/b/f deleted, b goes first and then a if that
// left it empty; the root itself is kept. Both paths must be canonical, since the loop compares
// them directly.
void remove_empty_parents(fs::path dir, const fs::path& root) {
  while (security::path_is_within(dir, root) && dir != root) {
    std::error_code ec;
    if (!fs::is_empty(dir, ec) || ec) return;
    if (!fs::remove(dir, ec) || ec) return;
    dir = dir.parent_path();
  }
}

}  // namespace

// Blocks are separated by blank lines and blank blocks are dropped before numbering. For "[t1]
// one", a blank line and "[t2] two", the ids are archive-0 for t2 and archive-1 for t1; the query
// "ONE" returns just archive-1, with its id unchanged. Ids count from the newest block, so they
// shift when a block is appended.
json::Array archive_items(std::string_view history, std::string_view query) {
  std::vector<std::string> blocks;
  for (const auto& part : util::split(history, "\n\n")) {
    std::string block = util::trim(part);
    if (!block.empty()) blocks.push_back(std::move(block));
  }
  std::reverse(blocks.begin(), blocks.end());
  std::string needle = util::to_lower(util::trim(query));
  json::Array items;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string& block = blocks[i];
    if (!needle.empty() && util::to_lower(block).find(needle) == std::string::npos) continue;
    json::Object item;
    item["id"] = "archive-" + std::to_string(i);
    item["content"] = block;
    size_t close = block.find(']');
    // The timestamp is whatever stands between a leading "[" and the first "]", taken as text
    // without parsing. Reading front() is valid because empty blocks were dropped above.
    if (block.front() == '[' && close != std::string::npos) {
      item["timestamp"] = block.substr(1, close - 1);
    } else {
      item["timestamp"] = nullptr;
    }
    items.push_back(std::move(item));
  }
  return items;
}

json::Object memory_overview(ChatService& chat, agent::MemoryStore* store,
                             const config::Config& cfg,
                             const std::optional<std::string>& session_id,
                             const std::optional<std::string>& archive_query) {
  json::Object long_term;
  std::string content = store ? store->read_long_term() : "";
  long_term["content"] = content;
  long_term["updated_at"] = store ? modified_at(store->memory_file()) : json::Value(nullptr);
  long_term["character_count"] = static_cast<std::int64_t>(util::utf8_length(content));
  long_term["editable"] = true;

  std::string query = util::trim(archive_query.value_or(""));
  json::Array items = archive_items(store ? store->read_archive() : "", query);
  json::Object archive;
  archive["query"] = query;
  // The total counts the matches after filtering and is read before the items are moved away.
  archive["total"] = static_cast<std::int64_t>(items.size());
  archive["items"] = std::move(items);

  // An unset template and an empty one both count as off; either template alone turns
  // template_enabled on.
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  json::Object settings;
  settings["auto_consolidation"] = store != nullptr;
  settings["template_enabled"] =
      set(cfg.templates.memory_system) || set(cfg.templates.memory_prompt);
  settings["editable_long_term"] = true;
  settings["summary"] = kMemorySummary;

  json::Object out;
  out["long_term"] = std::move(long_term);
  out["current_context"] = current_context(chat, session_id);
  out["archive"] = std::move(archive);
  out["settings"] = std::move(settings);
  return out;
}

async::Awaitable<json::Object> update_long_term_memory(ChatService* chat, agent::MemoryStore* store,
                                                       std::string content) {
  if (!store) throw ServiceFailure("Memory store is not available", 503);
  // The trimmed text is what gets written, counted and returned, so the page shows the same
  // content the store was given.
  std::string text = rstrip(std::move(content));
  co_await store->write_long_term(text);
  auto count = static_cast<std::int64_t>(util::utf8_length(text));
  // The audit record follows the completed write, so a write that throws leaves no success entry.
  // Without a chat service the edit still goes through, just unrecorded.
  if (chat) {
    json::Object details;
    details["character_count"] = count;
    chat->audit().record("memory.long_term.updated", "success", "", "", "", "web_user", details);
  }
  json::Object out;
  out["content"] = text;
  out["updated_at"] = modified_at(store->memory_file());
  out["character_count"] = count;
  out["editable"] = true;
  co_return out;
}

// Walks the attachments of every listed session that has a key. Attachments without a usable path,
// or whose path cannot be made canonical, are skipped rather than failing the whole map. A path is
// entered together with its first session, so being present as a key already means being
// referenced.
std::map<fs::path, json::Array> upload_reference_map(ChatService& chat) {
  std::map<fs::path, json::Array> refs;
  for (const auto& entry : chat.sessions().list_sessions()) {
    std::string key = json::get_string(entry, "key");
    if (key.empty()) continue;
    auto session = chat.sessions().get_or_create(key);
    std::optional<std::string> label;
    for (const auto& m : session->messages) {
      const json::Value* list = json::find(m, "attachments");
      if (!list || !list->is_array()) continue;
      for (const auto& att : list->get_array()) {
        const json::Value* path = json::find(att, "path");
        if (!path || !path->is_string() || path->get_string().empty()) continue;
        fs::path canonical;
        try {
          canonical = security::canonical_path(std::string(path->get_string()));
        } catch (const std::exception&) {
          continue;
        }
        json::Array& sessions = refs[canonical];
        // A session that mentions the same file in several messages is listed once, which makes
        // reference_count a number of sessions, not of mentions.
        bool listed = std::any_of(sessions.begin(), sessions.end(), [&](const json::Value& s) {
          return json::get_string(s, "session_id") == key;
        });
        if (listed) continue;
        // The label is worked out at the first reference found and reused for the session's other
        // files; sessions without attachments never pay for it.
        if (!label) label = session_label(*session, &entry);
        json::Object who;
        who["session_id"] = key;
        who["title"] = *label;
        sessions.push_back(std::move(who));
      }
    }
  }
  return refs;
}

json::Array list_upload_files(ChatService& chat) {
  records::AttachmentStore& store = chat.attachments();
  fs::path root = store.uploads_root();
  std::map<fs::path, json::Array> refs = upload_reference_map(chat);
  std::set<fs::path> managed = store.managed_paths();

  struct Found {
    fs::path path;
    struct stat st;
  };
  std::vector<Found> found;
  std::error_code ec;
  // An error while walking ends the loop and keeps what was found so far; an uploads directory
  // that does not exist gives an empty list.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Uses the status of the entry itself, so a symbolic link is skipped instead of being listed
    // as the file it points to.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    fs::path path;
    try {
      path = security::canonical_path(it->path());
    } catch (const std::exception&) {
      continue;
    }
    // The managed set is matched against the canonical path, the same form used for looking up
    // references below.
    if (managed.count(path)) continue;
    Found f{path, {}};
    if (::lstat(it->path().c_str(), &f.st) != 0) continue;
    found.push_back(std::move(f));
  }
  auto mtime_ns = [](const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  };
  // Compares whole nanoseconds, so files written within the same second are still ordered; files
  // with equal times keep the order of the walk.
  std::stable_sort(found.begin(), found.end(),
                   [&](const Found& a, const Found& b) { return mtime_ns(a.st) > mtime_ns(b.st); });

  auto stamp = [](const timespec& ts) {
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    return util::local_timestamp(when);
  };
  json::Array files;
  for (const auto& f : found) {
    std::string stored = f.path.filename().string();
    std::string mime = records::guess_mime_type(stored);
    records::AttachmentCategory category = records::categorize_attachment(stored, mime);
    auto ref = refs.find(f.path);
    // A file missing from the map gets an empty list, which makes it unreferenced and deletable.
    json::Array by = ref == refs.end() ? json::Array() : ref->second;
    json::Object item;
    item["name"] = hex12_prefixed(stored) ? stored.substr(13) : stored;
    item["stored_name"] = stored;
    item["path"] = f.path.string();
    item["size"] = static_cast<std::int64_t>(f.st.st_size);
    item["mime_type"] = mime;
    item["category"] = category.category;
    item["is_image"] = category.is_image;
    item["modified_at"] = stamp(f.st.st_mtim);
    item["created_at"] = stamp(f.st.st_ctim);
    item["referenced"] = !by.empty();
    item["reference_count"] = static_cast<std::int64_t>(by.size());
    // Must be read before the list is moved into referenced_by on the next line.
    item["can_delete"] = by.empty();
    item["referenced_by"] = std::move(by);
    files.push_back(std::move(item));
  }
  return files;
}

json::Object storage_overview(ChatService& chat, const records::UploadPolicy& policy) {
  json::Array files = list_upload_files(chat);
  std::int64_t used = 0, referenced = 0, stale = 0;
  // The cutoff is formatted by the same function as modified_at, which lets the loop below compare
  // the two as text.
  std::string cutoff = util::local_timestamp(
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(policy.retention));
  for (const auto& f : files) {
    used += json::find(f, "size")->to_number<std::int64_t>();
    // A referenced file is never counted as stale, however old it is.
    if (json::find(f, "referenced")->get_bool()) {
      ++referenced;
    } else if (json::get_string(f, "modified_at") < cutoff) {
      ++stale;
    }
  }
  auto count = static_cast<std::int64_t>(files.size());
  json::Object summary;
  summary["used_bytes"] = used;
  summary["quota_bytes"] = policy.max_total_bytes;
  // Usage can exceed the quota: with a quota of 100 and 130 bytes used this reports 0, not -30.
  summary["available_bytes"] = std::max<std::int64_t>(0, policy.max_total_bytes - used);
  summary["max_file_bytes"] = policy.max_file_bytes;
  summary["file_count"] = count;
  summary["referenced_file_count"] = referenced;
  summary["unreferenced_file_count"] = count - referenced;
  summary["stale_unreferenced_file_count"] = stale;
  // Whole days, rounded down: a retention of 36 hours is shown as 1.
  summary["retention_days"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::hours>(policy.retention).count() / 24);
  summary["cleanup_interval_hours"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::hours>(policy.cleanup_interval).count());
  json::Object out;
  out["summary"] = std::move(summary);
  out["files"] = std::move(files);
  return out;
}

json::Object cleanup_uploads(ChatService& chat, const records::UploadPolicy& policy) {
  ChatService* service = &chat;
  // Handed over as a function, so the store obtains the references when it calls it rather than
  // receiving a set built beforehand. It holds a pointer to the chat service, which therefore has
  // to outlive the cleanup call.
  auto referenced = [service] {
    std::set<fs::path> paths;
    for (const auto& [path, sessions] : upload_reference_map(*service)) paths.insert(path);
    return paths;
  };
  records::CleanupResult result =
      chat.attachments().cleanup_uploads(policy, referenced, true, &chat.audit());
  json::Object out;
  out["success"] = true;
  out["deleted_files"] = result.deleted_files;
  out["deleted_dirs"] = result.deleted_dirs;
  return out;
}

// All checks run before the file is touched: empty or invalid path, outside the root, not a
// regular upload, still referenced. A refusal at any of them leaves the disk and the index as they
// were. After the removal come the empty directories, the index and the audit entry.
json::Object delete_upload_file(ChatService& chat, const std::string& path) {
  if (util::trim(path).empty()) throw InvalidInput("File path cannot be empty");
  fs::path canonical;
  try {
    canonical = security::canonical_path(path);
  } catch (const std::exception& e) {
    throw InvalidInput(std::string("Invalid upload path: ") + e.what());
  }
  records::AttachmentStore& store = chat.attachments();
  fs::path root = security::canonical_path(store.uploads_root());
  if (!security::path_is_within(canonical, root))
    throw InvalidInput("Only files inside the upload workspace can be deleted");
  std::error_code ec;
  // A missing file, a directory and a managed file get the same answer, so the caller cannot tell
  // a managed file from an absent one.
  if (!fs::is_regular_file(fs::symlink_status(canonical, ec)) ||
      store.managed_paths().count(canonical))
    throw NotFound("Upload file not found");
  std::map<fs::path, json::Array> refs = upload_reference_map(chat);
  if (refs.count(canonical))
    throw Conflict("This file is still referenced by at least one conversation");

  auto size = static_cast<std::int64_t>(fs::file_size(canonical, ec));
  // The size only feeds the report and the audit entry, so failing to read it does not stop the
  // deletion.
  if (ec) size = 0;
  if (!fs::remove(canonical, ec) || ec)
    throw ServiceFailure("Failed to delete file: " + (ec ? ec.message() : canonical.string()));
  remove_empty_parents(canonical.parent_path(), root);
  // The index must not go on listing a live upload whose file is gone.
  for (const auto& record : store.list_records()) {
    if (record.status == "expired") continue;
    std::error_code e2;
    // The file is already gone, so weakly_canonical is used, which accepts a path whose last part
    // does not exist. If it fails it gives an empty path, which matches nothing. The search goes
    // on after a match, as several records may name the same file.
    if (fs::path(record.storage_path).lexically_normal() == canonical ||
        fs::weakly_canonical(record.storage_path, e2) == canonical)
      store.mark_expired(record.id);
  }

  json::Object details;
  details["path"] = canonical.string();
  details["deleted_bytes"] = size;
  chat.audit().record("storage.file.deleted", "success", "", "", "", "web_user", details);
  json::Object out;
  out["success"] = true;
  out["path"] = canonical.string();
  out["deleted_bytes"] = size;
  return out;
}

}  // namespace corvane::server
