// Token usage records: appending one row (a model call's usage, one short connection as the
// engine does it), and the statistics over a database of 1,000,000 calls grouped by day, model,
// session and provider.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/records/usage.hpp"
#include "corvane/util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Arg 0: a directory on the disk (as a workspace is); 1: /dev/shm, where syncing costs nothing,
// so the figure is the code's and the database's alone.
fs::path bench_dir(const std::string& name, bool memory) {
  fs::path base =
      memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("corvane-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

records::UsageRecord sample_record(long long i) {
  records::UsageRecord r;
  r.session_id = "web:" + std::to_string(i % 50);
  r.provider = "openai";
  r.model = "gpt-test";
  r.input_tokens = 1200;
  r.cached_input_tokens = 300;
  r.output_tokens = 250;
  r.reasoning_tokens = 40;
  return r;
}

void BM_UsageRecordOneRow(benchmark::State& state) {
  fs::path dir = bench_dir("usage-append", state.range(0) == 1);
  records::UsageRecorder recorder(dir / "usage.sqlite3");
  long long i = 0;
  for (auto _ : state) recorder.record(sample_record(i++));
  state.SetLabel(state.range(0) == 1 ? "/dev/shm" : "disk");
  fs::remove_all(dir);
}
BENCHMARK(BM_UsageRecordOneRow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr long long kRows = 1'000'000;

// One database of a million calls for every aggregate: 2,000 sessions of 500 calls each, one
// call every 30 seconds (almost a year), spread over six models of three providers, written
// through the recorder's schema (its per-day sums included) in one transaction.
struct MillionRows {
  fs::path dir = bench_dir("usage-million", false);
  fs::path db = dir / "usage.sqlite3";
  ~MillionRows() { fs::remove_all(dir); }
};

const fs::path& million_rows() {
  static const MillionRows rows;
  static const fs::path& path = []() -> const fs::path& {
    const fs::path& db_path = rows.db;
    records::UsageRecorder recorder(db_path);
    util::Sqlite db(db_path);
    db.exec("BEGIN");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows - 1) +
        ") "
        "INSERT INTO token_usage (ts, session_id, project_id, provider, model, input_tokens, "
        "cached_input_tokens, cache_write_tokens, output_tokens, reasoning_tokens, total_tokens) "
        "SELECT strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i * 30, 'unixepoch') || '+00:00', "
        "'web:' || (i / 500), NULL, "
        "CASE (i / 500 + i / 7) % 6 WHEN 0 THEN 'openai' WHEN 1 THEN 'openai' "
        "WHEN 2 THEN 'anthropic' WHEN 3 THEN 'anthropic' ELSE 'deepseek' END, "
        "CASE (i / 500 + i / 7) % 6 WHEN 0 THEN 'gpt-a' WHEN 1 THEN 'gpt-b' WHEN 2 THEN 'claude-a' "
        "WHEN 3 THEN 'claude-b' WHEN 4 THEN 'deepseek-a' ELSE 'deepseek-b' END, "
        "1000 + i % 500, i % 300, 0, 100 + i % 200, i % 50, 1100 + i % 500 + i % 300 + i % 200 "
        "FROM n");
    db.exec("COMMIT");
    return db_path;
  }();
  return path;
}

void aggregate(benchmark::State& state, const char* group_by, bool range) {
  records::UsageRecorder recorder(million_rows());
  records::UsageFilter filter;
  if (range) {
    // Thirty days whose ends fall inside a day: whole days come from the per-day sums, the
    // pieces at either end from the calls themselves.
    auto start = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(9);
    filter.start = start;
    filter.end = start + std::chrono::days(30);
  }
  size_t buckets = 0;
  for (auto _ : state) {
    auto rows = recorder.aggregate(group_by, filter, 0);
    buckets = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["buckets"] = static_cast<double>(buckets);
}

void BM_UsageAggregate1M_Day(benchmark::State& s) { aggregate(s, "day", false); }
void BM_UsageAggregate1M_Model(benchmark::State& s) { aggregate(s, "model", false); }
void BM_UsageAggregate1M_Session(benchmark::State& s) { aggregate(s, "session", false); }
void BM_UsageAggregate1M_Provider(benchmark::State& s) { aggregate(s, "provider", false); }
void BM_UsageAggregate1M_Day30DaysMidDay(benchmark::State& s) { aggregate(s, "day", true); }
void BM_UsageAggregate1M_Session30DaysMidDay(benchmark::State& s) { aggregate(s, "session", true); }
BENCHMARK(BM_UsageAggregate1M_Day)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAggregate1M_Model)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAggregate1M_Session)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAggregate1M_Provider)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAggregate1M_Day30DaysMidDay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageAggregate1M_Session30DaysMidDay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
