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

namespace corvane::server {

class ConnectionManager;

// The attachment objects a browser sent, kept only as far as they name files this server
// stored: a `path` that does not lie inside `uploads_root` (compared on canonical paths, by
// whole components) is removed, so the agent never reads a file the browser chose.
json::Array checked_attachments(const json::Value* attachments,
                                const std::filesystem::path& uploads_root);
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
                         const std::filesystem::path& uploads_root);

// Runs for the whole life of one connection. `manager` and `inbound` must outlive it.
async::Awaitable<void> websocket_handler(std::shared_ptr<net::WebSocket> websocket,
                                         std::string session_key, ConnectionManager* manager,
                                         async::AsyncQueue<bus::InboundMessage>* inbound,
                                         std::filesystem::path uploads_root);

}  // namespace corvane::server
