// Token usage: one row per model call in a SQLite database ("usage.sqlite3" in the workspace),
// and the aggregate queries behind the usage statistics. Each operation opens its own short
// connection (write-ahead logging, a 10 s busy time-out), so several processes may share the
// file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::util {
class Sqlite;
}

namespace corvane::records {

// One model call's token counts.
struct UsageRecord {
  std::string session_id;
  std::string provider;
  std::string model;
  long long input_tokens = 0;
  long long cached_input_tokens = 0;
  long long cache_write_tokens = 0;
  long long output_tokens = 0;  // reasoning tokens included
  long long reasoning_tokens = 0;
  std::optional<std::string> project_id;
  // When the call happened; absent: the moment it is recorded.
  std::optional<std::chrono::system_clock::time_point> ts;

  // Everything billed: reasoning tokens are already part of the output.
  long long total_tokens() const {
    return input_tokens + cached_input_tokens + cache_write_tokens + output_tokens;
  }
};

// Where the engine hands its usage records.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  // May throw; the engine logs and swallows failures.
  virtual void record(const UsageRecord& record) = 0;
};

struct UsageAggregateRow {
  std::string bucket;
  long long input_tokens = 0;
  long long cached_input_tokens = 0;
  long long cache_write_tokens = 0;
  long long output_tokens = 0;
  long long reasoning_tokens = 0;
  long long total_tokens = 0;
  long long call_count = 0;
};

// Rows with start <= ts < end and exactly the given provider, model and session.
struct UsageFilter {
  std::optional<std::chrono::system_clock::time_point> start;
  std::optional<std::chrono::system_clock::time_point> end;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
};

class UsageRecorder : public UsageSink {
 public:
  // Creates the file's parent directories and the schema.
  explicit UsageRecorder(std::filesystem::path db_path);

  const std::filesystem::path& path() const { return path_; }

  // Appends one row; a record with no tokens in total writes nothing.
  void record(const UsageRecord& record) override;

  // Sums per bucket of "day", "month", "year" (UTC, newest first), "model", "session" or
  // "provider" (largest total first). `limit` 0: every bucket. Throws corvane::InvalidInput for
  // another dimension.
  std::vector<UsageAggregateRow> aggregate(std::string_view group_by, const UsageFilter& filter,
                                           int limit = 0) const;
  // Sums over every matching row, bucket "total".
  UsageAggregateRow totals(const UsageFilter& filter) const;

 private:
  std::filesystem::path path_;
  // The recorder's own connection, held open for its lifetime (see usage.cpp).
  struct Writer;
  std::shared_ptr<Writer> writer_;
};

// The answer of the usage statistics endpoint for its query parameters (groupBy, start, end,
// provider, model, sessionId, limit): {groupBy, items, summary} with camelCase rows. Throws
// corvane::InvalidInput with status 422 for values outside their types or ranges.
json::Object usage_aggregate_answer(const UsageRecorder& recorder,
                                    const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace corvane::records
