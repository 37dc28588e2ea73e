// User uploads of the web chat: the upload policy as configured now, the files that session
// messages still refer to, the retention sweep, and the streamed multipart upload of
// POST /api/chat/upload.
#pragma once

#include <filesystem>
#include <set>

#include "corvane/agent/session_manager.hpp"
#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_types.hpp"
#include "corvane/records/attachment_store.hpp"

namespace corvane::server {

class ChatService;

// The policy from the tools.uploads settings of the configuration file as it is now; the
// defaults when the file cannot be read.
records::UploadPolicy current_upload_policy();

// Canonical paths of the files that stored session messages refer to (the "path" of each object
// in a message's "attachments" list).
std::set<std::filesystem::path> referenced_upload_paths(agent::SessionManager& sessions);

// The retention sweep over the uploads root (see AttachmentStore::cleanup_uploads), with the
// current policy, the session references and the chat service's audit log.
records::CleanupResult cleanup_uploads(ChatService& chat, bool force = false);

// Reads a multipart/form-data upload from `req.body_stream` as it arrives and stores its file
// parts ("files") in the session named by the "session_id" field, which has to come before
// them. Limits are checked as bytes arrive; a refused or broken upload leaves no file behind.
// Returns {session_id, attachments}. Errors: 400 (not multipart, broken body, no files, none
// usable, a session id that is not usable as a directory name), 413 (over a limit; the texts of
// UploadTooLarge), 422 (a missing field: routes::RequestInvalid).
async::Awaitable<json::Object> receive_uploads(ChatService* chat, net::HttpRequest req);

}  // namespace corvane::server
