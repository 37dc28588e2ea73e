// AgentLoop assembly, live reconfiguration and the message flow of a turn.
#include "corvane/agent/agent_loop.hpp"

#include <sys/stat.h>

#include <set>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/memory.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/agent/templates_engine.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/tools/filesystem.hpp"
#include "corvane/tools/network_guard.hpp"
#include "corvane/tools/shell.hpp"
#include "corvane/tools/web_fetch.hpp"
#include "corvane/tools/web_search.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

namespace {

constexpr size_t kToolResultSaveLimit = 16000;

std::optional<long long> file_mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string cut(std::string_view text, size_t n) {
  if (util::utf8_length(text) <= n) return std::string(text);
  return std::string(util::utf8_prefix(text, n)) + "...";
}

std::string lower_trim(std::string_view text) { return util::to_lower(util::trim(text)); }

std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return json::dump_compact(*v);
}

}  // namespace

AgentLoop::AgentLoop(async::Executor executor, bus::MessageBus& bus,
                     std::shared_ptr<providers::LLMProvider> provider, AgentLoopOptions options)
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
      config_path_(options.config_path) {
  if (options.creative_config) {
    creative_config_ = *options.creative_config;
  } else {
    try {
      auto path = config_path_.value_or(config::get_config_path());
      if (fs::exists(path)) creative_config_ = config::load_config(path).creative;
    } catch (const std::exception&) {
      creative_config_ = config::CreativeConfig{};
    }
  }
  context_ = std::make_unique<ContextBuilder>(workspace_);
  renderer_ = std::make_unique<TemplateRenderer>();
  sessions_ = options.session_manager ? options.session_manager
                                      : std::make_shared<SessionManager>(workspace_);
  audit_ = std::make_unique<records::AuditLogger>(workspace_);
  memory_consolidator_ = std::make_unique<MemoryConsolidator>(
      workspace_, provider_, model_, sessions_, context_window_tokens_,
      [this](const json::Array& history, std::string_view current,
             const std::optional<std::string>& channel, const std::optional<std::string>& chat_id) {
        return context_->build_messages(history, current, {}, {}, {}, channel, chat_id);
      },
      [this] { return tools_.get_definitions(); }, templates_config_);
  if (config_path_) config_mtime_ns_ = file_mtime_ns(*config_path_);
  register_default_tools();
}

AgentLoop::~AgentLoop() {
  for (auto& [key, tasks] : active_tasks_)
    for (auto& [id, task] : tasks) task.cancel();
  for (auto& [id, task] : background_tasks_) task.cancel();
}

void AgentLoop::register_default_tools() {
  std::optional<fs::path> allowed;
  if (restrict_to_workspace_) allowed = workspace_;
  std::vector<fs::path> extra_read;
  if (allowed) extra_read.push_back(builtin_skills_dir());
  tools_.register_tool(std::make_shared<tools::ReadFileTool>(workspace_, allowed, extra_read));
  tools_.register_tool(std::make_shared<tools::WriteFileTool>(workspace_, allowed));
  tools_.register_tool(std::make_shared<tools::EditFileTool>(workspace_, allowed));
  tools_.register_tool(std::make_shared<tools::ListDirTool>(workspace_, allowed));
  auto guard = std::make_shared<tools::NetworkGuard>();
  tools::ExecToolOptions exec;
  exec.working_dir = workspace_.string();
  exec.timeout_s = exec_config_.timeout;
  exec.path_append = exec_config_.path_append;
  exec.restrict_to_workspace = restrict_to_workspace_;
  exec.clock = clock_;
  exec.contains_internal_url = [guard](std::string command) {
    return guard->contains_internal_url(std::move(command));
  };
  tools_.register_tool(std::make_shared<tools::ExecTool>(exec));
  tools_.register_tool(std::make_shared<tools::WebSearchTool>(web_search_config_, web_proxy_));
  tools::WebFetchOptions fetch;
  fetch.proxy = web_proxy_;
  tools_.register_tool(
      std::make_shared<tools::WebFetchTool>(fetch, tools::process_environment(), guard));
}

void AgentLoop::_ensure_current_provider() {
  if (!config_path_ || !fs::exists(*config_path_)) return;
  auto mtime = file_mtime_ns(*config_path_);
  if (!mtime || mtime == config_mtime_ns_) return;
  log::info("Config file changed, reloading provider...");
  config::Config cfg = config::load_config(*config_path_);  // failures fail the turn
  config_mtime_ns_ = mtime;
  std::shared_ptr<providers::LLMProvider> provider = providers::make_provider(cfg, executor_);
  provider_ = provider;
  memory_consolidator_->set_provider(provider);
  model_ = cfg.agents.defaults.model;
  memory_consolidator_->set_model(model_);
  knowledge_config_ = cfg.tools.knowledge;
  creative_config_ = cfg.creative;
  templates_config_ = cfg.templates;
  memory_consolidator_->set_templates(templates_config_);
  log::info("Provider reloaded: {} / {}", cfg.agents.defaults.provider, model_);
}

async::Awaitable<void> AgentLoop::_connect_mcp() {
  if (mcp_connected_ || mcp_connecting_ || mcp_servers_.empty()) co_return;
  if (!mcp_connector) {
    // Nothing can connect in this build; tell once and keep working with the built-in tools.
    mcp_connected_ = true;
    log::warning("MCP servers are configured but MCP support is not available; ignoring them");
    co_return;
  }
  mcp_connecting_ = true;
  try {
    auto connector = mcp_connector;
    auto pending = connector->connect_all(mcp_servers_, tools_);
    co_await std::move(pending);
    mcp_connected_ = true;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) {
      mcp_connecting_ = false;
      throw;
    }
    log::error("Failed to connect MCP servers (will retry next message): {}", e.what());
  }
  mcp_connecting_ = false;
}

void AgentLoop::_schedule_background(std::function<async::Awaitable<void>()> operation) {
  std::uint64_t id = next_task_id_++;
  auto body = [](AgentLoop* self, std::uint64_t id,
                 std::function<async::Awaitable<void>()> op) -> async::Awaitable<void> {
    struct Remove {
      AgentLoop* self;
      std::uint64_t id;
      ~Remove() { self->background_tasks_.erase(id); }
    } remove{self, id};
    try {
      co_await op();
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::error("Background task failed: {}", e.what());
    }
  };
  auto task = async::Task<void>::spawn(executor_, body(this, id, std::move(operation)));
  if (!task.done()) background_tasks_.emplace(id, std::move(task));
}

async::Awaitable<void> AgentLoop::close_mcp() {
  while (!background_tasks_.empty()) {
    auto tasks = background_tasks_;
    for (auto& [id, task] : tasks) co_await task.join();
    for (auto& [id, task] : tasks) background_tasks_.erase(id);
  }
  if (mcp_connector && mcp_connected_) {
    try {
      auto connector = mcp_connector;
      co_await connector->close();
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::debug("MCP close failure ignored: {}", e.what());
    }
  }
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
      auto pending = bus_.consume_inbound_for(std::chrono::seconds(1), *clock_);
      next = co_await std::move(pending);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::error("Error consuming inbound message: {}, continuing...", e.what());
      continue;
    }
    if (!next) continue;
    bus::InboundMessage msg = std::move(*next);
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
      std::string key = msg.session_key();
      std::uint64_t id = next_task_id_++;
      auto task = async::Task<void>::spawn(executor_, run_turn_task(std::move(msg), key, id));
      if (!task.done()) active_tasks_[key].emplace_back(id, std::move(task));
    }
  }
}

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
      if (it->second.empty()) self->active_tasks_.erase(it);
    }
  } remove{this, key, id};
  auto pending = _dispatch(std::move(msg));
  co_await std::move(pending);
}

void AgentLoop::stop() {
  running_ = false;
  log::info("Agent loop stopping");
}

async::Awaitable<void> AgentLoop::_dispatch(bus::InboundMessage msg) {
  co_await _connect_mcp();
  std::string key = msg.session_key();
  auto pending_lock = processing_locks_.lock(key);
  auto guard = co_await std::move(pending_lock);
  std::optional<bus::OutboundMessage> reply;
  bool failed = false;
  try {
    auto pending = _process_message(msg, std::nullopt, nullptr);
    reply = co_await std::move(pending);
  } catch (const std::exception& e) {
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
                                               .content = "Sorry, I encountered an error."});
  } else if (reply) {
    bus_.publish_outbound(std::move(*reply));
  } else if (msg.channel == "cli") {
    bus_.publish_outbound(bus::OutboundMessage{
        .channel = msg.channel, .chat_id = msg.chat_id, .content = "", .metadata = msg.metadata});
  }
}

async::Awaitable<std::string> AgentLoop::process_direct(std::string content,
                                                        std::string session_key,
                                                        std::string channel, std::string chat_id,
                                                        ProgressCallback on_progress) {
  co_await _connect_mcp();
  bus::InboundMessage msg;
  msg.channel = std::move(channel);
  msg.sender_id = "user";
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  std::optional<std::string> key = std::move(session_key);
  auto pending = _process_message(std::move(msg), std::move(key), std::move(on_progress));
  auto reply = co_await std::move(pending);
  co_return reply ? reply->content : std::string();
}

// ---------------------------------------------------------------------------------------------
// One message

ProgressCallback AgentLoop::bus_progress(const bus::InboundMessage& msg,
                                         std::shared_ptr<std::vector<json::Object>> events) {
  bus::MessageBus* bus = &bus_;
  std::string channel = msg.channel;
  std::string chat_id = msg.chat_id;
  json::Object base = msg.metadata;
  return [bus, channel, chat_id, base, events](ProgressEvent ev) -> async::Awaitable<void> {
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
    co_return;
  };
}

async::Awaitable<std::optional<bus::OutboundMessage>> AgentLoop::process_system_message(
    bus::InboundMessage msg, std::optional<std::string> /*session_key*/) {
  std::string origin_channel = "cli";
  std::string origin_chat = msg.chat_id;
  if (auto colon = msg.chat_id.find(':'); colon != std::string::npos) {
    origin_channel = msg.chat_id.substr(0, colon);
    origin_chat = msg.chat_id.substr(colon + 1);
  }
  log::info("Processing system message from {}", msg.sender_id);
  std::string key = msg.session_key_override && !msg.session_key_override->empty()
                        ? *msg.session_key_override
                        : origin_channel + ":" + origin_chat;
  auto session = sessions_->get_or_create(key);
  {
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

  json::Array history = session->get_history(0);
  json::Array messages =
      context_->build_messages(history, msg.content, {}, {}, {}, origin_channel, origin_chat,
                               msg.sender_id == "subagent" ? "assistant" : "user");
  size_t skip = 1 + history.size();
  std::optional<bus::InboundMessage> origin = msg;
  auto pending_loop = _run_agent_loop(std::move(messages), std::move(origin), nullptr, ctx);
  LoopResult result = co_await std::move(pending_loop);
  _save_turn(*session, result.messages, skip);
  sessions_->save(session);
  _schedule_background([this, session]() -> async::Awaitable<void> {
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  });
  co_return bus::OutboundMessage{
      .channel = origin_channel,
      .chat_id = origin_chat,
      .content = result.final_content.value_or("Background task completed.")};
}

async::Awaitable<std::optional<bus::OutboundMessage>> AgentLoop::_process_message(
    bus::InboundMessage msg, std::optional<std::string> session_key, ProgressCallback on_progress) {
  if (msg.channel == "system") {
    auto pending = process_system_message(std::move(msg), std::move(session_key));
    auto reply = co_await std::move(pending);
    co_return reply;
  }
  log::info("Processing message from {}:{}: {}", msg.channel, msg.sender_id, cut(msg.content, 80));
  std::string key = session_key ? *session_key : msg.session_key();
  auto session = sessions_->get_or_create(key);

  std::string trimmed = util::trim(msg.content);
  if (!trimmed.empty() && !trimmed.starts_with("/") && !session->metadata.contains("auto_titled") &&
      session->messages.empty() && title_generator) {
    auto generator = title_generator;
    _schedule_background([generator, key]() -> async::Awaitable<void> {
      auto pending = generator->generate(key);
      co_await std::move(pending);
    });
  }

  std::string command = util::to_lower(trimmed);
  if (command == "/new") {
    json::Array taken;
    for (size_t i = static_cast<size_t>(session->last_consolidated); i < session->messages.size();
         ++i)
      taken.push_back(session->messages[i]);
    session->clear();
    sessions_->save(session);
    sessions_->invalidate(key);
    if (!taken.empty()) {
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
  ctx.records = std::make_shared<tools::TurnRecords>();

  json::Array history = session->get_history(0);
  json::Array chunks;
  if (knowledge) {
    auto retriever = knowledge;
    auto pending = retriever->retrieve_for_session(key, msg.content);
    chunks = co_await std::move(pending);
  }
  json::Array citations = _build_knowledge_citations(chunks);

  json::Array attachments;
  if (auto* a = json::find(msg.metadata, "attachments"); a && a->is_array())
    attachments = a->get_array();
  json::Array initial = context_->build_messages(history, msg.content, msg.media, attachments,
                                                 chunks, msg.channel, msg.chat_id);
  size_t skip = 1 + history.size();

  auto raw_events = std::make_shared<std::vector<json::Object>>();
  ProgressCallback progress = on_progress ? on_progress : bus_progress(msg, raw_events);
  std::optional<bus::InboundMessage> origin = msg;
  auto pending_loop = _run_agent_loop(std::move(initial), std::move(origin), progress, ctx);
  LoopResult result = co_await std::move(pending_loop);

  json::Array assistant_attachments;
  for (const auto& a : ctx.records->delivered_files) assistant_attachments.push_back(a);
  for (const auto& a : ctx.records->delivered_images) assistant_attachments.push_back(a);

  std::optional<std::string> final_text = result.final_content;
  if (msg.channel == "web" && ctx.records->message_sent) {
    for (const auto& path : ctx.records->sent_media) {
      if (!attachment_store) break;
      try {
        assistant_attachments.push_back(
            attachment_store->create_local(key, path, 30, ctx.message_id));
      } catch (const std::exception& e) {
        log::warning("Failed to bridge message(media) attachment {}", path);
      }
    }
    if (!ctx.records->sent_content.empty()) final_text = ctx.records->sent_content;
  }

  std::string text;
  if (!final_text) {
    text = "I've completed processing but have no response to give.";
  } else {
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
    auto rendered = renderer_->render(templates_config_.response, values);
    text = rendered ? *rendered : *final_text;
    if (!result.messages.empty() && result.messages.back().is_object()) {
      json::Object& last = result.messages.back().as_object();
      if (text_of(json::find(last, "role")) == "assistant") {
        json::Object copy = last;
        copy["content"] = text;
        if (!citations.empty()) copy["citations"] = citations;
        if (!assistant_attachments.empty()) copy["attachments"] = assistant_attachments;
        last = std::move(copy);
      }
    }
  }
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

  json::Array saved = _save_turn(*session, result.messages, skip);
  _save_timeline_events(*session, saved, *raw_events);
  sessions_->save(session);

  if (skill_reflector) {
    auto reflector = skill_reflector;
    auto tools_used = result.tools_used;
    _schedule_background([reflector, key, saved, tools_used]() -> async::Awaitable<void> {
      auto pending = reflector->consider(key, saved, tools_used);
      co_await std::move(pending);
    });
  }
  _schedule_background([this, session]() -> async::Awaitable<void> {
    auto pending = memory_consolidator_->maybe_consolidate_by_tokens(session);
    co_await std::move(pending);
  });

  if (ctx.records->message_sent && msg.channel != "web") co_return std::nullopt;
  log::info("Response to {}:{}: {}", msg.channel, msg.chat_id, cut(text, 120));
  bus::OutboundMessage reply{
      .channel = msg.channel, .chat_id = msg.chat_id, .content = text, .metadata = msg.metadata};
  if (!citations.empty()) reply.metadata["_citations"] = citations;
  if (!assistant_attachments.empty()) reply.metadata["_attachments"] = assistant_attachments;
  co_return reply;
}

// ---------------------------------------------------------------------------------------------
// Saving

json::Array AgentLoop::_save_turn(Session& session, const json::Array& messages,
                                  size_t skip) const {
  json::Array saved;
  for (size_t i = skip; i < messages.size(); ++i) {
    if (!messages[i].is_object()) continue;
    json::Object entry = messages[i].get_object();
    std::string role = text_of(json::find(entry, "role"));
    const json::Value* content = json::find(entry, "content");
    if (role == "assistant") {
      bool has_content = content && !content->is_null() &&
                         !(content->is_string() && content->get_string().empty());
      const json::Value* calls = json::find(entry, "tool_calls");
      bool has_calls = calls && calls->is_array() && !calls->get_array().empty();
      const json::Value* att = json::find(entry, "attachments");
      bool has_att = att && att->is_array() && !att->get_array().empty();
      if (!has_content && !has_calls && !has_att) continue;
    } else if (role == "tool") {
      if (content && content->is_string() &&
          util::utf8_length(content->get_string()) > kToolResultSaveLimit) {
        entry["content"] =
            std::string(util::utf8_prefix(content->get_string(), kToolResultSaveLimit)) +
            "\n... (truncated)";
      }
    } else if (role == "user") {
      if (content && content->is_string()) {
        std::string stripped = strip_metadata_prefix(content->get_string());
        if (util::trim(stripped).empty()) continue;
        entry["content"] = stripped;
      } else if (content && content->is_array()) {
        json::Array blocks;
        for (const auto& block : content->get_array()) {
          if (!block.is_object()) continue;
          json::Object b = block.get_object();
          std::string type = text_of(json::find(b, "type"));
          if (type == "text") {
            std::string stripped = strip_metadata_prefix(text_of(json::find(b, "text")));
            if (util::trim(stripped).empty()) continue;
            b["text"] = stripped;
            blocks.push_back(std::move(b));
          } else if (type == "image_url") {
            std::string url;
            if (auto* iu = json::find(b, "image_url"); iu && iu->is_object())
              url = text_of(json::find(iu->get_object(), "url"));
            if (url.starts_with("data:image/")) {
              std::string path;
              if (auto* meta = json::find(b, "_meta"); meta && meta->is_object())
                path = text_of(json::find(meta->get_object(), "path"));
              json::Object text_block;
              text_block["type"] = "text";
              text_block["text"] = path.empty() ? "[image]" : "[image: " + path + "]";
              blocks.push_back(std::move(text_block));
            } else {
              blocks.push_back(std::move(b));
            }
          } else {
            blocks.push_back(std::move(b));
          }
        }
        if (blocks.empty()) continue;
        entry["content"] = std::move(blocks);
      }
    }
    if (!entry.contains("timestamp")) entry["timestamp"] = timestamp();
    session.messages.push_back(entry);
    saved.push_back(std::move(entry));
  }
  session.updated_at = timestamp();
  return saved;
}

void AgentLoop::_save_timeline_events(Session& session, const json::Array& saved,
                                      const std::vector<json::Object>& raw_events) {
  if (raw_events.empty()) return;
  std::string turn_id;
  for (const auto& entry : saved) {
    if (!entry.is_object()) continue;
    const auto& obj = entry.get_object();
    if (text_of(json::find(obj, "role")) != "user") continue;
    std::string ts = text_of(json::find(obj, "timestamp"));
    if (!ts.empty()) {
      turn_id = ts;
      break;
    }
  }
  if (turn_id.empty()) return;
  std::map<std::string, std::string> start_content;
  for (size_t n = 0; n < raw_events.size(); ++n) {
    const json::Object& raw = raw_events[n];
    std::string type = text_of(json::find(raw, "type"));
    std::string tool_id = text_of(json::find(raw, "toolId"));
    std::string content = text_of(json::find(raw, "content"));
    std::string id;
    if (!tool_id.empty() && type == "tool_start") {
      id = tool_id + "-start";
      if (!content.empty()) start_content[tool_id] = content;
    } else if (!tool_id.empty() && type == "tool_end") {
      id = tool_id + "-end";
    } else if (!tool_id.empty() && type == "tool_error") {
      id = tool_id + "-error";
    } else {
      id = turn_id + "-progress-" + std::to_string(n);
    }
    if ((type == "tool_end" || type == "tool_error") && start_content.contains(tool_id))
      content = start_content[tool_id];
    json::Object event;
    event["id"] = id;
    event["type"] = type;
    event["content"] = content;
    event["timestamp"] = raw.contains("timestamp") ? raw.at("timestamp") : json::Value(nullptr);
    event["turnId"] = turn_id;
    event["toolId"] = raw.contains("toolId") ? raw.at("toolId") : json::Value(nullptr);
    event["toolName"] = raw.contains("toolName") ? raw.at("toolName") : json::Value(nullptr);
    event["duration"] = raw.contains("duration") ? raw.at("duration") : json::Value(nullptr);
    event["detail"] = raw.contains("detail") ? raw.at("detail") : json::Value(nullptr);
    session.timeline_events.push_back(std::move(event));
  }
}

json::Array AgentLoop::_build_knowledge_citations(const json::Array& chunks) {
  json::Array citations;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& chunk : chunks) {
    if (!chunk.is_object()) continue;
    const auto& c = chunk.get_object();
    std::string kb_id = text_of(json::find(c, "knowledge_base_id"));
    std::string doc_id = text_of(json::find(c, "document_id"));
    std::string chunk_id = text_of(json::find(c, "id"));
    if (!seen.insert({kb_id, doc_id, chunk_id}).second) continue;
    std::string excerpt = util::trim(text_of(json::find(c, "content")));
    if (util::utf8_length(excerpt) > 180)
      excerpt = std::string(util::utf8_prefix(excerpt, 177)) + "...";
    std::string kb_name = text_of(json::find(c, "knowledge_base_name"));
    if (kb_name.empty()) kb_name = kb_id.empty() ? "知识库" : kb_id;
    std::string doc_name = text_of(json::find(c, "document_name"));
    if (doc_name.empty()) doc_name = doc_id.empty() ? "文档" : doc_id;
    json::Object citation;
    citation["id"] = chunk_id;
    citation["knowledge_base_id"] = kb_id;
    citation["knowledge_base_name"] = kb_name;
    citation["document_id"] = doc_id;
    citation["document_name"] = doc_name;
    citation["excerpt"] = excerpt;
    citation["score"] = c.contains("score") ? c.at("score") : json::Value(nullptr);
    citations.push_back(std::move(citation));
    if (citations.size() >= 3) break;
  }
  return citations;
}

}  // namespace corvane::agent
