// The gateway's budgets:
//  - `corvane gateway` with Telegram against the fake Bot API: from exec to its first getUpdates,
//    and its resident memory once it idles in the long poll;
//  - an inbound Telegram text to the first outbound call carrying the answer, through the running
//    binary, with a provider that answers at once (what is measured is our time: the fakes answer
//    instantly). In a private chat that call is the draft preview; the final sendMessage follows
//    the preview's deliberate 150 ms pause, which is not ours to count;
//  - the scheduler: one timer pass over a store of 10,000 jobs in which one job is due.
// CORVANE_BENCH_BINARY names another build of the program to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/log/log.hpp"
#include "support/fake_openai.hpp"
#include "support/fake_telegram.hpp"
#include "support/manual_clock.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string binary() {
  const char* other = std::getenv("CORVANE_BENCH_BINARY");
  return other && *other ? other : CORVANE_BINARY;
}

fs::path temp_root(const std::string& name) {
  fs::path root =
      fs::temp_directory_path() / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / ".corvane");
  return root;
}

// kB of a "VmRSS:"-style line of /proc/<pid>/status.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// The fakes on a loop thread of their own.
struct Fakes {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  testing::FakeOpenAIServer llm{io.get_executor()};
  testing::FakeTelegramServer telegram{io.get_executor()};
  std::thread thread;

  Fakes() {
    llm.start();
    telegram.start();
    thread = std::thread([this] { io.run(); });
  }
  ~Fakes() {
    asio::co_spawn(
        io,
        [this]() -> async::Awaitable<void> {
          co_await telegram.stop();
          co_await llm.stop();
        },
        asio::detached);
    work.reset();
    thread.join();
  }
};

pid_t start_gateway(const fs::path& root, Fakes& fakes) {
  std::ofstream(root / ".corvane" / "config.json")
      << R"({"agents": {"defaults": {"provider": "custom", "model": "m", "workspace": ")"
      << (root / "ws").string() << R"("}}, "providers": {"custom": {"apiKey": "k", "apiBase": ")"
      << fakes.llm.base_url() << R"("}}, "channels": {"telegram": {"enabled": true, "token": ")"
      << fakes.telegram.token() << R"(", "allowFrom": ["*"]}}})";
  std::vector<std::string> args = {binary(), "gateway"};
  std::vector<std::string> env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin",
                                  "CORVANE_TELEGRAM_API_BASE=" + fakes.telegram.base_url()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop_gateway(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Exec to the first getUpdates; the counters are the resident memory once it polls.
void BM_GatewayExecToFirstGetUpdates(benchmark::State& state) {
  std::vector<double> rss_mb;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = temp_root("gateway-start");
    Fakes fakes;
    state.ResumeTiming();
    auto started = Clock::now();
    pid_t pid = start_gateway(root, fakes);
    if (pid < 0 || !fakes.telegram.wait_for_calls("getUpdates", 1, 10s)) {
      state.SkipWithError("the gateway did not poll");
      if (pid > 0) stop_gateway(pid);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.PauseTiming();
    // Idle: the first long poll is open; let start-up work (session titles, cron) settle.
    std::this_thread::sleep_for(300ms);
    rss_mb.push_back(static_cast<double>(status_kb(pid, "VmRSS:")) / 1024.0);
    stop_gateway(pid);
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["idle_rss_MB"] = median(rss_mb);
}
BENCHMARK(BM_GatewayExecToFirstGetUpdates)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// An inbound text to the first call that carries its answer (the draft preview of a private chat).
void BM_TelegramInboundToAnswer(benchmark::State& state) {
  fs::path root = temp_root("gateway-turn");
  Fakes fakes;
  json::Array script;
  for (int i = 0; i < 2000; ++i) script.push_back(json::Object{{"text", "pong"}});
  fakes.llm.set_script(script);
  pid_t pid = start_gateway(root, fakes);
  if (pid < 0 || !fakes.telegram.wait_for_calls("getUpdates", 1, 10s)) {
    state.SkipWithError("the gateway did not poll");
    if (pid > 0) stop_gateway(pid);
    return;
  }
  size_t sent = 0;
  int64_t message_id = 1;
  for (auto _ : state) {
    json::Object message{{"message_id", message_id++},
                         {"from", json::Object{{"id", 42}, {"is_bot", false}, {"first_name", "B"}}},
                         {"chat", json::Object{{"id", 42}, {"type", "private"}}},
                         {"date", 1767225600},
                         {"text", "ping"}};
    auto started = Clock::now();
    fakes.telegram.push_update(json::Object{{"message", std::move(message)}});
    if (!fakes.telegram.wait_for_calls("sendMessageDraft", ++sent, 10s)) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    // The final message, before the next inbound text.
    state.PauseTiming();
    bool done = fakes.telegram.wait_for_calls("sendMessage", sent, 10s);
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("no final message");
      break;
    }
  }
  stop_gateway(pid);
  fs::remove_all(root);
}
BENCHMARK(BM_TelegramInboundToAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// One timer pass over 10,000 jobs with one of them due (its run is instant), including the save
// of the store that follows a run.
void BM_CronTickOver10kJobs(benchmark::State& state) {
  log::set_level(log::Level::warning);
  fs::path root = temp_root("cron");
  asio::io_context io;
  testing::ManualClock clock;
  cron::CronService service(io.get_executor(), root / "jobs.json", &clock);
  service.on_job = [](cron::CronJob) -> async::Awaitable<std::optional<std::string>> {
    co_return std::optional<std::string>("ok");
  };
  for (int i = 0; i < 10000; ++i) {
    service.add_job("job " + std::to_string(i), cron::CronSchedule::every((3600 + i) * 1000LL),
                    "check " + std::to_string(i));
  }
  std::string due_id = service.add_job("due", cron::CronSchedule::every(1000), "now").id;
  for (auto _ : state) {
    state.PauseTiming();
    clock.advance(1s);
    state.ResumeTiming();
    async::run_until_complete(io, service.tick());
  }
  state.counters["jobs"] = static_cast<double>(service.list_jobs().size());
  fs::remove_all(root);
  (void)due_id;
}
BENCHMARK(BM_CronTickOver10kJobs)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
