// The running services the route modules reach, filled once by the application factory (and,
// for the channel manager, by the web runtime) before serving starts and only read afterwards.
// A null slot means the service is not part of this run; its routes answer so.
#pragma once

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"

namespace corvane::agent {
class MemoryStore;
}
namespace corvane::records {
class UsageRecorder;
}  // namespace corvane::agent
namespace corvane::config {
class ConfigStore;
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

struct Dependencies {
  ChatService* chat_service = nullptr;
  ConnectionManager* connection_manager = nullptr;
  async::AsyncQueue<bus::InboundMessage>* inbound_queue = nullptr;
  cron::CronService* cron_service = nullptr;
  channels::ChannelManager* channel_manager = nullptr;
  records::UsageRecorder* usage_recorder = nullptr;
  // The configuration service of the run; null: the settings file at config::get_config_path().
  config::ConfigStore* config_store = nullptr;
  // The engine's long-term memory; null when the run has none (editing it answers 503).
  agent::MemoryStore* memory_store = nullptr;
};

}  // namespace corvane::server
