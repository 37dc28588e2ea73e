// The channel "web": turns the engine's outbound messages for browser sessions into WebSocket
// frames (progress, tool events, approvals, streamed answers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/bus/events.hpp"
#include "corvane/bus/queue.hpp"

namespace corvane::server {

class ConnectionManager;

// The answer cut into pieces of at most `width` characters: one piece per line (its line break
// kept) when it fits, long lines word-wrapped greedily keeping every blank. Joined again they
// give the content back (tabs of long lines expanded to blanks).
std::vector<std::string> chunk_answer(std::string_view content, size_t width = 48);

// The frames one outbound message becomes, in order.
std::vector<json::Object> frames_for(const bus::OutboundMessage& msg);

// What the browser's channel can do; every message from the browser carries these.
bus::ChannelCapabilities web_capabilities();

class WebChannel {
 public:
  explicit WebChannel(bus::MessageBus& bus, std::vector<std::string> allow_from = {"*"});

  const std::string& name() const { return name_; }
  const std::string& display_name() const { return display_name_; }
  void set_ws_manager(ConnectionManager* manager) { manager_ = manager; }
  void start();
  void stop();
  bool running() const { return running_; }
  // Sends the message's frames to the session named by its chat id; a session without an open
  // socket drops them.
  void send(const bus::OutboundMessage& msg);
  // Publishes a message of an admitted sender on the bus.
  void handle_inbound(const std::string& sender_id, const std::string& chat_id,
                      const std::string& content, const std::string& session_key);
  bool is_allowed(const std::string& sender_id) const;

 private:
  bus::MessageBus& bus_;
  std::string name_ = "web";
  std::string display_name_ = "Web UI";
  std::vector<std::string> allow_from_;
  ConnectionManager* manager_ = nullptr;
  bool running_ = false;
};

}  // namespace corvane::server
