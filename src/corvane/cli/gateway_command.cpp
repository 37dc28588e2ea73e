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
#include <sstream>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/scheduled_jobs.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/channels/manager.hpp"
#include "corvane/cli/console.hpp"
#include "corvane/cli/runtime_config.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/heartbeat/service.hpp"
#include "corvane/log/log.hpp"
#include "corvane/mcp/connector.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// How long turns still running at shutdown may take to finish before they are cancelled.
constexpr auto kTurnGrace = std::chrono::seconds(10);

// A scheduled job in the gateway: its answer reaches the job's chat only when the job asks for
// delivery, the message tool did not already send to that chat, and the notification gate
// judges it worth a message.
async::Awaitable<std::optional<std::string>> run_gateway_job(agent::AgentLoop* loop,
                                                             bus::MessageBus* bus,
                                                             cron::CronJob job) {
  // Fallback destination handed to run_scheduled_job() along with the job.
  std::string default_channel = "cli";
  std::string default_chat = "direct";
  auto running = agent::run_scheduled_job(*loop, job, default_channel, default_chat);
  agent::ScheduledRun run = co_await std::move(running);
  // The early return comes before the gate, so an answer that was already sent is not judged or
  // published a second time.
  if (run.message_sent) co_return run.answer;
  // A missing or blank `to` becomes an empty target, which rules out delivery whatever the deliver
  // flag says. The gate is consulted only once these cheaper checks have passed.
  std::string target = util::trim(job.payload.to.value_or(""));
  if (job.payload.deliver && !target.empty() && !run.answer.empty()) {
    auto [provider, model] = loop->current_provider();
    // Copies, because the gate takes its arguments by move while run.answer is still needed for
    // the outbound message and the return value.
    std::string answer = run.answer;
    std::string instruction = job.payload.message;
    auto gate = heartbeat::evaluate_response(std::move(answer), std::move(instruction),
                                             std::move(provider), std::move(model));
    bool notify = co_await std::move(gate);
    if (notify) {
      // A missing or blank channel name falls back to "cli", so a job with only `to` set still
      // gets a complete address.
      std::string channel = util::trim(job.payload.channel.value_or(""));
      bus::OutboundMessage out;
      out.channel = channel.empty() ? "cli" : channel;
      out.chat_id = target;
      out.content = run.answer;
      bus->publish_outbound(std::move(out));
    }
  }
  // The answer is returned whether or not it was delivered; the gate decides only about the chat
  // message.
  co_return run.answer;
}

// Heartbeat turns run in the "heartbeat" session on the chat picked as its target; their
// progress is not shown anywhere.
async::Awaitable<std::string> run_heartbeat_tasks(agent::AgentLoop* loop,
                                                  channels::ChannelManager* manager,
                                                  std::string tasks) {
  // The target is worked out on each run from the sessions and enabled channels of that moment, so
  // it can follow the user from one chat to another between heartbeats.
  auto [channel, chat_id] =
      heartbeat::pick_target(loop->sessions().list_sessions(), manager->enabled_channels());
  agent::ProgressCallback quiet = [](agent::ProgressEvent) -> async::Awaitable<void> { co_return; };
  std::string session = "heartbeat";
  auto pending = loop->process_direct(std::move(tasks), std::move(session), std::move(channel),
                                      std::move(chat_id), std::move(quiet));
  std::string answer = co_await std::move(pending);
  co_return answer;
}

// Picks the target when the response is ready and publishes it on the bus. A "cli" target means
// there is no channel chat to notify, so the response is dropped without a message.
async::Awaitable<void> notify_heartbeat(agent::AgentLoop* loop, channels::ChannelManager* manager,
                                        bus::MessageBus* bus, std::string response) {
  auto [channel, chat_id] =
      heartbeat::pick_target(loop->sessions().list_sessions(), manager->enabled_channels());
  if (channel == "cli") co_return;
  bus::OutboundMessage out;
  out.channel = channel;
  out.chat_id = chat_id;
  out.content = std::move(response);
  bus->publish_outbound(std::move(out));
}

// Borrowed pointers to the objects that run_gateway_command() owns. They must stay alive until
// serve() has finished, which holds because that function blocks on serve() before it resets any
// of them.
struct Run {
  agent::AgentLoop* loop;
  channels::ChannelManager* manager;
  cron::CronService* cron;
  heartbeat::HeartbeatService* heartbeat;
  Console* console;
  bool interrupted = false;
};

// Starts the services, waits for a reason to end, then takes them down in order. The engine and
// the channels run as separate tasks beside this coroutine, and both are joined before it returns,
// so on a normal return neither task still uses the objects the caller is about to destroy.
async::Awaitable<void> serve(Run* run) {
  auto ex = co_await asio::this_coro::executor;
  run->cron->start();
  run->heartbeat->start();
  auto engine = async::Task<void>::spawn(ex, run->loop->run());
  auto channels_task = async::Task<void>::spawn(ex, run->manager->start_all());
  async::OneShot<int> stop_signal;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // The handler works on its own copy of stop_signal, so setting the value there must be visible
  // through the copy the loop below polls. A cancelled wait arrives with an error code and leaves
  // the signal unset.
  signals.async_wait([stop_signal](const boost::system::error_code& ec, int signo) mutable {
    if (!ec) stop_signal.set_value(signo);
  });
  // Serves until a signal, or until both the engine and the channels ended by themselves.
  while (!stop_signal.ready() && !(engine.done() && channels_task.done())) {
    // A signal ends this wait early. The 200 ms limit exists for the other exit condition: nothing
    // here wakes the loop when the two tasks end, so done() has to be polled. The result is
    // ignored because the loop condition checks ready() again.
    auto pending = stop_signal.wait_for(std::chrono::milliseconds(200));
    std::optional<int> signo = co_await std::move(pending);
    (void)signo;
  }
  // Needed when the loop ended without a signal, as the wait would otherwise stay pending; after a
  // signal there is nothing left to cancel.
  signals.cancel();
  if (stop_signal.ready()) {
    run->interrupted = true;
    run->console->print_line();
    run->console->print_line("Shutting down...");
  }
  // Shutdown order: MCP connections, heartbeat, cron, the engine (letting running turns
  // finish), the channels.
  co_await run->loop->close_mcp();
  run->heartbeat->stop();
  run->cron->stop();
  run->loop->stop();
  // Joining covers only the engine's run() coroutine. Turns are counted separately, hence the
  // polling of active_turn_count() that follows.
  co_await engine.join();
  // With a 10 second grace and a 50 ms pause between checks, the loop makes about 200 checks at
  // most, and leaves as soon as the count reaches zero.
  auto deadline = async::real_time().now() + kTurnGrace;
  while (run->loop->active_turn_count() > 0 && async::real_time().now() < deadline)
    co_await async::sleep(std::chrono::milliseconds(50));
  // Only the warning is given here; the turns themselves are cancelled when run_gateway_command()
  // destroys the loop.
  if (run->loop->active_turn_count() > 0)
    log::warning("Cancelling {} turn(s) still running", run->loop->active_turn_count());
  // The channels stay up through the grace period, so a turn that finishes within it still has a
  // channel to answer through.
  co_await run->manager->stop_all();
  // start_all() may still be running, so its task is cancelled and then joined; the manager must
  // not be destroyed under it.
  channels_task.cancel();
  co_await channels_task.join();
}

}  // namespace

// Builds the parts in dependency order, wires them together with callbacks, then blocks in
// serve(). Returns 1 if the provider or the channel manager cannot be set up or if serve() throws,
// and 0 after a normal shutdown.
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
  // Captured by value in the callback, which puts the --workspace choice back on a Config it is
  // given, so the command line wins over the file. Without the option the Config is left as it is.
  std::optional<std::string> workspace_option = options.workspace;
  auto store = std::make_shared<config::ConfigStore>(
      config::get_config_path(), cfg, [workspace_option](config::Config& c) {
        if (workspace_option) c.agents.defaults.workspace = *workspace_option;
      });

  // Declared before the parts that use the executor or refer to the bus, so that on every return
  // path these two are destroyed after them.
  asio::io_context io;
  bus::MessageBus bus;
  std::shared_ptr<providers::LLMProvider> provider;
  try {
    provider = providers::make_provider(cfg, io.get_executor());
  } catch (const providers::ProviderSetupError& e) {
    for (const auto& line : e.lines()) console.print_line(line, style::red);
    return 1;
  }
  auto cron_service =
      std::make_shared<cron::CronService>(io.get_executor(), config::get_cron_dir() / "jobs.json");
  agent::AgentServices services;
  services.config = store;
  services.cron_service = cron_service;
  services.mcp_connector = std::make_shared<mcp::Connector>(io.get_executor());
  auto loop = std::make_unique<agent::AgentLoop>(io.get_executor(), bus, provider,
                                                 engine_options(cfg), std::move(services));
  {
    agent::AgentLoop* loop_ptr = loop.get();
    bus::MessageBus* bus_ptr = &bus;
    // Can be set only now that the loop exists, and must be set before serve() starts the cron
    // service. The job is moved into the coroutine, which keeps its own copy across suspensions.
    cron_service->on_job = [loop_ptr, bus_ptr](cron::CronJob job) {
      return run_gateway_job(loop_ptr, bus_ptr, std::move(job));
    };
  }

  channels::ChannelManagerOptions manager_options;
  manager_options.strict_allow_from = true;
  manager_options.env.executor = io.get_executor();
  manager_options.env.media_dir = config::get_media_dir().string();
  std::unique_ptr<channels::ChannelManager> manager;
  // With strict_allow_from set, the constructor may refuse the configuration by throwing. That
  // ends the command before any channel has started, since start_all() is called only in serve().
  try {
    manager = std::make_unique<channels::ChannelManager>(store, bus, manager_options);
  } catch (const channels::EmptyAllowFromError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  manager->watch_config();

  heartbeat::HeartbeatOptions heartbeat_options;
  heartbeat_options.workspace = workspace;
  {
    agent::AgentLoop* loop_ptr = loop.get();
    channels::ChannelManager* manager_ptr = manager.get();
    bus::MessageBus* bus_ptr = &bus;
    // Asks the loop at call time instead of capturing the provider built above, so the heartbeat
    // uses whichever provider and model are current.
    heartbeat_options.model_source = [loop_ptr] {
      auto [current, model] = loop_ptr->current_provider();
      return heartbeat::ModelChoice{current, model};
    };
    heartbeat_options.on_execute = [loop_ptr, manager_ptr](std::string tasks) {
      return run_heartbeat_tasks(loop_ptr, manager_ptr, std::move(tasks));
    };
    heartbeat_options.on_notify = [loop_ptr, manager_ptr, bus_ptr](std::string response) {
      return notify_heartbeat(loop_ptr, manager_ptr, bus_ptr, std::move(response));
    };
  }
  heartbeat_options.interval_s = static_cast<double>(cfg.gateway.heartbeat.interval_s);
  heartbeat_options.enabled = cfg.gateway.heartbeat.enabled;
  auto heartbeat_service =
      std::make_unique<heartbeat::HeartbeatService>(io.get_executor(), heartbeat_options);

  // Having no channel is only a warning: the engine, cron and heartbeat are started all the same.
  std::vector<std::string> names = manager->enabled_channels();
  if (!names.empty())
    console.print_line(console.styled("✓", style::green) +
                       " Channels enabled: " + util::join(names, ", "));
  else
    console.print_line("Warning: No channels enabled", style::yellow);
  size_t jobs = cron_service->status().jobs;
  if (jobs > 0)
    console.print_line(console.styled("✓", style::green) + " Cron: " + std::to_string(jobs) +
                       " scheduled jobs");
  {
    // A stream prints 1800.0 as "1800", where std::to_string would give "1800.000000".
    std::ostringstream interval;
    interval << heartbeat_service->interval_s();
    console.print_line(console.styled("✓", style::green) + " Heartbeat: every " + interval.str() +
                       "s");
  }
  std::fflush(stdout);

  Run run{loop.get(), manager.get(), cron_service.get(), heartbeat_service.get(), &console};
  try {
    async::run_until_complete(io, serve(&run));
  } catch (const std::exception& e) {
    console.print_line();
    console.print_line("Error: Gateway crashed unexpectedly", style::red);
    console.print_line(e.what());
    // The heartbeat goes first because its callbacks hold raw pointers to the manager and the
    // loop.
    heartbeat_service.reset();
    manager.reset();
    loop.reset();
    // A stopped io_context returns from run_for() at once, so it has to be restarted before it can
    // run the remaining handlers.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    return 1;
  }
  // Turns that outlived the grace period are cancelled here and unwind on the loop.
  heartbeat_service.reset();
  manager.reset();
  loop.reset();
  io.restart();
  // Returns as soon as no work is left; two seconds is the upper limit, so work that does not
  // finish cannot hold up the exit for longer.
  io.run_for(std::chrono::seconds(2));
  return 0;
}

}  // namespace corvane::cli
