// The `gateway` command: builds the engine and the channel manager (strict allow-lists) on one
// event loop, serves until SIGINT or SIGTERM, and shuts down in a fixed order: MCP connections
// closed, the engine stopped (turns in flight get a grace period, then are cancelled; sessions
// are only ever written whole), the channels stopped last.
#include "corvane/cli/gateway_command.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/channels/manager.hpp"
#include "corvane/cli/console.hpp"
#include "corvane/cli/runtime_config.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// How long turns still running at shutdown may take to finish before they are cancelled.
constexpr auto kTurnGrace = std::chrono::seconds(10);

agent::AgentLoopOptions gateway_loop_options(const config::Config& cfg) {
  agent::AgentLoopOptions o;
  o.workspace = config::get_workspace_path(cfg.agents.defaults.workspace);
  if (!cfg.agents.defaults.model.empty()) o.model = cfg.agents.defaults.model;
  o.max_iterations = static_cast<int>(cfg.agents.defaults.max_tool_iterations);
  o.context_window_tokens = cfg.agents.defaults.context_window_tokens;
  o.web_search_config = cfg.tools.web.search;
  if (cfg.tools.web.proxy && !cfg.tools.web.proxy->empty()) o.web_proxy = cfg.tools.web.proxy;
  o.exec_config = cfg.tools.exec;
  o.knowledge_config = cfg.tools.knowledge;
  o.restrict_to_workspace = cfg.tools.restrict_to_workspace;
  o.mcp_servers = cfg.tools.mcp_servers;
  o.channels_config = cfg.channels;
  o.templates_config = cfg.templates;
  o.creative_config = cfg.creative;
  return o;
}

struct Run {
  agent::AgentLoop* loop;
  channels::ChannelManager* manager;
  Console* console;
  bool interrupted = false;
};

async::Awaitable<void> serve(Run* run) {
  auto ex = co_await asio::this_coro::executor;
  auto engine = async::Task<void>::spawn(ex, run->loop->run());
  auto channels_task = async::Task<void>::spawn(ex, run->manager->start_all());
  async::OneShot<int> stop_signal;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([stop_signal](const boost::system::error_code& ec, int signo) mutable {
    if (!ec) stop_signal.set_value(signo);
  });
  // Serves until a signal, or until both the engine and the channels ended by themselves.
  while (!stop_signal.ready() && !(engine.done() && channels_task.done())) {
    auto pending = stop_signal.wait_for(std::chrono::milliseconds(200));
    std::optional<int> signo = co_await std::move(pending);
    (void)signo;
  }
  signals.cancel();
  if (stop_signal.ready()) {
    run->interrupted = true;
    run->console->print_line();
    run->console->print_line("Shutting down...");
  }
  // Shutdown order: MCP connections, the engine (letting running turns finish), the channels.
  co_await run->loop->close_mcp();
  run->loop->stop();
  co_await engine.join();
  auto deadline = async::real_time().now() + kTurnGrace;
  while (run->loop->active_turn_count() > 0 && async::real_time().now() < deadline)
    co_await async::sleep(std::chrono::milliseconds(50));
  if (run->loop->active_turn_count() > 0)
    log::warning("Cancelling {} turn(s) still running", run->loop->active_turn_count());
  co_await run->manager->stop_all();
  channels_task.cancel();
  co_await channels_task.join();
}

}  // namespace

int run_gateway_command(const GatewayCommandOptions& options) {
  if (options.verbose)
    log::init(log::Level::debug);
  else
    log::init(log::Level::info);
  config::Config cfg = load_runtime_config(options.config, options.workspace);
  long long port = options.port.value_or(cfg.gateway.port);
  Console console;
  console.print_line(std::string(kLogo) + " Starting Corvane gateway version " +
                     std::string(kVersion) + " on port " + std::to_string(port) + "...");

  std::filesystem::path workspace = config::get_workspace_path(cfg.agents.defaults.workspace);
  for (const auto& created : agent::sync_workspace_templates(workspace))
    console.print_line("  Created " + created, style::dim);
  std::optional<std::string> workspace_option = options.workspace;
  auto store = std::make_shared<config::ConfigStore>(
      config::get_config_path(), cfg, [workspace_option](config::Config& c) {
        if (workspace_option) c.agents.defaults.workspace = *workspace_option;
      });

  asio::io_context io;
  bus::MessageBus bus;
  std::shared_ptr<providers::LLMProvider> provider;
  try {
    provider = providers::make_provider(cfg, io.get_executor());
  } catch (const providers::ProviderSetupError& e) {
    for (const auto& line : e.lines()) console.print_line(line, style::red);
    return 1;
  }
  agent::AgentServices services;
  services.config = store;
  auto loop = std::make_unique<agent::AgentLoop>(io.get_executor(), bus, provider,
                                                 gateway_loop_options(cfg), std::move(services));

  channels::ChannelManagerOptions manager_options;
  manager_options.strict_allow_from = true;
  manager_options.env.executor = io.get_executor();
  manager_options.env.media_dir = config::get_media_dir().string();
  std::unique_ptr<channels::ChannelManager> manager;
  try {
    manager = std::make_unique<channels::ChannelManager>(store, bus, manager_options);
  } catch (const channels::EmptyAllowFromError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  manager->watch_config();

  std::vector<std::string> names = manager->enabled_channels();
  if (!names.empty())
    console.print_line(console.styled("✓", style::green) +
                       " Channels enabled: " + util::join(names, ", "));
  else
    console.print_line("Warning: No channels enabled", style::yellow);
  std::fflush(stdout);

  Run run{loop.get(), manager.get(), &console};
  try {
    async::run_until_complete(io, serve(&run));
  } catch (const std::exception& e) {
    console.print_line();
    console.print_line("Error: Gateway crashed unexpectedly", style::red);
    console.print_line(e.what());
    manager.reset();
    loop.reset();
    io.restart();
    io.run_for(std::chrono::seconds(2));
    return 1;
  }
  // Turns that outlived the grace period are cancelled here and unwind on the loop.
  manager.reset();
  loop.reset();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  return 0;
}

}  // namespace corvane::cli
