// The agent engine and the `agent` command: engine overhead of one turn, and for the real
// binary the time from process start to the first request at the provider and its peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "support/fake_openai.hpp"
#include "support/test_config.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;

fs::path temp_root(const std::string& name) {
  fs::path root =
      fs::temp_directory_path() / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// Under /dev/shm where there is one: fsync costs nothing there, so the figure leaves it out.
fs::path memory_root(const std::string& name) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) return temp_root(name);
  fs::path root =
      fs::path("/dev/shm") / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// A tool with no work of its own, so the figure is the engine's.
class NopTool : public tools::Tool {
 public:
  NopTool() { params_ = json::parse(R"({"type":"object","properties":{}})").as_object(); }
  std::string name() const override { return "nop"; }
  std::string description() const override { return "does nothing"; }
  const json::Object& parameters() const override { return params_; }
  async::Awaitable<std::string> execute(json::Object, tools::ToolContext) override {
    co_return "ok";
  }

 private:
  json::Object params_;
};

// Answers at once without keeping anything: asks for the tool, then answers.
class InstantProvider : public providers::LLMProvider {
 public:
  std::string provider_name() const override { return "instant"; }
  std::string get_default_model() const override { return "instant"; }
  async::Awaitable<providers::LLMResponse> chat(const json::Array& messages,
                                                providers::ChatOptions) override {
    providers::LLMResponse r;
    if (messages.back().as_object().at("role").as_string() == "tool") {
      r.content = "done";
    } else {
      r.finish_reason = "tool_calls";
      r.tool_calls.push_back({.id = "c1", .name = "nop", .arguments = {}});
    }
    co_return r;
  }
};

json::Array realistic_session(size_t n) {
  json::Array messages;
  for (size_t i = 0; i < n; ++i) {
    json::Object m;
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "Message " + std::to_string(i) +
                   ": some ordinary conversation text about files, plans and the weather, long "
                   "enough to look like a real exchange between a user and the assistant.";
    m["timestamp"] = "2026-12-15T10:00:00.000000";
    messages.push_back(std::move(m));
  }
  return messages;
}

// One turn through process_direct: context build for a 1,000-message session, an instant model
// asking for one tool call, the tool, the answer, saving the turn and the session file.
void BM_EngineTurnOverhead(benchmark::State& state) {
  log::set_level(log::Level::off);
  fs::path root = memory_root("turn");
  config::set_config_path(root / "config.json");
  asio::io_context io;
  bus::MessageBus bus;
  auto provider = std::make_shared<InstantProvider>();
  agent::AgentLoopOptions options;
  options.workspace = root / "ws";
  options.context_window_tokens = 10'000'000;  // no consolidation inside the measurement
  agent::AgentLoop loop(io.get_executor(), bus, provider, options);
  loop.tools().register_tool(std::make_shared<NopTool>());
  json::Array base = realistic_session(static_cast<size_t>(state.range(0)));
  auto session = loop.sessions().get_or_create("bench:turn");
  for (auto _ : state) {
    state.PauseTiming();  // back to 1,000 messages: not part of the turn
    session->messages = base;
    state.ResumeTiming();
    std::string reply =
        async::run_until_complete(io, loop.process_direct("hello", "bench:turn", "cli", "direct"));
    benchmark::DoNotOptimize(reply);
  }
  async::run_until_complete(io, loop.close_mcp());
  config::reset_config_path();
  fs::remove_all(root);
}
BENCHMARK(BM_EngineTurnOverhead)->Arg(1000)->Unit(benchmark::kMillisecond);

// `corvane agent -m hi` as a process: time from spawn to the first request at the provider, and
// the process's peak resident memory.
void BM_AgentCommandStartToFirstRequest(benchmark::State& state) {
  fs::path root = temp_root("start");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  corvane::testing::FakeOpenAIServer fake(io.get_executor());
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point first_request;
  bool seen = false;
  fake.on_request([&](const corvane::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    if (!seen) {
      first_request = std::chrono::steady_clock::now();
      seen = true;
      cv.notify_all();
    }
  });
  json::Array script;
  for (int i = 0; i < 1000; ++i) script.push_back(json::parse(R"({"text":"hi","delay_ms":100})"));
  fake.set_script(script);
  fake.start();
  std::thread server([&io] { io.run(); });

  corvane::testing::write_config(root,
                                 corvane::testing::fake_model_config(fake.port(), root / "ws"));
  std::string home = "HOME=" + root.string();
  std::string path = "PATH=/usr/bin:/bin";
  std::vector<char*> envp = {home.data(), path.data(), nullptr};
  std::string exe = CORVANE_BINARY;
  std::string a0 = exe, a1 = "agent", a2 = "-m", a3 = "hi";
  std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  long max_rss_kb = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      seen = false;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen; });
    }
    auto elapsed = std::chrono::duration<double>(first_request - start).count();
    state.SetIterationTime(elapsed);
    // The child's own peak (VmHWM of the program after exec), read while it waits for the
    // answer; rusage would also count the pages it shared with this process before exec.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0)
        max_rss_kb = std::max(max_rss_kb, std::stol(line.substr(6)));
    }
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(max_rss_kb) / 1024.0;
  posix_spawn_file_actions_destroy(&actions);
  work.reset();
  asio::co_spawn(io, fake.stop(), asio::detached);
  server.join();
  fs::remove_all(root);
}
BENCHMARK(BM_AgentCommandStartToFirstRequest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
