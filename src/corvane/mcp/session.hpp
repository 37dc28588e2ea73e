// A Model Context Protocol client session: JSON-RPC 2.0 over an abstract transport.
//
// The transport moves whole messages (one JSON object each) in both directions; the session
// numbers its requests, matches responses to them, answers the requests a server may send (ping;
// everything else "method not found"), and runs the initialize handshake, tools/list with its
// pages and tools/call. Every request has a time limit on the session's TimeSource; a request
// that runs out of time or whose caller is cancelled is abandoned with notifications/cancelled
// and a late response is ignored.
//
// Everything here belongs to the event-loop thread. A Session lives in a shared_ptr: background
// sends keep it alive until they finish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/json/json.hpp"

namespace corvane::mcp {

// The protocol version we ask for, and every version we accept in the server's answer.
inline constexpr const char* kProtocolVersion = "2025-11-25";
bool is_supported_version(std::string_view version);

// A JSON-RPC error answer from the server.
class McpError : public std::runtime_error {
 public:
  McpError(int64_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int64_t code() const { return code_; }

 private:
  int64_t code_;
};

// The request ran out of its time limit.
class RequestTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server cancelled the request (notifications/cancelled naming it).
class RequestCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport is closed or broke down.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server no longer knows the session (HTTP 404 for a session id): initialize again.
class SessionExpired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server broke the protocol (an unsupported version, a malformed result).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A short name of a failure's kind for texts shown to the model ("McpError", "HttpError", ...).
std::string kind_name(const std::exception& e);

// What a message read from the wire is.
enum class MessageKind { request, notification, response, invalid };
MessageKind classify(const json::Value& message);

// Reads one framed message (a line of stdio, an SSE event's data, an HTTP body): the JSON
// objects it holds (an array is a batch). Throws json::ParseError for text that is not JSON.
std::vector<json::Object> read_messages(std::string_view text);

class Transport {
 public:
  using MessageHandler = std::function<void(json::Object)>;
  using CloseHandler = std::function<void(std::string reason)>;
  virtual ~Transport() = default;

  // Starts the transport; messages from the server go to `on_message`, the end of the
  // connection to `on_close` (at most once).
  virtual async::Awaitable<void> open(MessageHandler on_message, CloseHandler on_close) = 0;
  // Sends one message. Answers the transport receives for it are handed to the message handler
  // before this returns or later. Throws SessionExpired, ConnectionClosed or a transport error.
  virtual async::Awaitable<void> send(json::Object message) = 0;
  // The negotiated protocol version (HTTP transports send it as a header).
  virtual void set_protocol_version(const std::string& version) { (void)version; }
  // Forgets the server's session (before initializing again).
  virtual void reset_session() {}
  virtual async::Awaitable<void> close() = 0;
};

struct ToolInfo {
  std::string name;
  std::string description;
  json::Object input_schema;  // empty when the server gave none
};

struct CallResult {
  json::Array content;
  bool is_error = false;
};

struct SessionOptions {
  async::TimeSource* clock = &async::real_time();
  // Limit of the handshake and of listing; a call has a limit of its own.
  async::Duration request_timeout = std::chrono::seconds(60);
  std::string client_name = "corvane";
  std::string client_version = "0.1.0";
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(async::Executor ex, std::unique_ptr<Transport> transport,
                                         SessionOptions options = {});
  ~Session();

  // Opens the transport and runs the handshake. Throws on failure.
  async::Awaitable<void> initialize();
  // Every tool, following nextCursor.
  async::Awaitable<std::vector<ToolInfo>> list_tools();
  async::Awaitable<CallResult> call_tool(std::string name, json::Object arguments,
                                         async::Duration timeout);
  // One request with a time limit: the result object. Throws McpError for an error answer.
  async::Awaitable<json::Object> request(std::string method, json::Object params,
                                         async::Duration timeout);
  async::Awaitable<void> notify(std::string method, json::Object params);
  async::Awaitable<void> close();

  // Takes one message read by the transport (responses, server requests and notifications).
  void on_message(json::Object message);

  const std::string& protocol_version() const { return protocol_version_; }
  const json::Object& server_info() const { return server_info_; }
  bool closed() const { return closed_; }

  Session(async::Executor ex, std::unique_ptr<Transport> transport, SessionOptions options);

 private:
  struct Pending {
    async::OneShot<json::Object> done;
  };
  async::Awaitable<void> handshake();
  async::Awaitable<json::Object> request_once(const std::string& method, const json::Object& params,
                                              async::Duration timeout);
  void on_close(const std::string& reason);
  void send_in_background(json::Object message);
  static async::Awaitable<void> send_and_report(std::shared_ptr<Session> self, json::Object message,
                                                int64_t id);
  static async::Awaitable<void> send_quietly(std::shared_ptr<Session> self, json::Object message);

  async::Executor ex_;
  std::unique_ptr<Transport> transport_;
  SessionOptions options_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<int64_t, async::Task<void>> senders_;
  bool opened_ = false;
  bool transport_closed_ = false;
  bool closed_ = false;
  std::string protocol_version_;
  json::Object server_info_;
};

}  // namespace corvane::mcp
