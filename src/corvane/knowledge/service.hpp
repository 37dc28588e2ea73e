// The knowledge bases of a workspace: the catalogue (bases, documents, session links) in
// knowledge/metadata.json, the stored copies of uploaded documents, their processing into
// chunks (extraction, chunking, embeddings, the chunk table and the optional vector index), and
// retrieval of the passages that best match a query for the bases linked to a session.
//
// All operations are synchronous and may be called from any thread; they block on files, SQLite
// and (for embeddings and reranking) the network, so the event loop calls them through
// async::run_blocking. Catalogue work is serialised by one lock per knowledge directory in the
// process, so two service objects on the same workspace (the engine's and the web server's)
// never interleave their read-modify-write cycles; every operation reloads the catalogue and
// rewrites it atomically.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/knowledge/chunking.hpp"
#include "corvane/knowledge/extract.hpp"

namespace corvane::knowledge {

class ChunkStore;
class VectorIndex;
class RetrievalCache;

struct KnowledgeSettings {
  std::string vector_backend = "sqlite";  // "sqlite" or "qdrant" (the embedded vector index)
  int chunk_size = 900;
  int chunk_overlap = 120;
  int top_k = 6;
  std::string embedding_model;
  std::string embedding_api_key;
  std::optional<std::string> embedding_api_base;
  std::string rerank_model;
  std::string rerank_api_key;
  std::optional<std::string> rerank_api_base;
  int rerank_top_n = 12;
  // Inputs per embeddings request, and the time limit of each request.
  int embedding_batch_size = 64;
  std::chrono::milliseconds request_timeout{60000};
  ExtractLimits extract;
  // In-process embeddings instead of the endpoint (benchmarks); used when set and a model is
  // named.
  EmbedTexts embedder;

  bool embeddings_enabled() const { return !embedding_model.empty(); }
  bool rerank_enabled() const { return !rerank_model.empty(); }
};

// The settings of the `tools.knowledge` section. Values outside their range (a chunk size
// below 1 or above 100,000, an overlap that is negative or not below the size, a top k or rerank
// top n outside 1 to 100) are clamped into it with a warning; text fields are trimmed.
KnowledgeSettings settings_from_config(const config::KnowledgeConfig& cfg);

class KnowledgeService {
 public:
  // Throws InvalidInput when the chunk size or overlap could never make progress.
  KnowledgeService(std::filesystem::path workspace, KnowledgeSettings settings = {});
  ~KnowledgeService();

  void configure(const KnowledgeSettings& settings);
  KnowledgeSettings settings() const;
  const std::filesystem::path& root() const { return root_; }

  // Knowledge bases. Lookups fail with NotFound("Knowledge base not found: {id}").
  json::Object create_knowledge_base(const std::string& name, const std::string& description);
  json::Object update_knowledge_base(const std::string& id, const std::optional<std::string>& name,
                                     const std::optional<std::string>& description,
                                     std::optional<bool> enabled);
  json::Object delete_knowledge_base(const std::string& id);
  json::Array list_knowledge_bases();
  json::Object get_knowledge_base(const std::string& id);
  json::Object get_knowledge_overview();
  json::Object get_knowledge_base_detail(const std::string& id);

  // Session links: only existing, enabled bases are kept (and returned).
  void set_session_links(const std::string& session, const std::vector<std::string>& ids);
  std::vector<std::string> get_session_links(const std::string& session);

  // Documents. Lookups fail with NotFound("Knowledge document not found: {id}").
  json::Object register_document_upload(const std::string& knowledge_base_id,
                                        const std::filesystem::path& source,
                                        const std::string& upload_name);
  // Never throws for processing failures: they are recorded in the document.
  json::Object process_document(const std::string& document_id);
  json::Object add_document(const std::string& knowledge_base_id,
                            const std::filesystem::path& source, const std::string& upload_name);
  json::Array list_documents(const std::string& knowledge_base_id);
  json::Object get_document(const std::string& knowledge_base_id, const std::string& document_id);
  void delete_document(const std::string& knowledge_base_id, const std::string& document_id);

  // Up to `top_k` (0: the configured top k) passages of the session's linked bases, best first.
  // Never throws for embedding, index or rerank failures.
  json::Array retrieve_for_session(const std::string& session, const std::string& query,
                                   int top_k = 0);

  // The chunk table (tests, benchmarks).
  ChunkStore& chunk_store() { return *chunks_; }
  // Bytes of embedding data the retrieval cache holds.
  size_t cached_vector_bytes() const;

 private:
  struct Catalogue {
    json::Array bases;
    json::Array documents;
    json::Object links;
  };
  Catalogue load();
  void save(const Catalogue& catalogue);
  json::Object& document_or_throw(Catalogue& c, const std::string& document_id);
  // Applies `change` to the document's fresh record under the lock and saves; false when the
  // document is gone (deleted meanwhile).
  bool update_document(const std::string& document_id,
                       const std::function<void(json::Object&)>& change);
  void delete_document_locked(Catalogue& c, const std::string& document_id);
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const;
  std::shared_ptr<VectorIndex> vector_index();

  std::filesystem::path workspace_;
  std::filesystem::path root_;
  std::shared_ptr<std::recursive_mutex> lock_;
  mutable std::mutex settings_mutex_;
  KnowledgeSettings settings_;
  std::unique_ptr<ChunkStore> chunks_;
  std::unique_ptr<RetrievalCache> cache_;
  std::mutex index_mutex_;
  std::shared_ptr<VectorIndex> index_;
  bool index_failed_ = false;
};

}  // namespace corvane::knowledge
