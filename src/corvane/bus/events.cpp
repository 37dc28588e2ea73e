/*
 * Derives a message's session key; channel "a" with chat "7" gives "a:7".
 */
#include "corvane/bus/events.hpp"

namespace corvane::bus {

std::string InboundMessage::session_key() const {
  if (session_key_override && !session_key_override->empty()) return *session_key_override;
  return channel + ":" + chat_id;
}

}  // namespace corvane::bus
