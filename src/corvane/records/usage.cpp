#include "corvane/records/usage.hpp"

#include <charconv>
#include <system_error>

#include "corvane/util/errors.hpp"
#include "corvane/util/sqlite.hpp"
#include "corvane/util/time.hpp"

namespace corvane::records {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS token_usage ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts TEXT NOT NULL, "
    "session_id TEXT NOT NULL, "
    "project_id TEXT, "
    "provider TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "cached_input_tokens INTEGER NOT NULL DEFAULT 0, "
    "cache_write_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
    "total_tokens INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_token_usage_ts ON token_usage (ts);"
    "CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage (session_id);"
    "CREATE INDEX IF NOT EXISTS idx_token_usage_model ON token_usage (model);";

constexpr std::string_view kSums =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cached_input_tokens), 0), "
    "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(total_tokens), 0), COUNT(*)";

// One short connection per operation, as several processes write the same file.
struct Connection {
  explicit Connection(const std::filesystem::path& path) : db(path, std::chrono::seconds(10)) {
    db.exec("PRAGMA journal_mode=WAL");
  }
  util::Sqlite db;
};

struct Where {
  std::string sql;
  std::vector<std::string> values;
};

Where where_of(const UsageFilter& filter) {
  Where where;
  auto add = [&](std::string_view condition, std::string value) {
    where.sql += where.sql.empty() ? " WHERE " : " AND ";
    where.sql += condition;
    where.values.push_back(std::move(value));
  };
  if (filter.start) add("ts >= ?", util::utc_timestamp(*filter.start));
  if (filter.end) add("ts < ?", util::utc_timestamp(*filter.end));
  if (filter.provider) add("provider = ?", *filter.provider);
  if (filter.model) add("model = ?", *filter.model);
  if (filter.session_id) add("session_id = ?", *filter.session_id);
  return where;
}

UsageAggregateRow read_row(const util::SqliteStatement& stmt, int first) {
  UsageAggregateRow row;
  row.input_tokens = stmt.column_int(first);
  row.cached_input_tokens = stmt.column_int(first + 1);
  row.cache_write_tokens = stmt.column_int(first + 2);
  row.output_tokens = stmt.column_int(first + 3);
  row.reasoning_tokens = stmt.column_int(first + 4);
  row.total_tokens = stmt.column_int(first + 5);
  row.call_count = stmt.column_int(first + 6);
  return row;
}

json::Object row_json(const UsageAggregateRow& row) {
  json::Object out;
  out["bucket"] = row.bucket;
  out["inputTokens"] = row.input_tokens;
  out["cachedInputTokens"] = row.cached_input_tokens;
  out["cacheWriteTokens"] = row.cache_write_tokens;
  out["outputTokens"] = row.output_tokens;
  out["reasoningTokens"] = row.reasoning_tokens;
  out["totalTokens"] = row.total_tokens;
  out["callCount"] = row.call_count;
  return out;
}

[[noreturn]] void unprocessable(const std::string& message) { throw InvalidInput(message, 422); }

}  // namespace

UsageRecorder::UsageRecorder(std::filesystem::path db_path) : path_(std::move(db_path)) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  Connection connection(path_);
  connection.db.exec(kSchema);
}

void UsageRecorder::record(const UsageRecord& record) {
  long long total = record.total_tokens();
  if (total <= 0) return;
  Connection connection(path_);
  auto stmt = connection.db.prepare(
      "INSERT INTO token_usage (ts, session_id, project_id, provider, model, input_tokens, "
      "cached_input_tokens, cache_write_tokens, output_tokens, reasoning_tokens, total_tokens) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.bind(1, util::utc_timestamp(record.ts.value_or(std::chrono::system_clock::now())))
      .bind(2, std::string_view(record.session_id))
      .bind(3, record.project_id)
      .bind(4, std::string_view(record.provider))
      .bind(5, std::string_view(record.model))
      .bind(6, record.input_tokens)
      .bind(7, record.cached_input_tokens)
      .bind(8, record.cache_write_tokens)
      .bind(9, record.output_tokens)
      .bind(10, record.reasoning_tokens)
      .bind(11, total);
  stmt.step();
}

std::vector<UsageAggregateRow> UsageRecorder::aggregate(std::string_view group_by,
                                                        const UsageFilter& filter,
                                                        int limit) const {
  std::string bucket;
  std::string order;
  if (group_by == "day") {
    bucket = "substr(ts, 1, 10)";
  } else if (group_by == "month") {
    bucket = "substr(ts, 1, 7)";
  } else if (group_by == "year") {
    bucket = "substr(ts, 1, 4)";
  } else if (group_by == "model") {
    bucket = "model";
  } else if (group_by == "session") {
    bucket = "session_id";
  } else if (group_by == "provider") {
    bucket = "provider";
  } else {
    throw InvalidInput("invalid group_by: '" + std::string(group_by) + "'");
  }
  order = group_by == "day" || group_by == "month" || group_by == "year"
              ? "bucket DESC"
              : "COALESCE(SUM(total_tokens), 0) DESC, bucket";
  auto where = where_of(filter);
  std::string sql = "SELECT " + bucket + " AS bucket, " + std::string(kSums) + " FROM token_usage" +
                    where.sql + " GROUP BY bucket ORDER BY " + order;
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  Connection connection(path_);
  auto stmt = connection.db.prepare(sql);
  for (size_t i = 0; i < where.values.size(); ++i)
    stmt.bind(static_cast<int>(i + 1), std::string_view(where.values[i]));
  std::vector<UsageAggregateRow> rows;
  while (stmt.step()) {
    auto row = read_row(stmt, 1);
    row.bucket = stmt.column_text(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

UsageAggregateRow UsageRecorder::totals(const UsageFilter& filter) const {
  auto where = where_of(filter);
  std::string sql = "SELECT " + std::string(kSums) + " FROM token_usage" + where.sql;
  Connection connection(path_);
  auto stmt = connection.db.prepare(sql);
  for (size_t i = 0; i < where.values.size(); ++i)
    stmt.bind(static_cast<int>(i + 1), std::string_view(where.values[i]));
  UsageAggregateRow row;
  if (stmt.step()) row = read_row(stmt, 0);
  row.bucket = "total";
  return row;
}

json::Object usage_aggregate_answer(const UsageRecorder& recorder,
                                    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string group_by = "day";
  UsageFilter filter;
  int limit = 100;
  for (const auto& [key, value] : query) {
    if (key == "groupBy") {
      static constexpr std::string_view kDimensions[] = {"day",   "month",   "year",
                                                         "model", "session", "provider"};
      bool known = false;
      for (auto dim : kDimensions) known = known || value == dim;
      if (!known)
        unprocessable("groupBy must be one of day, month, year, model, session, provider");
      group_by = value;
    } else if (key == "start" || key == "end") {
      auto instant = util::parse_iso_instant(value);
      if (!instant) unprocessable(key + " must be an ISO 8601 date or date-time");
      (key == "start" ? filter.start : filter.end) = instant;
    } else if (key == "provider") {
      filter.provider = value;
    } else if (key == "model") {
      filter.model = value;
    } else if (key == "sessionId") {
      filter.session_id = value;
    } else if (key == "limit") {
      int parsed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec != std::errc() || end != value.data() + value.size() || parsed < 1 || parsed > 1000)
        unprocessable("limit must be an integer from 1 to 1000");
      limit = parsed;
    }
  }
  json::Array items;
  for (const auto& row : recorder.aggregate(group_by, filter, limit))
    items.push_back(row_json(row));
  json::Object answer;
  answer["groupBy"] = group_by;
  answer["items"] = std::move(items);
  answer["summary"] = row_json(recorder.totals(filter));
  return answer;
}

}  // namespace corvane::records
