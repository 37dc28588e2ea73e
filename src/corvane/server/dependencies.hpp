// The running services the route modules reach, filled once by the application factory (and,
// for the channel manager, by the web runtime) before serving starts and only read afterwards.
// A null slot means the service is not part of this run; its routes answer so.
#pragma once

#include <memory>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"

namespace corvane::agent {
class MemoryStore;
}
namespace corvane::records {
class UsageRecorder;
}  // namespace corvane::records
namespace corvane::config {
class ConfigStore;
}
namespace corvane::cron {
class CronService;
}
namespace corvane::channels {
class ChannelManager;
}
namespace corvane::config {
class ConfigStore;
}
namespace corvane::security {
class NetworkGuard;
}

namespace corvane::server {

class ChatService;
class ConnectionManager;
class CreativeService;
class KnowledgeDesk;

struct Dependencies {
  ChatService* chat_service = nullptr;
  ConnectionManager* connection_manager = nullptr;
  async::AsyncQueue<bus::InboundMessage>* inbound_queue = nullptr;
  cron::CronService* cron_service = nullptr;
  channels::ChannelManager* channel_manager = nullptr;
  records::UsageRecorder* usage_recorder = nullptr;
  // The configuration service of the run (settings pages, skill settings, the audit switch);
  // null: the settings file at config::get_config_path().
  std::shared_ptr<config::ConfigStore> config_store;
  // The engine's long-term memory; null when the run has none (editing it answers 503).
  agent::MemoryStore* memory_store = nullptr;
  // The update feed's versions.json address (empty: default_updates_url()) and the guard its
  // fetch goes through (null: one on the system resolver).
  std::string updates_url;
  std::shared_ptr<const security::NetworkGuard> network_guard;
  // Time for the update feed's cache and time-out; null: the real clock.
  async::TimeSource* clock = nullptr;
  CreativeService* creative_service = nullptr;
  KnowledgeDesk* knowledge = nullptr;
};

}  // namespace corvane::server
