// A deliberately small HTTP/1.1 and WebSocket client over a plain Asio socket, for tests that
// must see the bytes a server sends (framing, chunks, connection reuse, close frames) without
// going through the production client.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/net/http_types.hpp"

// gtest's ASSERT_* leave the function with `return`, which a coroutine cannot do. These record
// the failure and leave the test coroutine with co_return instead.
#define CO_ASSERT_TRUE(cond) \
  do {                       \
    EXPECT_TRUE(cond);       \
    if (!(cond)) co_return;  \
  } while (0)
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace corvane::testing {

struct RawResponse {
  int status = 0;
  net::Headers headers;
  std::string body;                 // the whole body (chunks joined)
  std::vector<std::string> chunks;  // chunked bodies: each chunk as it was framed
  bool chunked = false;
};

struct WsFrame {
  uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

class RawClient {
 public:
  explicit RawClient(boost::asio::ip::tcp::socket socket);
  RawClient(RawClient&&) = default;
  RawClient& operator=(RawClient&&) = default;

  static async::Awaitable<RawClient> connect(uint16_t port);

  async::Awaitable<void> send(std::string bytes);
  // Sends one request (Host and Content-Length added) and reads the answer.
  async::Awaitable<RawResponse> request(
      std::string method, std::string target, std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {});
  // Reads one full response (Content-Length, chunked, or up to EOF when neither is given).
  async::Awaitable<RawResponse> read_response();
  // Reads only the status line and the headers.
  async::Awaitable<RawResponse> read_head();
  // The next chunk of a chunked body; nullopt after the last one.
  async::Awaitable<std::optional<std::string>> read_chunk();
  // True when the peer closes (EOF or reset) within `limit`; false on a time-out or when
  // more bytes arrive instead.
  async::Awaitable<bool> closed_within(async::Duration limit);

  // WebSocket: the upgrade handshake (throws unless the answer is 101 with the expected
  // Sec-WebSocket-Accept), masked client frames, whole messages (continuations joined).
  async::Awaitable<void> ws_handshake(std::string target);
  // The same with extra request headers; returns the answer's head (status 101 checked only
  // when `expect_upgrade`).
  async::Awaitable<RawResponse> ws_handshake_with(
      std::string target, std::vector<std::pair<std::string, std::string>> headers,
      bool expect_upgrade = true);
  // One masked frame; `fin` false leaves the message open for continuation frames (opcode 0).
  async::Awaitable<void> ws_send(std::string payload, uint8_t opcode = 1, bool fin = true);
  async::Awaitable<WsFrame> ws_read();

  void close();
  bool is_open() const { return socket_.is_open(); }

 private:
  async::Awaitable<void> fill();  // reads more bytes; throws at EOF
  async::Awaitable<std::string> read_line();
  async::Awaitable<std::string> read_exact(size_t n);

  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  uint16_t port_ = 0;
};

// One request to 127.0.0.1:`port`, made on a loop of its own from the calling thread (a test
// talking to a server in a child process). A non-empty body goes as JSON unless `headers` name
// the Content-Type.
RawResponse http_call(uint16_t port, std::string method, std::string target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {});

// Runs a test coroutine on `ctx`, failing the test when it takes longer than `limit`.
void run_test(boost::asio::io_context& ctx, async::Awaitable<void> body,
              async::Duration limit = std::chrono::seconds(30));

}  // namespace corvane::testing
