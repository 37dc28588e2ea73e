// The open browser WebSockets: at most one per session key. Sending never waits: each socket
// has a bounded outgoing queue, and a socket whose queue would pass the bound is dropped so a
// slow browser never holds up the engine or the other sessions.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"

namespace corvane::server {

class ConnectionManager {
 public:
  static constexpr size_t kDefaultQueueLimit = 4 * 1024 * 1024;

  explicit ConnectionManager(size_t queue_limit = kDefaultQueueLimit) : limit_(queue_limit) {}

  // Registers the socket under the key; an older socket of the key is closed and replaced.
  void connect(std::shared_ptr<net::WebSocket> websocket, const std::string& session_key);
  // Unregisters the key when the socket registered under it is this one.
  void disconnect(const std::string& session_key, const std::shared_ptr<net::WebSocket>& websocket);
  // Queues the frame for the session's socket; false when there is none, it is closed, or the
  // frame would pass the queue bound (the socket is then dropped and unregistered).
  bool send_to_session(const std::string& session_key, const json::Object& frame);
  // Queues a frame on one socket (answers to the browser's own frames), with the same bound.
  bool send_to_socket(const std::shared_ptr<net::WebSocket>& websocket, const json::Object& frame);
  void broadcast(const json::Object& frame);
  std::vector<std::string> get_session_keys() const;
  bool is_session_connected(const std::string& session_key) const;
  size_t size() const { return sockets_.size(); }
  // Closes every socket (after what is queued) and empties the map.
  void close_all();

 private:
  bool send_text(const std::string& session_key, const std::string& text);

  size_t limit_;
  std::map<std::string, std::shared_ptr<net::WebSocket>> sockets_;
};

}  // namespace corvane::server
