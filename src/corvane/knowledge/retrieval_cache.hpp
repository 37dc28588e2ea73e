// What retrieval keeps in memory per document so that a turn does not re-read and re-parse the
// chunk table: each chunk's text and counts, an inverted index of its lexical tokens, and its
// embedding as unit-length int8 codes with one scale per chunk (a quarter of the float size).
// Entries are keyed by document id and a stamp of the document's catalogue state; a changed
// stamp (the document was processed again) or invalidate() drops the entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::knowledge {

struct CachedChunk {
  std::string id;
  long long ordinal = 0;
  std::string content;
  long long token_count = 0;
  std::uint32_t lexical_total = 0;  // lexical tokens of the content
  float scale = 0;                  // 0: no usable embedding
};

struct Posting {
  std::uint32_t chunk;
  std::uint32_t count;
};

struct CachedDocument {
  std::vector<CachedChunk> chunks;
  std::unordered_map<std::uint32_t, std::vector<Posting>> postings;  // token id -> chunks
  size_t dim = 0;
  std::vector<std::int8_t> codes;  // dim codes per chunk
};

// A vector as unit-length int8 codes: value ≈ code × scale. Scale 0 for an empty or zero vector.
float quantize(const std::vector<float>& v, std::int8_t* codes);
// Sum of code products (dispatches to AVX2 where the processor has it).
std::int32_t dot_codes(const std::int8_t* a, const std::int8_t* b, size_t n);

class RetrievalCache {
 public:
  using Loader = std::function<void(CachedDocument&, RetrievalCache&)>;

  std::shared_ptr<const CachedDocument> get(const std::string& document_id,
                                            const std::string& stamp, const Loader& load);
  void invalidate(const std::string& document_id);

  // Token dictionary shared by the cached documents.
  std::uint32_t intern(const std::string& token);
  std::optional<std::uint32_t> find_token(const std::string& token) const;

  // Bytes held by the cached embedding codes and scales.
  size_t vector_bytes() const;

 private:
  struct Entry {
    std::string stamp;
    std::shared_ptr<const CachedDocument> doc;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  mutable std::mutex tokens_mutex_;
  std::unordered_map<std::string, std::uint32_t> tokens_;
};

// One document as retrieval sees it: names for the hit records and its cached chunks.
struct RankedDocument {
  std::string id;
  std::string name;
  std::string base_id;
  std::string base_name;
  std::shared_ptr<const CachedDocument> cached;
};

struct RankedHit {
  const RankedDocument* doc;
  const CachedChunk* chunk;
  double lexical;
  double vector;
  double score;
  size_t order;  // position in the scan, the last tie-breaker
};

// Scores every chunk of `docs` against the query: the lexical score, and the vector score
// (from `index_scores` when given, else the cosine of the query vector and the chunk's
// embedding); drops chunks scoring neither, fuses the two signals (each normalised by its
// maximum, plus an agreement bonus) and returns the best `keep` hits in order.
std::vector<RankedHit> rank_chunks(const std::vector<RankedDocument>& docs,
                                   const RetrievalCache& cache, std::string_view query,
                                   const std::vector<float>& query_vector,
                                   const std::unordered_map<std::string, double>* index_scores,
                                   size_t keep);

}  // namespace corvane::knowledge
