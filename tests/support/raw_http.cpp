/*
 * Speaks HTTP/1.1 and WebSocket by hand over one Asio socket. Bytes read but not yet parsed sit in
 * a buffer that the reading methods share: fill() adds to its end, while read_line() and
 * read_exact() take from its front. The head, chunk, body and frame readers build on those two, so
 * whatever arrives beyond one response stays there for the next read. Calls on one client must
 * therefore follow each other in protocol order, with a handshake before any frame. Two blocking
 * helpers drive such coroutines from ordinary test code.
 */
#include "support/raw_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvane/util/strings.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::Awaitable;

namespace {

// The key of the handshake example in RFC 6455 and the answer it must produce.
constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The key sent is constant, so the expected answer is too, and the handshake check needs no SHA-1
// or Base64 code.
constexpr std::string_view kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

}  // namespace

// The port serves only to build Host headers. Asking through an error code lets an unconnected
// socket be wrapped without an exception; the port then stays 0.
RawClient::RawClient(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) port_ = endpoint.port();
}

Awaitable<RawClient> RawClient::connect(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  socket.set_option(tcp::no_delay(true));
  co_return RawClient(std::move(socket));
}

// Takes the bytes by value so that they live in the coroutine frame until the write has ended.
Awaitable<void> RawClient::send(std::string bytes) {
  co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
}

Awaitable<RawResponse> RawClient::request(
    std::string method, std::string target, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) {
  std::string head =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    if (util::iequals(name, "Content-Length") || util::iequals(name, "Transfer-Encoding"))
      has_length = true;
  }
  // A POST or PUT without a body still announces "Content-Length: 0". Nothing is added when the
  // caller gave its own length or transfer encoding, which lets a test frame the body itself.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  co_await send(head + body);
  RawResponse res = co_await read_response();
  co_return res;
}

Awaitable<void> RawClient::fill() {
  char data[8192];
  size_t n = co_await socket_.async_read_some(asio::buffer(data), asio::use_awaitable);
  buffer_.append(data, n);
}

// A line may arrive in pieces, or together with what follows it. With "A: 1\r\nB: 2" buffered,
// this returns "A: 1" and leaves "B: 2" for the next call. The line end is removed but not
// returned.
Awaitable<std::string> RawClient::read_line() {
  for (;;) {
    size_t pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      co_return line;
    }
    co_await fill();
  }
}

Awaitable<std::string> RawClient::read_exact(size_t n) {
  while (buffer_.size() < n) co_await fill();
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  co_return out;
}

Awaitable<RawResponse> RawClient::read_head() {
  RawResponse res;
  std::string status_line = co_await read_line();
  // "HTTP/1.1 200 OK"
  size_t sp = status_line.find(' ');
  if (status_line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos)
    throw std::runtime_error("bad status line: " + status_line);
  res.status = std::stoi(status_line.substr(sp + 1, 3));
  for (;;) {
    std::string line = co_await read_line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    res.headers.add(line.substr(0, colon), util::trim(line.substr(colon + 1)));
  }
  auto te = res.headers.get("Transfer-Encoding");
  // A substring test on the lowered value, so a list such as "gzip, Chunked" counts as well.
  res.chunked = te && util::to_lower(*te).find("chunked") != std::string::npos;
  co_return res;
}

Awaitable<std::optional<std::string>> RawClient::read_chunk() {
  std::string size_line = co_await read_line();
  // Drops chunk extensions: "1a;x=y" gives "1a", hexadecimal for 26. Without a semicolon, substr
  // gets npos as its length and keeps the whole line.
  size_t semi = size_line.find(';');
  size_t size = std::stoul(size_line.substr(0, semi), nullptr, 16);
  if (size == 0) {
    for (;;) {  // trailers up to the empty line
      std::string line = co_await read_line();
      if (line.empty()) break;
    }
    co_return std::nullopt;
  }
  std::string data = co_await read_exact(size);
  // The CRLF after the data is not part of the chunk's size and must be consumed, or the next size
  // line would read as empty.
  std::string crlf = co_await read_exact(2);
  if (crlf != "\r\n") throw std::runtime_error("chunk not followed by CRLF");
  co_return std::optional<std::string>(std::move(data));
}

Awaitable<RawResponse> RawClient::read_response() {
  RawResponse res = co_await read_head();
  if (res.status / 100 == 1) {  // 100 Continue and friends: the real answer follows
    RawResponse next = co_await read_response();
    co_return next;
  }
  if (res.chunked) {
    for (;;) {
      // Reading on to the zero-size chunk also consumes the trailers, which leaves the buffer at
      // the start of the next response on a reused connection.
      auto chunk = co_await read_chunk();
      if (!chunk) break;
      // Append before the move below, which gives the chunk's contents away.
      res.body += *chunk;
      res.chunks.push_back(std::move(*chunk));
    }
  } else if (auto length = res.headers.get("Content-Length")) {
    res.body = co_await read_exact(std::stoul(*length));
  } else if (res.status != 204 && res.status != 304) {
    // The buffer may already hold the start of the body, read along with the headers, so new bytes
    // are added to it and the whole is taken at the end. A 204 or 304 has no body and must not get
    // here, where it would wait for the peer to close.
    for (;;) {  // body up to EOF
      boost::system::error_code ec;
      char data[8192];
      size_t n = co_await socket_.async_read_some(asio::buffer(data),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer_.append(data, n);
    }
    res.body = std::move(buffer_);
    buffer_.clear();
  }
  co_return res;
}

Awaitable<bool> RawClient::closed_within(async::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Bytes already buffered count as more data from the peer, so the socket is not even tried.
  if (!buffer_.empty()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  char data[1024];
  boost::system::error_code ec;
  // The read's error goes into `ec` instead of being thrown, because || waits for an operand that
  // succeeds: a thrown EOF would not end the wait before the timer did. Index 0 is the read, index
  // 1 the timer.
  auto result = co_await (
      socket_.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec)) ||
      timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return false;  // time-out
  if (ec) co_return true;
  // Keeps the bytes that arrived, so a later read still sees them.
  buffer_.append(data, std::get<0>(result));
  co_return false;
}

Awaitable<void> RawClient::ws_handshake(std::string target) {
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kWsKey) +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await send(req);
  // Reads the head only: read_response() would take 101 for an interim answer and wait for
  // another. Frames that came with the head stay buffered for ws_read().
  RawResponse res = co_await read_head();
  if (res.status != 101)
    throw std::runtime_error("WebSocket upgrade answered " + std::to_string(res.status));
  if (res.headers.get("Sec-WebSocket-Accept") != std::string(kWsAccept))
    throw std::runtime_error("wrong Sec-WebSocket-Accept");
}

// Unlike ws_handshake(), this does not compare Sec-WebSocket-Accept. A caller's Host replaces the
// default one, and a refusal's body is read only if it has a Content-Length.
Awaitable<RawResponse> RawClient::ws_handshake_with(
    std::string target, std::vector<std::pair<std::string, std::string>> headers,
    bool expect_upgrade) {
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) has_host = has_host || util::iequals(name, "Host");
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kWsKey) +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await send(req);
  RawResponse res = co_await read_head();
  if (expect_upgrade && res.status != 101)
    throw std::runtime_error("WebSocket upgrade answered " + std::to_string(res.status));
  if (res.status != 101) {
    if (auto length = res.headers.get("Content-Length"))
      res.body = co_await read_exact(std::stoul(*length));
  }
  co_return res;
}

Awaitable<void> RawClient::ws_send(std::string payload, uint8_t opcode, bool fin) {
  static constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  size_t n = payload.size();
  // The top bit of the second byte marks the frame as masked; the other seven hold the length, or
  // 126 or 127 to announce 2 or 8 length bytes, high byte first. A payload of 300 bytes gives 0xFE
  // 0x01 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (uint8_t m : kMask) frame.push_back(static_cast<char>(m));
  for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  co_await send(std::move(frame));
}

Awaitable<WsFrame> RawClient::ws_read() {
  WsFrame message;
  bool started = false;
  for (;;) {
    std::string head = co_await read_exact(2);
    auto b0 = static_cast<uint8_t>(head[0]);
    auto b1 = static_cast<uint8_t>(head[1]);
    bool fin = b0 & 0x80;
    uint8_t opcode = b0 & 0x0F;
    uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      std::string ext = co_await read_exact(length == 126 ? 2 : 8);
      length = 0;
      // The cast matters where char is signed: a byte such as 0xFF would otherwise sign-extend and
      // set all the higher bits. The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
      for (char c : ext) length = (length << 8) | static_cast<uint8_t>(c);
    }
    std::string mask;
    if (b1 & 0x80) mask = co_await read_exact(4);
    std::string payload = co_await read_exact(static_cast<size_t>(length));
    if (!mask.empty())
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    if (opcode >= 8) co_return WsFrame{opcode, std::move(payload)};  // control frame
    // Only the first frame names the message type, since continuation frames carry opcode 0.
    if (!started) {
      message.opcode = opcode;
      started = true;
    }
    message.payload += payload;
    if (fin) co_return message;
  }
}

// The error code overloads keep this from throwing when the peer has gone or the socket is already
// closed.
void RawClient::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

namespace {

Awaitable<RawResponse> call_once(uint16_t port, std::string method, std::string target,
                                 std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  RawClient c = co_await RawClient::connect(port);
  RawResponse res =
      co_await c.request(std::move(method), std::move(target), std::move(body), std::move(headers));
  co_return res;
}

}  // namespace

RawResponse http_call(uint16_t port, std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  bool typed = false;
  for (const auto& [name, value] : headers) typed = typed || util::iequals(name, "Content-Type");
  if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
  // A loop of its own lets the calling thread block here without needing any other loop to run.
  asio::io_context io;
  return async::run_until_complete(io, call_once(port, std::move(method), std::move(target),
                                                 std::move(body), std::move(headers)));
}

void run_test(asio::io_context& ctx, Awaitable<void> body, async::Duration limit) {
  auto guarded = [](Awaitable<void> inner, async::Duration d) -> Awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    // Whichever side finishes first cancels the other; index 0 means that the test body won.
    auto result = co_await (std::move(inner) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 0;
  };
  bool finished = async::run_until_complete(ctx, guarded(std::move(body), limit));
  if (!finished) ADD_FAILURE() << "the test coroutine did not finish in time";
}

}  // namespace corvane::testing
