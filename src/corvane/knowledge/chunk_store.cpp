/*
 * Stores document chunks as rows of one SQLite table, each with its text and an embedding kept as
 * a JSON array of numbers. The constructor creates the folder, table and indexes; after that every
 * method opens its own connection from the path, which is the only state they share. Writing turns
 * each embedding into text and reading parses it back, so the two conversion functions at the end
 * must agree on the format.
 */
#include "corvane/knowledge/chunk_store.hpp"

#include <charconv>

#include "corvane/util/sqlite.hpp"

namespace corvane::knowledge {

ChunkStore::ChunkStore(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_.parent_path());
  util::Sqlite db(path_);
  // WAL mode is recorded in the database file itself, so the connections opened later by the other
  // methods get it without asking.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec(
      "CREATE TABLE IF NOT EXISTS chunks ("
      "id TEXT PRIMARY KEY, document_id TEXT NOT NULL, knowledge_base_id TEXT NOT NULL, "
      "ordinal INTEGER NOT NULL, content TEXT NOT NULL, token_count INTEGER NOT NULL DEFAULT 0, "
      "embedding_json TEXT, created_at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_chunks_kb ON chunks(knowledge_base_id);"
      "CREATE INDEX IF NOT EXISTS idx_chunks_document ON chunks(document_id);");
}

std::vector<std::string> ChunkStore::chunk_ids(const std::string& document_id) const {
  util::Sqlite db(path_);
  auto st = db.prepare("SELECT id FROM chunks WHERE document_id = ?");
  // Parameters count from 1, while result columns count from 0.
  st.bind(1, document_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.column_text(0));
  return ids;
}

void ChunkStore::replace_document(const std::string& document_id,
                                  const std::vector<ChunkRow>& rows) const {
  util::Sqlite db(path_);
  {
    auto del = db.prepare("DELETE FROM chunks WHERE document_id = ?");
    del.bind(1, document_id);
    del.step();
  }
  // IMMEDIATE takes the write lock here rather than at the first insert. If an insert throws, the
  // rollback leaves none of the new rows.
  db.exec("BEGIN IMMEDIATE");
  try {
    auto ins = db.prepare(
        "INSERT INTO chunks (id, document_id, knowledge_base_id, ordinal, content, token_count, "
        "embedding_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
      // A statement that has been stepped must be reset before SQLite accepts new bindings.
      ins.reset();
      ins.bind(1, r.id)
          .bind(2, r.document_id)
          .bind(3, r.knowledge_base_id)
          .bind(4, r.ordinal)
          .bind(5, r.content)
          .bind(6, r.token_count)
          .bind(7, embedding_to_json(r.embedding))
          .bind(8, r.created_at);
      ins.step();
    }
    db.exec("COMMIT");
  } catch (...) {
    // SQLite may already have ended the transaction itself, which makes ROLLBACK fail; swallowing
    // that lets the original error reach the caller.
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

void ChunkStore::delete_document(const std::string& document_id) const {
  util::Sqlite db(path_);
  auto del = db.prepare("DELETE FROM chunks WHERE document_id = ?");
  del.bind(1, document_id);
  del.step();
}

void ChunkStore::read_document(const std::string& document_id,
                               const std::function<void(ChunkRow&)>& on_row) const {
  util::Sqlite db(path_);
  auto st = db.prepare(
      "SELECT id, document_id, knowledge_base_id, ordinal, content, token_count, embedding_json, "
      "created_at FROM chunks WHERE document_id = ?");
  st.bind(1, document_id);
  // One row is reused, but every field is assigned again before each call, so the callback may
  // move fields out of it.
  ChunkRow row;
  while (st.step()) {
    row.id = st.column_text(0);
    row.document_id = st.column_text(1);
    row.knowledge_base_id = st.column_text(2);
    row.ordinal = st.column_int(3);
    row.content = st.column_text(4);
    row.token_count = st.column_int(5);
    row.embedding =
        st.column_is_null(6) ? std::vector<float>{} : embedding_from_json(st.column_text(6));
    row.created_at = st.column_text(7);
    on_row(row);
  }
}

long long ChunkStore::count() const {
  util::Sqlite db(path_);
  auto st = db.prepare("SELECT COUNT(*) FROM chunks");
  // COUNT(*) yields one row even for an empty table.
  st.step();
  return st.column_int(0);
}

std::string embedding_to_json(const std::vector<float>& v) {
  std::string out = "[";
  char buffer[32];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    // Without a precision, to_chars writes the shortest text that reads back to the same float:
    // {0.5, 2} becomes "[0.5,2]". It adds no terminator, hence the append up to end.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v[i]);
    if (ec != std::errc()) {
      out += "0";
      continue;
    }
    out.append(buffer, end);
  }
  out.push_back(']');
  return out;
}

// Any malformed input gives an empty vector, never a partial one: "[1,]" reads 1, then fails on
// ']' and returns nothing. Text after the closing bracket is ignored.
std::vector<float> embedding_from_json(std::string_view text) {
  std::vector<float> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r'))
      ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return {};
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    // from_chars does not skip leading whitespace, so "[1, 2]" would fail at the second number
    // without this.
    skip();
    float value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc()) return {};
    out.push_back(value);
    i = static_cast<size_t>(end - text.data());
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') return out;
    return {};
  }
  return {};
}

}  // namespace corvane::knowledge
