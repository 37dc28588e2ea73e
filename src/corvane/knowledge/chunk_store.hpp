// The chunk table in vectors.sqlite3: one row per chunk of every processed document, with its
// embedding as a JSON array ("[]" when none). Each operation opens its own short-lived
// connection (write-ahead journal, 10 s busy time-out); every value is a bound parameter.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::knowledge {

struct ChunkRow {
  std::string id;
  std::string document_id;
  std::string knowledge_base_id;
  long long ordinal = 0;
  std::string content;
  long long token_count = 0;
  std::vector<float> embedding;
  std::string created_at;
};

class ChunkStore {
 public:
  // Creates the table and its indexes when absent.
  explicit ChunkStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Ids of the document's rows.
  std::vector<std::string> chunk_ids(const std::string& document_id) const;
  // Deletes the document's rows (one transaction), then inserts `rows` (a second one).
  void replace_document(const std::string& document_id, const std::vector<ChunkRow>& rows) const;
  void delete_document(const std::string& document_id) const;
  // The document's rows in table order; `on_row` sees each (embedding parsed).
  void read_document(const std::string& document_id,
                     const std::function<void(ChunkRow&)>& on_row) const;
  long long count() const;

 private:
  std::filesystem::path path_;
};

// The embedding as stored: a compact JSON array of numbers.
std::string embedding_to_json(const std::vector<float>& v);
// Empty when the text is no array of numbers.
std::vector<float> embedding_from_json(std::string_view text);

}  // namespace corvane::knowledge
