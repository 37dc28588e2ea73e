// Engine costs of one turn that do not depend on the model: building the message list from a long
// session, and writing and reading session files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/memory.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"

namespace agent = corvane::agent;
namespace json = corvane::json;
namespace fs = std::filesystem;

namespace {

// A temporary home and workspace with the starter files, a configuration and some memory.
class BenchWorkspace {
 public:
  // HOME belongs to the whole process and the constructor replaces it, so keep just one
  // BenchWorkspace alive at a time. Each benchmark below builds its own before its timed loop.
  explicit BenchWorkspace(const std::string& name) {
    // The name and process id keep benchmarks and parallel runs apart; remove_all clears what an
    // earlier process with the same id may have left.
    root_ =
        fs::temp_directory_path() / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // HOME has to be set before this and the save, so that the default configuration lands in the
    // temporary home instead of the user's own.
    corvane::config::reset_config_path();
    corvane::config::save_config(corvane::config::Config{});
    ws_ = root_ / "workspace";
    agent::sync_workspace_templates(ws_);
    std::string memory = "# Long-term memory\n";
    for (int i = 0; i < 40; ++i)
      memory += "- Fact " + std::to_string(i) +
                ": the user prefers concise answers and works on the build scripts.\n";
    // Written after the templates are synced, so these 40 facts are what the file holds when the
    // measuring starts.
    corvane::util::write_file_atomic(ws_ / "memory/MEMORY.md", memory);
  }
  ~BenchWorkspace() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    fs::remove_all(root_, ec);
  }
  const fs::path& workspace() const { return ws_; }

 private:
  fs::path root_;
  fs::path ws_;
};

// Repeatable filler text: the same n and seed give the same words. The step of 7 shares no factor
// with the 18 words, so all of them appear before one repeats. words(3, 0) takes indices 0, 7 and
// 14: "config changed value".
std::string words(int n, int seed) {
  static const char* kWords[] = {"config", "loader",  "session", "memory", "the",    "a",
                                 "file",   "changed", "build",   "test",   "failed", "because",
                                 "of",     "missing", "value",   "path",   "we",     "should"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(i * 7 + seed) % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// Turns of four messages: a question, a tool call, its result and the answer.
void fill_session(agent::Session& session, size_t messages) {
  // The limit is the session's total size, not the number added, while i counts turns: 1000
  // messages in an empty session take 250 turns.
  for (size_t i = 0; session.messages.size() < messages; ++i) {
    int seed = static_cast<int>(i);
    session.add_message("user",
                        json::Value("Question " + std::to_string(i) + ": " + words(40, seed)));
    // Checked after each message so the total is exact even when it is not a multiple of four: 6
    // gives one full turn, then a question and a tool call.
    if (session.messages.size() >= messages) break;
    // Unique per turn; the tool result below repeats it to refer to its call.
    std::string id = "call_" + std::to_string(i);
    json::Array calls{json::Object{
        {"id", id},
        {"type", "function"},
        {"function",
         json::Object{{"name", "read_file"},
                      {"arguments", "{\"path\": \"src/file_" + std::to_string(i) + ".cpp\"}"}}}}};
    session.add_message("assistant", nullptr, json::Object{{"tool_calls", calls}});
    if (session.messages.size() >= messages) break;
    session.add_message("tool", json::Value(words(150, seed + 1)),
                        json::Object{{"tool_call_id", id}, {"name", "read_file"}});
    if (session.messages.size() >= messages) break;
    session.add_message("assistant", json::Value(words(120, seed + 2)));
  }
}

void BM_BuildMessages1000(benchmark::State& state) {
  BenchWorkspace bench("build");
  agent::SessionManager sessions(bench.workspace());
  auto session = sessions.get_or_create("cli:direct");
  fill_session(*session, 1000);
  agent::ContextBuilder builder(bench.workspace());
  for (auto _ : state) {
    // Extracting the history is inside the timed loop, so the figure covers it as well as the
    // building.
    json::Array history = session->get_history(0);
    json::Array messages =
        builder.build_messages(history, "What changed in the config loader since yesterday?", {},
                               {}, {}, std::string("cli"), std::string("direct"));
    benchmark::DoNotOptimize(messages.data());
  }
  // Counts what get_history hands to the builder, which is the input size the timing belongs to.
  state.counters["history"] = static_cast<double>(session->get_history(0).size());
}
BENCHMARK(BM_BuildMessages1000)->Unit(benchmark::kMillisecond);

// The token-budget check the turn makes before and after it runs: the next turn's prompt built
// and counted.
void BM_PromptEstimate1000(benchmark::State& state) {
  BenchWorkspace bench("estimate");
  auto sessions = std::make_shared<agent::SessionManager>(bench.workspace());
  auto session = sessions->get_or_create("cli:direct");
  fill_session(*session, 1000);
  auto builder = std::make_shared<agent::ContextBuilder>(bench.workspace());
  // The provider is null because only the estimate is called here. The callback captures the
  // shared builder by value, which keeps it alive as long as the consolidator can call it.
  agent::MemoryConsolidator consolidator(
      bench.workspace(), nullptr, "bench-model", sessions, 65536,
      [builder](const json::Array& history, std::string_view current,
                const std::optional<std::string>& channel,
                const std::optional<std::string>& chat_id) {
        return builder->build_messages(history, current, {}, {}, {}, channel, chat_id);
      },
      [] { return json::Array{}; });
  // Declared outside the loop so the last estimate can be reported as a counter.
  long long tokens = 0;
  for (auto _ : state) {
    tokens = consolidator.estimate_session_prompt_tokens(*session).first;
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_PromptEstimate1000)->Unit(benchmark::kMillisecond);

void BM_SystemPrompt(benchmark::State& state) {
  BenchWorkspace bench("prompt");
  // Constructed once before the loop, so only build_system_prompt is timed.
  agent::ContextBuilder builder(bench.workspace());
  for (auto _ : state) {
    std::string prompt = builder.build_system_prompt();
    benchmark::DoNotOptimize(prompt.data());
  }
}
BENCHMARK(BM_SystemPrompt)->Unit(benchmark::kMicrosecond);

void BM_SessionSave10000(benchmark::State& state) {
  BenchWorkspace bench("save");
  agent::SessionManager sessions(bench.workspace());
  auto session = sessions.get_or_create("web:bench");
  fill_session(*session, 10000);
  for (auto _ : state) sessions.save(session);
  auto bytes = fs::file_size(sessions.session_path("web:bench"));
  // Counts the whole file once per save; the session does not change between iterations, so the
  // final size stands for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SessionSave10000)->Unit(benchmark::kMillisecond);

void BM_SessionLoad10000(benchmark::State& state) {
  BenchWorkspace bench("load");
  {
    // This scope ends the writing manager and its session before timing starts, leaving the file
    // as the source for the loads.
    agent::SessionManager sessions(bench.workspace());
    auto session = sessions.get_or_create("web:bench");
    fill_session(*session, 10000);
    sessions.save(session);
  }
  size_t loaded = 0;
  for (auto _ : state) {
    // A new manager per iteration, since one that had already loaded the session could answer from
    // memory.
    agent::SessionManager fresh(bench.workspace());
    auto session = fresh.get_or_create("web:bench");
    loaded = session->messages.size();
    benchmark::DoNotOptimize(session.get());
  }
  // get_or_create can also return a new session, so an incomplete load would otherwise pass as a
  // very fast one.
  if (loaded != 10000) state.SkipWithError("session did not load completely");
  agent::SessionManager sessions(bench.workspace());
  auto bytes = fs::file_size(sessions.session_path("web:bench"));
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SessionLoad10000)->Unit(benchmark::kMillisecond);

}  // namespace
