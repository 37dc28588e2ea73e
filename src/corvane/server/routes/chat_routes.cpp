// /api/chat: send a message over REST and load a session's history.
#include "corvane/log/log.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/server/uploads.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

async::Awaitable<net::HttpResponse> send(ChatService* chat, net::HttpRequest req) {
  json::Object body = json_body(req);
  std::string message = required_text(body, "message");
  std::optional<std::string> session_id = optional_text(body, "session_id");
  json::Array attachments = optional_list(body, "attachments");
  // A blank text is fine when attachments come with it. Trimming serves this test only; the
  // message goes on as it was sent.
  if (util::trim_unicode(message).empty() && attachments.empty())
    co_return net::HttpResponse::error(400, "Message cannot be empty");
  static std::uint64_t auto_counter = 0;
  // Without a session_id each message gets a session of its own: "web:auto_1" for the first in a
  // run of the program, then "web:auto_2".
  std::string id = session_id ? *session_id : "web:auto_" + std::to_string(++auto_counter);
  json::Object reply;
  try {
    auto pending = chat->send_message(message, id, std::move(attachments));
    reply = co_await std::move(pending);
  } catch (const std::exception& e) {
    // A cancelled request must end as cancelled and not be answered as a failure. Any other
    // exception becomes the same fixed 500, with its text kept to the log.
    if (async::is_cancelled(e)) throw;
    log::error("Chat send failed: {}", e.what());
    co_return net::HttpResponse::error(500, "Internal server error");
  }
  co_return net::HttpResponse::json(reply);
}

async::Awaitable<net::HttpResponse> history(ChatService* chat, net::HttpRequest req) {
  std::string id = req.param("session_id");
  try {
    json::Object out = chat->get_history(id);
    json::Object answer;
    answer["session_id"] = id;
    // Just these two parts of the service's answer are passed on; a field added there must be
    // copied here to reach the client.
    answer["messages"] = out["messages"];
    answer["timeline_events"] = out["timeline_events"];
    co_return net::HttpResponse::json(answer);
  } catch (const std::exception& e) {
    co_return net::HttpResponse::error(500, e.what());
  }
}

// The stored file with the headers that keep active content from running on this origin.
async::Awaitable<net::HttpResponse> download(ChatService* chat, net::HttpRequest req) {
  std::string id = req.param("attachment_id");
  records::AttachmentRecord record = chat->attachments().resolve(id);  // 404 / 410 pass through
  // Any value other than exactly "inline" is treated as a download.
  bool want_inline = req.query_param("disposition").value_or("attachment") == "inline";
  net::HttpResponse res;
  try {
    res.body = util::read_file(record.storage_path);
  } catch (const std::exception& e) {
    co_return net::HttpResponse::error(500, e.what());
  }
  // This assignment replaces the whole header set, so a header added to the answer must be set
  // after it.
  res.headers = records::attachment_response_headers(record, want_inline);
  co_return res;
}

async::Awaitable<net::HttpResponse> retain(ChatService* chat, net::HttpRequest req) {
  json::Object out;
  try {
    out["attachment"] = chat->attachments().retain(req.param("attachment_id"));
  } catch (const Error&) {
    // Handlers are tried in order: this one comes first so that the store's own errors keep their
    // status and are not caught below as a plain 500.
    throw;
  } catch (const std::exception& e) {
    co_return net::HttpResponse::error(500, e.what());
  }
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> upload(ChatService* chat, net::HttpRequest req) {
  json::Object out = co_await receive_uploads(chat, std::move(req));
  co_return net::HttpResponse::json(out);
}

}  // namespace

void register_chat_upload_route(const AddStreamRoute& add, const Dependencies& deps) {
  ChatService* chat = deps.chat_service;
  // The starting limit; each upload sets its own from the quota configured at that moment.
  records::UploadPolicy defaults;
  // One MiB on top of the file bytes leaves room for the rest of the request body: a total of 20
  // MiB would give a limit of 21 MiB. The cast comes first so the sum is made in 64 bits.
  auto limit = static_cast<std::uint64_t>(defaults.max_total_bytes) + 1024 * 1024;
  add("POST", "/api/chat/upload", limit,
      [chat](net::HttpRequest req) { return upload(chat, std::move(req)); });
}

void register_chat_routes(const AddRoute& add, const Dependencies& deps) {
  // The handlers keep this bare pointer and not `deps`, so the chat service must be set by now and
  // outlive the routes.
  ChatService* chat = deps.chat_service;
  add("POST", "/api/chat/send",
      [chat](net::HttpRequest req) { return send(chat, std::move(req)); });
  add("GET", "/api/chat/history/{session_id}",
      [chat](net::HttpRequest req) { return history(chat, std::move(req)); });
  add("GET", "/api/chat/attachments/{attachment_id}",
      [chat](net::HttpRequest req) { return download(chat, std::move(req)); });
  add("POST", "/api/chat/attachments/{attachment_id}/retain",
      [chat](net::HttpRequest req) { return retain(chat, std::move(req)); });
}

}  // namespace corvane::server::routes
