/*
 * Checks the state the service keeps: bases, session links, uploaded files, the catalogue in
 * metadata.json and the chunks in vectors.sqlite3. A document is first registered as processing
 * and becomes ready or failed when it is processed. The cases act through the service and then
 * look at the files and rows beneath it, so a wrong answer from the service cannot hide what is
 * stored. Several damage or delete things between the steps to see what remains.
 */
#include "corvane/knowledge/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/knowledge/chunk_store.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/sqlite.hpp"
#include "knowledge/knowledge_fixture.hpp"

namespace corvane::knowledge::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const json::Array& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(json::get_string(v, "id"));
  return out;
}

// Opens the database by itself and does not ask the service, so rows left behind by a deletion
// would show.
long long rows_of(const fs::path& db, const std::string& document_id) {
  util::Sqlite sqlite(db);
  auto st = sqlite.prepare("SELECT COUNT(*) FROM chunks WHERE document_id = ?");
  st.bind(1, document_id);
  // A count without grouping gives exactly one row, even when nothing matches, so the result of
  // the step need not be tested.
  st.step();
  return st.column_int(0);
}

using KnowledgeStore = KnowledgeTest;

TEST_F(KnowledgeStore, BasesLinksAndDeletion) {
  std::string a = new_base("Alpha");
  std::string b = new_base("Beta");
  std::string doc = add(a, "notes.txt", "The garden needs water.\n\nThe roses bloom in June.");

  // Unknown and disabled bases are not linked; disabling a base unlinks it everywhere.
  service_->set_session_links("web:1", {b, "kb_unknown", a});
  // The unknown base is skipped without an error, and the others keep the order in which they were
  // given.
  EXPECT_EQ(service_->get_session_links("web:1"), (std::vector<std::string>{b, a}));
  service_->update_knowledge_base(b, std::nullopt, std::nullopt, false);
  EXPECT_EQ(service_->get_session_links("web:1"), (std::vector<std::string>{a}));
  // A disabled base cannot be linked again either; the request is accepted but leaves the session
  // without links.
  service_->set_session_links("web:2", {b});
  EXPECT_TRUE(service_->get_session_links("web:2").empty());

  json::Object detail = service_->get_knowledge_base_detail(a);
  EXPECT_EQ(json::get_string(detail.at("knowledge_base"), "status"), "ready");
  EXPECT_EQ(detail.at("knowledge_base").at("document_count").as_int64(), 1);
  EXPECT_EQ(ids_of(detail.at("documents").as_array()), std::vector<std::string>{doc});

  fs::path db = service_->root() / "vectors.sqlite3";
  // Both short paragraphs fit into one chunk, hence one row.
  EXPECT_EQ(rows_of(db, doc), 1);
  // Deleting a base has to clear four places: its rows, its directory, its links and its catalogue
  // entry. The checks below take them one by one.
  json::Object deleted = service_->delete_knowledge_base(a);
  EXPECT_EQ(deleted.at("success").as_bool(), true);
  EXPECT_EQ(rows_of(db, doc), 0);
  EXPECT_FALSE(fs::exists(service_->root() / a));
  EXPECT_TRUE(service_->get_session_links("web:1").empty());
  EXPECT_EQ(ids_of(service_->list_knowledge_bases()), std::vector<std::string>{b});
  // Written out with try and catch because the message is checked too; it must name the id that
  // was asked for.
  try {
    service_->delete_knowledge_base(a);
    FAIL() << "deleted twice";
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Knowledge base not found: " + a);
  }
}

TEST_F(KnowledgeStore, UploadsKeepBothCopiesOfOneName) {
  std::string base = new_base("Docs");
  json::Object first = service_->register_document_upload(base, source("a.txt", "one"), "plan.txt");
  json::Object second =
      service_->register_document_upload(base, source("b.txt", "two"), "plan.txt");
  EXPECT_EQ(json::get_string(first, "status"), "processing");
  EXPECT_EQ(json::get_string(first, "processing_stage"), "queued");
  // The name shown to users stays as uploaded; only the stored file name is changed to avoid the
  // clash.
  EXPECT_EQ(json::get_string(second, "name"), "plan.txt");
  fs::path p1 = json::get_string(first, "path"), p2 = json::get_string(second, "path");
  EXPECT_EQ(p1.filename(), "plan.txt");
  EXPECT_TRUE(p2.filename().string().starts_with("plan-")) << p2;
  // The stored name gets a dash and six characters before the extension, 15 characters in all, so
  // the first file is not overwritten.
  EXPECT_EQ(p2.filename().string().size(), std::string("plan-123456.txt").size());
  EXPECT_EQ(util::read_file(p1), "one");
  EXPECT_EQ(util::read_file(p2), "two");
  // Registering only queues a document. Nothing has processed these two, so the base counts as
  // processing.
  EXPECT_EQ(json::get_string(service_->get_knowledge_base(base), "status"), "processing");
}

TEST_F(KnowledgeStore, UploadNamesCannotLeaveTheBaseDirectory) {
  std::string base = new_base("Docs");
  // Covers steps upwards, a bare parent directory, an absolute path and backslashes, which
  // separate directories on Windows.
  for (std::string name : {"../../escape.txt", "..", "/etc/passwd", "a\\..\\b.txt"}) {
    json::Object doc = service_->register_document_upload(base, source("x.txt", "x"), name);
    fs::path stored = json::get_string(doc, "path");
    // Comparing the parent directory shows that no part of the name became a directory of its own,
    // inside or outside the base.
    EXPECT_EQ(stored.parent_path(), fs::absolute(service_->root() / base / "documents")) << name;
  }
  // The base id must be known to the catalogue, so an id shaped like a path is refused before it
  // can become part of one.
  EXPECT_THROW(service_->register_document_upload("../x", source("x.txt", "x"), "x.txt"), NotFound);
}

TEST_F(KnowledgeStore, MissingSourceFileFailsTheDocument) {
  std::string base = new_base("Docs");
  json::Object doc = service_->register_document_upload(base, source("a.txt", "text"), "a.txt");
  // Removes the service's own copy; the uploaded source still exists and must not be used in its
  // place.
  fs::remove(json::get_string(doc, "path"));
  // A failure in the document is recorded and returned in it, not thrown. Only an unknown id
  // throws.
  json::Object after = service_->process_document(json::get_string(doc, "id"));
  EXPECT_EQ(json::get_string(after, "status"), "failed");
  EXPECT_EQ(json::get_string(after, "error_message"), "Source file is missing");
  EXPECT_EQ(json::get_string(service_->get_knowledge_base(base), "status"), "failed");
  EXPECT_THROW(service_->process_document("doc_missing"), NotFound);
}

TEST_F(KnowledgeStore, WithoutEmbeddingsRowsCarryAnEmptyArray) {
  std::string base = new_base("Docs");
  std::string doc = add(base, "broken.docx", "Not a zip \xff at all.\n\nSecond paragraph.");
  util::Sqlite db(service_->root() / "vectors.sqlite3");
  auto st = db.prepare(
      "SELECT ordinal, content, token_count, embedding_json FROM chunks WHERE document_id = ?");
  st.bind(1, doc);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 0);
  // The file is no archive, so it is read as plain text. The invalid byte is dropped and leaves
  // two blanks behind.
  EXPECT_EQ(st.column_text(1), "Not a zip  at all.\n\nSecond paragraph.");
  // Words separated by white space are counted: five in the first paragraph and two in the second.
  EXPECT_EQ(st.column_int(2), 7);
  EXPECT_EQ(st.column_text(3), "[]");
  EXPECT_FALSE(st.step());
}

TEST_F(KnowledgeStore, CorruptCatalogueIsKeptAsideAndTheServiceStartsEmpty) {
  std::string base = new_base("Docs");
  fs::path file = service_->root() / "metadata.json";
  // Cuts the catalogue off in the middle of its JSON, behind the back of the running service.
  util::write_file_atomic(file, "{\"knowledge_bases\": [ this is not json");
  log::Capture logs;
  EXPECT_TRUE(service_->list_knowledge_bases().empty());
  EXPECT_TRUE(logs.contains("error", "cannot be read"));
  bool kept = false;
  // The end of the new name is not known beforehand, so the directory is searched for its
  // beginning.
  for (const auto& entry : fs::directory_iterator(service_->root())) {
    if (entry.path().filename().string().starts_with("metadata.json.corrupt-")) {
      kept = true;
      // The damaged content must be kept unchanged, since it is all that is left to recover the
      // bases from.
      EXPECT_EQ(util::read_file(entry.path()), "{\"knowledge_bases\": [ this is not json");
    }
  }
  EXPECT_TRUE(kept);
  // New work starts from an empty catalogue; the damaged file stays where it was put.
  std::string fresh = new_base("Fresh");
  EXPECT_EQ(ids_of(service_->list_knowledge_bases()), std::vector<std::string>{fresh});
  (void)base;
}

TEST_F(KnowledgeStore, CatalogueIsWrittenWholeAndReadByASecondService) {
  std::string base = new_base("Docs");
  KnowledgeService other(home_.workspace());
  EXPECT_EQ(ids_of(other.list_knowledge_bases()), std::vector<std::string>{base});
  other.update_knowledge_base(base, std::string("Renamed"), std::nullopt, std::nullopt);
  // A change made through one object is seen by the other, so the service cannot rely on a
  // catalogue it read earlier.
  EXPECT_EQ(json::get_string(service_->get_knowledge_base(base), "name"), "Renamed");
  EXPECT_FALSE(fs::exists(service_->root() / "metadata.tmp"));
  auto parsed = json::parse(util::read_file(service_->root() / "metadata.json"));
  // The key is present even though no session has been linked yet.
  EXPECT_TRUE(parsed.as_object().contains("session_links"));
}

TEST_F(KnowledgeStore, DocumentDeletedDuringProcessingLeavesNothingBehind) {
  FakeServerThread fake;
  // Embeddings are switched on only to get a request in the middle of processing, where the
  // deletion can be placed.
  service_->configure(with_embeddings(fake.base_url()));
  std::string base = new_base("Docs");
  json::Object doc = service_->register_document_upload(
      base, source("a.txt", "A single sentence about harbors"), "a.txt");
  std::string id = json::get_string(doc, "id");
  fs::path stored = json::get_string(doc, "path");
  // The document is deleted while its chunks are being embedded.
  KnowledgeService* other = service_.get();
  fake.on_loop([&] {
    // The handler runs on the server's thread while process_document waits for the answer on this
    // one. The service must therefore not hold a lock that delete_document needs during the
    // request, or both would wait for ever. Its captures are copies because it runs after the
    // function that installs it has returned.
    fake.server().on_request([other, base, id](const testing::RecordedRequest& r) {
      if (r.path.ends_with("/embeddings")) other->delete_document(base, id);
    });
    return 0;
  });
  json::Object after = service_->process_document(id);
  EXPECT_TRUE(after.empty()) << json::dump(after);
  // Shows that processing did reach the embedding step, so the deletion really fell in the middle
  // of it.
  EXPECT_EQ(fake.on_loop([&] { return fake.server().embedding_requests().size(); }), 1u);
  // The embeddings arrive after the deletion. Storing them without looking at the catalogue again
  // would leave rows that belong to no document.
  EXPECT_EQ(rows_of(service_->root() / "vectors.sqlite3", id), 0);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(service_->list_documents(base).empty());
  EXPECT_EQ(service_->get_knowledge_base(base).at("document_count").as_int64(), 0);
}

TEST_F(KnowledgeStore, EmbeddingsGoInBatchesAndAFailedBatchFailsTheDocument) {
  FakeServerThread fake;
  KnowledgeSettings s = with_embeddings(fake.base_url());
  s.embedding_batch_size = 2;
  // No two neighbouring paragraphs fit into 40 characters; the first two would need 60. The text
  // gives five chunks, which go out in batches of 2, 2 and 1.
  s.chunk_size = 40;
  s.chunk_overlap = 0;
  service_->configure(s);
  std::string base = new_base("Docs");
  std::string text =
      "Harbor lamps are checked daily.\n\nTide gauges are calibrated.\n\nShips leave at "
      "dawn.\n\nNets are mended in winter.\n\nGulls nest on the pier.";
  std::string ok = add(base, "ok.txt", text);
  auto requests = fake.on_loop([&] { return fake.server().embedding_requests(); });
  size_t largest = 0;
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer embed-secret");
    largest = std::max(largest, r.body.at("input").as_array().size());
  }
  // Equality shows both that the batch size is respected and that chunks are not sent one by one.
  EXPECT_EQ(largest, 2u);
  EXPECT_EQ(service_->get_document(base, ok).at("chunk_count").as_int64(), 5);

  // The marked paragraph has 37 characters and becomes a sixth chunk, sharing the third batch with
  // the fifth. The other two batches hold no marker, yet no row of the document may remain. The
  // add helper is not used because it expects the document to be ready.
  json::Object failed = service_->add_document(
      base, source("bad.txt", text + "\n\n[[embedding-error]] in the last part."), "bad.txt");
  EXPECT_EQ(json::get_string(failed, "status"), "failed");
  EXPECT_NE(json::get_string(failed, "error_message").find("Embedding request failed"),
            std::string::npos)
      << json::get_string(failed, "error_message");
  EXPECT_EQ(rows_of(service_->root() / "vectors.sqlite3", json::get_string(failed, "id")), 0);
}

TEST(KnowledgeSettingsTest, OutOfRangeValuesAreClampedWithAWarning) {
  struct Case {
    std::int64_t size, overlap;
    int want_size, want_overlap;
  };
  // A size below 1 becomes 900 and one above 100000 becomes 100000. A negative overlap becomes 0,
  // and one that reaches the size becomes one less, as with 100 and 100, which gives 99. The last
  // case is in range and stays as it is.
  for (Case c : {Case{0, 120, 900, 120}, Case{-3, -1, 900, 0}, Case{100, 100, 100, 99},
                 Case{500000, 10, 100000, 10}, Case{900, 120, 900, 120}}) {
    config::KnowledgeConfig cfg;
    cfg.chunk_size = c.size;
    cfg.chunk_overlap = c.overlap;
    // A new capture for each case, so a warning from an earlier one cannot count for this one.
    log::Capture logs;
    KnowledgeSettings s = settings_from_config(cfg);
    EXPECT_EQ(s.chunk_size, c.want_size) << c.size;
    EXPECT_EQ(s.chunk_overlap, c.want_overlap) << c.overlap;
    bool clamped = c.size != c.want_size || c.overlap != c.want_overlap;
    // The warning must appear exactly when a value was changed, so a valid configuration stays
    // quiet.
    EXPECT_EQ(logs.contains("warning", "out of range"), clamped);
  }
  KnowledgeSettings bad;
  bad.chunk_overlap = bad.chunk_size;
  testing::TempHome home;
  // Clamping applies only to values read from the configuration. Settings passed directly to the
  // constructor are refused when the overlap reaches the chunk size.
  EXPECT_THROW(KnowledgeService(home.workspace(), bad), InvalidInput);
}

}  // namespace
}  // namespace corvane::knowledge::test
