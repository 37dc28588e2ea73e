// The memory center and the storage center of the browser UI: the long-term memory file and its
// archive, the part of a session still in the model's context, and the uploaded files with the
// sessions that refer to them.
//
// Failures carry their HTTP status (corvane::Error): 503 without a memory store, 400 for a bad
// path, 404 for a file that is not an upload, 409 for a file a conversation still refers to.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"
#include "corvane/records/attachment_store.hpp"

namespace corvane::agent {
class MemoryStore;
}

namespace corvane::server {

class ChatService;

// Archive blocks of HISTORY.md, newest first, ids "archive-<n>" numbered before filtering;
// with a (trimmed, non-empty) query only the blocks that contain it, ignoring case.
json::Array archive_items(std::string_view history, std::string_view query);

// GET /api/memory. `store` null: empty memory and archive, auto_consolidation false.
json::Object memory_overview(ChatService& chat, agent::MemoryStore* store,
                             const config::Config& cfg,
                             const std::optional<std::string>& session_id,
                             const std::optional<std::string>& archive_query);

// PUT /api/memory/long-term: writes through the store's workspace memory lock, so the edit
// never interleaves with a consolidation's read and write of the same file.
async::Awaitable<json::Object> update_long_term_memory(ChatService* chat, agent::MemoryStore* store,
                                                       std::string content);

// Canonical path of a file -> [{session_id, title}] of the sessions whose messages refer to it.
std::map<std::filesystem::path, json::Array> upload_reference_map(ChatService& chat);

// Uploaded and stray files under the uploads root (never the index or assistant files), newest
// first.
json::Array list_upload_files(ChatService& chat);
// GET /api/storage: {summary, files}.
json::Object storage_overview(ChatService& chat, const records::UploadPolicy& policy);
// POST /api/storage/cleanup: the retention sweep, forced.
json::Object cleanup_uploads(ChatService& chat, const records::UploadPolicy& policy);
// POST /api/storage/delete.
json::Object delete_upload_file(ChatService& chat, const std::string& path);

}  // namespace corvane::server
