// Retrieval: lexical and vector scores of every chunk of the linked, ready documents, their
// fusion with a bonus for chunks on which both agree, and the optional rerank by a chat model.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "corvane/knowledge/chunk_store.hpp"
#include "corvane/knowledge/lexical.hpp"
#include "corvane/knowledge/openai_client.hpp"
#include "corvane/knowledge/retrieval_cache.hpp"
#include "corvane/knowledge/service.hpp"
#include "corvane/knowledge/vector_index.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::knowledge {

// ---- cache ----

float quantize(const std::vector<float>& v, std::int8_t* codes) {
  // `norm` is the sum of squares. For (3, 4) it is 25, the length is 5 and the largest unit
  // component 0.8, so scale is 0.8 / 127 and factor 31.75. The codes become 95 and 127, and 95 ×
  // scale gives about 0.598 for the true 0.6.
  double norm = 0;
  float max_abs = 0;
  for (float x : v) {
    norm += static_cast<double>(x) * x;
    max_abs = std::max(max_abs, std::fabs(x));
  }
  // Empty, zero and non-finite vectors get zero codes and scale 0, which rank_chunks takes as "no
  // vector score".
  if (norm <= 0 || max_abs <= 0 || !std::isfinite(norm)) {
    std::fill(codes, codes + v.size(), 0);
    return 0;
  }
  double unit_max = max_abs / std::sqrt(norm);
  double scale = unit_max / 127.0;
  double factor = 1.0 / (std::sqrt(norm) * scale);
  // The clamp keeps -128 out, a value whose magnitude does not fit a signed byte and which
  // dot_avx2 could not negate.
  for (size_t i = 0; i < v.size(); ++i)
    codes[i] = static_cast<std::int8_t>(std::lround(std::clamp(v[i] * factor, -127.0, 127.0)));
  return static_cast<float>(scale);
}

namespace {

// One product is at most 127 × 127 = 16129, so the 32-bit sum holds for vectors of up to 133144
// codes.
std::int32_t dot_plain(const std::int8_t* a, const std::int8_t* b, size_t n) {
  std::int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
  return sum;
}

// Codes lie in -127..127, so |a| fits the unsigned operand of maddubs and sign(b, a) keeps the
// product's sign; pairs of products fit int16.
__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::int8_t* a, const std::int8_t* b,
                                                      size_t n) {
  __m256i acc = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  size_t i = 0;
  // Unaligned loads are required, since a chunk's codes start at any multiple of the dimension.
  // With n = 40 the loop handles 32 codes and dot_plain the last 8.
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // A pair sums to at most 2 × 16129 = 32258, below the 32767 where maddubs would saturate.
    // Multiplying by ones then widens neighbouring pairs to 32 bits before they are accumulated.
    __m256i products = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(products, ones));
  }
  // Folds the eight 32-bit lanes into one: the upper half is added to the lower, then two
  // horizontal adds reduce four lanes to a single sum.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  return _mm_cvtsi128_si32(s) + dot_plain(a + i, b + i, n - i);
}

// dot_avx2 is compiled for AVX2 regardless of the build's target, so this test must come before
// any call to it. The static keeps the answer for later calls.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

std::int32_t dot_codes(const std::int8_t* a, const std::int8_t* b, size_t n) {
  return has_avx2() ? dot_avx2(a, b, n) : dot_plain(a, b, n);
}

std::shared_ptr<const CachedDocument> RetrievalCache::get(const std::string& document_id,
                                                          const std::string& stamp,
                                                          const Loader& load) {
  // The lock is held while `load` runs, so concurrent turns do not load a document twice, but
  // lookups of other documents wait as well. The loader may call intern(), which has its own
  // mutex; calling get(), invalidate() or vector_bytes() from it would lock `mutex_` twice.
  std::lock_guard guard(mutex_);
  auto it = entries_.find(document_id);
  if (it != entries_.end() && it->second.stamp == stamp) return it->second.doc;
  auto doc = std::make_shared<CachedDocument>();
  load(*doc, *this);
  // Reached only when loading succeeded, so a throwing loader leaves the previous entry in place.
  // Callers that hold the replaced document keep it alive through their shared_ptr.
  entries_[document_id] = Entry{stamp, doc};
  return doc;
}

void RetrievalCache::invalidate(const std::string& document_id) {
  std::lock_guard guard(mutex_);
  entries_.erase(document_id);
}

std::uint32_t RetrievalCache::intern(const std::string& token) {
  std::lock_guard guard(tokens_mutex_);
  // The size before insertion is the new id: the first token gets 0, the next 1. emplace leaves a
  // known token's id alone. Tokens are not erased with their documents, so ids held in postings
  // stay valid and unique.
  auto [it, added] = tokens_.emplace(token, static_cast<std::uint32_t>(tokens_.size()));
  return it->second;
}

// Looks up without adding, so words that occur only in queries do not grow the dictionary.
std::optional<std::uint32_t> RetrievalCache::find_token(const std::string& token) const {
  std::lock_guard guard(tokens_mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

size_t RetrievalCache::vector_bytes() const {
  std::lock_guard guard(mutex_);
  size_t bytes = 0;
  for (const auto& [id, e] : entries_)
    bytes += e.doc->codes.capacity() + e.doc->chunks.size() * sizeof(float);
  return bytes;
}

// ---- retrieval ----

namespace {

using Hit = RankedHit;

double round6(double v) { return std::round(v * 1e6) / 1e6; }

// The last eight bytes of an id as one number (zero-padded when shorter).
std::uint64_t id_key(const std::string& id) {
  std::uint64_t key = 0;
  // The tail is used because chunk ids share the prefix "chunk_" and differ in the random part
  // behind it. Byte order does not matter, as keys are compared only with keys made here.
  size_t n = std::min<size_t>(8, id.size());
  std::memcpy(&key, id.data() + id.size() - n, n);
  return key;
}

std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

void load_document(CachedDocument& doc, RetrievalCache& cache, const ChunkStore& store,
                   const std::string& document_id) {
  // Vectors are set aside first because the dimension and the number of chunks, which fix the size
  // of `codes`, are known only after the last row.
  std::vector<std::vector<float>> vectors;
  store.read_document(document_id, [&](ChunkRow& row) {
    CachedChunk chunk;
    chunk.id = std::move(row.id);
    chunk.ordinal = row.ordinal;
    chunk.token_count = row.token_count;
    // The content has to be tokenised before it is moved into the chunk below.
    std::vector<std::string> tokens = lexical_tokens(row.content);
    chunk.lexical_total = static_cast<std::uint32_t>(tokens.size());
    chunk.content = std::move(row.content);
    // Postings refer to a chunk by its position in doc.chunks, so the index is taken before the
    // chunk is appended.
    auto index = static_cast<std::uint32_t>(doc.chunks.size());
    for (const auto& [token, count] : count_tokens(tokens))
      doc.postings[cache.intern(token)].push_back(
          Posting{index, static_cast<std::uint32_t>(count)});
    // The first non-empty embedding sets the dimension for the whole document.
    if (doc.dim == 0 && !row.embedding.empty()) doc.dim = row.embedding.size();
    vectors.push_back(std::move(row.embedding));
    doc.chunks.push_back(std::move(chunk));
  });
  if (doc.dim == 0) return;
  doc.codes.assign(doc.chunks.size() * doc.dim, 0);
  for (size_t i = 0; i < doc.chunks.size(); ++i) {
    // Chunks with a missing or differently sized embedding keep scale 0 and zero codes. Their
    // slots remain, so chunk i starts at i × dim: with dim 1536, chunk 2 starts at code 3072.
    if (vectors[i].size() != doc.dim) continue;
    doc.chunks[i].scale = quantize(vectors[i], doc.codes.data() + i * doc.dim);
  }
}

// Orders by fused score, then by vector and lexical score. `order` is unique per hit, so ties are
// settled the same way on each run although partial_sort is not stable.
bool better(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.vector != b.vector) return a.vector > b.vector;
  if (a.lexical != b.lexical) return a.lexical > b.lexical;
  return a.order < b.order;
}

// Chat models may quote their numbers, so "0.8" is accepted like 0.8. Trailing text such as in
// "0.8 high" makes the value unusable.
std::optional<double> real_of(const json::Value& v) {
  if (v.is_number()) return v.to_number<double>();
  if (v.is_string()) {
    std::string s = util::trim(std::string(v.get_string()));
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0') return d;
  }
  return std::nullopt;
}

// More lenient than whole_number: a double such as 2.7 is cut to 2 and the string "3" is read as
// 3, while "3rd" gives nothing.
std::optional<long long> integer_of(const json::Value& v) {
  if (auto n = json::whole_number(v)) return n;
  if (v.is_double()) return static_cast<long long>(v.as_double());
  if (v.is_string()) {
    std::string s = util::trim(std::string(v.get_string()));
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0') return n;
  }
  return std::nullopt;
}

// Reorders the first candidates by the chat model's ranking; any failure keeps the order.
void rerank(std::vector<Hit>& hits, const std::string& query, const KnowledgeSettings& s) {
  if (!s.rerank_enabled() || hits.size() < 2) return;
  // Only the first n hits go to the model; those behind them keep their places.
  size_t n = std::min(hits.size(), static_cast<size_t>(std::max(1, s.rerank_top_n)));
  std::vector<std::string> entries;
  for (size_t i = 0; i < n; ++i) {
    const Hit& h = hits[i];
    entries.push_back("[" + std::to_string(i) + "] " + h.doc->base_name + " / " + h.doc->name +
                      "\n" + std::string(util::utf8_prefix(h.chunk->content, 700)));
  }
  Endpoint endpoint{s.rerank_model, s.rerank_api_key, s.rerank_api_base, s.request_timeout};
  if (endpoint.api_key.empty() && !s.embedding_api_key.empty()) {
    // The embedding credential goes only to the host it was configured for.
    Endpoint embedding{s.embedding_model, s.embedding_api_key, s.embedding_api_base, {}};
    std::string rerank_origin = url_origin(effective_base(endpoint));
    // Unparsable URLs give an empty origin. Without the first test, two of them would compare
    // equal and the key would be handed over.
    if (!rerank_origin.empty() && rerank_origin == url_origin(effective_base(embedding)))
      endpoint.api_key = s.embedding_api_key;
  }
  json::Array messages;
  json::Object system;
  system["role"] = "system";
  system["content"] =
      "You rerank retrieved knowledge chunks for relevance. Return strict JSON only: "
      "{\"ranking\":[{\"index\":0,\"score\":1.0}]}";
  json::Object user;
  user["role"] = "user";
  user["content"] = "Query: " + query + "\n\nCandidates:\n" + util::join(entries, "\n\n") +
                    "\n\nReturn the candidate indexes sorted by relevance. Use score between 0 "
                    "and 1.";
  messages.push_back(std::move(system));
  messages.push_back(std::move(user));
  try {
    std::string reply = request_chat(endpoint, messages);
    // A blank reply becomes an empty ranking, so the order stays without an error being logged.
    if (util::trim(reply).empty()) reply = "{\"ranking\":[]}";
    std::optional<json::Value> parsed = json::repair_parse(reply);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("the reply is not an object");
    const json::Value* ranking = json::find(*parsed, "ranking");
    std::vector<Hit> ranked;
    // Each candidate may be taken once. With four hits A, B, C, D, n = 3 and a ranking of 2, 0, 2,
    // the second 2 is skipped and the result is C, A, B, D.
    std::vector<bool> used(n, false);
    if (ranking && ranking->is_array()) {
      for (const auto& item : ranking->as_array()) {
        const json::Value* index_value = json::find(item, "index");
        if (!index_value) continue;
        auto index = integer_of(*index_value);
        // Entries that name no candidate are skipped one by one, whereas an unreadable score
        // further down throws and discards the whole ranking.
        if (!index || *index < 0 || static_cast<size_t>(*index) >= n) continue;
        auto at = static_cast<size_t>(*index);
        if (used[at]) continue;
        double score = 0;
        if (const json::Value* sv = json::find(item, "score"); sv && !sv->is_null()) {
          auto real = real_of(*sv);
          if (!real) throw std::runtime_error("a ranking score is not a number");
          score = *real;
        }
        used[at] = true;
        Hit h = hits[at];
        // The model's score, 0 when absent, is added to the fused one: 0.9 on 0.55 gives 1.45. The
        // list is not sorted by this sum; the order of the reply decides.
        h.score = score + h.score;
        ranked.push_back(h);
      }
    }
    // Candidates the model left out follow in their former order with their fused scores, so
    // `ranked` ends with exactly n hits.
    for (size_t i = 0; i < n; ++i)
      if (!used[i]) ranked.push_back(hits[i]);
    // The first write to `hits`. An exception before this point leaves the list as rank_chunks
    // returned it.
    std::copy(ranked.begin(), ranked.end(), hits.begin());
  } catch (const std::exception& e) {
    log::error("Failed to rerank knowledge hits: {}", e.what());
  }
}

}  // namespace

std::vector<RankedHit> rank_chunks(const std::vector<RankedDocument>& docs,
                                   const RetrievalCache& cache, std::string_view query,
                                   const std::vector<float>& query_vector,
                                   const std::unordered_map<std::string, double>* index_scores,
                                   size_t keep) {
  // Query tokens with their multiplicities.
  std::vector<std::string> tokens = lexical_tokens(query);
  // Besides counting repeated words, the map fixes the number of distinct tokens used as divisor
  // below. Words unknown to the dictionary are dropped from query_tokens but still count there, so
  // they lower the lexical score.
  std::map<std::string, int> multiplicity;
  for (const auto& t : tokens) ++multiplicity[t];
  std::vector<std::pair<std::uint32_t, int>> query_tokens;
  for (const auto& [t, m] : multiplicity)
    if (auto id = cache.find_token(t)) query_tokens.emplace_back(*id, m);
  // At least 1, since a query may yield no lexical tokens.
  double distinct = std::max<size_t>(1, multiplicity.size());

  // The index names few chunks: their ids' last eight bytes sort into a small list that rules
  // out almost every chunk before the map is asked.
  std::vector<std::uint64_t> index_keys;
  if (index_scores) {
    for (const auto& [id, score] : *index_scores) index_keys.push_back(id_key(id));
    std::sort(index_keys.begin(), index_keys.end());
  }

  std::vector<Hit> hits;
  std::vector<double> overlap;
  size_t order = 0;
  for (const auto& d : docs) {
    const CachedDocument& doc = *d.cached;
    overlap.assign(doc.chunks.size(), 0.0);
    for (const auto& [token, m] : query_tokens) {
      auto it = doc.postings.find(token);
      if (it == doc.postings.end()) continue;
      // A token counts at most twice per chunk, which keeps repetition from dominating. If a query
      // of two distinct words meets a chunk with 5 and 1 occurrences, the overlap is 2 + 1 = 3.
      for (const Posting& p : it->second)
        overlap[p.chunk] += m * std::min<std::uint32_t>(p.count, 2);
    }
    std::vector<std::int8_t> query_codes;
    float query_scale = 0;
    // The stored codes are scanned only without index scores and only where the dimension matches.
    // A document embedded with another dimension is still ranked by its words.
    bool scan = !index_scores && !query_vector.empty() && doc.dim == query_vector.size();
    if (scan) {
      query_codes.resize(doc.dim);
      query_scale = quantize(query_vector, query_codes.data());
    }
    for (size_t i = 0; i < doc.chunks.size(); ++i) {
      const CachedChunk& chunk = doc.chunks[i];
      double lexical = 0;
      // With overlap 3, two distinct query words and 20 tokens in the chunk this is 0.8 × 1.5 +
      // 0.2 × 0.15 = 1.23, so values above 1 occur. The floor of 8 keeps very short chunks from
      // gaining too much by their length.
      if (overlap[i] > 0 && chunk.lexical_total > 0)
        lexical = 0.8 * (overlap[i] / distinct) +
                  0.2 * (overlap[i] / std::max<double>(8, chunk.lexical_total));
      double vector = 0;
      if (index_scores) {
        // Equal keys do not prove equal ids, so the map has the last word. A chunk the index did
        // not name keeps vector score 0.
        if (std::binary_search(index_keys.begin(), index_keys.end(), id_key(chunk.id)))
          if (auto it = index_scores->find(chunk.id); it != index_scores->end())
            vector = it->second;
      } else if (scan && chunk.scale > 0 && query_scale > 0) {
        // A code times its scale is a component of the unit vector, so the code product times both
        // scales approximates the cosine. For (3, 4) with itself it is 25154 × scale², about
        // 0.998.
        vector = dot_codes(query_codes.data(), doc.codes.data() + i * doc.dim, doc.dim) *
                 static_cast<double>(query_scale) * chunk.scale;
      }
      // Chunks without word overlap whose cosine is zero or negative end here.
      if (lexical <= 0 && vector <= 0) continue;
      // The hit points into `docs` and the cached document, so the caller must keep both alive and
      // unmoved while it uses the result.
      hits.push_back(Hit{&d, &chunk, lexical, vector, 0, order++});
    }
  }
  if (hits.empty()) return hits;

  double max_lexical = 0, max_vector = 0;
  for (const auto& h : hits) {
    max_lexical = std::max(max_lexical, h.lexical);
    max_vector = std::max(max_vector, h.vector);
  }
  // The best chunk on both signals scores 1, one that leads by words alone 0.25 and by vector
  // alone 0.35. With ln = 1 and vn = 0.5 the agreement is 0.7071 and the score 0.25 + 0.175 +
  // 0.2828 = 0.707843.
  for (auto& h : hits) {
    double ln = max_lexical > 0 && h.lexical > 0 ? h.lexical / max_lexical : 0;
    double vn = max_vector > 0 && h.vector > 0 ? h.vector / max_vector : 0;
    double agreement = ln > 0 && vn > 0 ? std::sqrt(ln * vn) : 0;
    h.score = round6(0.25 * ln + 0.35 * vn + 0.4 * agreement);
    h.lexical = round6(h.lexical);
    h.vector = round6(h.vector);
  }
  // Bounded first, as partial_sort must not get a middle iterator beyond the end.
  keep = std::min(keep, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    better);
  hits.resize(keep);
  return hits;
}

json::Array KnowledgeService::retrieve_for_session(const std::string& session,
                                                   const std::string& query, int top_k) {
  std::string q = util::trim_unicode(query);
  if (q.empty()) return {};
  std::vector<std::string> linked = get_session_links(session);
  if (linked.empty()) return {};
  KnowledgeSettings s = settings();
  size_t limit = static_cast<size_t>(top_k > 0 ? top_k : std::max(1, s.top_k));
  // More hits than requested are ranked so that the reranker has a choice: a limit of 6 with
  // rerank_top_n 12 gives 18, a limit of 2 gives 12.
  size_t pool = std::max(3 * limit, static_cast<size_t>(std::max(0, s.rerank_top_n)));
  std::set<std::string> linked_set(linked.begin(), linked.end());

  std::vector<RankedDocument> docs;
  // Runs parallel to `docs`: stamps[k] belongs to docs[k], so the two are appended to together.
  std::vector<std::string> stamps;
  {
    // Held just for reading the catalogue. Loading chunks, embedding the query and reranking come
    // after its release, so slow calls do not block other users of the directory.
    std::lock_guard guard(*lock_);
    Catalogue c = load();
    std::map<std::string, std::string> base_names;
    for (const auto& b : c.bases)
      if (b.is_object()) base_names[text_of(b.as_object(), "id")] = text_of(b.as_object(), "name");
    for (const auto& d : c.documents) {
      if (!d.is_object()) continue;
      const json::Object& o = d.as_object();
      std::string base = text_of(o, "knowledge_base_id");
      if (!linked_set.count(base) || text_of(o, "status") != "ready") continue;
      const json::Value* count = json::find(o, "chunk_count");
      docs.push_back(
          RankedDocument{text_of(o, "id"), text_of(o, "name"), base, base_names[base], nullptr});
      // Reprocessing a document rewrites updated_at, which changes the stamp and makes the cache
      // load its chunks again.
      stamps.push_back(text_of(o, "updated_at") + "|" +
                       std::to_string(count ? json::whole_number(*count).value_or(0) : 0));
    }
  }
  if (docs.empty()) return {};
  for (size_t k = 0; k < docs.size(); ++k) {
    auto& d = docs[k];
    const std::string& id = d.id;
    const ChunkStore& store = *chunks_;
    // The loader captures locals by reference, which works because get() runs it before returning.
    d.cached =
        cache_->get(id, stamps[k], [&store, &id](CachedDocument& doc, RetrievalCache& cache) {
          load_document(doc, cache, store, id);
        });
  }

  // Stays empty when embeddings are off or the request fails; ranking then rests on words alone,
  // unless an index is used, which needs a vector too.
  std::vector<float> query_vector;
  if (s.embeddings_enabled()) {
    try {
      auto vectors = embed({q});
      if (!vectors.empty()) query_vector = std::move(vectors.front());
    } catch (const std::exception& e) {
      log::error("Failed to generate embeddings for knowledge chunks: {}", e.what());
    }
  }

  std::unordered_map<std::string, double> index_scores;
  bool index_mode = false;
  if (s.vector_backend == "qdrant" && !query_vector.empty()) {
    if (auto index = vector_index()) {
      try {
        for (const auto& h : index->search(query_vector, pool, linked_set))
          index_scores[h.chunk_id] = h.score;
        // An index that fails or finds nothing leaves this false, and rank_chunks falls back to
        // scanning the cached codes.
        index_mode = !index_scores.empty();
      } catch (const std::exception& e) {
        log::error("Failed to retrieve knowledge vectors from Qdrant: {}", e.what());
      }
    }
  }

  std::vector<Hit> hits =
      rank_chunks(docs, *cache_, q, query_vector, index_mode ? &index_scores : nullptr, pool);
  if (hits.empty()) return {};
  rerank(hits, q, s);
  // Cut after reranking, so the model can lift a candidate from below the limit into the result.
  if (hits.size() > limit) hits.resize(limit);

  json::Array out;
  for (const auto& h : hits) {
    // Strings are copied out because the hits point into `docs`, which ends with this function.
    json::Object o;
    o["id"] = h.chunk->id;
    o["document_id"] = h.doc->id;
    o["document_name"] = h.doc->name;
    o["knowledge_base_id"] = h.doc->base_id;
    o["knowledge_base_name"] = h.doc->base_name;
    o["ordinal"] = h.chunk->ordinal;
    o["content"] = h.chunk->content;
    o["token_count"] = h.chunk->token_count;
    o["lexical_score"] = h.lexical;
    o["vector_score"] = h.vector;
    o["score"] = h.score;
    out.push_back(std::move(o));
  }
  return out;
}

size_t KnowledgeService::cached_vector_bytes() const { return cache_->vector_bytes(); }

}  // namespace corvane::knowledge
