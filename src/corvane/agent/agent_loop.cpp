// AgentLoop assembly, live reconfiguration and the message flow of a turn.
#include "corvane/agent/agent_loop.hpp"

#include <set>

#include "corvane/agent/attachment_registrar.hpp"
#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/memory.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/session_titles.hpp"
#include "corvane/agent/skill_reflection.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/agent/subagents.hpp"
#include "corvane/agent/turn_record.hpp"
#include "corvane/agent/workspace_tools.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/creative/image_tool.hpp"
#include "corvane/log/log.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/text/templates_engine.hpp"
#include "corvane/tools/cron.hpp"
#include "corvane/tools/deliver_attachment.hpp"
#include "corvane/tools/filesystem.hpp"
#include "corvane/tools/message.hpp"
#include "corvane/tools/shell.hpp"
#include "corvane/tools/web_fetch.hpp"
#include "corvane/tools/web_search.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

namespace {

// Length and prefix are both measured by the UTF-8 helpers, so a multi-byte character is not
// split. The dots come on top of n: with n = 80 a longer text gives 80 characters plus "...",
// while one of exactly 80 comes back unchanged.
std::string cut(std::string_view text, size_t n) {
  if (util::utf8_length(text) <= n) return std::string(text);
  return std::string(util::utf8_prefix(text, n)) + "...";
}

// Used to recognise commands, so " /STOP " and "/stop" mean the same.
std::string lower_trim(std::string_view text) { return util::to_lower(util::trim(text)); }

}  // namespace

// The provider must not be null: value_or evaluates its argument even when options.model is set,
// so get_default_model() is called either way. This also relies on provider_ being declared before
// model_ in the class, since members are initialised in declaration order.
AgentLoop::AgentLoop(async::Executor executor, bus::MessageBus& bus,
                     std::shared_ptr<providers::LLMProvider> provider, AgentLoopOptions options,
                     AgentServices services)
    : executor_(std::move(executor)),
      clock_(options.clock),
      bus_(bus),
      provider_(std::move(provider)),
      workspace_(options.workspace),
      model_(options.model.value_or(provider_->get_default_model())),
      max_iterations_(options.max_iterations),
      context_window_tokens_(options.context_window_tokens),
      web_search_config_(options.web_search_config),
      web_proxy_(options.web_proxy),
      exec_config_(options.exec_config),
      knowledge_config_(options.knowledge_config),
      restrict_to_workspace_(options.restrict_to_workspace),
      mcp_servers_(options.mcp_servers),
      channels_config_(options.channels_config),
      templates_config_(options.templates_config),
      services_(std::move(services)) {
  // An explicit creative configuration wins over the one in the configuration service; with
  // neither, the member keeps its defaults.
  if (options.creative_config) {
    creative_config_ = *options.creative_config;
  } else if (services_.config) {
    creative_config_ = services_.config->current()->creative;
  }
  // Remembering the generation the loop starts with keeps the first _ensure_current_provider()
  // from rebuilding a provider for a configuration that has not changed.
  if (services_.config) config_generation_ = services_.config->generation();
  // Must be set before register_default_tools() runs below, because attachment_read_dirs()
  // dereferences the store.
  if (!services_.attachment_store)
    services_.attachment_store = make_attachment_registrar(workspace_);
  context_ =
      std::make_unique<ContextBuilder>(workspace_, std::nullopt, std::nullopt, services_.config);
  renderer_ = std::make_unique<text::TemplateRenderer>();
  sessions_ = services_.session_manager ? services_.session_manager
                                        : std::make_shared<SessionManager>(workspace_);
  audit_ = std::make_unique<records::AuditLogger>(workspace_, services_.config);
  // Recording usage is optional: when the database cannot be opened the recorder stays null and
  // the loop is still built.
  if (!services_.usage_recorder) {
    try {
      services_.usage_recorder =
          std::make_shared<records::UsageRecorder>(workspace_ / "usage.sqlite3");
    } catch (const std::exception& e) {
      log::warning("Token usage will not be recorded: {}", e.what());
    }
  }
  if (!services_.title_generator && options.session_titles) {
    // The titler asks for provider and model through a callback at the time it needs them, so it
    // follows a reload without being told. The skill reflector below works the same way.
    services_.title_generator = std::make_shared<SessionTitler>(
        bus_, sessions_,
        [this] {
          return SessionTitler::Model{provider_, model_};
        },
        [this](const providers::LLMResponse& response, const std::string& key,
               const std::string& model) { _record_usage(response, key, model); },
        *clock_);
  }
  if (!services_.skill_reflector && options.skill_reflection) {
    services_.skill_reflector = std::make_shared<SkillReflection>(
        sessions_, std::make_shared<SkillSuggestionStore>(workspace_),
        [this] {
          return SkillReflection::Model{provider_, model_};
        },
        [this] { return context_->skills(); },
        [this](const providers::LLMResponse& response, const std::string& key,
               const std::string& model) { _record_usage(response, key, model); });
  }
  // Unlike the titler, the consolidator is handed the provider, model and templates directly.
  // _ensure_current_provider() therefore has to push new ones into it after a reload.
  memory_consolidator_ = std::make_unique<MemoryConsolidator>(
      workspace_, provider_, model_, sessions_, context_window_tokens_,
      [this](json::Array history, std::string_view current,
             const std::optional<std::string>& channel, const std::optional<std::string>& chat_id) {
        return context_->build_messages(std::move(history), current, {}, {}, {}, channel, chat_id);
      },
      [this] { return tools_.get_definitions(); }, templates_config_);
  // Created before the default tools are registered, because SpawnTool is given this manager.
  subagents_ = std::make_shared<SubagentManager>(executor_, bus_, provider_, model_,
                                                 workspace_tool_settings(), services_.config);
  subagents_->set_approval_request([this](SubagentOrigin origin, std::string tool_id,
                                          std::string command, std::string working_dir) {
    return _request_subagent_approval(std::move(origin), std::move(tool_id), std::move(command),
                                      std::move(working_dir));
  });
  register_default_tools();
}

// Turn tasks, background tasks and the sub-agents' approval callback all hold a plain pointer to
// this loop, so all three groups are cancelled before the members go away.
AgentLoop::~AgentLoop() {
  for (auto& [key, tasks] : active_tasks_)
    for (auto& [id, task] : tasks) task.cancel();
  for (auto& [id, task] : background_tasks_) task.cancel();
  subagents_->cancel_running();
}

void AgentLoop::register_default_tools() {
  register_workspace_tools(tools_, workspace_tool_settings());
  // Stays empty unless the loop is restricted to the workspace; the same value is given to the
  // message and attachment tools.
  std::optional<fs::path> allowed;
  if (restrict_to_workspace_) allowed = workspace_;
  // The tool's callback captures the bus pointer and not the loop, so it depends only on the bus,
  // which the loop does not own.
  bus::MessageBus* bus = &bus_;
  tools_.register_tool(std::make_shared<tools::MessageTool>(
      [bus](bus::OutboundMessage msg) { bus->publish_outbound(std::move(msg)); }, workspace_,
      allowed));
  tools_.register_tool(std::make_shared<tools::DeliverAttachmentTool>(
      services_.attachment_store, workspace_, allowed, attachment_read_dirs()));
  tools_.register_tool(std::make_shared<SpawnTool>(subagents_));
  if (services_.cron_service)
    tools_.register_tool(std::make_shared<tools::CronTool>(services_.cron_service));
  _sync_creative_tools();
}

// The media directory sits beside the configuration file: a file at /data/config.json gives
// /data/media. Without a configuration service the default path decides.
std::vector<fs::path> AgentLoop::attachment_read_dirs() const {
  fs::path config_path = services_.config ? services_.config->path() : config::get_config_path();
  return {services_.attachment_store->root(), config_path.parent_path() / "media"};
}

// Runs at construction and again after each reload. The tool receives the image settings when it
// is built, so a changed configuration needs a newly built tool, and a removed one has to take the
// tool out of the registry.
void AgentLoop::_sync_creative_tools() {
  const config::CreativeCapabilityConfig* image = &creative_config_.image;
  if (!creative::ImageGenerationService::is_configured(image)) {
    tools_.unregister("generate_image");
    return;
  }
  // Created on first need and kept across reloads. The service context below carries only a raw
  // pointer to the client, so this member is what keeps it alive.
  if (!creative_http_) creative_http_ = std::make_shared<net::HttpClient>(executor_);
  creative::ServiceContext ctx;
  ctx.http = creative_http_.get();
  // A downloader supplied by the services takes precedence; otherwise downloads go through one
  // bound to a NetworkGuard.
  ctx.download = services_.media_downloader
                     ? services_.media_downloader
                     : records::guarded_downloader(std::make_shared<security::NetworkGuard>());
  std::optional<fs::path> allowed;
  if (restrict_to_workspace_) allowed = workspace_;
  tools_.register_tool(std::make_shared<creative::GenerateImageTool>(
      *image, std::move(ctx), services_.attachment_store, workspace_, allowed,
      attachment_read_dirs()));
}

// The loop's own tools and the sub-agent manager are both built from this, so a setting added here
// reaches both. The values are those at the time of the call.
WorkspaceToolSettings AgentLoop::workspace_tool_settings() const {
  return WorkspaceToolSettings{.workspace = workspace_,
                               .restrict_to_workspace = restrict_to_workspace_,
                               .exec = exec_config_,
                               .web_search = web_search_config_,
                               .proxy = web_proxy_,
                               .clock = clock_};
}

std::pair<std::shared_ptr<providers::LLMProvider>, std::string> AgentLoop::current_provider() {
  _ensure_current_provider();
  return {provider_, model_};
}

// Without a configuration service the provider and model given to the constructor stay in use.
// With one, comparing generations makes the check cheap enough to repeat: nothing is rebuilt while
// the number is the same.
void AgentLoop::_ensure_current_provider() {
  if (!services_.config) return;
  services_.config->reload_if_changed();  // a file that cannot be read fails this turn
  if (services_.config->generation() == config_generation_) return;
  log::info("Config file changed, reloading provider...");
  // cfg below is a reference into this snapshot, so the snapshot has to stay in scope until the
  // end of the function.
  auto snapshot = services_.config->current();
  config_generation_ = services_.config->generation();
  const config::Config& cfg = *snapshot;
  std::shared_ptr<providers::LLMProvider> provider = providers::make_provider(cfg, executor_);
  provider_ = provider;
  // The consolidator and the sub-agent manager hold their own provider and model. Skipping either
  // would leave it working with the previous ones while turns use the new.
  memory_consolidator_->set_provider(provider);
  model_ = cfg.agents.defaults.model;
  memory_consolidator_->set_model(model_);
  subagents_->set_provider(provider, model_);
  // Only the settings assigned in this function follow an edit of the file. Workspace, iteration
  // limit, context window, shell, web search and MCP settings are not refreshed here.
  knowledge_config_ = cfg.tools.knowledge;
  creative_config_ = cfg.creative;
  templates_config_ = cfg.templates;
  memory_consolidator_->set_templates(templates_config_);
  // Has to come after creative_config_ is replaced, since it decides from that member whether
  // generate_image exists.
  _sync_creative_tools();
  log::info("Provider reloaded: {} / {}", cfg.agents.defaults.provider, model_);
}

// Called when the loop starts and before each turn, so it must be cheap to repeat. While one call
// is awaiting the connector, another returns at once because of mcp_connecting_; that turn goes on
// with the tools registered so far instead of waiting.
async::Awaitable<void> AgentLoop::_connect_mcp() {
  if (mcp_connected_ || mcp_connecting_ || mcp_servers_.empty()) co_return;
  if (!services_.mcp_connector) {
    // Nothing can connect in this build; tell once and keep working with the built-in tools.
    mcp_connected_ = true;
    log::warning("MCP servers are configured but MCP support is not available; ignoring them");
    co_return;
  }
  mcp_connecting_ = true;
  try {
    auto connector = services_.mcp_connector;
    auto pending = connector->connect_all(mcp_servers_, tools_);
    co_await std::move(pending);
    mcp_connected_ = true;
  } catch (const std::exception& e) {
    // The flag is cleared before the cancellation travels on; left set, it would make each later
    // call return at the first check.
    if (async::is_cancelled(e)) {
      mcp_connecting_ = false;
      throw;
    }
    // mcp_connected_ is still false here, which is what makes the next call try again.
    log::error("Failed to connect MCP servers (will retry next message): {}", e.what());
  }
  mcp_connecting_ = false;
}

// Starts an operation that no turn waits for and keeps its task in background_tasks_, where
// close_mcp() can join it and the destructor can cancel it. Ids come from the same counter as
// those of turn tasks.
void AgentLoop::_schedule_background(std::function<async::Awaitable<void>()> operation) {
  std::uint64_t id = next_task_id_++;
  // The lambda captures nothing and takes everything as parameters. Parameters are kept in the
  // coroutine frame, whereas captures belong to the closure object, which is gone once this
  // function returns. Since op lives in the frame too, the captures of the scheduled operation
  // last until it has finished.
  auto body = [](AgentLoop* self, std::uint64_t id,
                 std::function<async::Awaitable<void>()> op) -> async::Awaitable<void> {
    // Takes the entry out on every way out of the coroutine: normal end, logged failure or
    // cancellation.
    struct Remove {
      AgentLoop* self;
      std::uint64_t id;
      ~Remove() { self->background_tasks_.erase(id); }
    } remove{self, id};
    try {
      co_await op();
    } catch (const std::exception& e) {
      // Cancellation has to pass through so that the task ends as cancelled; other errors stop
      // here and are only logged.
      if (async::is_cancelled(e)) throw;
      log::error("Background task failed: {}", e.what());
    }
  };
  auto task = async::Task<void>::spawn(executor_, body(this, id, std::move(operation)));
  // The operation may finish inside spawn. Its Remove has then already run, and an entry added now
  // would never be taken out by it.
  if (!task.done()) background_tasks_.emplace(id, std::move(task));
}

async::Awaitable<void> AgentLoop::close_mcp() {
  // A finishing operation may schedule another one, so the map is checked again until it is empty.
  while (!background_tasks_.empty()) {
    // Joining works on a copy because tasks erase themselves from background_tasks_ as they end,
    // which would invalidate an iterator over the map itself.
    auto tasks = background_tasks_;
    for (auto& [id, task] : tasks) co_await task.join();
    for (auto& [id, task] : tasks) background_tasks_.erase(id);
  }
  // Both tests are needed: _connect_mcp() also sets mcp_connected_ when there is no connector,
  // merely to give its warning once.
  if (services_.mcp_connector && mcp_connected_) {
    try {
      auto connector = services_.mcp_connector;
      co_await connector->close();
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::debug("MCP close failure ignored: {}", e.what());
    }
  }
  // Lets a later _connect_mcp() connect again.
  mcp_connected_ = false;
}

// ---------------------------------------------------------------------------------------------
// Consume loop and dispatch

async::Awaitable<void> AgentLoop::run() {
  running_ = true;
  co_await _connect_mcp();
  log::info("Agent loop started");
  while (running_) {
    std::optional<bus::InboundMessage> next;
    try {
      // The wait is limited to one second so that running_ is looked at again even when no message
      // arrives; an empty result just starts the next round.
      auto pending = bus_.consume_inbound_for(std::chrono::seconds(1), *clock_);
      next = co_await std::move(pending);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::error("Error consuming inbound message: {}, continuing...", e.what());
      continue;
    }
    if (!next) continue;
    bus::InboundMessage msg = std::move(*next);
    // Stop, restart, approvals and guidance are handled right here and not as turns. A turn waits
    // for its session's lock, so a "/stop" sent that way would wait for the very turn it is meant
    // to end. "/new" and "/help" do go through a normal turn.
    std::string command = lower_trim(msg.content);
    std::string control = text_of(json::find(msg.metadata, "control"));
    if (command == "/stop") {
      auto pending = _handle_stop(std::move(msg));
      co_await std::move(pending);
    } else if (command == "/restart") {
      _handle_restart(msg);
    } else if (control == "tool_approval") {
      _handle_tool_approval(msg);
    } else if (control == "guidance") {
      _handle_guidance(msg);
    } else {
      // Taken before msg is moved into the task; it also files the task under its session.
      std::string key = msg.session_key();
      std::uint64_t id = next_task_id_++;
      auto task = async::Task<void>::spawn(executor_, run_turn_task(std::move(msg), key, id));
      // As with background tasks, a turn that already ended inside spawn has run its cleanup and
      // must not be entered afterwards.
      if (!task.done()) active_tasks_[key].emplace_back(id, std::move(task));
    }
  }
}

// Wraps a turn so that its entry in active_tasks_ disappears however the turn ends. The parameters
// are taken by value because the caller's variables are gone long before the turn is over.
async::Awaitable<void> AgentLoop::run_turn_task(bus::InboundMessage msg, std::string key,
                                                std::uint64_t id) {
  struct Remove {
    AgentLoop* self;
    std::string key;
    std::uint64_t id;
    ~Remove() {
      auto it = self->active_tasks_.find(key);
      if (it == self->active_tasks_.end()) return;
      std::erase_if(it->second, [&](const auto& entry) { return entry.first == id; });
      // Dropping the key with its last task keeps the map from growing by one empty list for each
      // session ever seen.
      if (it->second.empty()) self->active_tasks_.erase(it);
    }
  } remove{this, key, id};
  auto pending = _dispatch(std::move(msg));
  co_await std::move(pending);
}

// Only clears the flag: run() notices it when its current wait ends, and turns already started are
// not cancelled here.
void AgentLoop::stop() {
  running_ = false;
  log::info("Agent loop stopping");
}

void AgentLoop::submit(bus::InboundMessage msg) { bus_.publish_inbound(std::move(msg)); }

// Runs one message from the bus and publishes its outcome. The lock is per session key: two
// messages of one session run one after the other, while messages of different sessions can
// overlap.
async::Awaitable<void> AgentLoop::_dispatch(bus::InboundMessage msg) {
  co_await _connect_mcp();
  std::string key = msg.session_key();
  auto pending_lock = processing_locks_.lock(key);
  // Held until the end of the function, so the reply is on the bus before the next turn of the
  // same session begins.
  auto guard = co_await std::move(pending_lock);
  std::optional<bus::OutboundMessage> reply;
  bool failed = false;
  try {
    auto pending = _process_message(msg, std::nullopt, nullptr);
    reply = co_await std::move(pending);
  } catch (const std::exception& e) {
    // A cancelled turn publishes nothing from here, neither a reply nor the apology.
    if (async::is_cancelled(e)) {
      log::info("Task cancelled for session {}", key);
      throw;
    }
    log::error("Error processing message for session {}: {}", key, e.what());
    failed = true;
  }
  if (failed) {
    bus_.publish_outbound(bus::OutboundMessage{.channel = msg.channel,
                                               .chat_id = msg.chat_id,
                                               .content = "Sorry, I encountered an error.",
                                               .metadata = msg.metadata});
  } else if (reply) {
    bus_.publish_outbound(std::move(*reply));
  } else if (msg.capabilities.reply_always) {
    // Reached when the turn succeeded without a reply because the message tool had already
    // answered. A channel that asks for a reply in any case gets an empty one, with the request's
    // metadata.
    bus_.publish_outbound(bus::OutboundMessage{
        .channel = msg.channel, .chat_id = msg.chat_id, .content = "", .metadata = msg.metadata});
  }
}

// Skips processing_locks_, but _process_message() still takes the session lock of the
// SessionManager. Errors are not turned into an apology as in _dispatch(); they reach the caller.
async::Awaitable<std::string> AgentLoop::process_direct(
    std::string content, std::string session_key, std::string channel, std::string chat_id,
    ProgressCallback on_progress, DirectOutcome* outcome, json::Object metadata) {
  co_await _connect_mcp();
  bus::InboundMessage msg;
  msg.metadata = std::move(metadata);
  msg.channel = std::move(channel);
  msg.sender_id = "user";
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  // An optional that is set overrides the key derived from the message, so the caller's session is
  // used whatever channel and chat are given.
  std::optional<std::string> key = std::move(session_key);
  auto pending = _process_message(std::move(msg), std::move(key), std::move(on_progress));
  auto reply = co_await std::move(pending);
  // A turn ends without a reply only when the message tool already answered in the chat.
  if (!reply) {
    if (outcome) outcome->message_sent = true;
    co_return std::string();
  }
  if (outcome) {
    // Presence alone is tested, because _process_message() adds this key only when the model call
    // failed.
    outcome->model_failed = reply->metadata.contains("_model_error");
    if (const json::Value* why = json::find(reply->metadata, "_save_error");
        why && why->is_string())
      outcome->save_error = std::string(why->get_string());
  }
  co_return std::move(reply->content);
}

// ---------------------------------------------------------------------------------------------
// One message

ProgressCallback AgentLoop::bus_progress(const bus::InboundMessage& msg,
                                         std::shared_ptr<std::vector<json::Object>> events) {
  // The callback outlives this call, so it gets copies of channel, chat and metadata and no
  // reference to msg. Each event then goes two ways: into the shared list, from which the turn's
  // timeline is saved, and onto the bus for whoever is watching now.
  bus::MessageBus* bus = &bus_;
  std::string channel = msg.channel;
  std::string chat_id = msg.chat_id;
  json::Object base = msg.metadata;
  // This lambda is a coroutine with captures, so the callback object must stay alive until the
  // awaitable it returned has finished.
  return [bus, channel, chat_id, base, events](ProgressEvent ev) -> async::Awaitable<void> {
    // A fresh copy for each event. Duration and detail are set only when present, so a reused
    // object would carry them over from an earlier event.
    json::Object meta = base;
    meta["_progress"] = true;
    meta["_tool_hint"] = ev.tool_hint;
    meta["_tool_id"] = ev.tool_id ? json::Value(*ev.tool_id) : json::Value(nullptr);
    meta["_tool_name"] = ev.tool_name ? json::Value(*ev.tool_name) : json::Value(nullptr);
    meta["_tool_start"] = ev.tool_start;
    meta["_tool_end"] = ev.tool_end;
    meta["_tool_error"] = ev.tool_error;
    if (ev.duration) meta["_tool_duration"] = *ev.duration;
    if (ev.detail && !ev.detail->empty()) meta["_tool_detail"] = *ev.detail;
    json::Object raw;
    // The first flag that is set wins: an event with both tool_end and tool_error is stored as
    // "tool_end", and one with no flag as "progress".
    raw["type"] = ev.tool_start   ? "tool_start"
                  : ev.tool_end   ? "tool_end"
                  : ev.tool_error ? "tool_error"
                                  : "progress";
    raw["content"] = ev.text;
    raw["timestamp"] = timestamp();
    raw["toolId"] = ev.tool_id ? json::Value(*ev.tool_id) : json::Value(nullptr);
    raw["toolName"] = ev.tool_name ? json::Value(*ev.tool_name) : json::Value(nullptr);
    raw["duration"] = ev.duration ? json::Value(*ev.duration) : json::Value(nullptr);
    raw["detail"] = ev.detail ? json::Value(*ev.detail) : json::Value(nullptr);
    events->push_back(std::move(raw));
    bus->publish_outbound(bus::OutboundMessage{
        .channel = channel, .chat_id = chat_id, .content = ev.text, .metadata = meta});
    // Nothing is awaited here; co_return is what makes the lambda a coroutine with the required
    // return type.
    co_return;
  };
}

async::Awaitable<std::optional<bus::OutboundMessage>> AgentLoop::process_system_message(
    bus::InboundMessage msg, std::optional<std::string> /*session_key*/) {
  // The chat id of a system message names where the work came from, split at the first colon:
  // "room:a:b" gives channel "room" and chat "a:b". Without a colon the channel is "cli" and the
  // whole id is the chat.
  std::string origin_channel = "cli";
  std::string origin_chat = msg.chat_id;
  if (auto colon = msg.chat_id.find(':'); colon != std::string::npos) {
    origin_channel = msg.chat_id.substr(0, colon);
    origin_chat = msg.chat_id.substr(colon + 1);
  }
  log::info("Processing system message from {}", msg.sender_id);
  // A non-empty override decides the session; an empty one counts as absent.
  std::string key = msg.session_key_override && !msg.session_key_override->empty()
                        ? *msg.session_key_override
                        : origin_channel + ":" + origin_chat;
  // Held from loading the session to saving it: other processes wait their turn.
  auto pending_file_lock = sessions_->lock(key);
  SessionManager::FileGuard file_lock = co_await std::move(pending_file_lock);
  auto session = sessions_->get_or_create(key);
  {
    // Done before the history is read, so that the prompt is built from the session as
    // consolidation left it.
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  }

  tools::ToolContext ctx;
  ctx.channel = origin_channel;
  ctx.chat_id = origin_chat;
  if (auto* id = json::find(msg.metadata, "message_id"); id && !id->is_null())
    ctx.message_id = text_of(id);
  ctx.session_key = key;
  ctx.metadata = msg.metadata;
  ctx.capabilities = msg.capabilities;

  json::Array history = session->get_history(0);
  // The number of messages that were there before this turn: one leading message plus the history.
  // With 5 history messages skip is 6, and save_turn() starts at the seventh. It must be computed
  // before history is moved from.
  size_t skip = 1 + history.size();
  // A sub-agent's result enters the conversation as the assistant's words, not as something the
  // user said.
  std::string_view role = msg.sender_id == "subagent" ? "assistant" : "user";
  json::Array messages = context_->build_messages(std::move(history), msg.content, {}, {}, {},
                                                  origin_channel, origin_chat, role);
  std::optional<bus::InboundMessage> origin = msg;
  auto pending_loop = _run_agent_loop(std::move(messages), std::move(origin), nullptr, ctx);
  LoopResult result = co_await std::move(pending_loop);
  save_turn(*session, std::move(result.messages), skip);
  co_await sessions_->save_async(session);
  // Released before the follow-up is scheduled, so others waiting for this session do not also
  // wait for that.
  file_lock.release();
  _schedule_background([this, session]() -> async::Awaitable<void> {
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  });
  // Addressed to the channel and chat where the work began, not to "system".
  co_return bus::OutboundMessage{
      .channel = origin_channel,
      .chat_id = origin_chat,
      .content = result.final_content.value_or("Background task completed.")};
}

async::Awaitable<std::optional<bus::OutboundMessage>> AgentLoop::_process_message(
    bus::InboundMessage msg, std::optional<std::string> session_key, ProgressCallback on_progress) {
  // Branches off before any lock is taken, because the session key of a system message is worked
  // out differently.
  if (msg.channel == "system") {
    auto pending = process_system_message(std::move(msg), std::move(session_key));
    auto reply = co_await std::move(pending);
    co_return reply;
  }
  log::info("Processing message from {}:{}: {}", msg.channel, msg.sender_id, cut(msg.content, 80));
  std::string key = session_key ? *session_key : msg.session_key();
  // Held from loading the session to saving it: other processes wait their turn.
  auto pending_file_lock = sessions_->lock(key);
  SessionManager::FileGuard file_lock = co_await std::move(pending_file_lock);
  auto session = sessions_->get_or_create(key);

  std::string trimmed = util::trim(msg.content);
  // A session named before its first message (the task-results session) keeps its name.
  if (!trimmed.empty() && !trimmed.starts_with("/") && !session->metadata.contains("auto_titled") &&
      session->messages.empty() && !session->title() && services_.title_generator) {
    // Runs beside the turn, so the answer does not wait for a title. The condition has to be
    // checked here, before the turn's messages are saved, since an empty message list is what
    // marks a first message. Text starting with "/" gets no title.
    auto generator = services_.title_generator;
    _schedule_background([generator, msg, key]() -> async::Awaitable<void> {
      auto pending = generator->generate(msg, key);
      co_await std::move(pending);
    });
  }

  // A command must be the whole message: " /NEW " starts a new session, while "/new please" goes
  // to the model as ordinary text.
  std::string command = util::to_lower(trimmed);
  if (command == "/new") {
    // Copied before clear() empties the session. Only the part not yet consolidated is taken: with
    // 10 messages and last_consolidated at 6, that is indexes 6 to 9.
    json::Array taken;
    for (size_t i = static_cast<size_t>(session->last_consolidated); i < session->messages.size();
         ++i)
      taken.push_back(session->messages[i]);
    session->clear();
    co_await sessions_->save_async(session);
    sessions_->invalidate(key);
    if (!taken.empty()) {
      // Archiving works on its own copy and runs in the background, so the confirmation is not
      // delayed by it.
      _schedule_background([this, taken]() -> async::Awaitable<void> {
        auto pending = memory_consolidator_->archive_messages(taken);
        co_await std::move(pending);
      });
    }
    co_return bus::OutboundMessage{
        .channel = msg.channel, .chat_id = msg.chat_id, .content = "New session started."};
  }
  if (command == "/help") {
    co_return bus::OutboundMessage{.channel = msg.channel,
                                   .chat_id = msg.chat_id,
                                   .content =
                                       "🐈 Corvane commands:\n/new — Start a new conversation\n"
                                       "/stop — Stop the current task\n/restart — Restart "
                                       "the bot\n/help — Show available commands"};
  }

  {
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  }

  tools::ToolContext ctx;
  ctx.channel = msg.channel;
  ctx.chat_id = msg.chat_id;
  if (auto* id = json::find(msg.metadata, "message_id"); id && !id->is_null())
    ctx.message_id = text_of(id);
  ctx.session_key = key;
  ctx.metadata = msg.metadata;
  ctx.capabilities = msg.capabilities;
  // ctx is passed to the loop by value, but the copies share this object. That is how deliveries
  // and messages recorded by tools during the turn can be read here afterwards.
  ctx.records = std::make_shared<tools::TurnRecords>();

  json::Array history = session->get_history(0);
  json::Array chunks;
  if (services_.knowledge) {
    auto retriever = services_.knowledge;
    // Repeated for each turn because a reload may have replaced knowledge_config_.
    retriever->configure(knowledge_config_);
    auto pending = retriever->retrieve_for_session(key, msg.content);
    chunks = co_await std::move(pending);
  }
  json::Array citations = build_knowledge_citations(chunks);

  json::Array attachments;
  if (auto* a = json::find(msg.metadata, "attachments"); a && a->is_array())
    attachments = a->get_array();
  // Counted as in process_system_message(), and again before history is moved from.
  size_t skip = 1 + history.size();
  json::Array initial = context_->build_messages(std::move(history), msg.content, msg.media,
                                                 attachments, chunks, msg.channel, msg.chat_id);

  auto raw_events = std::make_shared<std::vector<json::Object>>();
  // A callback from the caller replaces the bus one entirely: nothing is published as progress,
  // and raw_events stays empty for the timeline.
  ProgressCallback progress = on_progress ? on_progress : bus_progress(msg, raw_events);
  std::optional<bus::InboundMessage> origin = msg;
  auto pending_loop = _run_agent_loop(std::move(initial), std::move(origin), progress, ctx);
  LoopResult result = co_await std::move(pending_loop);

  json::Array assistant_attachments;
  for (const auto& a : ctx.records->delivered_files) assistant_attachments.push_back(a);
  for (const auto& a : ctx.records->delivered_images) assistant_attachments.push_back(a);

  std::optional<std::string> final_text = std::move(result.final_content);
  // On such channels, what the message tool sent counts as the answer. Its media become
  // attachments of the assistant message, and its text, unless empty, replaces the model's final
  // text. A file that cannot be registered is logged and skipped.
  if (msg.capabilities.message_tool_is_reply && ctx.records->message_sent) {
    for (const auto& path : ctx.records->sent_media) {
      if (!services_.attachment_store) break;
      try {
        assistant_attachments.push_back(
            services_.attachment_store->create_local(key, path, 30, ctx.message_id));
      } catch (const std::exception& e) {
        log::warning("Failed to bridge message(media) attachment {}", path);
      }
    }
    if (!ctx.records->sent_content.empty()) final_text = ctx.records->sent_content;
  }

  std::string text;
  if (!final_text) {
    // Only for the reply; this sentence is not written into the session's messages.
    text = "I've completed processing but have no response to give.";
  } else {
    // The values (the whole answer among them) are gathered only for a response template.
    std::optional<std::string> rendered;
    if (text::TemplateRenderer::is_set(templates_config_.response)) {
      json::Object values;
      values["content"] = *final_text;
      values["model"] = model_;
      values["channel"] = msg.channel;
      values["chat_id"] = msg.chat_id;
      values["session_key"] = key;
      values["sender_id"] = msg.sender_id;
      json::Array used;
      for (const auto& t : result.tools_used) used.push_back(json::Value(t));
      values["tools_used"] = used;
      rendered = renderer_->render(templates_config_.response, values);
    }
    // Without a template of its own the answer is the text itself; final_text keeps only that
    // there was one.
    text = rendered ? std::move(*rendered) : std::move(*final_text);
    // The stored answer is overwritten with the text that is sent, template included, so the
    // session shows what the user saw. Citations and attachments are kept with it.
    if (!result.messages.empty() && result.messages.back().is_object()) {
      json::Object& last = result.messages.back().as_object();
      if (text_of(json::find(last, "role")) == "assistant") {
        last["content"] = text;
        if (!citations.empty()) last["citations"] = citations;
        if (!assistant_attachments.empty()) last["attachments"] = assistant_attachments;
      }
    }
  }
  // A turn can end on something other than an assistant message, a tool result for example. The
  // attachments would then have no message to belong to, so one is added for them.
  bool ends_with_assistant =
      !result.messages.empty() && result.messages.back().is_object() &&
      text_of(json::find(result.messages.back().as_object(), "role")) == "assistant";
  if (!assistant_attachments.empty() && !ends_with_assistant) {
    json::Object extra;
    extra["role"] = "assistant";
    extra["content"] = final_text ? text : "";
    extra["attachments"] = assistant_attachments;
    if (!citations.empty()) extra["citations"] = citations;
    result.messages.push_back(std::move(extra));
  }

  // Must come first, because the timeline events are stored along with the messages it returns.
  auto saved = save_turn(*session, std::move(result.messages), skip);
  save_timeline_events(*session, saved, *raw_events);
  // The reflector gets its own copy of the turn: the session's messages change under it.
  json::Array turn_copy;
  if (services_.skill_reflector) turn_copy = json::Array(saved.begin(), saved.end());
  // A session that cannot be written (read-only workspace, full disk) does not lose the answer:
  // the reply carries the failure and the caller reports it after the answer.
  std::optional<std::string> save_error;
  try {
    auto pending_save = sessions_->save_async(session);
    co_await std::move(pending_save);
  } catch (const std::exception& e) {
    // A cancellation is not a failed save and must end the turn, so it is passed on.
    if (async::is_cancelled(e)) throw;
    save_error = e.what();
    log::error("Failed to save session {}: {}", key, e.what());
  }
  // The session is written or the failure noted by now; the follow-ups below run without holding
  // others up.
  file_lock.release();

  if (services_.skill_reflector) {
    auto reflector = services_.skill_reflector;
    // A copy, since result.tools_used is read again for the reply's metadata.
    auto tools_used = result.tools_used;
    _schedule_background(
        [reflector, key, turn = std::move(turn_copy), tools_used]() -> async::Awaitable<void> {
          auto pending = reflector->consider(key, turn, tools_used);
          co_await std::move(pending);
        });
  }
  // Consolidating now spares the next turn some of that work. The captured pointer keeps the
  // session alive until it is done.
  _schedule_background([this, session]() -> async::Awaitable<void> {
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  });

  // The message tool has already answered in the chat, so a reply would be a second answer.
  // Checked only now so that the turn is still saved and followed up.
  if (ctx.records->message_sent && !msg.capabilities.message_tool_is_reply) co_return std::nullopt;
  // Logged before text is moved into the reply, and cut to 120 characters.
  log::info("Response to {}:{}: {}", msg.channel, msg.chat_id, cut(text, 120));
  bus::OutboundMessage reply{.channel = msg.channel,
                             .chat_id = msg.chat_id,
                             .content = std::move(text),
                             .metadata = msg.metadata};
  // The underscore keys are added only when there is something to tell, so a reader can test for
  // their presence, as process_direct() does with "_model_error".
  if (!citations.empty()) reply.metadata["_citations"] = citations;
  if (!result.tools_used.empty()) {
    json::Array used;
    for (const auto& t : result.tools_used) used.push_back(json::Value(t));
    reply.metadata["_tools_used"] = std::move(used);
  }
  if (!assistant_attachments.empty()) reply.metadata["_attachments"] = assistant_attachments;
  if (result.model_failed) reply.metadata["_model_error"] = true;
  if (save_error) reply.metadata["_save_error"] = *save_error;
  co_return reply;
}

}  // namespace corvane::agent
