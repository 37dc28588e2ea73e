// Knowledge base figures: retrieval over 100,000 chunks of 1,536-dimensional embeddings with the
// chunk-table scan and with the vector index (and the index's recall against exact search at top
// 6), the memory of the cached vectors against their raw float size, and ingestion throughput of
// a 10 MB text document with an instant in-process embedder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/knowledge/lexical.hpp"
#include "corvane/knowledge/retrieval_cache.hpp"
#include "corvane/knowledge/service.hpp"
#include "corvane/knowledge/vector_index.hpp"
#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace kn = corvane::knowledge;

constexpr size_t kChunks = 100000;
// Must divide kChunks evenly. With 1,000 chunks per document, chunk 3007 is number 7 of doc_3, and
// both cached() and index() derive the document from that division.
constexpr size_t kDocs = 100;
constexpr size_t kDim = 1536;
constexpr size_t kTopK = 6;
constexpr size_t kQueries = 50;

// Chunk texts draw from a vocabulary of 2,000 words, so that a query word occurs in about one
// chunk in sixteen; kWords alone (every chunk holds every word) is the lexical worst case.
std::string vocabulary_word(size_t i) { return "w" + std::to_string(i * 7919 % 100000); }
// 7919 shares no factor with 100000, so the indexes below this limit give distinct words: index 13
// gives 102947 % 100000, which is w2947.
constexpr size_t kVocabulary = 2000;

const char* const kWords[] = {"harbor", "lamp",   "tide",   "engine", "schedule", "keeper",
                              "island", "nets",   "winter", "pier",   "anchor",   "compass",
                              "gauge",  "vessel", "cargo",  "crane",  "dock",     "fuel",
                              "storm",  "beacon", "rope",   "hull",   "mast",     "sail"};

// Clustered data: real embeddings gather around topics rather than fill the sphere evenly.
struct Corpus {
  // Entry i of vectors and of texts describe the same chunk, and entry q of queries and of
  // query_texts the same query. The vectors have unit length.
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> queries;
  std::vector<std::string> query_texts;
};

// Scales to length 1, so that a plain dot product is the cosine: {3, 4} has n = 25 and becomes
// {0.6, 0.8}. The input must not be all zeros, since the length is a divisor.
std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double{x} * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // One generator with a fixed seed feeds every draw below, so the corpus is the same in each
    // run. Adding, removing or reordering a draw changes all data after it.
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(0, 1);
    std::uniform_int_distribution<size_t> word(0, kVocabulary - 1);
    std::vector<std::vector<float>> centres(1000, std::vector<float>(kDim));
    for (auto& centre : centres)
      for (float& x : centre) x = normal(rng);
    std::uniform_int_distribution<size_t> pick(0, centres.size() - 1);
    // Adds noise to each component, then normalises. The spread counts relative to the size of the
    // centre's own components, so the same number means more noise around a short vector than
    // around a long one.
    auto near = [&](const std::vector<float>& centre, float spread) {
      std::vector<float> v(kDim);
      for (size_t i = 0; i < kDim; ++i) v[i] = centre[i] + spread * normal(rng);
      return unit(std::move(v));
    };
    for (size_t i = 0; i < kChunks; ++i) {
      // The centres have components of about 1, so a spread of 0.8 leaves a chunk at a cosine near
      // 1 / sqrt(1.64) = 0.78 to its centre. About 100 chunks share each centre.
      c.vectors.push_back(near(centres[pick(rng)], 0.8f));
      std::string text;
      for (int w = 0; w < 120; ++w) text += vocabulary_word(word(rng)) + " ";
      c.texts.push_back(std::move(text));
    }
    for (size_t q = 0; q < kQueries; ++q) {
      // Starts from a stored chunk, at a multiple of 97 up to 96903. That vector has unit length,
      // with components of about 0.026, so a spread of 0.03 is strong noise: the cosine to the
      // source chunk is around 0.65.
      c.queries.push_back(near(c.vectors[pick(rng) * 97 % kChunks], 0.03f));
      c.query_texts.push_back(vocabulary_word(word(rng)) + " " + vocabulary_word(word(rng)) + " " +
                              vocabulary_word(word(rng)));
    }
    return c;
  }();
  return c;
}

// The two belong together: the postings in docs are keyed by token ids that this cache interned,
// so rank_chunks must be given both from the same object.
struct Cached {
  kn::RetrievalCache cache;
  std::vector<kn::RankedDocument> docs;
};

Cached& cached() {
  static Cached* c = [] {
    auto* out = new Cached;
    const Corpus& data = corpus();
    size_t per_doc = kChunks / kDocs;
    for (size_t d = 0; d < kDocs; ++d) {
      std::string id = "doc_" + std::to_string(d);
      // The callback fills the entry for this id and version. Its doc parameter is the entry being
      // built, while the outer doc is what get() hands back for the ranking list.
      auto doc = out->cache.get(id, "1", [&](kn::CachedDocument& doc, kn::RetrievalCache& cache) {
        doc.dim = kDim;
        // Sized before the loop because quantize writes straight into this buffer. Chunk k owns
        // the kDim codes from k * kDim on, 1,536,000 codes per document in all.
        doc.codes.assign(per_doc * kDim, 0);
        for (size_t k = 0; k < per_doc; ++k) {
          size_t i = d * per_doc + k;
          kn::CachedChunk chunk;
          // Must have the same form as the ids in index() and in the recall check, since index
          // scores are matched to chunks by this string.
          chunk.id = "chunk_" + std::to_string(i);
          chunk.ordinal = static_cast<long long>(k);
          chunk.content = data.texts[i];
          auto tokens = kn::lexical_tokens(chunk.content);
          chunk.lexical_total = static_cast<std::uint32_t>(tokens.size());
          // One posting per distinct token, holding the chunk's ordinal in the document and how
          // often the token occurs. lexical_total above counts repeats as well.
          for (const auto& [t, n] : kn::count_tokens(tokens))
            doc.postings[cache.intern(t)].push_back(
                kn::Posting{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n)});
          // Keeps the returned scale with the chunk, as the codes alone no longer carry the
          // vector's original magnitude.
          chunk.scale = kn::quantize(data.vectors[i], doc.codes.data() + k * kDim);
          doc.chunks.push_back(std::move(chunk));
        }
      });
      out->docs.push_back(kn::RankedDocument{id, id + ".txt", "kb_bench", "Bench", doc});
    }
    return out;
  }();
  return *c;
}

kn::VectorIndex& index() {
  // Held by a pointer that is not deleted, so the directory outlives the index stored in it and
  // both last for the whole process.
  static corvane::testing::TempHome* home = new corvane::testing::TempHome("knowledge-bench");
  static kn::VectorIndex* built = [] {
    auto* idx = new kn::VectorIndex(home->root() / "qdrant");
    idx->set_autosave(false);
    const Corpus& data = corpus();
    auto start = std::chrono::steady_clock::now();
    std::vector<kn::VectorPoint> batch;
    for (size_t i = 0; i < kChunks; ++i) {
      batch.push_back(kn::VectorPoint{"chunk_" + std::to_string(i), data.vectors[i],
                                      "doc_" + std::to_string(i / (kChunks / kDocs)), "kb_bench", 0,
                                      "", 0});
      if (batch.size() == 5000) {
        idx->upsert(batch);
        batch.clear();
      }
    }
    // Stores the remainder. With 100,000 points in batches of 5,000 the batch is empty here; it
    // matters once kChunks is no multiple of the batch size.
    idx->upsert(batch);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Goes to stderr, which keeps it out of the results printed on stdout.
    std::fprintf(stderr, "vector index: %zu points built in %.1f s\n", idx->size(), seconds);
    return idx;
  }();
  return *built;
}

void BM_RetrievalChunkTable(benchmark::State& state) {
  // The shared data is fetched before the loop, so building it is not timed.
  Cached& c = cached();
  const Corpus& data = corpus();
  size_t q = 0;
  for (auto _ : state) {
    // The null argument stands where BM_RetrievalVectorIndex passes its index scores. Queries are
    // taken in turn, and iteration 50 starts again at query 0.
    auto hits = kn::rank_chunks(c.docs, c.cache, data.query_texts[q % kQueries],
                                data.queries[q % kQueries], nullptr, 18);
    benchmark::DoNotOptimize(hits);
    ++q;
  }
  // 100,000 * 1,536 * 4 bytes = 614,400,000 bytes, the size the cache is compared with.
  double raw = static_cast<double>(kChunks) * kDim * sizeof(float);
  state.counters["cached_vectors_vs_raw_floats"] =
      static_cast<double>(c.cache.vector_bytes()) / raw;
}
BENCHMARK(BM_RetrievalChunkTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RetrievalVectorIndex(benchmark::State& state) {
  Cached& c = cached();
  const Corpus& data = corpus();
  kn::VectorIndex& idx = index();
  std::set<std::string> bases{"kb_bench"};
  size_t q = 0;
  for (auto _ : state) {
    // Building the map is part of the timed work, because retrieval through the index needs it
    // before ranking can start.
    std::unordered_map<std::string, double> scores;
    for (const auto& h : idx.search(data.queries[q % kQueries], 18, bases))
      scores[h.chunk_id] = h.score;
    auto hits = kn::rank_chunks(c.docs, c.cache, data.query_texts[q % kQueries],
                                data.queries[q % kQueries], &scores, 18);
    benchmark::DoNotOptimize(hits);
    ++q;
  }
  // Recall of the index's top 6 against exact cosine search on the same vectors.
  size_t found = 0;
  // Runs after the timed loop, so this full scan of 50 queries over all chunks lengthens the run
  // but not the reported time.
  for (size_t i = 0; i < kQueries; ++i) {
    const auto& query = data.queries[i];
    std::vector<std::pair<double, size_t>> exact;
    for (size_t k = 0; k < kChunks; ++k) {
      double dot = 0;
      for (size_t d = 0; d < kDim; ++d) dot += double{query[d]} * data.vectors[k][d];
      // Negated so that the ascending sort puts the best match first. Equal scores are ordered by
      // the lower chunk number.
      exact.emplace_back(-dot, k);
    }
    std::partial_sort(exact.begin(), exact.begin() + kTopK, exact.end());
    std::set<std::string> truth;
    for (size_t k = 0; k < kTopK; ++k) truth.insert("chunk_" + std::to_string(exact[k].second));
    for (const auto& h : idx.search(query, kTopK, bases)) found += truth.count(h.chunk_id);
  }
  // Share of the 300 true neighbours that the index returned: 285 found gives 0.95.
  state.counters["recall_at_6"] = static_cast<double>(found) / (kQueries * kTopK);
}
BENCHMARK(BM_RetrievalVectorIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A 10 MB text document through extraction, semantic chunking with an instant embedder,
// embedding and storing in the chunk table.
void BM_Ingest10MB(benchmark::State& state) {
  corvane::testing::TempHome home("knowledge-ingest");
  std::string text;
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  // Whole paragraphs are appended, so the text ends slightly above 10,485,760 bytes. Throughput
  // uses the actual size.
  while (text.size() < (size_t{10} << 20)) {
    for (int s = 0; s < 6; ++s) {
      for (int w = 0; w < 14; ++w) text += std::string(w ? " " : "") + kWords[word(rng)];
      text += ". ";
    }
    text += "\n\n";
  }
  std::filesystem::path source = home.root() / "big.txt";
  corvane::util::write_file_atomic(source, text);
  kn::KnowledgeSettings settings;
  settings.embedding_model = "instant";
  // Returns one vector per text in the same order. The middle component follows the text length,
  // so vectors differ between texts: 20 bytes give {1, 6, 0.5}.
  settings.embedder = [](const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back({1.0f, static_cast<float>(t.size() % 7), 0.5f});
    return out;
  };
  kn::KnowledgeService service(home.workspace(), settings);
  std::string base = corvane::json::get_string(service.create_knowledge_base("Big", ""), "id");
  for (auto _ : state) {
    // Each iteration adds the same file to the same knowledge base, so the runs share one store.
    // The fixed iteration count below limits how much is added.
    auto doc = service.add_document(base, source, "big.txt");
    if (corvane::json::get_string(doc, "status") != "ready") state.SkipWithError("not ready");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Ingest10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
