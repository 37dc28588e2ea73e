/*
 * Stores the token counts of model calls as SQLite rows and answers sums over them by time, model,
 * session or provider. A trigger adds each inserted row to per-day sums; a query cuts its range
 * into whole days read from those sums and leftover pieces read from the calls, then merges the
 * results. The constructor must finish the schema before it opens the long-lived writer, whose
 * prepared insert compiles against it. Writes share that one connection under a mutex, while
 * queries open their own.
 */
#include "corvane/records/usage.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvane/util/errors.hpp"
#include "corvane/util/sqlite.hpp"
#include "corvane/util/time.hpp"

namespace corvane::records {
namespace {

// The first ten characters of ts are its UTC date, and range conditions compare ts as text, so
// rows must keep the one format that util::utc_timestamp gives.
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

// Per-day sums by session, provider and model, kept up to date by a trigger on every insert
// (whichever process writes), so statistics over whole days read a few rows per session and day
// instead of every call.
constexpr std::string_view kDailySchema =
    "CREATE TABLE IF NOT EXISTS token_usage_daily ("
    "day TEXT NOT NULL, "
    "session_id TEXT NOT NULL, "
    "provider TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "cached_input_tokens INTEGER NOT NULL DEFAULT 0, "
    "cache_write_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
    "total_tokens INTEGER NOT NULL DEFAULT 0, "
    "call_count INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (day, session_id, provider, model)) WITHOUT ROWID;";

// The VALUES list names no columns and so follows the column order of kDailySchema, as does
// kDailyBackfill; a new column needs the same place in all three. The first call for a key inserts
// call_count 1, later ones take the conflict branch: 100 then 50 input tokens leave 150 with
// call_count 2. Only inserts are followed, so code that updates or deletes calls would have to
// correct the sums itself.
constexpr std::string_view kDailyTrigger =
    "CREATE TRIGGER IF NOT EXISTS token_usage_daily_add AFTER INSERT ON token_usage BEGIN "
    "INSERT INTO token_usage_daily VALUES (substr(NEW.ts, 1, 10), NEW.session_id, NEW.provider, "
    "NEW.model, NEW.input_tokens, NEW.cached_input_tokens, NEW.cache_write_tokens, "
    "NEW.output_tokens, NEW.reasoning_tokens, NEW.total_tokens, 1) "
    "ON CONFLICT (day, session_id, provider, model) DO UPDATE SET "
    "input_tokens = input_tokens + excluded.input_tokens, "
    "cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens, "
    "cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens, "
    "reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens, "
    "total_tokens = total_tokens + excluded.total_tokens, "
    "call_count = call_count + 1; "
    "END;";

// Fills the daily sums from the calls recorded before they existed.
constexpr std::string_view kDailyBackfill =
    "INSERT INTO token_usage_daily SELECT substr(ts, 1, 10), session_id, provider, model, "
    "SUM(input_tokens), SUM(cached_input_tokens), SUM(cache_write_tokens), SUM(output_tokens), "
    "SUM(reasoning_tokens), SUM(total_tokens), COUNT(*) FROM token_usage GROUP BY 1, 2, 3, 4;";

// The same seven values in the same order as kSums, since read_row reads either by position.
constexpr std::string_view kDailySums =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cached_input_tokens), 0), "
    "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(total_tokens), 0), "
    "COALESCE(SUM(call_count), 0)";

// SUM over no rows is NULL, which COALESCE turns into 0. This matters in totals, which has no
// GROUP BY and gets one row even when nothing matches.
constexpr std::string_view kSums =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cached_input_tokens), 0), "
    "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(total_tokens), 0), COUNT(*)";

// One short connection per operation, as several processes write the same file. With the
// write-ahead log, commits are synced at checkpoints only: a power cut may lose the last rows,
// never the file's consistency.
struct Connection {
  explicit Connection(const std::filesystem::path& path) : db(path, std::chrono::seconds(10)) {
    // The journal mode stays with the database file, but synchronous belongs to the connection and
    // has to be set on each one.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  }
  util::Sqlite db;
};

// A WHERE clause, or empty text, with the values for its placeholders: values[0] belongs to the
// first question mark and is bound at index 1.
struct Where {
  std::string sql;
  std::vector<std::string> values;
  // Read from the per-day sums (the time bounds are whole UTC days), else from the calls.
  bool daily = false;
};

using Instant = std::chrono::system_clock::time_point;

// The conditions of one part of a range: [start, end) of the calls, or of whole days ("YYYY-MM-DD"
// bounds) of the per-day sums; then the provider, model and session filters.
Where where_of(const UsageFilter& filter, bool daily, std::optional<std::string> start,
               std::optional<std::string> end) {
  Where where;
  where.daily = daily;
  // Appends condition and value together, so placeholders and values stay in step. Filter texts
  // become bound values and never part of the SQL.
  auto add = [&](std::string_view condition, std::string value) {
    where.sql += where.sql.empty() ? " WHERE " : " AND ";
    where.sql += condition;
    where.values.push_back(std::move(value));
  };
  // The start is included and the end is not, so parts that meet at a midnight do not count a call
  // twice.
  if (start) add(daily ? "day >= ?" : "ts >= ?", std::move(*start));
  if (end) add(daily ? "day < ?" : "ts < ?", std::move(*end));
  // A filter set to an empty text still adds its condition; only an absent one is left out.
  if (filter.provider) add("provider = ?", *filter.provider);
  if (filter.model) add("model = ?", *filter.model);
  if (filter.session_id) add("session_id = ?", *filter.session_id);
  return where;
}

// Takes the same ten characters that the trigger takes from ts, so the bounds match the day
// column.
std::string day_text(std::chrono::sys_days day) { return util::utc_timestamp(day).substr(0, 10); }

// The range as parts: the whole days in it from the per-day sums, the pieces of a day at either
// end from the calls.
std::vector<Where> parts_of(const UsageFilter& filter) {
  using std::chrono::days;
  using std::chrono::floor;
  using std::chrono::sys_days;
  std::optional<sys_days> first_day, end_day;  // whole days [first_day, end_day)
  if (filter.start) {
    first_day = floor<days>(*filter.start);
    // Rounds the start up to a midnight: 2024-03-05 06:00 floors to 03-05 and moves on to 03-06,
    // while 03-05 00:00 stays.
    if (Instant(*first_day) != *filter.start) *first_day += days(1);
  }
  // Rounds the end down: 2024-03-08 12:00 gives 03-08, which the half-open range leaves out as it
  // is not a whole day.
  if (filter.end) end_day = floor<days>(*filter.end);
  // No whole day lies inside, so the calls alone answer the range. 2024-03-05 06:00 to 18:00 gives
  // 03-06 and 03-05; an end of 03-06 18:00 gives 03-06 twice and lands here too.
  if (first_day && end_day && *first_day >= *end_day) {
    std::optional<std::string> start, end;
    if (filter.start) start = util::utc_timestamp(*filter.start);
    if (filter.end) end = util::utc_timestamp(*filter.end);
    return {where_of(filter, false, start, end)};
  }
  std::vector<Where> parts;
  std::optional<std::string> from, to;
  if (first_day) from = day_text(*first_day);
  if (end_day) to = day_text(*end_day);
  parts.push_back(where_of(filter, true, from, to));
  // True only if the start was rounded up. The range 2024-03-05 06:00 to 03-08 12:00 becomes the
  // days 03-06 and 03-07, the calls from 03-05 06:00 to midnight and the calls of 03-08 before
  // 12:00. The parts do not overlap, so their sums can be added.
  if (filter.start && Instant(*first_day) != *filter.start)
    parts.push_back(where_of(filter, false, util::utc_timestamp(*filter.start),
                             util::utc_timestamp(*first_day)));
  if (filter.end && Instant(*end_day) != *filter.end)
    parts.push_back(
        where_of(filter, false, util::utc_timestamp(*end_day), util::utc_timestamp(*filter.end)));
  return parts;
}

// Reads the seven sums from column first on: aggregate passes 1, as its column 0 is the bucket,
// and totals passes 0. The bucket is left for the caller to set.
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

// Being noreturn, it lets the parameter checks go on without an else or a return after it.
[[noreturn]] void unprocessable(const std::string& message) { throw InvalidInput(message, 422); }

}  // namespace

// The recorder's own connection, held open for its lifetime. Rows are appended through one
// prepared statement: a connection per row parsed the schema and compiled the insert and its
// trigger every time. While it is open, the short connections of the queries are never the last
// one on the file, so closing them does not checkpoint and delete the write-ahead log.
struct UsageRecorder::Writer {
  // Needs the token_usage table to exist, as preparing the insert compiles it. Write-ahead mode is
  // not set here, because the constructor's Connection has already put it into the file.
  explicit Writer(const std::filesystem::path& path) : db(path, std::chrono::seconds(10)) {
    db.exec("PRAGMA synchronous=NORMAL");
    insert.emplace(db.prepare(
        "INSERT INTO token_usage (ts, session_id, project_id, provider, model, input_tokens, "
        "cached_input_tokens, cache_write_tokens, output_tokens, reasoning_tokens, total_tokens) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  }
  std::mutex mu;  // the engine, sub-agents and tests record from several threads
  util::Sqlite db;
  std::optional<util::SqliteStatement> insert;  // finalised before the connection closes
};

UsageRecorder::UsageRecorder(std::filesystem::path db_path) : path_(std::move(db_path)) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  Connection connection(path_);
  connection.db.exec(kSchema);
  // One writer at a time: a database from before the daily sums gets them filled exactly once.
  connection.db.exec("BEGIN IMMEDIATE");
  try {
    auto existing = connection.db.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'token_usage_daily'");
    // Has to be asked before kDailySchema runs, after which the table exists in either case.
    bool had_daily = existing.step();
    // Ends the read on sqlite_master before the schema is changed and committed.
    existing.reset();
    connection.db.exec(kDailySchema);
    connection.db.exec(kDailyTrigger);
    // Writes only to the daily table and so does not fire the trigger. The write lock held since
    // BEGIN IMMEDIATE keeps other processes from adding a call after the trigger exists and before
    // this runs; such a call would already have a daily row.
    if (!had_daily) connection.db.exec(kDailyBackfill);
    connection.db.exec("COMMIT");
  } catch (...) {
    // A failing ROLLBACK is dropped, so that the throw below passes on the first error and not
    // this one.
    try {
      connection.db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  // Opened after COMMIT, with tables and trigger in place, and before the schema connection closes
  // at the end of the constructor.
  writer_ = std::make_shared<Writer>(path_);
}

void UsageRecorder::record(const UsageRecord& record) {
  long long total = record.total_tokens();
  // Such a call does not raise call_count either.
  if (total <= 0) return;
  // Held from reset to step: threads share one statement, and a second bind in between would mix
  // two calls into one row.
  std::lock_guard lock(writer_->mu);
  util::SqliteStatement& stmt = *writer_->insert;
  stmt.reset();  // also after a step that failed
  // The day a call counts for comes from this timestamp, so a record with an older ts is added to
  // the sums of that past day.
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
  // The insert and the trigger's update run as one statement, so SQLite keeps both or neither.
  stmt.step();
}

namespace {

bool is_time_dimension(std::string_view group_by) {
  return group_by == "day" || group_by == "month" || group_by == "year";
}

// Sums and ordering of rows that came from several parts of a range.
void merge_into(std::vector<UsageAggregateRow>& into, const std::vector<UsageAggregateRow>& rows) {
  // A known bucket gets the counts added and a new one goes to the end: 2024-03 with 300 tokens
  // from the daily sums and 40 from the calls becomes one row of 340. The result is unsorted, so
  // aggregate sorts after the last part.
  for (const auto& row : rows) {
    auto it = std::find_if(into.begin(), into.end(),
                           [&](const UsageAggregateRow& r) { return r.bucket == row.bucket; });
    if (it == into.end()) {
      into.push_back(row);
      continue;
    }
    it->input_tokens += row.input_tokens;
    it->cached_input_tokens += row.cached_input_tokens;
    it->cache_write_tokens += row.cache_write_tokens;
    it->output_tokens += row.output_tokens;
    it->reasoning_tokens += row.reasoning_tokens;
    it->total_tokens += row.total_tokens;
    it->call_count += row.call_count;
  }
}

}  // namespace

std::vector<UsageAggregateRow> UsageRecorder::aggregate(std::string_view group_by,
                                                        const UsageFilter& filter,
                                                        int limit) const {
  static constexpr std::string_view kDimensions[] = {"day",   "month",   "year",
                                                     "model", "session", "provider"};
  // The last branch below takes whatever is left as provider, so other names must be stopped here.
  // group_by only selects a fixed SQL expression and is not pasted into the query.
  if (std::find(std::begin(kDimensions), std::end(kDimensions), group_by) == std::end(kDimensions))
    throw InvalidInput("invalid group_by: '" + std::string(group_by) + "'");
  std::vector<Where> parts = parts_of(filter);
  // The two sorts at the end have to keep this same order, or the result would depend on how many
  // parts the range had.
  std::string order =
      is_time_dimension(group_by) ? "bucket DESC" : "COALESCE(SUM(total_tokens), 0) DESC, bucket";
  Connection connection(path_);
  std::vector<UsageAggregateRow> merged;
  for (const Where& where : parts) {
    // Both columns start with the date, so the same lengths fit either: 10 characters give
    // 2024-03-05, 7 give 2024-03 and 4 give 2024.
    std::string time = where.daily ? "day" : "ts";
    std::string bucket;
    if (group_by == "day") {
      bucket = "substr(" + time + ", 1, 10)";
    } else if (group_by == "month") {
      bucket = "substr(" + time + ", 1, 7)";
    } else if (group_by == "year") {
      bucket = "substr(" + time + ", 1, 4)";
    } else if (group_by == "model") {
      bucket = "model";
    } else if (group_by == "session") {
      bucket = "session_id";
    } else {
      bucket = "provider";
    }
    std::string sums(where.daily ? kDailySums : kSums);
    std::string table = where.daily ? "token_usage_daily" : "token_usage";
    std::string sql = "SELECT " + bucket + " AS bucket, " + sums + " FROM " + table + where.sql +
                      " GROUP BY bucket ORDER BY " + order;
    // One part is answered in order by the database; several are merged and ordered here.
    if (limit > 0 && parts.size() == 1) sql += " LIMIT " + std::to_string(limit);
    auto stmt = connection.db.prepare(sql);
    for (size_t i = 0; i < where.values.size(); ++i)
      stmt.bind(static_cast<int>(i + 1), std::string_view(where.values[i]));
    std::vector<UsageAggregateRow> rows;
    while (stmt.step()) {
      auto row = read_row(stmt, 1);
      row.bucket = stmt.column_text(0);
      rows.push_back(std::move(row));
    }
    // A single part is already sorted and limited by the query. With several, the limit has to
    // wait: a bucket cut from one part could have enough tokens in another to belong in the
    // answer.
    if (parts.size() == 1) return rows;
    merge_into(merged, rows);
  }
  if (is_time_dimension(group_by)) {
    std::sort(merged.begin(), merged.end(),
              [](const auto& a, const auto& b) { return a.bucket > b.bucket; });
  } else {
    std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
      if (a.total_tokens != b.total_tokens) return a.total_tokens > b.total_tokens;
      return a.bucket < b.bucket;
    });
  }
  if (limit > 0 && merged.size() > static_cast<size_t>(limit)) merged.resize(limit);
  return merged;
}

UsageAggregateRow UsageRecorder::totals(const UsageFilter& filter) const {
  Connection connection(path_);
  UsageAggregateRow total;
  for (const Where& where : parts_of(filter)) {
    std::string sql =
        where.daily ? "SELECT " + std::string(kDailySums) + " FROM token_usage_daily" + where.sql
                    : "SELECT " + std::string(kSums) + " FROM token_usage" + where.sql;
    auto stmt = connection.db.prepare(sql);
    for (size_t i = 0; i < where.values.size(); ++i)
      stmt.bind(static_cast<int>(i + 1), std::string_view(where.values[i]));
    if (!stmt.step()) continue;
    UsageAggregateRow row = read_row(stmt, 0);
    // Both rows still have an empty bucket, so merge_into finds a match and adds the counts. The
    // name is set only after the loop, as an earlier one would stop them from matching.
    std::vector<UsageAggregateRow> one{row};
    std::vector<UsageAggregateRow> into{total};
    merge_into(into, one);
    total = into.front();
  }
  total.bucket = "total";
  return total;
}

json::Object usage_aggregate_answer(const UsageRecorder& recorder,
                                    const std::vector<std::pair<std::string, std::string>>& query) {
  std::string group_by = "day";
  UsageFilter filter;
  int limit = 100;
  // Unknown keys are ignored, and a key given twice keeps its last value.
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
      // Overflow is reported through ec, and the comparison with the end refuses trailing text
      // such as 10abc. Zero is refused because aggregate would read it as no limit.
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
  // Takes the filter but not the limit, so the summary also counts buckets that were cut from
  // items.
  answer["summary"] = row_json(recorder.totals(filter));
  return answer;
}

}  // namespace corvane::records
