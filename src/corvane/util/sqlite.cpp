/*
 * Wraps the SQLite C API so that failed open, exec, prepare, bind and step calls surface as
 * SqliteError. A connection hands out statements through prepare; each is bound, stepped while
 * rows remain, read by column, and reset before it is bound again. A statement owns its compiled
 * handle but only borrows the connection pointer, which it needs for error text. The connection is
 * opened without SQLite's own mutex, so two threads must not use it or its statements at the same
 * time.
 */
#include "corvane/util/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>

namespace corvane::util {
namespace {

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// call on db.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw SqliteError(message);
}

}  // namespace

Sqlite::Sqlite(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close because its text belongs to the handle. SQLite
    // usually supplies a handle even when opening fails, and a throwing constructor runs no
    // destructor, so it is closed here.
    std::string message = "cannot open database " + path.string() + ": " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message);
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  sqlite3_extended_result_codes(db_, 1);
}

// With close_v2, SQLite keeps the connection alive internally until its last statement is
// finalized, so destruction order is not critical.
Sqlite::~Sqlite() { sqlite3_close_v2(db_); }

void Sqlite::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw SqliteError(message);
  }
}

SqliteStatement Sqlite::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    fail(db_, "prepare");
  return SqliteStatement(db_, stmt);
}

long long Sqlite::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
  // Finalizing a null statement does nothing, so only the new owner releases the handle.
  other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may be a temporary.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

long long SqliteStatement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double SqliteStatement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string SqliteStatement::column_text(int index) const {
  // Fetch the text before its byte count: the first call may convert the value, and the count must
  // describe the converted form. Using the count keeps embedded NULs.
  const auto* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// Tells SQL NULL apart from the 0 or "" that the other readers return for it.
bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values; clearing makes any parameter not bound again NULL.
  sqlite3_clear_bindings(stmt_);
}

}  // namespace corvane::util
