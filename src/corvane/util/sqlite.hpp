// A thin RAII layer over SQLite: one connection, prepared statements with bound parameters.
// Values from outside are always bound, never spliced into statement text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::util {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqliteStatement;

class Sqlite {
 public:
  // Opens (creating) the database file. A locked database is waited for up to `busy_timeout`.
  explicit Sqlite(const std::filesystem::path& path,
                  std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs statements that return no rows (several may be separated by ';').
  void exec(std::string_view sql);
  SqliteStatement prepare(std::string_view sql);
  long long last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  // Parameters are numbered from 1.
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, long long value);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqliteStatement& bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
  }

  // Advances to the next row: true while there is one, false when done. Throws on errors.
  bool step();
  // Columns are numbered from 0.
  long long column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace corvane::util
