// The `web` command: builds the engine, the web channel, the connection manager, the chat
// platform channels that are enabled (lenient allow-lists) and the HTTP application on one event
// loop, serves on 127.0.0.1 until interrupted, then shuts down in a fixed order.
#include "corvane/cli/web_command.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/attachment_registrar.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/memory.hpp"
#include "corvane/agent/scheduled_jobs.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/channels/manager.hpp"
#include "corvane/cli/console.hpp"
#include "corvane/cli/runtime_config.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/cron/delivery.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/knowledge/retriever.hpp"
#include "corvane/knowledge/service.hpp"
#include "corvane/log/log.hpp"
#include "corvane/mcp/connector.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/records/usage.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/creative_service.hpp"
#include "corvane/server/knowledge_desk.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// The outbound consumer of the web runtime: channel "web" goes to the web channel (and to a REST
// request waiting for it), other channels to the chat platform channel of that name. Progress is
// not filtered here.
async::Awaitable<void> dispatch_outbound(bus::MessageBus* bus, server::WebChannel* web,
                                         server::ChatService* chat,
                                         channels::ChannelManager* manager) {
  for (;;) {
    bus::OutboundMessage msg = co_await bus->consume_outbound();
    try {
      if (msg.channel == web->name()) {
        server::route_outbound(msg, *web, chat);
        continue;
      }
      channels::BaseChannel* channel = manager->get_channel(msg.channel);
      if (!channel) {
        log::warning("Unknown channel in web runtime: {}", msg.channel);
        continue;
      }
      co_await channel->send(std::move(msg));
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::error("Error dispatching outbound message: {}", e.what());
    }
  }
}

agent::AgentLoopOptions web_loop_options(const config::Config& cfg) {
  agent::AgentLoopOptions o = engine_options(cfg);
  o.session_titles = true;  // the browser's session list shows them
  return o;
}

// A scheduled job in the web runtime: it runs in its execution session; a result meant for a
// chat is kept in the target session (unless it ran there) and sent to it. There is no
// notification gate here.
async::Awaitable<std::optional<std::string>> run_web_job(agent::AgentLoop* loop,
                                                         agent::SessionManager* sessions,
                                                         bus::MessageBus* bus, cron::CronJob job) {
  std::string default_channel = "web";
  std::string default_chat = "web";
  auto running = agent::run_scheduled_job(*loop, job, default_channel, default_chat);
  agent::ScheduledRun run = co_await std::move(running);
  std::string channel = util::trim(job.payload.channel.value_or(""));
  if (channel.empty()) channel = "web";
  if (run.message_sent && channel != "web") co_return run.answer;
  std::string target = util::trim(job.payload.to.value_or(""));
  if (job.payload.deliver && !target.empty() && !run.answer.empty()) {
    if (cron::execution_session_key(job) != target)
      agent::persist_task_result(*sessions, target, job.name, job.payload.message, run.answer);
    bus::OutboundMessage out;
    out.channel = channel;
    out.chat_id = target;
    out.content = run.answer;
    bus->publish_outbound(std::move(out));
  }
  co_return run.answer;
}

struct Runtime {
  agent::AgentLoop* loop;
  cron::CronService* cron;
  bus::MessageBus* bus;
  server::WebChannel* web;
  channels::ChannelManager* channels;
  server::App* app;
  server::KnowledgeDesk* knowledge;
  Console* console;
  std::uint16_t port;
};

async::Awaitable<int> serve(Runtime rt) {
  auto ex = co_await asio::this_coro::executor;
  // Signals are caught from here on: one that arrives as soon as the start-up lines are out
  // still gets the orderly shutdown.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  async::OneShot<int> stop_requested;
  signals.async_wait([stop_requested](const boost::system::error_code& ec, int signo) mutable {
    if (!ec) stop_requested.set_value(signo);
  });
  rt.cron->start();
  rt.web->start();
  for (const std::string& name : rt.channels->enabled_channels()) {
    log::info("Starting {} channel in web runtime...", name);
    rt.channels->start_channel_background(name);
  }
  auto dispatcher = async::Task<void>::spawn(
      ex, dispatch_outbound(rt.bus, rt.web, &rt.app->chat_service(), rt.channels));
  auto engine = async::Task<void>::spawn(ex, rt.loop->run());

  net::HttpServer server(ex, std::move(rt.app->router()), rt.app->server_options(rt.port));
  bool crashed = false;
  try {
    server.start();
  } catch (const std::exception& e) {
    rt.console->print_line();
    rt.console->print_line(std::string("Error: ") + e.what(), style::red);
    crashed = true;
  }
  if (!crashed) {
    rt.app->set_port(server.port());
    rt.app->startup();
    std::string address = "http://127.0.0.1:" + std::to_string(server.port());
    if (rt.app->has_ui()) rt.console->print_line("✓ Web UI ready: " + address, style::green);
    rt.console->print_line("Serving the API and WebSocket on " + address);
    std::cout.flush();

    int signo = co_await stop_requested.wait();
    (void)signo;
    rt.console->print_line();
    rt.console->print_line("Shutting down...");
    rt.app->shutdown();
    co_await server.stop();
  }
  // Documents still being processed finish before the services they use go away.
  co_await rt.knowledge->drain();

  // Fixed order: engine, dispatcher, MCP connections, cron, engine stop, chat platform channels,
  // web channel.
  rt.loop->stop();
  engine.cancel();
  co_await engine.join();
  dispatcher.cancel();
  co_await dispatcher.join();
  co_await rt.loop->close_mcp();
  rt.cron->stop();
  rt.loop->stop();
  co_await rt.channels->stop_all();
  rt.web->stop();
  co_return crashed ? 1 : 0;
}

}  // namespace

int run_web_command(const WebCommandOptions& options) {
  config::Config cfg = load_runtime_config(options.config, options.workspace);
  Console console;
  log::init(options.verbose ? log::Level::debug : log::Level::info);
  console.print_line(std::string(kLogo) + " Starting Corvane Web UI on port " +
                     std::to_string(options.port) + "...");

  std::filesystem::path workspace = config::get_workspace_path(cfg.agents.defaults.workspace);
  for (const auto& created : agent::sync_workspace_templates(workspace))
    console.print_line("  Created " + created, style::dim);
  std::optional<std::string> workspace_option = options.workspace;
  auto store = std::make_shared<config::ConfigStore>(
      config::get_config_path(), cfg, [workspace_option](config::Config& c) {
        if (workspace_option) c.agents.defaults.workspace = *workspace_option;
      });

  asio::io_context io;
  ::signal(SIGPIPE, SIG_IGN);
  bus::MessageBus bus;
  std::string warning;
  auto provider = providers::make_provider_lenient(cfg, io.get_executor(), &warning);
  if (!warning.empty()) console.print_line(warning, style::yellow);
  auto sessions = std::make_shared<agent::SessionManager>(workspace);

  auto attachments = std::make_shared<records::AttachmentStore>(workspace);
  auto cron_service =
      std::make_shared<cron::CronService>(io.get_executor(), config::get_cron_dir() / "jobs.json");
  // The statistics endpoint reads the same database the engine records into.
  std::shared_ptr<records::UsageRecorder> usage;
  try {
    usage = std::make_shared<records::UsageRecorder>(workspace / "usage.sqlite3");
  } catch (const std::exception& e) {
    log::warning("Token usage will not be recorded: {}", e.what());
  }
  agent::AgentServices services;
  services.usage_recorder = usage;
  services.cron_service = cron_service;
  services.mcp_connector = std::make_shared<mcp::Connector>(io.get_executor());
  services.config = store;
  services.session_manager = sessions;
  services.attachment_store = agent::make_attachment_registrar(attachments);
  // One knowledge service for the engine's retrieval and the knowledge routes.
  auto knowledge_service = std::make_shared<knowledge::KnowledgeService>(
      workspace, knowledge::settings_from_config(cfg.tools.knowledge));
  services.knowledge = std::make_shared<knowledge::ServiceRetriever>(knowledge_service);
  agent::AgentLoop loop(io.get_executor(), bus, provider, web_loop_options(cfg),
                        std::move(services));
  {
    agent::AgentLoop* loop_ptr = &loop;
    agent::SessionManager* sessions_ptr = sessions.get();
    bus::MessageBus* bus_ptr = &bus;
    cron_service->on_job = [loop_ptr, sessions_ptr, bus_ptr](cron::CronJob job) {
      return run_web_job(loop_ptr, sessions_ptr, bus_ptr, std::move(job));
    };
  }

  server::CreativeServiceOptions creative_options;
  creative_options.settings = [store]() {
    try {
      store->reload_if_changed();
    } catch (const std::exception& e) {
      log::warning("Config file could not be reread: {}", e.what());
    }
    return store->current();
  };
  server::CreativeService creative(io.get_executor(), attachments, workspace,
                                   std::move(creative_options));

  server::WebChannel web(bus, {"*"});
  // The chat platforms run beside the browser; an allow-list that admits nobody is only a
  // warning here.
  channels::ChannelManagerOptions manager_options;
  manager_options.strict_allow_from = false;
  manager_options.env.executor = io.get_executor();
  manager_options.env.media_dir = config::get_media_dir().string();
  auto channel_manager = std::make_unique<channels::ChannelManager>(store, bus, manager_options);
  channel_manager->watch_config();

  server::ConnectionManager connections;
  server::AppOptions app_options;
  app_options.allowed_origins = options.allow_origins;
  app_options.attachments = attachments;
  app_options.extra.config_store = store;
  app_options.extra.memory_store = &loop.memory_consolidator().store();
  app_options.extra.usage_recorder = usage.get();
  app_options.extra.cron_service = cron_service.get();
  app_options.extra.creative_service = &creative;
  records::AuditLogger knowledge_audit(workspace, store);
  auto read_knowledge_settings = [store] {
    store->reload_if_changed();
    return store->current()->tools.knowledge;
  };
  server::KnowledgeDesk knowledge_desk(io.get_executor(), knowledge_service,
                                       read_knowledge_settings, workspace, &knowledge_audit);
  app_options.extra.knowledge = &knowledge_desk;
  app_options.extra.channel_manager = channel_manager.get();
  auto app = server::create_app(bus, sessions, workspace, connections, web, app_options);

  if (!app->has_ui()) {
    console.print_line("Web UI assets were not found for this source checkout.", style::yellow);
    console.print_line(
        "  Build them once: cd frontend && npm ci && npm run build (then open port " +
            std::to_string(options.port) + ")",
        style::yellow);
    console.print_line(
        "  Or run the development server: cd frontend && npm run dev, and open port 5173",
        style::yellow);
  }
  std::vector<std::string> channel_names = channel_manager->enabled_channels();
  if (!channel_names.empty())
    console.print_line(console.styled("✓", style::green) +
                       " Channels enabled: " + util::join(channel_names, ", "));

  Runtime rt{&loop,     cron_service.get(), &bus,     &web,        channel_manager.get(),
             app.get(), &knowledge_desk,    &console, options.port};
  int status = async::run_until_complete(io, serve(rt));
  // Let the tasks stopped during shutdown (the cron timer among them) unwind while the objects
  // they refer to still exist.
  io.restart();
  io.run_for(std::chrono::seconds(2));
  channel_manager.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  return status;
}

}  // namespace corvane::cli
