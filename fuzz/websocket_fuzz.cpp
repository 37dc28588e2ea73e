// The server's WebSocket reading on arbitrary frames after a valid upgrade request, through an
// in-memory stream. The first input byte picks how many bytes each read hands over; the rest is
// what the client sends. Properties: the same messages whatever the read size; every text
// message is valid UTF-8 and within the size limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corvane/net/http_server.hpp"
#include "corvane/util/strings.hpp"

namespace {

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t read_size = data[0] % 32 + 1;
  const std::string_view frames(reinterpret_cast<const char*>(data + 1), size - 1);
  corvane::net::ServerOptions options;
  options.body_limit = 1024;

  const auto whole = corvane::net::read_websocket_messages(kHandshake, frames, options);
  const auto pieces = corvane::net::read_websocket_messages(kHandshake, frames, options, read_size);
  if (whole != pieces) fail("messages depend on how the bytes arrived");
  for (const auto& message : whole) {
    if (message.size() > options.body_limit) fail("message over the limit");
    if (!corvane::util::utf8_valid(message)) fail("text message that is not valid UTF-8");
  }
  return 0;
}
