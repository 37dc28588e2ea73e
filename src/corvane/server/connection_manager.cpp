/*
 * Keeps the registry of open sockets by session key and pushes JSON frames out through it. Frames
 * for a session and broadcasts meet in send_text, while send_to_socket applies the same queue
 * check to a socket given directly. A socket that falls too far behind is removed from the map
 * first and aborted second. The map has no lock here, so calls must not overlap across threads.
 */
#include "corvane/server/connection_manager.hpp"

#include "corvane/log/log.hpp"

namespace corvane::server {

void ConnectionManager::connect(std::shared_ptr<net::WebSocket> websocket,
                                const std::string& session_key) {
  auto it = sockets_.find(session_key);
  // Connecting the same socket again under its key must not close it, hence the comparison.
  if (it != sockets_.end() && it->second != websocket) it->second->close();
  sockets_[session_key] = std::move(websocket);
  log::info("WebSocket connected: session={}", session_key);
}

void ConnectionManager::disconnect(const std::string& session_key,
                                   const std::shared_ptr<net::WebSocket>& websocket) {
  auto it = sockets_.find(session_key);
  // A replaced socket may report its end late; comparing pointers keeps that call from removing
  // its successor.
  if (it == sockets_.end() || it->second != websocket) return;
  sockets_.erase(it);
  log::info("WebSocket disconnected: session={}", session_key);
}

bool ConnectionManager::send_text(const std::string& session_key, const std::string& text) {
  auto it = sockets_.find(session_key);
  if (it == sockets_.end()) {
    log::debug("WebSocket not found for session: {}", session_key);
    return false;
  }
  // This copy keeps the socket alive for abort() after erase drops the map's reference.
  std::shared_ptr<net::WebSocket> ws = it->second;
  if (!ws->is_open()) {
    log::warning("Failed to send WebSocket message: session {} is closed", session_key);
    sockets_.erase(it);
    return false;
  }
  // With the default limit of 4194304 and 4194000 bytes queued, a 304-byte text still fits and a
  // 305-byte one drops the socket.
  if (ws->queued_bytes() + text.size() > limit_) {
    log::warning("Failed to send WebSocket message: session {} is not reading; dropping it",
                 session_key);
    sockets_.erase(it);
    ws->abort();
    return false;
  }
  ws->send(text);
  return true;
}

bool ConnectionManager::send_to_session(const std::string& session_key, const json::Object& frame) {
  return send_text(session_key, json::dump(frame));
}

bool ConnectionManager::send_to_socket(const std::shared_ptr<net::WebSocket>& websocket,
                                       const json::Object& frame) {
  std::string text = json::dump(frame);
  if (!websocket->is_open()) return false;
  if (websocket->queued_bytes() + text.size() > limit_) {
    log::warning("WebSocket {} is not reading; dropping it", websocket->id());
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->second == websocket) {
        sockets_.erase(it);
        break;
      }
    }
    websocket->abort();
    return false;
  }
  websocket->send(std::move(text));
  return true;
}

void ConnectionManager::broadcast(const json::Object& frame) {
  std::string text = json::dump(frame);
  // send_text may erase entries, so the loop walks a copy of the keys rather than the map.
  for (const auto& key : get_session_keys()) send_text(key, text);
}

std::vector<std::string> ConnectionManager::get_session_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, ws] : sockets_) keys.push_back(key);
  return keys;
}

bool ConnectionManager::is_session_connected(const std::string& session_key) const {
  return sockets_.count(session_key) > 0;
}

void ConnectionManager::close_all() {
  // The map is emptied before any close(), so a disconnect arriving meanwhile finds no entry and
  // cannot disturb the loop.
  auto all = std::move(sockets_);
  sockets_.clear();
  for (auto& [key, ws] : all) ws->close();
}

}  // namespace corvane::server
