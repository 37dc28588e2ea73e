// Token usage records and their aggregation.
#include "corvane/records/usage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "corvane/util/errors.hpp"
#include "corvane/util/sqlite.hpp"
#include "corvane/util/time.hpp"
#include "support/temp_home.hpp"

namespace corvane::records {
namespace {

// An unparsable time marks the test as failed but returns the epoch, so the test runs on. A bare
// date such as "2026-05-01" is accepted and means the start of that day.
std::chrono::system_clock::time_point at(std::string_view iso) {
  auto t = util::parse_iso_instant(iso);
  EXPECT_TRUE(t.has_value()) << iso;
  return t.value_or(std::chrono::system_clock::time_point{});
}

// Leaves the cached, cache-write and reasoning counts and the project at their defaults, and sets
// no total, since the recorder works that out when it stores the row.
UsageRecord call(std::string model, long long input, long long output, std::string_view when,
                 std::string session = "web:s1", std::string provider = "openai") {
  UsageRecord r;
  r.session_id = std::move(session);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.input_tokens = input;
  r.output_tokens = output;
  r.ts = at(when);
  return r;
}

class UsageRecorderTest : public ::testing::Test {
 protected:
  corvane::testing::TempHome home_;
  // Needs home_ to exist first, as its path lies in that workspace.
  UsageRecorder recorder_{home_.workspace() / "usage.sqlite3"};
};

TEST_F(UsageRecorderTest, StoresOneRowPerCallWithItsTotalAndUtcTime) {
  UsageRecord r = call("gpt", 100, 50, "2026-05-01T10:30:12.345678+02:00");
  r.cached_input_tokens = 20;
  r.reasoning_tokens = 30;
  r.project_id = "p1";
  recorder_.record(r);
  recorder_.record(call("gpt", 0, 0, "2026-05-01T10:00:00Z"));  // nothing billed: no row

  // Reads the table over a separate connection, so the stored columns are checked without going
  // through the recorder's own queries.
  util::Sqlite db(recorder_.path());
  auto stmt = db.prepare(
      "SELECT ts, session_id, project_id, total_tokens, reasoning_tokens FROM token_usage");
  ASSERT_TRUE(stmt.step());
  // 10:30 at +02:00 becomes 08:30 UTC, with the microseconds kept. A uniform offset and layout
  // matter because the time is stored as text.
  EXPECT_EQ(stmt.column_text(0), "2026-05-01T08:30:12.345678+00:00");
  EXPECT_EQ(stmt.column_text(1), "web:s1");
  EXPECT_EQ(stmt.column_text(2), "p1");
  // 100 input + 50 output + 20 cached = 170. Cached input is counted on top of input_tokens.
  EXPECT_EQ(stmt.column_int(3), 170);  // reasoning is part of the output already
  EXPECT_EQ(stmt.column_int(4), 30);
  // No second row: the call with zero tokens was skipped.
  EXPECT_FALSE(stmt.step());
}

TEST_F(UsageRecorderTest, GroupsByTimeNewestFirstAndByNameLargestFirst) {
  // This call and the next are one hour apart but on either side of midnight UTC, so they must
  // land in different days and months.
  recorder_.record(call("a", 400, 100, "2026-04-30T23:30:00Z"));
  recorder_.record(call("b", 200, 100, "2026-05-01T00:30:00Z", "web:s2"));
  recorder_.record(call("c", 800, 100, "2026-05-01T12:00:00Z", "web:s2", "anthropic"));

  auto days = recorder_.aggregate("day", {});
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].bucket, "2026-05-01");
  // Calls b and c share the day: 300 + 900.
  EXPECT_EQ(days[0].total_tokens, 1200);
  EXPECT_EQ(days[0].call_count, 2);
  EXPECT_EQ(days[1].bucket, "2026-04-30");

  auto months = recorder_.aggregate("month", {});
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].bucket, "2026-05");

  // The limit is applied after sorting by size, so b with 300 tokens is the one dropped.
  auto models = recorder_.aggregate("model", {}, 2);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].bucket, "c");  // 900
  EXPECT_EQ(models[1].bucket, "a");  // 500
  EXPECT_EQ(recorder_.totals({}).total_tokens, 1700);

  // The window covers May 1: b and c are counted, while a, half an hour before it opens, is not.
  UsageFilter may_first;
  may_first.start = at("2026-05-01");
  may_first.end = at("2026-05-02");
  EXPECT_EQ(recorder_.totals(may_first).call_count, 2);
  UsageFilter by_provider;
  by_provider.provider = "anthropic";
  EXPECT_EQ(recorder_.totals(by_provider).total_tokens, 900);
  UsageFilter by_session;
  by_session.session_id = "web:s2";
  auto sessions = recorder_.aggregate("session", by_session);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].total_tokens, 1200);

  // A filter value is data, never statement text.
  UsageFilter hostile;
  // Pasted into the SQL, the quote would end the literal and the OR would match all three calls.
  // As a bound value it is just a model name that no call has.
  hostile.model = "x' OR '1'='1";
  EXPECT_EQ(recorder_.totals(hostile).call_count, 0);
  // A grouping outside the known set is refused with an exception, not answered with an empty
  // list.
  EXPECT_THROW(recorder_.aggregate("week", {}), InvalidInput);
}

// The two queries differ on no data: totals still returns its one row, named "total" and filled
// with zeros, while a grouping returns no rows.
TEST_F(UsageRecorderTest, AnEmptyDatabaseAnswersZeros) {
  auto total = recorder_.totals({});
  EXPECT_EQ(total.bucket, "total");
  EXPECT_EQ(total.call_count, 0);
  EXPECT_EQ(total.total_tokens, 0);
  EXPECT_TRUE(recorder_.aggregate("provider", {}).empty());
}

TEST_F(UsageRecorderTest, TheEndpointAnswerAndItsRefusals) {
  recorder_.record(call("a", 400, 100, "2026-05-01T08:00:00Z"));
  recorder_.record(call("b", 100, 100, "2026-05-02T08:00:00Z"));
  // Both calls fall after the start. Grouped by model, a has 500 tokens and b 200, so a limit of 1
  // keeps a.
  auto answer = usage_aggregate_answer(
      recorder_, {{"groupBy", "model"}, {"start", "2026-05-01"}, {"limit", "1"}});
  EXPECT_EQ(answer.at("groupBy").as_string(), "model");
  const auto& items = answer.at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("bucket").as_string(), "a");
  EXPECT_EQ(items[0].as_object().at("totalTokens").as_int64(), 500);
  const auto& summary = answer.at("summary").as_object();
  EXPECT_EQ(summary.at("bucket").as_string(), "total");
  EXPECT_EQ(summary.at("totalTokens").as_int64(), 700);  // the limit does not apply
  EXPECT_EQ(summary.at("callCount").as_int64(), 2);

  // One bad parameter per query: an unknown grouping, limits below and above the range, a number
  // with trailing text, a word instead of a time, and a well-formed date that is not in the
  // calendar.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"groupBy", "week"}}, {{"limit", "0"}},         {{"limit", "1001"}},
      {{"limit", "5x"}},     {{"start", "yesterday"}}, {{"end", "2026-02-30"}},
  };
  for (const auto& query : refused) {
    try {
      usage_aggregate_answer(recorder_, query);
      // Reached only when no exception was thrown. One of another type would leave the loop and
      // fail the test.
      ADD_FAILURE() << query[0].first << "=" << query[0].second << " was accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.status(), 422);
    }
  }
}

TEST_F(UsageRecorderTest, WritersInSeveralThreadsLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Takes t by value because the loop goes on changing it. Each thread opens its own recorder on
    // the shared file, so the writers compete through the database rather than through one object.
    // An exception from record would escape the thread and end the whole process.
    writers.emplace_back([this, t] {
      UsageRecorder own(recorder_.path());
      for (int i = 0; i < 25; ++i) own.record(call("m" + std::to_string(t), 1, 1, "2026-05-01"));
    });
  }
  for (auto& w : writers) w.join();
  // 4 threads with 25 calls each.
  EXPECT_EQ(recorder_.totals({}).call_count, 100);
}

// Recorders keep the write-ahead log open between their short connections; once the last one is
// gone, the database file alone (copied without its log, as a backup would) holds every row.
TEST(UsageRecorderFile, HoldsEveryRowOnceTheRecordersAreGone) {
  corvane::testing::TempHome home;
  std::filesystem::path path = home.workspace() / "usage.sqlite3";
  {
    // Two recorders take turns, so the file must also be complete when the rows came through
    // different objects. The inner scope ends both before the copy is made; copying earlier could
    // miss rows still held in the log.
    UsageRecorder first(path);
    UsageRecorder second(path);
    for (int i = 0; i < 30; ++i) {
      (i % 2 ? first : second).record(call("gpt", 10, 1, "2026-05-01T12:00:00Z"));
    }
    EXPECT_EQ(first.totals({}).call_count, 30);
  }
  std::filesystem::path copy = home.workspace() / "copy.sqlite3";
  std::filesystem::copy_file(path, copy);
  util::Sqlite db(copy);
  auto stmt = db.prepare("SELECT COUNT(*), SUM(total_tokens) FROM token_usage");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int(0), 30);
  EXPECT_EQ(stmt.column_int(1), 30 * 11);
}

// Whole-day statistics read per-day sums that a trigger keeps; a database from before them gets
// them filled once. Every dimension agrees with the calls themselves (read when a bound is not
// a midnight).
TEST(UsageDailySums, AgreeWithTheCallsAndFillOlderDatabasesOnce) {
  corvane::testing::TempHome home;
  std::filesystem::path path = home.workspace() / "older.sqlite3";
  {
    // Builds a database holding the calls table alone, with two rows inserted by hand, so the
    // recorder opened next finds calls it has no daily sums for.
    util::Sqlite db(path);
    db.exec(
        "CREATE TABLE token_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, "
        "session_id TEXT NOT NULL, project_id TEXT, provider TEXT NOT NULL, model TEXT NOT NULL, "
        "input_tokens INTEGER NOT NULL DEFAULT 0, cached_input_tokens INTEGER NOT NULL DEFAULT 0, "
        "cache_write_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
        "reasoning_tokens INTEGER NOT NULL DEFAULT 0, total_tokens INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO token_usage (ts, session_id, provider, model, input_tokens, output_tokens, "
        "reasoning_tokens, total_tokens) VALUES "
        "('2026-05-01T12:00:00+00:00', 'web:a', 'openai', 'gpt', 100, 10, 4, 110), "
        "('2026-05-01T13:00:00+00:00', 'web:a', 'openai', 'gpt', 200, 20, 0, 220);");
  }
  UsageRecorder recorder(path);
  UsageRecorder second(path);  // opened again: nothing is counted twice
  recorder.record(call("gpt", 300, 30, "2026-05-02T12:00:00Z", "web:a"));
  // Gives every token column a nonzero value somewhere in the data, so a column missing from the
  // daily sums would show up in the comparison.
  UsageRecord cached = call("claude", 50, 5, "2026-05-02T18:00:00Z", "web:b", "anthropic");
  cached.cached_input_tokens = 7;
  cached.cache_write_tokens = 3;
  second.record(cached);
  recorder.record(call("gpt", 1, 1, "2026-06-01T12:00:00Z", "web:c"));

  // Both bounds are midnights, so the daily sums can answer. The filter below starts one second
  // later, which forces a read of the calls themselves. No call falls in that second, so the two
  // must agree.
  UsageFilter whole_days{at("2026-05-01"), at("2026-05-03"), {}, {}, {}};
  UsageFilter by_calls{at("2026-05-01T00:00:01Z"), at("2026-05-03"), {}, {}, {}};
  for (const char* dim : {"day", "month", "year", "model", "session", "provider"}) {
    auto days = recorder.aggregate(dim, whole_days);
    auto calls = recorder.aggregate(dim, by_calls);
    // Stops on a size mismatch, since the loop indexes both lists together.
    ASSERT_EQ(days.size(), calls.size()) << dim;
    for (size_t i = 0; i < days.size(); ++i) {
      EXPECT_EQ(days[i].bucket, calls[i].bucket) << dim;
      EXPECT_EQ(days[i].input_tokens, calls[i].input_tokens) << dim;
      EXPECT_EQ(days[i].cached_input_tokens, calls[i].cached_input_tokens) << dim;
      EXPECT_EQ(days[i].cache_write_tokens, calls[i].cache_write_tokens) << dim;
      EXPECT_EQ(days[i].reasoning_tokens, calls[i].reasoning_tokens) << dim;
      EXPECT_EQ(days[i].total_tokens, calls[i].total_tokens) << dim;
      EXPECT_EQ(days[i].call_count, calls[i].call_count) << dim;
    }
  }
  auto total = recorder.totals({});
  EXPECT_EQ(total.call_count, 5);
  // The seeded calls give 110 and 220, the recorded ones 330, then 50 + 5 + 7 + 3 = 65, then 2.
  // Filling the sums again on the second open would count the seeded 330 twice.
  EXPECT_EQ(total.total_tokens, 110 + 220 + 330 + 65 + 2);
  // The June call lies outside the window.
  EXPECT_EQ(recorder.totals(whole_days).call_count, 4);
  EXPECT_EQ(recorder.aggregate("day", {}).front().bucket, "2026-06-01");
}

}  // namespace
}  // namespace corvane::records
