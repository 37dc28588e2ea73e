// Services the engine calls into that live in other subsystems (configuration, sessions, token
// usage records, knowledge retrieval, session titles, skill reflection, the attachment store, MCP
// connections). The engine holds them through these small interfaces, handed over in one
// AgentServices at construction; an absent service simply skips its step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/records/usage.hpp"
#include "corvane/tools/attachment_sink.hpp"

namespace corvane::config {
class ConfigStore;
}
namespace corvane::tools {
class ToolRegistry;
}
namespace corvane::cron {
class CronService;
}

namespace corvane::agent {

class SessionManager;

using records::UsageRecord;
using records::UsageSink;

class KnowledgeRetriever {
 public:
  virtual ~KnowledgeRetriever() = default;
  // The engine's current `tools.knowledge` settings, handed over before each retrieval.
  virtual void configure(const config::KnowledgeConfig& /*settings*/) {}
  // Chunk maps with id, document_id, document_name, knowledge_base_id, knowledge_base_name,
  // content, score. A failure fails the turn.
  virtual async::Awaitable<json::Array> retrieve_for_session(std::string session_key,
                                                             std::string text) = 0;
};

class TitleGenerator {
 public:
  virtual ~TitleGenerator() = default;
  // Runs in the background after the first message of an empty session (`msg`), in the session
  // `session_key`; logs its own failures.
  virtual async::Awaitable<void> generate(bus::InboundMessage msg, std::string session_key) = 0;
};

class SkillReflector {
 public:
  virtual ~SkillReflector() = default;
  // Considers a reflection run after a saved turn; logs its own failures.
  virtual async::Awaitable<void> consider(std::string session_key, json::Array turn_messages,
                                          std::vector<std::string> tools_used) = 0;
};

// Registers files as attachments of a session: the tools' attachment sink (local files,
// downloads, generated content), backed by the attachment store.
using AttachmentRegistrar = tools::AttachmentSink;

// Connects the configured MCP servers and registers their tools; closes them at shutdown.
class McpConnector {
 public:
  virtual ~McpConnector() = default;
  virtual async::Awaitable<void> connect_all(
      const config::OrderedMap<config::MCPServerConfig>& servers,
      tools::ToolRegistry& registry) = 0;
  virtual async::Awaitable<void> close() = 0;
};

// Everything optional the engine works with.
struct AgentServices {
  // The settings service: provider, model and templates follow its snapshots between turns, and
  // the audit switch and disabled skills are read from it. Absent: the settings given at
  // construction stay.
  std::shared_ptr<config::ConfigStore> config;
  // Absent: a session manager of its own on the workspace.
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<UsageSink> usage_recorder;
  std::shared_ptr<KnowledgeRetriever> knowledge;
  // Absent: titles are made by the engine's own SessionTitler when the options ask for titles.
  std::shared_ptr<TitleGenerator> title_generator;
  std::shared_ptr<SkillReflector> skill_reflector;
  // Absent: a store on the workspace, opened with the first attachment.
  std::shared_ptr<AttachmentRegistrar> attachment_store;
  // Fetches media addresses that a creative service answers with. Absent: through the network
  // guard with its size cap and time limit.
  records::AttachmentDownloader media_downloader;
  std::shared_ptr<McpConnector> mcp_connector;
  // The scheduled-job service; the `cron` tool exists only when it is given.
  std::shared_ptr<cron::CronService> cron_service;
  // Replaces the process for "/restart". Absent: the same program is executed again.
  std::function<void()> restart_process;
  // Seconds between the "/restart" answer and the restart.
  double restart_delay_s = 1.0;
};

}  // namespace corvane::agent
