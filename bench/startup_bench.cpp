// Start-up of the `corvane` binary as a whole process, from exec to exit: `--version`, and
// `agent -m hi` against a provider on loopback that answers at once. Each iteration reports the
// wall time; the counters are the median and the largest of the runs' peak resident memory. Both
// come from wait4() in a small helper (run_measured.c) that starts the program.
// CORVANE_BENCH_BINARY names another build of the program to measure (an older one, for
// comparison).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_openai.hpp"
#include "support/loop_thread.hpp"
#include "support/test_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

struct Measured {
  double seconds = 0;
  long peak_rss_kb = 0;
  int status = 0;
};

// Runs `args` (the program first) through the helper with exactly `env` as its environment.
std::optional<Measured> run_measured(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, std::string& error) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error = "pipe failed";
    return std::nullopt;
  }
  std::vector<std::string> all = {CORVANE_RUN_MEASURED};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error = "cannot start the measuring helper";
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int helper_status = 0;
  ::waitpid(pid, &helper_status, 0);
  long long ns = 0;
  Measured m;
  std::istringstream in(out);
  if (!WIFEXITED(helper_status) || WEXITSTATUS(helper_status) != 0 ||
      !(in >> ns >> m.peak_rss_kb >> m.status)) {
    error = "the measuring helper failed: '" + out + "'";
    return std::nullopt;
  }
  m.seconds = static_cast<double>(ns) / 1e9;
  return m;
}

// Runs the command once per iteration, after `before` (untimed) when given; a failed run or a
// non-zero exit ends the benchmark.
void measure(benchmark::State& state, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::function<void()>& before = {}) {
  std::vector<long> peaks_kb;
  for (auto _ : state) {
    if (before) before();
    std::string error;
    auto m = run_measured(args, env, error);
    if (!m) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (!WIFEXITED(m->status) || WEXITSTATUS(m->status) != 0) {
      state.SkipWithError(("the command failed, wait status " + std::to_string(m->status)).c_str());
      break;
    }
    state.SetIterationTime(m->seconds);
    peaks_kb.push_back(m->peak_rss_kb);
  }
  if (peaks_kb.empty()) return;
  std::sort(peaks_kb.begin(), peaks_kb.end());
  state.counters["peak_rss_MB"] = static_cast<double>(peaks_kb[peaks_kb.size() / 2]) / 1024.0;
  state.counters["peak_rss_max_MB"] = static_cast<double>(peaks_kb.back()) / 1024.0;
}

std::string binary() {
  const char* other = std::getenv("CORVANE_BENCH_BINARY");
  return other && *other ? other : CORVANE_BINARY;
}

fs::path temp_root(const std::string& name) {
  fs::path root =
      fs::temp_directory_path() / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// A scripted OpenAI-compatible model on loopback, served from its own thread, and a home whose
// config.json points the "custom" provider at it.
class LoopbackModel {
 public:
  LoopbackModel(json::Array script, const fs::path& root) : fake_(loop_.executor()) {
    fake_.set_script(std::move(script));
    fake_.start();
    corvane::testing::write_config(root,
                                   corvane::testing::fake_model_config(fake_.port(), root / "ws"));
  }
  ~LoopbackModel() {
    loop_.run([fake = &fake_]() -> async::Awaitable<void> { co_await fake->stop(); });
  }
  LoopbackModel(const LoopbackModel&) = delete;
  LoopbackModel& operator=(const LoopbackModel&) = delete;

 private:
  corvane::testing::LoopThread loop_;
  corvane::testing::FakeOpenAIServer fake_;
};

json::Array repeated_answer(const std::string& text, int count) {
  json::Array script;
  for (int i = 0; i < count; ++i) script.push_back(json::Object{{"text", text}});
  return script;
}

void BM_VersionStartup(benchmark::State& state) {
  fs::path root = temp_root("version");
  measure(state, {binary(), "--version"}, {"HOME=" + root.string(), "PATH=/usr/bin:/bin"});
  fs::remove_all(root);
}
BENCHMARK(BM_VersionStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// `agent -m hi` from exec to exit, with a provider that answers each request at once.
void BM_AgentCommandExecToExit(benchmark::State& state) {
  fs::path root = temp_root("agent-exit");
  {
    LoopbackModel model(repeated_answer("hi", 100), root);
    measure(state, {binary(), "agent", "-m", "hi"},
            {"HOME=" + root.string(), "PATH=/usr/bin:/bin"});
  }
  fs::remove_all(root);
}

// `agent -m hi` whose answer is 20 MB of text: the reply is read, parsed, kept in the session
// and printed. Peak memory must stay within a few times the answer's size.
void BM_AgentCommand20MBAnswer(benchmark::State& state) {
  fs::path root = temp_root("big-answer");
  std::string line = "A long answer keeps going, line after line, with nothing special in it.\n";
  std::string answer;
  answer.reserve((20u << 20) + line.size());
  while (answer.size() < (20u << 20)) answer += line;
  {
    LoopbackModel model(repeated_answer(answer, 20), root);
    // Each run starts from an empty session, so the answers do not pile up.
    measure(state, {binary(), "agent", "-m", "hi"}, {"HOME=" + root.string(), "PATH=/usr/bin:/bin"},
            [&root] { fs::remove_all(root / "ws" / "sessions"); });
  }
  state.counters["answer_MB"] = static_cast<double>(answer.size()) / (1 << 20);
  fs::remove_all(root);
}
BENCHMARK(BM_AgentCommand20MBAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_AgentCommandExecToExit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// 200 runs of `agent -m` on one session, each a whole process (load, one turn, save): a turn
// late in the session must not cost much more than an early one. The counters are the mean wall
// time of runs 1-5 and 196-200 and their ratio.
void BM_AgentCommand200TurnsInOneSession(benchmark::State& state) {
  fs::path root = temp_root("oneshot");
  LoopbackModel model(repeated_answer("Done, nothing changed.", 250), root);

  constexpr int kTurns = 200;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      std::string error;
      std::string message =
          "Turn " + std::to_string(turn) + ": please look at the build scripts again.";
      auto m = run_measured({binary(), "agent", "-m", message},
                            {"HOME=" + root.string(), "PATH=/usr/bin:/bin"}, error);
      if (!m || !WIFEXITED(m->status) || WEXITSTATUS(m->status) != 0) {
        state.SkipWithError(m ? "the command failed" : error.c_str());
        break;
      }
      ms.push_back(m->seconds * 1000);
    }
    state.SetIterationTime(ms.empty() ? 0 : ms.back() / 1000);
  }
  if (ms.size() == kTurns) {
    double first = 0, last = 0;
    for (int i = 0; i < 5; ++i) {
      first += ms[i] / 5;
      last += ms[kTurns - 1 - i] / 5;
    }
    state.counters["turn1_ms"] = first;
    state.counters["turn200_ms"] = last;
    state.counters["ratio"] = last / first;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_AgentCommand200TurnsInOneSession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `agent -m` on a session file of 50 MB (a long-lived conversation whose older part is archived,
// the last 40 messages not): load, one turn, save. Wall time and peak memory of the process;
// the session file is put back before every run.
void BM_AgentCommandOn50MBSession(benchmark::State& state) {
  fs::path root = temp_root("big-session");
  LoopbackModel model(repeated_answer("hi", 100), root);
  const size_t target_bytes = 50u << 20;
  std::string text;
  std::string sentence = "Some ordinary conversation text about files, plans and the weather. ";
  while (text.size() < 2000) text += sentence;
  size_t count = 0;
  std::string messages;
  while (messages.size() < target_bytes) {
    json::Object m{{"role", count % 2 ? "assistant" : "user"},
                   {"content", "Message " + std::to_string(count) + ": " + text},
                   {"timestamp", "2026-12-15T10:00:00.000000"}};
    messages += json::dump_spaced(m, false) + "\n";
    ++count;
  }
  json::Object meta{{"_type", "metadata"},
                    {"key", "cli:direct"},
                    {"created_at", "2026-12-15T10:00:00"},
                    {"updated_at", "2026-12-15T10:00:00"},
                    {"metadata", json::Object{}},
                    {"last_consolidated", static_cast<std::int64_t>(count - 40)}};
  const std::string file = json::dump_spaced(meta, false) + "\n" + messages;
  const fs::path session = root / "ws" / "sessions" / "cli_direct.jsonl";
  fs::create_directories(session.parent_path());

  std::vector<long> peaks_kb;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(session, std::ios::trunc) << file;
    state.ResumeTiming();
    std::string error;
    auto m = run_measured({binary(), "agent", "-m", "hi"},
                          {"HOME=" + root.string(), "PATH=/usr/bin:/bin"}, error);
    if (!m || !WIFEXITED(m->status) || WEXITSTATUS(m->status) != 0) {
      state.SkipWithError(m ? "the command failed" : error.c_str());
      break;
    }
    state.SetIterationTime(m->seconds);
    peaks_kb.push_back(m->peak_rss_kb);
  }
  if (!peaks_kb.empty()) {
    std::sort(peaks_kb.begin(), peaks_kb.end());
    state.counters["peak_rss_MB"] = static_cast<double>(peaks_kb[peaks_kb.size() / 2]) / 1024.0;
    state.counters["session_MB"] = static_cast<double>(file.size()) / (1 << 20);
    state.counters["peak_per_session_size"] =
        static_cast<double>(peaks_kb[peaks_kb.size() / 2]) * 1024.0 / file.size();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_AgentCommandOn50MBSession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
