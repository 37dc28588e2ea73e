// One browser WebSocket on "/ws/chat": registers it, turns its frames into inbound messages of
// the session and answers the frames it handles itself.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"

namespace corvane::records {
class AttachmentStore;
}

namespace corvane::server {

class ConnectionManager;

// The attachment objects a browser sent, resolved by their id in the attachment store: each
// known one becomes the server's own reference with the stored file's path; whatever else the
// browser sent (a "path" included) is ignored, so the agent never reads a file it chose.
json::Array resolve_attachments(const json::Value* attachments, records::AttachmentStore& store);
// Paths of the image attachments, in order.
std::vector<std::string> image_paths(const json::Array& attachments);

// What one browser frame does: an inbound message to publish, or a frame to answer, or an
// error that ends the connection (`fatal`).
struct FrameAction {
  std::optional<bus::InboundMessage> publish;
  std::optional<json::Object> reply;
  std::optional<std::string> fatal;
};
FrameAction handle_frame(std::string_view text, const std::string& session_key,
                         records::AttachmentStore& attachments);

// Runs for the whole life of one connection. `manager` and `inbound` must outlive it.
async::Awaitable<void> websocket_handler(std::shared_ptr<net::WebSocket> websocket,
                                         std::string session_key, ConnectionManager* manager,
                                         async::AsyncQueue<bus::InboundMessage>* inbound,
                                         records::AttachmentStore* attachments);

}  // namespace corvane::server
