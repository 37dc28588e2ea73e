// The transports an MCP session runs on.
//
// StdioTransport: a child process in a process group of its own; one JSON-RPC message per line on
// its standard input and output (a trailing CR is dropped, a line that is not JSON is logged and
// skipped), standard error drained line by line to the debug log. Closing closes the child's
// input, gives it a moment to exit and then ends its whole group (SIGTERM, then SIGKILL).
//
// StreamableHttpTransport: every message is POSTed to one URL; the answer to a request comes back
// as a JSON body or as a server-sent-events stream whose events carry messages. The session id
// the server hands out with the initialize answer (Mcp-Session-Id) and the negotiated protocol
// version (MCP-Protocol-Version) go with every later request; a 404 for a request that carried a
// session id means the server forgot the session (SessionExpired).
//
// SseTransport: the older HTTP+SSE form. One GET holds an event stream open for the whole
// session; its first event ("endpoint") names the URL every message is POSTed to (resolved
// against the stream's URL and refused when it points at another origin), and every message from
// the server arrives on the stream. The end of the stream ends the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/mcp/session.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::mcp {

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  // Set on top of the environment the child inherits from us, replacing entries of the same
  // name; an empty list leaves the inherited environment as it is.
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  async::TimeSource* clock = &async::real_time();
  // How long the child may take to exit after its input was closed, and after SIGTERM.
  async::Duration exit_grace = std::chrono::seconds(2);
};

class StdioTransport final : public Transport {
 public:
  StdioTransport(async::Executor ex, StdioOptions options);
  ~StdioTransport() override;

  async::Awaitable<void> open(MessageHandler on_message, CloseHandler on_close) override;
  async::Awaitable<void> send(json::Object message) override;
  async::Awaitable<void> close() override;

  // The child's process id (0 before open).
  int pid() const;

  struct State;

 private:
  async::Executor ex_;
  StdioOptions options_;
  std::shared_ptr<State> state_;
};

struct HttpOptions {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // configured extra headers
  bool follow_redirects = true;
};

class StreamableHttpTransport final : public Transport {
 public:
  StreamableHttpTransport(async::Executor ex, HttpOptions options);
  ~StreamableHttpTransport() override;

  async::Awaitable<void> open(MessageHandler on_message, CloseHandler on_close) override;
  async::Awaitable<void> send(json::Object message) override;
  void set_protocol_version(const std::string& version) override { version_ = version; }
  void reset_session() override;
  async::Awaitable<void> close() override;

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  async::Executor ex_;
  HttpOptions options_;
  std::unique_ptr<net::HttpClient> client_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  std::optional<std::string> session_id_;
  std::string version_;
  bool closed_ = false;
};

struct SseOptions {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // configured extra headers
  async::TimeSource* clock = &async::real_time();
  // How long open() waits for the endpoint event.
  async::Duration endpoint_timeout = std::chrono::seconds(30);
};

class SseTransport final : public Transport {
 public:
  SseTransport(async::Executor ex, SseOptions options);
  ~SseTransport() override;

  async::Awaitable<void> open(MessageHandler on_message, CloseHandler on_close) override;
  async::Awaitable<void> send(json::Object message) override;
  void set_protocol_version(const std::string& version) override { version_ = version; }
  async::Awaitable<void> close() override;

  // The URL messages are POSTed to ("" before open()).
  const std::string& endpoint() const { return endpoint_; }

  struct State;

 private:
  async::Executor ex_;
  SseOptions options_;
  std::shared_ptr<net::HttpClient> client_;  // shared with the stream reader
  std::shared_ptr<State> state_;
  std::optional<async::Task<void>> stream_;
  std::string endpoint_;
  std::string version_;
  bool closed_ = false;
};

}  // namespace corvane::mcp
