/*
 * Checks retrieval from its parts, the lexical scores and quantised vectors, up to the ranked hits
 * of the service. Service cases add documents to a base, link the base to a session and then query
 * that session; without the link nothing is found. FusedRetrieval replaces the rows of one
 * document with three chunks whose vectors are built around the query's own embedding, so that the
 * order under both signals is known. On these it tests fusion, the vector index and its fallback,
 * and reranking with prepared answers from a fake server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/knowledge/chunk_store.hpp"
#include "corvane/knowledge/lexical.hpp"
#include "corvane/knowledge/openai_client.hpp"
#include "corvane/knowledge/retrieval_cache.hpp"
#include "corvane/knowledge/vector_index.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/random.hpp"
#include "knowledge/knowledge_fixture.hpp"

namespace corvane::knowledge::test {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the hits, so a comparison with the result checks the ranking as well.
std::vector<std::string> contents(const json::Array& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(json::get_string(h, "content"));
  return out;
}

TEST(Lexical, TokensForEnglishAndChinese) {
  // Latin words are lowercased, while a run of ideographs becomes overlapping pairs: five
  // ideographs give four tokens.
  EXPECT_EQ(lexical_tokens("Harbor 知识库管理"),
            (std::vector<std::string>{"harbor", "知识", "识库", "库管", "管理"}));
  // Single Latin letters are dropped, but an ideograph standing alone is kept as a token.
  EXPECT_EQ(lexical_tokens("a I x_y 7z 中 中文"),
            (std::vector<std::string>{"x_y", "7z", "中", "中文"}));
  // A chunk holding the Chinese word twice scores higher; no token counts more than twice.
  double once = lexical_score("知识库", "知识库在这里");
  double twice = lexical_score("知识库", "知识库和知识库");
  double thrice = lexical_score("知识库", "知识库知识库和知识库");
  EXPECT_GT(twice, once);
  // The letter x separates the two words and is no token itself. Each query pair still occurs
  // twice, so the score is the same although the text holds fewer other pairs.
  EXPECT_DOUBLE_EQ(lexical_score("知识库", "知识库x知识库"), twice);
  // Here each query pair occurs three times, but the third counts for nothing; the small margin
  // only allows for rounding.
  EXPECT_LT(thrice, twice + 1e-12);
  EXPECT_EQ(lexical_score("", "text here"), 0.0);
  EXPECT_EQ(lexical_score("unrelated", "text here"), 0.0);
}

TEST(VectorCodes, QuantisedCosineIsCloseToExact) {
  std::vector<float> a{0.3f, -1.2f, 0.05f, 2.0f, 0, 0.7f}, b{1.0f, -0.4f, 0.3f, 1.5f, -0.2f, 0.1f};
  std::vector<std::int8_t> ca(a.size()), cb(b.size());
  // The caller provides room for one code per value, and the returned scale is needed to read the
  // codes. The integer product times both scales approximates the cosine, so the vectors' lengths
  // are already divided out.
  float sa = quantize(a, ca.data()), sb = quantize(b, cb.data());
  double approx = dot_codes(ca.data(), cb.data(), a.size()) * double{sa} * sb;
  double dot = 0, na = 0, nb = 0;
  // Sums the product and both squared lengths in one pass. They come to about 3.865, 6.0225 and
  // 3.55, an exact cosine near 0.836.
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
  EXPECT_NEAR(approx, dot / std::sqrt(na * nb), 0.01);
  std::vector<float> zero{0, 0, 0};
  std::vector<std::int8_t> cz(3);
  // A zero vector gets scale 0, so its product with any other vector is 0 and no division by a
  // zero length takes place.
  EXPECT_EQ(quantize(zero, cz.data()), 0.0f);
  // Long vectors take the wide path; it must agree with the plain sum.
  std::vector<std::int8_t> x(1536), y(1536);
  long long expected = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // The remainder lies between 0 and 254, so the codes run from -127 to 127 and -128 does not
    // occur. For i = 1 they are -90 and -36 with product 3240. A single product can reach 16129,
    // so three of them can already overflow a sum of 16 bits.
    x[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
    y[i] = static_cast<std::int8_t>(static_cast<int>(i * 91 % 255) - 127);
    expected += x[i] * y[i];
  }
  EXPECT_EQ(dot_codes(x.data(), y.data(), x.size()), expected);
}

using Retrieval = KnowledgeTest;

TEST_F(Retrieval, LexicalOnlyRanksTheRightChunkFirst) {
  std::string base = new_base("Manual");
  // The size has to be set before the documents are added, because they are split when they are
  // processed. At 60 characters no two English paragraphs fit together; the first two would need
  // 83, so each becomes a chunk that can be ranked alone.
  service_->configure([&] {
    KnowledgeSettings s = service_->settings();
    s.chunk_size = 60;
    s.chunk_overlap = 0;
    return s;
  }());
  add(base, "en.txt",
      "The lighthouse lamp is inspected every Tuesday.\n\nFishing nets are mended in winter.\n\n"
      "Harbor fees are paid at the office.");
  add(base, "zh.txt",
      "知识库用于存储团队的各种文档资料，包括手册、报告和会议记录等内容。\n\n"
      "港口的灯塔每周二由值班人员仔细检查一次，确保夜间航行的船只安全。\n\n"
      "渔网在冬天由渔民们在码头边的仓库里集中修补，以备来年春天使用。");
  service_->set_session_links("web:s", {base});

  struct Case {
    std::string query;
    std::string first;
  };
  for (const auto& c : std::vector<Case>{
           {"When is the LIGHTHOUSE lamp inspected?", "The lighthouse lamp is inspected"},
           {"who mends the fishing nets", "Fishing nets are mended in winter."},
           {"灯塔什么时候检查", "港口的灯塔每周二"},
           {"知识库存储", "知识库用于存储"}}) {
    json::Array hits = service_->retrieve_for_session("web:s", c.query);
    // Ends the test on an empty result, because the checks below read the first hit.
    ASSERT_FALSE(hits.empty()) << c.query;
    EXPECT_TRUE(json::get_string(hits[0], "content").starts_with(c.first)) << c.query;
    // Without embeddings the best hit's fused score is the lexical weight alone.
    EXPECT_DOUBLE_EQ(hits[0].at("score").as_double(), 0.25);
    for (const auto& h : hits) EXPECT_EQ(h.at("vector_score").as_double(), 0.0);
    // Compares names and order of the keys, so adding, renaming or moving a field of a hit fails
    // here.
    std::vector<std::string> keys;
    for (const auto& kv : hits[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "document_id", "document_name", "knowledge_base_id",
                                        "knowledge_base_name", "ordinal", "content", "token_count",
                                        "lexical_score", "vector_score", "score"}));
    EXPECT_EQ(json::get_string(hits[0], "knowledge_base_name"), "Manual");
  }
  EXPECT_TRUE(service_->retrieve_for_session("web:s", "   ").empty());
  EXPECT_TRUE(service_->retrieve_for_session("web:other", "lighthouse").empty());
  // At least two chunks contain this word, so the single hit is due to the limit.
  EXPECT_EQ(service_->retrieve_for_session("web:s", "the", 1).size(), 1u);
}

TEST_F(Retrieval, OnlyReadyDocumentsOfEnabledLinkedBasesCount) {
  std::string base = new_base("Docs");
  std::string other = new_base("Other");
  add(base, "ready.txt", "The anchor chain is greased.");
  add(other, "elsewhere.txt", "The anchor is painted red.");
  json::Object queued =
      service_->register_document_upload(base, source("q.txt", "anchor queued"), "q.txt");
  // Rows of a document still processing are ignored even if some exist.
  ChunkRow row{"chunk_x", json::get_string(queued, "id"), base, 0, "anchor anchor anchor", 3, {},
               "now"};
  // Written straight into the chunk table, this row matches the query too, so only the document's
  // state can keep it out of the result.
  service_->chunk_store().replace_document(row.document_id, {row});
  service_->set_session_links("web:s", {base});
  EXPECT_EQ(contents(service_->retrieve_for_session("web:s", "anchor")),
            std::vector<std::string>{"The anchor chain is greased."});
  service_->update_knowledge_base(base, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(service_->retrieve_for_session("web:s", "anchor").empty());
}

TEST_F(Retrieval, CachedChunksFollowReprocessing) {
  std::string base = new_base("Docs");
  std::string doc = add(base, "a.txt", "The compass is calibrated yearly.");
  service_->set_session_links("web:s", {base});
  ASSERT_EQ(service_->retrieve_for_session("web:s", "compass").size(), 1u);
  // A change behind the catalogue's back is not seen: the rows are not read again per turn.
  ChunkRow row{"chunk_y", doc, base, 0, "The compass was replaced.", 4, {}, "now"};
  // Bypasses the service's own processing, so nothing tells retrieval that its held rows are out
  // of date.
  service_->chunk_store().replace_document(doc, {row});
  EXPECT_EQ(contents(service_->retrieve_for_session("web:s", "compass")),
            std::vector<std::string>{"The compass is calibrated yearly."});
  // Processing the document again refreshes what retrieval holds.
  util::write_file_atomic(json::get_string(service_->get_document(base, doc), "path"),
                          "The compass points north.");
  // Processing reads the stored copy named by the document's path, which is why that copy was
  // overwritten above and not the uploaded source.
  service_->process_document(doc);
  EXPECT_EQ(contents(service_->retrieve_for_session("web:s", "compass")),
            std::vector<std::string>{"The compass points north."});
  // A second service object on the same workspace sees the same state.
  KnowledgeService other(home_.workspace());
  EXPECT_EQ(contents(other.retrieve_for_session("web:s", "compass")),
            std::vector<std::string>{"The compass points north."});
}

TEST_F(Retrieval, ManyDocumentsAreReadWithinSqliteLimits) {
  // More ready documents than SQLite accepts bound variables in one statement by default (999
  // in older builds): the catalogue is written directly to keep the test fast.
  std::string base = new_base("Big");
  // Read after the base was created, so its entry survives; below only the list of documents is
  // replaced.
  json::Object root = json::parse(util::read_file(service_->root() / "metadata.json")).as_object();
  json::Array documents;
  for (int i = 0; i < 1500; ++i) {
    std::string id = "doc_" + util::random_hex(10);
    json::Object d;
    d["id"] = id;
    d["knowledge_base_id"] = base;
    d["name"] = "d" + std::to_string(i);
    d["status"] = "ready";
    d["chunk_count"] = 1;
    d["updated_at"] = "t";
    documents.push_back(d);
    // One document alone holds the query word. The others share no token with the query and must
    // not appear as hits.
    std::string content = i == 1234 ? "needle in the haystack" : "hay number " + std::to_string(i);
    ChunkRow row{"chunk_" + util::random_hex(12), id, base, 0, content, 3, {}, "t"};
    service_->chunk_store().replace_document(id, {row});
  }
  root["documents"] = std::move(documents);
  util::write_file_atomic(service_->root() / "metadata.json", json::dump(root));
  // Comes after the write on purpose: the write puts back the catalogue as it was read above and
  // would drop links set in between.
  service_->set_session_links("web:s", {base});
  json::Array hits = service_->retrieve_for_session("web:s", "needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(json::get_string(hits[0], "document_name"), "d1234");
}

// Chunks whose embeddings are set by hand around the query's own embedding.
class FusedRetrieval : public KnowledgeTest {
 protected:
  // The server is configured first so that the placeholder document is embedded and becomes ready.
  // Its rows are then replaced before any retrieval has run, so no older rows can be held for it.
  void SetUp() override {
    service_->configure(with_embeddings(fake_.base_url()));
    base_ = new_base("Fleet");
    doc_ = add(base_, "fleet.txt", "placeholder");
    Endpoint e{"fake-embed", "", fake_.base_url(), std::chrono::seconds(10)};
    // Fetches the embedding of the query from the same server that the service will ask, so q is
    // the vector the query is later compared with.
    std::vector<float> q = request_embeddings(e, {kQuery}, 8).at(0);
    std::vector<float> orthogonal(q.size(), 0.0f);
    // Sets a 1 at the first place where q is 0, which makes the product of the two vectors exactly
    // 0. This relies on q having at least one zero value.
    for (size_t i = 0; i < q.size(); ++i)
      if (q[i] == 0.0f) {
        orthogonal[i] = 1.0f;
        break;
      }
    std::vector<float> mixed(q.size());
    // Since 0.64 + 0.36 = 1, mixed has length 1 when q has, and its cosine with q is 0.8.
    for (size_t i = 0; i < q.size(); ++i) mixed[i] = 0.8f * q[i] + 0.6f * orthogonal[i];
    // Highest vector score, no shared word; second on both; best lexical, no vector.
    rows_ = {{"chunk_a", doc_, base_, 0, "Completely different wording here", 4, q, "t"},
             {"chunk_b", doc_, base_, 1, "The tugboat engine overhaul notes", 5, mixed, "t"},
             {"chunk_c", doc_, base_, 2, "The tugboat engine overhaul schedule overhaul", 6,
              orthogonal, "t"}};
    service_->chunk_store().replace_document(doc_, rows_);
    service_->set_session_links("web:s", {base_});
  }
  // Of these four words chunk_b holds three, chunk_c all four and chunk_a none.
  static constexpr const char* kQuery = "tugboat engine overhaul schedule";
  FakeServerThread fake_;
  std::string base_, doc_;
  std::vector<ChunkRow> rows_;
};

TEST_F(FusedRetrieval, AgreementOfBothSignalsRanksFirst) {
  json::Array hits = service_->retrieve_for_session("web:s", kQuery);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(json::get_string(hits[0], "id"), "chunk_b");
  EXPECT_EQ(json::get_string(hits[1], "id"), "chunk_a");
  EXPECT_EQ(json::get_string(hits[2], "id"), "chunk_c");
  EXPECT_NEAR(hits[0].at("vector_score").as_double(), 0.8, 0.01);
  EXPECT_NEAR(hits[1].at("vector_score").as_double(), 1.0, 0.01);
  // The best vector hit without a shared word gets the vector weight alone, 0.35, and so stands
  // above chunk_c with the lexical weight of 0.25. Second place on both signals together brings
  // chunk_b above either.
  EXPECT_NEAR(hits[1].at("score").as_double(), 0.35, 0.001);
  EXPECT_EQ(hits[2].at("vector_score").as_double(), 0.0);
}

TEST_F(FusedRetrieval, VectorIndexBackendGivesTheSameOrderAndSurvivesReload) {
  KnowledgeSettings s = service_->settings();
  s.vector_backend = "qdrant";
  service_->configure(s);
  {
    // SetUp wrote the rows to the chunk table only, so the index has to be given its points by
    // hand before the service searches it.
    auto index = VectorIndex::open(service_->root() / "qdrant");
    std::vector<VectorPoint> points;
    for (const auto& r : rows_)
      points.push_back({r.id, r.embedding, r.document_id, r.knowledge_base_id, r.ordinal, r.content,
                        r.token_count});
    index->upsert(points);
  }
  EXPECT_TRUE(fs::exists(service_->root() / "qdrant" / "points.json"));
  json::Array hits = service_->retrieve_for_session("web:s", kQuery);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(json::get_string(hits[0], "id"), "chunk_b");
  EXPECT_EQ(json::get_string(hits[1], "id"), "chunk_a");

  // Loaded again from disk by a fresh index object: the same points, filtered by base.
  VectorIndex reloaded(service_->root() / "qdrant");
  EXPECT_EQ(reloaded.size(), 3u);
  // A limit of 1 with the query vector itself must return chunk_a, whose embedding is that same
  // vector.
  auto found = reloaded.search(rows_[0].embedding, 1, {base_});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].chunk_id, "chunk_a");
  EXPECT_NEAR(found[0].score, 1.0, 1e-5);
  EXPECT_TRUE(reloaded.search(rows_[0].embedding, 3, {"kb_other"}).empty());
  reloaded.remove({"chunk_a"});
  // With chunk_a removed, the next nearest is chunk_b at 0.8.
  EXPECT_EQ(reloaded.search(rows_[0].embedding, 1, {base_}).at(0).chunk_id, "chunk_b");
}

TEST_F(FusedRetrieval, BrokenVectorIndexFallsBackToTheChunkTable) {
  KnowledgeSettings s = service_->settings();
  s.vector_backend = "qdrant";
  service_->configure(s);
  fs::create_directories(service_->root() / "qdrant");
  util::write_file_atomic(service_->root() / "qdrant" / "points.json", "not json");
  // A new service object meets the damaged file as it would after a restart.
  KnowledgeService fresh(home_.workspace(), s);
  // Has to exist before the query, since the error is logged while retrieval runs.
  log::Capture logs;
  json::Array hits = fresh.retrieve_for_session("web:s", kQuery);
  EXPECT_TRUE(logs.contains("error", "falling back to sqlite retrieval"));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(json::get_string(hits[0], "id"), "chunk_b");
}

TEST_F(FusedRetrieval, RerankFollowsTheModelAndIgnoresBadIndexes) {
  KnowledgeSettings s = service_->settings();
  s.rerank_model = "fake-rerank";
  s.rerank_api_base = fake_.base_url();
  service_->configure(s);
  fake_.on_loop([&] {
    // Answers are queued and used one per request: the first query gets the ranking, the second
    // gets the text that is not JSON. Candidates are numbered in fused order, so index 2 means
    // chunk_c. The repeated 2 and the 99 are ignored.
    fake_.server().push(json::Object{
        {"text", R"({"ranking":[{"index":2,"score":0.9},{"index":2,"score":0.1},{"index":99}]})"}});
    fake_.server().push(json::Object{{"text", "this is not json at all"}});
    // on_loop hands the result to a promise with set_value, so the function has to return
    // something.
    return 0;
  });
  json::Array reranked = service_->retrieve_for_session("web:s", kQuery);
  ASSERT_EQ(reranked.size(), 3u);
  EXPECT_EQ(json::get_string(reranked[0], "id"), "chunk_c");
  // The model's score is added to the fused one, 0.9 + 0.25 = 1.15; the repeated entry with 0.1
  // does not replace it. Chunks the model did not rank follow in their fused order.
  EXPECT_NEAR(reranked[0].at("score").as_double(), 0.9 + 0.25, 1e-6);
  EXPECT_EQ(json::get_string(reranked[1], "id"), "chunk_b");
  EXPECT_EQ(json::get_string(reranked[2], "id"), "chunk_a");

  log::Capture logs;
  json::Array fused = service_->retrieve_for_session("web:s", kQuery);
  // A failed rerank costs only the new order: the fused hits are still returned and the error is
  // logged.
  EXPECT_EQ(json::get_string(fused[0], "id"), "chunk_b");
  EXPECT_TRUE(logs.contains("error", "Failed to rerank knowledge hits"));

  // The list is copied on the server's thread, so the test can read it without touching the
  // server's state.
  auto chats = fake_.on_loop([&] { return fake_.server().requests(); });
  ASSERT_EQ(chats.size(), 2u);
  std::string user = json::get_string(chats[0].body.at("messages").as_array().at(1), "content");
  EXPECT_TRUE(user.starts_with(std::string("Query: ") + kQuery +
                               "\n\nCandidates:\n[0] Fleet / "
                               "fleet.txt\n"))
      << user;
  // Same host as the embeddings: the embedding credential may be used.
  EXPECT_EQ(chats[0].headers.get("Authorization").value_or(""), "Bearer embed-secret");
}

TEST_F(FusedRetrieval, EmbeddingCredentialNeverGoesToAnotherRerankHost) {
  FakeServerThread rerank_host;
  KnowledgeSettings s = service_->settings();
  s.rerank_model = "fake-rerank";
  s.rerank_api_base = rerank_host.base_url();
  service_->configure(s);
  rerank_host.on_loop([&] {
    // An empty ranking is enough, because only the headers of the request matter here.
    rerank_host.server().push(json::Object{{"text", R"({"ranking":[]})"}});
    return 0;
  });
  service_->retrieve_for_session("web:s", kQuery);
  auto chats = rerank_host.on_loop([&] { return rerank_host.server().requests(); });
  ASSERT_EQ(chats.size(), 1u);
  // Without a key of its own the request carries a fixed local token in place of the embedding
  // key.
  EXPECT_EQ(chats[0].headers.get("Authorization").value_or(""), "Bearer corvane-local");
  // With its own credential the rerank host gets that one.
  s.rerank_api_key = "rerank-secret";
  service_->configure(s);
  // The first answer is used up, so the second query needs another one.
  rerank_host.on_loop([&] {
    rerank_host.server().push(json::Object{{"text", R"({"ranking":[]})"}});
    return 0;
  });
  service_->retrieve_for_session("web:s", kQuery);
  chats = rerank_host.on_loop([&] { return rerank_host.server().requests(); });
  ASSERT_EQ(chats.size(), 2u);
  // Requests accumulate on the server, so the second query's request is at index 1.
  EXPECT_EQ(chats[1].headers.get("Authorization").value_or(""), "Bearer rerank-secret");
}

}  // namespace
}  // namespace corvane::knowledge::test
