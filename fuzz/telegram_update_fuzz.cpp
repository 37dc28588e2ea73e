// Updates from the Bot API: any text that parses as JSON is handed to a channel (allowing every
// sender, in "open" and in "mention" group mode) as the poll loop would, and the mention check
// runs on its message. Messages that reach the bus name the channel and a numeric chat.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/async/async.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/channels/telegram.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace {

using namespace corvane;

bool is_integer(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

void feed(const json::Value& update, const std::string& policy) {
  boost::asio::io_context io;
  bus::MessageBus bus;
  channels::TelegramConfig config;
  config.enabled = true;
  config.token = "123:fuzz";
  config.allow_from = {"*"};
  config.group_policy = policy;
  channels::ChannelEnvironment env{io.get_executor(), &async::real_time(), "/nonexistent"};
  channels::TelegramChannel channel(config, bus, env);
  async::run_until_complete(io, [&]() -> async::Awaitable<void> {
    json::Value copy = update;
    co_await channel.handle_update(std::move(copy));
    co_await channel.stop();
  }());
  while (bus.inbound_size() > 0) {
    auto msg = async::run_until_complete(io, bus.consume_inbound());
    if (msg.channel != "telegram" || !is_integer(msg.chat_id)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::set_level(log::Level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> update = json::try_parse(text);
  if (!update) return 0;
  feed(*update, "open");
  feed(*update, "mention");
  if (const json::Value* message = json::find(*update, "message"); message && message->is_object())
    (void)channels::telegram_mentions_bot(message->get_object(), "Corvane_Bot", 42);
  return 0;
}
