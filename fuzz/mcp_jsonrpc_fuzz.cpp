// Reading JSON-RPC messages from an MCP server: any text either fails to parse with ParseError or
// gives objects whose kind agrees with their shape, and a session takes every one of them
// (responses to unknown ids, server requests, notifications) without failing.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/mcp/session.hpp"

namespace {

using namespace corvane;

class NullTransport final : public mcp::Transport {
 public:
  async::Awaitable<void> open(MessageHandler, CloseHandler) override { co_return; }
  async::Awaitable<void> send(json::Object) override { co_return; }
  async::Awaitable<void> close() override { co_return; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<json::Object> messages;
  try {
    messages = mcp::read_messages(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  boost::asio::io_context io;
  auto session = mcp::Session::create(io.get_executor(), std::make_unique<NullTransport>());
  for (auto& message : messages) {
    json::Value value(message);
    mcp::MessageKind kind = mcp::classify(value);
    const json::Value* method = json::find(message, "method");
    bool shape_ok = true;
    switch (kind) {
      case mcp::MessageKind::request:
        shape_ok = method && method->is_string() && json::find(message, "id");
        break;
      case mcp::MessageKind::notification:
        shape_ok = method && method->is_string() && !json::find(message, "id");
        break;
      case mcp::MessageKind::response:
        shape_ok = !method && (json::find(message, "result") || json::find(message, "error"));
        break;
      case mcp::MessageKind::invalid:
        break;
    }
    if (!shape_ok) {
      std::fprintf(stderr, "message kind disagrees with its shape\n");
      std::abort();
    }
    session->on_message(std::move(message));
  }
  io.run();
  return 0;
}
