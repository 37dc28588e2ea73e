// The running services the route modules reach, filled once by the application factory (and,
// for the channel manager, by the web runtime) before serving starts and only read afterwards.
// A null slot means the service is not part of this run; its routes answer so.
#pragma once

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"

namespace corvane::agent {
class UsageSink;
}
namespace corvane::cron {
class CronService;
}
namespace corvane::channels {
class ChannelManager;
}

namespace corvane::server {

class ChatService;
class ConnectionManager;
class KnowledgeDesk;

struct Dependencies {
  ChatService* chat_service = nullptr;
  ConnectionManager* connection_manager = nullptr;
  async::AsyncQueue<bus::InboundMessage>* inbound_queue = nullptr;
  cron::CronService* cron_service = nullptr;
  channels::ChannelManager* channel_manager = nullptr;
  agent::UsageSink* usage_recorder = nullptr;
  KnowledgeDesk* knowledge = nullptr;
};

}  // namespace corvane::server
