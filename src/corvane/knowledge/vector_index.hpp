// The embedded local vector index of the "qdrant" backend: one collection of points (chunk id,
// vector, payload) kept in the directory `qdrant/`, created with the dimension of the first
// vector stored, cosine similarity, upsert and delete by chunk id, top-k search filtered by
// knowledge-base ids. Approximate nearest neighbours (HNSW graph). Saved atomically after every
// change: the graph and the payloads go to new files that are then renamed into place, and the
// payload file names the graph it belongs to.
//
// Objects on the same directory within one process share one index (open()); all methods are
// thread-safe. Failures throw; the knowledge service logs them and falls back to the chunk
// table.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::knowledge {

struct VectorPoint {
  std::string chunk_id;
  std::vector<float> vector;
  std::string document_id;
  std::string knowledge_base_id;
  long long ordinal = 0;
  std::string content;
  long long token_count = 0;
};

struct VectorHit {
  std::string chunk_id;
  double score = 0;  // cosine similarity
};

class VectorIndex {
 public:
  // The shared index of this directory (loaded from disk on first use).
  static std::shared_ptr<VectorIndex> open(const std::filesystem::path& dir);

  explicit VectorIndex(std::filesystem::path dir);
  ~VectorIndex();

  void upsert(const std::vector<VectorPoint>& points);
  void remove(const std::vector<std::string>& chunk_ids);
  // The best `k` points among the given bases, best first.
  std::vector<VectorHit> search(const std::vector<float>& query, size_t k,
                                const std::set<std::string>& knowledge_base_ids);

  size_t size() const;
  size_t dimension() const;
  // Search breadth (higher: better recall, slower).
  void set_ef(size_t ef);
  // Build the graph in memory only (benchmarks); save() writes it.
  void set_autosave(bool on) { autosave_ = on; }
  void save();

 private:
  struct Impl;
  void load();
  void save_locked();

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
  bool autosave_ = true;
};

}  // namespace corvane::knowledge
