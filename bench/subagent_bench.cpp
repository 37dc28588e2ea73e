// Spawning a sub-agent from a turn: the `spawn` tool's call through the registry, as the engine
// makes it, until it returns to the spawning turn.
//
//  - BM_SpawnToolCall: the call alone. The sub-agent's coroutine starts on the calling thread and
//    runs inline up to its first suspension (its tools, its prompt with the skills summary, the
//    start of its first model request), so that slice is part of the figure.
//  - BM_SpawnToolCallThenYield: the call and one yield of the turn to the event loop. The model
//    answers after a yield of its own (a real one answers only after network I/O), so in that
//    yield the sub-agent runs to its end and announces its result: the most a turn can wait for
//    a sub-agent that answers at once.
// Between timed calls each sub-agent finishes and its announcement is taken off the bus.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane/agent/subagents.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/log/log.hpp"
#include "corvane/tools/registry.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;

// Answers "done" after one turn of the event loop.
class YieldingProvider : public providers::LLMProvider {
 public:
  std::string get_default_model() const override { return "bench-model"; }
  async::Awaitable<providers::LLMResponse> chat(const json::Array& messages,
                                                providers::ChatOptions options) override {
    (void)messages;
    (void)options;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    providers::LLMResponse r;
    r.content = "done";
    co_return r;
  }
};

using Clock = std::chrono::steady_clock;

async::Awaitable<double> timed_spawn(const tools::ToolRegistry& registry, bool yield_once) {
  json::Value params = json::Object{{"task", "Summarise the reports folder"}, {"label", "reports"}};
  tools::ToolContext ctx;
  ctx.channel = "web";
  ctx.chat_id = "bench";
  ctx.session_key = "web:bench";
  std::string tool = "spawn";
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  std::string answer =
      co_await registry.execute(std::move(tool), std::move(params), std::move(ctx));
  if (yield_once) co_await asio::post(ex, asio::use_awaitable);
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (answer.rfind("Subagent [reports] started", 0) != 0) throw std::runtime_error(answer);
  co_return elapsed;
}

// Lets every running sub-agent end and takes their announcements off the bus.
async::Awaitable<void> settle(std::shared_ptr<agent::SubagentManager> manager,
                              bus::MessageBus& bus) {
  while (manager->get_running_count() > 0 || bus.inbound_size() > 0) {
    if (bus.inbound_size() > 0) {
      bus::InboundMessage announcement = co_await bus.consume_inbound();
      benchmark::DoNotOptimize(announcement);
      continue;
    }
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

void spawn_bench(benchmark::State& state, bool yield_once) {
  log::set_level(log::Level::warning);
  fs::path workspace =
      fs::temp_directory_path() / ("corvane-bench-spawn-" + std::to_string(::getpid()));
  fs::create_directories(workspace);
  asio::io_context io;
  bus::MessageBus bus;
  agent::WorkspaceToolSettings settings;
  settings.workspace = workspace;
  auto manager = std::make_shared<agent::SubagentManager>(
      io.get_executor(), bus, std::make_shared<YieldingProvider>(), "bench-model", settings);
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<agent::SpawnTool>(manager));
  for (auto _ : state) {
    try {
      double seconds = async::run_until_complete(io, timed_spawn(registry, yield_once));
      state.SetIterationTime(seconds);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    async::run_until_complete(io, settle(manager, bus));
  }
  fs::remove_all(workspace);
}

void BM_SpawnToolCall(benchmark::State& state) { spawn_bench(state, false); }
void BM_SpawnToolCallThenYield(benchmark::State& state) { spawn_bench(state, true); }
BENCHMARK(BM_SpawnToolCall)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnToolCallThenYield)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
