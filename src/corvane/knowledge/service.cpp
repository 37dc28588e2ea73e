/*
 * Keeps knowledge bases, their documents and session links in one JSON catalogue, and turns
 * uploaded files into stored chunks with optional embeddings. Changes to the catalogue are made
 * under the directory's lock: load a copy, alter it, save it whole. A document is first registered
 * as queued; process_document then extracts, chunks, embeds and stores it, recording each stage in
 * the catalogue. Its slow steps run without the lock, hence the repeated checks that the document
 * still exists. Chunk store, vector index and retrieval cache are updated along with the
 * catalogue.
 */
#include "corvane/knowledge/service.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "corvane/knowledge/chunk_store.hpp"
#include "corvane/knowledge/chunking.hpp"
#include "corvane/knowledge/openai_client.hpp"
#include "corvane/knowledge/retrieval_cache.hpp"
#include "corvane/knowledge/vector_index.hpp"
#include "corvane/log/log.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::knowledge {

namespace fs = std::filesystem;

namespace {

std::string now() { return util::utc_timestamp(std::chrono::system_clock::now()); }

// A missing member and one that is not a string both read as "", so damaged records simply fail to
// match instead of throwing.
std::string text(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Services opened on the same directory in this process share one mutex, found by canonical path,
// so differently spelled paths meet. The registry holds weak pointers and does not prolong a
// lock's life. The mutex is recursive because locked methods call one another, as
// get_knowledge_base_detail does.
std::shared_ptr<std::recursive_mutex> directory_lock(const fs::path& root) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;
  std::string key = fs::weakly_canonical(root).string();
  std::lock_guard guard(registry_mutex);
  if (auto found = registry[key].lock()) return found;
  auto made = std::make_shared<std::recursive_mutex>();
  registry[key] = made;
  return made;
}

// `value` clamped into low..high; a value below `low` becomes `below` (the default where the
// smallest legal value would be useless, such as a chunk of one character).
int clamp_setting(std::int64_t value, std::int64_t low, std::int64_t high, std::int64_t below,
                  const char* name) {
  if (value >= low && value <= high) return static_cast<int>(value);
  // For topK, with range 1..100 and default 6, a value of 0 becomes 6 while 500 becomes 100.
  std::int64_t clamped = value < low ? below : high;
  log::warning("Knowledge setting {} = {} is out of range {}..{}; using {}", name, value, low, high,
               clamped);
  return static_cast<int>(clamped);
}

// Blank text counts as not set, so a base URL of spaces leads to the default service.
std::optional<std::string> trimmed_optional(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = util::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The pointer refers into `list` and is valid until that array grows or is replaced.
json::Object* find_by_id(json::Array& list, const std::string& id) {
  for (auto& v : list)
    if (v.is_object() && text(v.as_object(), "id") == id) return &v.as_object();
  return nullptr;
}

// Counts afresh instead of adding or subtracting, so it must run after the document list has been
// changed. The base's updated_at moves too, even when the count stays the same. A base that no
// longer exists is ignored.
void refresh_base_count(json::Array& bases, const json::Array& documents,
                        const std::string& base_id) {
  json::Object* base = find_by_id(bases, base_id);
  if (!base) return;
  std::int64_t count = 0;
  for (const auto& d : documents)
    if (d.is_object() && text(d.as_object(), "knowledge_base_id") == base_id) ++count;
  (*base)["document_count"] = count;
  (*base)["updated_at"] = now();
}

// The record as returned: the base's status follows its documents.
json::Object base_view(const json::Object& base, const json::Array& documents) {
  // Works on a copy; the derived status is not written back to the catalogue.
  json::Object out = base;
  std::string id = text(base, "id");
  bool processing = false, failed = false;
  for (const auto& d : documents) {
    if (!d.is_object() || text(d.as_object(), "knowledge_base_id") != id) continue;
    std::string status = text(d.as_object(), "status");
    processing = processing || status == "processing";
    failed = failed || status == "failed";
  }
  // Processing outranks failed, and failed outranks ready. A base with one failed and one running
  // document shows "processing", then "failed" once the second is ready; a base without documents
  // is ready.
  out["status"] = processing ? "processing" : failed ? "failed" : "ready";
  return out;
}

// A base counts as enabled unless the field is a boolean false, so records without it stay usable.
bool base_enabled(const json::Object& base) {
  const json::Value* v = json::find(base, "enabled");
  return !v || !v->is_bool() || v->as_bool();
}

// Tries the uploaded name, then the source's file name. Replacing reserved characters may alter
// the name, so the result is tested again and "upload.bin" steps in if it fails.
std::string stored_name(const std::string& upload_name, const fs::path& source) {
  std::optional<std::string> name = security::safe_name(util::trim(upload_name));
  if (!name) name = security::safe_name(source.filename().string());
  std::string safe = name ? security::replace_reserved_chars(util::trim(*name)) : "";
  if (!security::is_safe_name(safe)) safe = "upload.bin";
  return safe;
}

// Counts changes from space to non-space, with utf8_next moving `pos` past each character. " two
// words " gives 2. Empty or blank content gives 1, so a chunk's token_count is at least 1.
long long word_count(const std::string& content) {
  long long words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < content.size()) {
    char32_t c = util::utf8_next(content, pos);
    bool space = util::is_unicode_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return std::max(1LL, words);
}

}  // namespace

KnowledgeSettings settings_from_config(const config::KnowledgeConfig& cfg) {
  KnowledgeSettings s;
  s.vector_backend = util::trim(cfg.vector_backend);
  if (s.vector_backend.empty()) s.vector_backend = "sqlite";
  s.chunk_size = clamp_setting(cfg.chunk_size, 1, 100000, kDefaultChunkSize, "chunkSize");
  // Depends on the chunk size settled just above, since the overlap must stay smaller. With a size
  // of 500, an overlap of 600 becomes 499 and a negative one 0; a size of 1 leaves only 0.
  s.chunk_overlap = clamp_setting(cfg.chunk_overlap, 0, s.chunk_size - 1, 0, "chunkOverlap");
  s.top_k = clamp_setting(cfg.top_k, 1, 100, 6, "topK");
  s.embedding_model = util::trim(cfg.embedding_model);
  s.embedding_api_key = util::trim(cfg.embedding_api_key);
  s.embedding_api_base = trimmed_optional(cfg.embedding_api_base);
  s.rerank_model = util::trim(cfg.rerank_model);
  s.rerank_api_key = util::trim(cfg.rerank_api_key);
  s.rerank_api_base = trimmed_optional(cfg.rerank_api_base);
  s.rerank_top_n = clamp_setting(cfg.rerank_top_n, 1, 100, 12, "rerankTopN");
  return s;
}

KnowledgeService::KnowledgeService(fs::path workspace, KnowledgeSettings settings)
    : workspace_(std::move(workspace)), root_(workspace_ / "knowledge") {
  // Checked before directories or the database are touched.
  check_chunk_settings(settings.chunk_size, settings.chunk_overlap);
  settings_ = std::move(settings);
  // The directory has to exist before the chunk store opens its database file in it.
  fs::create_directories(root_);
  lock_ = directory_lock(root_);
  chunks_ = std::make_unique<ChunkStore>(root_ / "vectors.sqlite3");
  cache_ = std::make_unique<RetrievalCache>();
}

KnowledgeService::~KnowledgeService() = default;

void KnowledgeService::configure(const KnowledgeSettings& settings) {
  // Comes before the assignment, so settings that are refused leave the present ones in force.
  check_chunk_settings(settings.chunk_size, settings.chunk_overlap);
  std::lock_guard guard(settings_mutex_);
  settings_ = settings;
}

KnowledgeSettings KnowledgeService::settings() const {
  // Returns a copy. Long operations work from such a snapshot and do not see a change halfway
  // through it.
  std::lock_guard guard(settings_mutex_);
  return settings_;
}

// ---- catalogue ----

KnowledgeService::Catalogue KnowledgeService::load() {
  Catalogue c;
  fs::path file = root_ / "metadata.json";
  std::string content;
  try {
    content = util::read_file(file);
  } catch (const std::system_error& e) {
    // A missing file is a new, empty catalogue. Other read errors are passed on: treating them as
    // empty would let the next save() overwrite the existing records.
    if (e.code() == std::errc::no_such_file_or_directory) return c;
    throw;
  }
  std::optional<json::Value> parsed = json::try_parse(content);
  // All three members are checked before any is moved out, which is why as_array() and as_object()
  // below can rely on the type. Absent members are fine and stay empty.
  bool usable = parsed && parsed->is_object();
  if (usable) {
    const json::Object& o = parsed->as_object();
    for (const char* key : {"knowledge_bases", "documents"}) {
      const json::Value* v = json::find(o, key);
      usable = usable && (!v || v->is_array());
    }
    const json::Value* links = json::find(o, "session_links");
    usable = usable && (!links || links->is_object());
  }
  if (!usable) {
    // The unreadable file is moved away first, so the next save() does not replace it.
    fs::path aside = util::move_aside_corrupt(file);
    log::error("Knowledge catalogue {} cannot be read; kept as {} and starting empty",
               file.string(), aside.string());
    return c;
  }
  json::Object& o = parsed->as_object();
  if (auto* v = o.if_contains("knowledge_bases")) c.bases = std::move(v->as_array());
  if (auto* v = o.if_contains("documents")) c.documents = std::move(v->as_array());
  if (auto* v = o.if_contains("session_links")) c.links = std::move(v->as_object());
  return c;
}

// Writes the whole catalogue, so the caller must hold the lock from load() to here or lose changes
// made in between. Other top-level members of the file are not carried over.
void KnowledgeService::save(const Catalogue& c) {
  json::Object root;
  root["knowledge_bases"] = c.bases;
  root["documents"] = c.documents;
  root["session_links"] = c.links;
  util::write_file_atomic(root_ / "metadata.json", json::dump_pretty(root) + "\n");
}

// ---- knowledge bases ----

json::Object KnowledgeService::create_knowledge_base(const std::string& name,
                                                     const std::string& description) {
  // The lock spans load and save, as in the other methods that change the catalogue.
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object base;
  std::string stamp = now();
  base["id"] = "kb_" + util::random_hex(10);
  base["name"] = name;
  base["description"] = description;
  base["status"] = "ready";
  base["enabled"] = true;
  base["document_count"] = 0;
  base["created_at"] = stamp;
  base["updated_at"] = stamp;
  c.bases.push_back(base);
  save(c);
  return base;
}

// An argument left out keeps its field; an empty string is a value and overwrites.
json::Object KnowledgeService::update_knowledge_base(const std::string& id,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& description,
                                                     std::optional<bool> enabled) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object* base = find_by_id(c.bases, id);
  if (!base) throw NotFound("Knowledge base not found: " + id);
  if (name) (*base)["name"] = *name;
  if (description) (*base)["description"] = *description;
  if (enabled) {
    (*base)["enabled"] = *enabled;
    // Disabling also removes the base from the sessions' links, so enabling it again does not
    // bring them back. Sessions left without a base keep an empty list here.
    if (!*enabled) {
      for (auto& [session, list] : c.links) {
        if (!list.is_array()) continue;
        json::Array kept;
        for (auto& v : list.as_array())
          if (!(v.is_string() && v.get_string() == id)) kept.push_back(v);
        list = std::move(kept);
      }
    }
  }
  (*base)["updated_at"] = now();
  // Taken before saving, while `base` still points into the loaded catalogue.
  json::Object out = base_view(*base, c.documents);
  save(c);
  return out;
}

json::Object KnowledgeService::delete_knowledge_base(const std::string& id) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  if (!find_by_id(c.bases, id)) throw NotFound("Knowledge base not found: " + id);
  // The ids are collected first because delete_document_locked replaces c.documents, which would
  // invalidate a running loop over it.
  std::vector<std::string> doc_ids;
  for (const auto& d : c.documents)
    if (d.is_object() && text(d.as_object(), "knowledge_base_id") == id)
      doc_ids.push_back(text(d.as_object(), "id"));
  for (const auto& doc : doc_ids) delete_document_locked(c, doc);
  std::error_code ec;
  // The id becomes part of a path for a recursive delete, so one that is not a plain name must not
  // get this far. A failed removal is ignored and the base still leaves the catalogue.
  if (security::is_safe_name(id)) fs::remove_all(root_ / id, ec);
  json::Array kept;
  for (auto& b : c.bases)
    if (!(b.is_object() && text(b.as_object(), "id") == id)) kept.push_back(std::move(b));
  c.bases = std::move(kept);
  // The links are rebuilt without this base. A session whose list ends up empty loses its entry,
  // and so does one whose value is not an array.
  json::Object links;
  for (auto& [session, list] : c.links) {
    json::Array ids;
    if (list.is_array())
      for (auto& v : list.as_array())
        if (!(v.is_string() && v.get_string() == id)) ids.push_back(v);
    if (!ids.empty()) links[session] = std::move(ids);
  }
  c.links = std::move(links);
  // One save covers documents, base and links, so readers of the catalogue do not see a
  // half-deleted base.
  save(c);
  json::Object out;
  out["success"] = true;
  out["knowledge_base_id"] = id;
  return out;
}

json::Array KnowledgeService::list_knowledge_bases() {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Array out;
  for (const auto& b : c.bases)
    if (b.is_object()) out.push_back(base_view(b.as_object(), c.documents));
  return out;
}

json::Object KnowledgeService::get_knowledge_base(const std::string& id) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object* base = find_by_id(c.bases, id);
  if (!base) throw NotFound("Knowledge base not found: " + id);
  return base_view(*base, c.documents);
}

json::Object KnowledgeService::get_knowledge_overview() {
  json::Object out;
  out["items"] = list_knowledge_bases();
  return out;
}

json::Object KnowledgeService::get_knowledge_base_detail(const std::string& id) {
  // Held across both calls, which lock again themselves, so base and documents come from the same
  // state.
  std::lock_guard guard(*lock_);
  json::Object out;
  out["knowledge_base"] = get_knowledge_base(id);
  out["documents"] = list_documents(id);
  return out;
}

// ---- session links ----

void KnowledgeService::set_session_links(const std::string& session,
                                         const std::vector<std::string>& ids) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  // Replaces the session's former list. Unknown and disabled bases are dropped without an error,
  // and an empty list is stored as such.
  json::Array kept;
  for (const auto& id : ids) {
    json::Object* base = find_by_id(c.bases, id);
    if (base && base_enabled(*base)) kept.emplace_back(id);
  }
  c.links[session] = std::move(kept);
  save(c);
}

std::vector<std::string> KnowledgeService::get_session_links(const std::string& session) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  std::vector<std::string> out;
  const json::Value* list = json::find(c.links, session);
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->as_array()) {
    if (!v.is_string()) continue;
    std::string id(v.get_string());
    // Checked again on reading, since the stored list may name a base that has since vanished or
    // been disabled.
    json::Object* base = find_by_id(c.bases, id);
    if (base && base_enabled(*base)) out.push_back(id);
  }
  return out;
}

// ---- documents ----

json::Object& KnowledgeService::document_or_throw(Catalogue& c, const std::string& document_id) {
  // The reference points into `c` and ends when c.documents is replaced.
  json::Object* doc = find_by_id(c.documents, document_id);
  if (!doc) throw NotFound("Knowledge document not found: " + document_id);
  return *doc;
}

// Copies the source into the base's directory and records it as queued; the ingest itself is left
// to process_document. The lock is held during the copy, so the check for a free name and the copy
// belong together for users of this lock.
json::Object KnowledgeService::register_document_upload(const std::string& knowledge_base_id,
                                                        const fs::path& source,
                                                        const std::string& upload_name) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  // The id names a directory below, so it must be a plain name as well as a known base.
  if (!find_by_id(c.bases, knowledge_base_id) || !security::is_safe_name(knowledge_base_id))
    throw NotFound("Knowledge base not found: " + knowledge_base_id);
  fs::path dir = root_ / knowledge_base_id / "documents";
  fs::create_directories(dir);
  std::string name = stored_name(upload_name, source);
  fs::path target = dir / name;
  if (fs::exists(target)) {
    fs::path p(name);
    // A taken name gets a random suffix before its extension: "report.pdf" becomes "report-" plus
    // hex digits plus ".pdf".
    target = dir / (p.stem().string() + "-" + util::random_hex(6) + p.extension().string());
  }
  // With copy_options::none an existing target raises an error instead of being overwritten.
  fs::copy_file(source, target, fs::copy_options::none);
  std::error_code ec;
  auto mtime = fs::last_write_time(source, ec);
  // Keeping the source's modification time is a courtesy, so failures here do not stop the upload.
  if (!ec) fs::last_write_time(target, mtime, ec);

  json::Object doc;
  std::string stamp = now();
  doc["id"] = "doc_" + util::random_hex(10);
  doc["knowledge_base_id"] = knowledge_base_id;
  // The name shown is the one uploaded, unchanged, while `path` holds the adjusted one. Only a
  // blank upload name falls back to the stored name.
  doc["name"] = util::trim(upload_name).empty() ? name : upload_name;
  doc["path"] = fs::absolute(target).string();
  std::string ext = util::to_lower(target.extension().string());
  // The extension includes its dot, which is cut off: "Report.PDF" yields "pdf".
  doc["file_type"] = ext.empty() ? "" : ext.substr(1);
  doc["size"] = static_cast<std::int64_t>(fs::file_size(target));
  doc["status"] = "processing";
  doc["processing_stage"] = "queued";
  doc["processing_progress"] = 5;
  doc["error_message"] = nullptr;
  doc["chunk_count"] = 0;
  doc["created_at"] = stamp;
  doc["updated_at"] = stamp;
  c.documents.push_back(doc);
  refresh_base_count(c.bases, c.documents, knowledge_base_id);
  save(c);
  return doc;
}

// Each progress step of an ingest passes through here. False means that the document has been
// deleted, which is the signal for process_document to stop.
bool KnowledgeService::update_document(const std::string& document_id,
                                       const std::function<void(json::Object&)>& change) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object* doc = find_by_id(c.documents, document_id);
  if (!doc) return false;
  change(*doc);
  (*doc)["updated_at"] = now();
  // Touches only the bases, so `doc` remains valid up to this point.
  refresh_base_count(c.bases, c.documents, text(*doc, "knowledge_base_id"));
  save(c);
  return true;
}

std::vector<std::vector<float>> KnowledgeService::embed(
    const std::vector<std::string>& texts) const {
  KnowledgeSettings s = settings();
  // One empty vector per text keeps the result aligned with the input when embeddings are off; an
  // empty vector means "no embedding" to chunk rows and retrieval alike.
  if (!s.embeddings_enabled() || texts.empty())
    return std::vector<std::vector<float>>(texts.size());
  // A configured embedder replaces the HTTP request and has to keep the same contract, one vector
  // per text in input order.
  if (s.embedder) return s.embedder(texts);
  Endpoint endpoint{s.embedding_model, s.embedding_api_key, s.embedding_api_base,
                    s.request_timeout};
  return request_embeddings(endpoint, texts, static_cast<size_t>(s.embedding_batch_size));
}

std::shared_ptr<VectorIndex> KnowledgeService::vector_index() {
  // A separate mutex guards the index, because retrieval asks for it without holding the
  // directory's lock.
  std::lock_guard guard(index_mutex_);
  if (index_) return index_;
  // Opening is tried once. After a failure callers get null for the rest of this service's life,
  // without a new attempt or log entry per request.
  if (index_failed_) return nullptr;
  try {
    index_ = VectorIndex::open(root_ / "qdrant");
  } catch (const std::exception& e) {
    index_failed_ = true;
    log::error("Failed to initialize Qdrant local client; falling back to sqlite retrieval: {}",
               e.what());
  }
  return index_;
}

// Reports ingest errors through the returned record, with status "failed" and the reason in
// error_message. An id unknown at the start throws NotFound, and a document deleted meanwhile
// yields an empty object.
json::Object KnowledgeService::process_document(const std::string& document_id) {
  fs::path path;
  std::string base_id;
  {
    // The lock covers just this read. Extraction and embedding can take long and run without it.
    std::lock_guard guard(*lock_);
    Catalogue c = load();
    json::Object& doc = document_or_throw(c, document_id);
    path = text(doc, "path");
    base_id = text(doc, "knowledge_base_id");
  }
  auto fail = [&](const std::string& reason) {
    update_document(document_id, [&](json::Object& d) {
      d["status"] = "failed";
      d["processing_stage"] = "failed";
      d["error_message"] = reason;
    });
  };
  auto current = [&]() -> json::Object {
    std::lock_guard guard(*lock_);
    Catalogue c = load();
    json::Object* doc = find_by_id(c.documents, document_id);
    return doc ? *doc : json::Object{};
  };
  // Progress starts at 5 on upload, then goes to 20, 55, 78 and 92 before the final 100; 78 is
  // skipped when nothing is embedded. Clearing error_message removes the reason of an earlier
  // failed run.
  auto stage = [&](const char* name, int progress) {
    return update_document(document_id, [&](json::Object& d) {
      d["status"] = "processing";
      d["processing_stage"] = name;
      d["processing_progress"] = progress;
      d["error_message"] = nullptr;
    });
  };
  auto gone = [&] {
    log::info("Knowledge document {} was deleted while it was processed", document_id);
    return json::Object{};
  };
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    fail("Source file is missing");
    return current();
  }
  KnowledgeSettings s = settings();
  try {
    if (!stage("extracting", 20)) return gone();
    std::string text_content = extract_text(path, s.extract);
    if (!stage("chunking", 55)) return gone();
    std::vector<std::string> pieces;
    if (s.embeddings_enabled()) {
      // While looking for chunk borders a failed request is tolerated: empty vectors of the right
      // count are handed to the chunker. The embedding of the finished pieces below is stricter
      // and fails the document.
      EmbedTexts embed_or_nothing = [this](const std::vector<std::string>& texts) {
        try {
          return embed(texts);
        } catch (const std::exception& e) {
          log::error("Failed to generate embeddings for knowledge chunks: {}", e.what());
          return std::vector<std::vector<float>>(texts.size());
        }
      };
      pieces = semantic_chunks(text_content, embed_or_nothing, s.chunk_size, s.chunk_overlap);
    } else {
      pieces = simple_chunks(text_content, s.chunk_size, s.chunk_overlap);
    }
    // Starts with an empty vector per piece, which is what the rows get when embeddings are off.
    std::vector<std::vector<float>> vectors(pieces.size());
    if (!pieces.empty() && s.embeddings_enabled()) {
      if (!stage("embedding", 78)) return gone();
      try {
        vectors = embed(pieces);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Embedding request failed: ") + e.what());
      }
    }
    if (!stage("indexing", 92)) return gone();
    std::vector<ChunkRow> rows;
    rows.reserve(pieces.size());
    std::string stamp = now();
    // Row i takes pieces[i] and vectors[i], so the embedding step must have returned one vector
    // per piece.
    for (size_t i = 0; i < pieces.size(); ++i) {
      ChunkRow row;
      row.id = "chunk_" + util::random_hex(12);
      row.document_id = document_id;
      row.knowledge_base_id = base_id;
      row.ordinal = static_cast<long long>(i);
      // Counted before the piece is moved into the row on the next line.
      row.token_count = word_count(pieces[i]);
      row.content = std::move(pieces[i]);
      row.embedding = std::move(vectors[i]);
      row.created_at = stamp;
      rows.push_back(std::move(row));
    }
    // Storing and the final state change happen under the lock after checking that the
    // document still exists, so a deletion meanwhile leaves no rows behind.
    std::lock_guard guard(*lock_);
    Catalogue c = load();
    json::Object* doc = find_by_id(c.documents, document_id);
    if (!doc) return gone();
    // Read before the rows are replaced: afterwards the store knows only the new ids, and the old
    // points could no longer be found in the vector index.
    std::vector<std::string> old_ids = chunks_->chunk_ids(document_id);
    chunks_->replace_document(document_id, rows);
    if (s.vector_backend == "qdrant") {
      if (auto index = vector_index()) {
        try {
          // Old points go first, as each run gives its chunks new random ids and an upsert would
          // not replace them.
          index->remove(old_ids);
          std::vector<VectorPoint> points;
          for (const auto& r : rows) {
            if (r.embedding.empty()) continue;
            points.push_back(VectorPoint{r.id, r.embedding, r.document_id, r.knowledge_base_id,
                                         r.ordinal, r.content, r.token_count});
          }
          index->upsert(points);
        } catch (const std::exception& e) {
          // Only logged: the embeddings are already in the chunk store, so the document still
          // becomes ready and can be ranked from there.
          log::error("Failed to upsert knowledge vectors into Qdrant: {}", e.what());
        }
      }
    }
    (*doc)["status"] = "ready";
    (*doc)["processing_stage"] = "ready";
    (*doc)["processing_progress"] = 100;
    (*doc)["error_message"] = nullptr;
    (*doc)["chunk_count"] = static_cast<std::int64_t>(rows.size());
    (*doc)["updated_at"] = now();
    json::Object out = *doc;
    refresh_base_count(c.bases, c.documents, base_id);
    save(c);
    // Drops the chunks of the former run, so their memory is not held until the next retrieval.
    cache_->invalidate(document_id);
    return out;
  } catch (const std::exception& e) {
    // The lock taken inside the try block has been released by now, and fail() takes it anew. If
    // the document is gone, fail() changes nothing and current() returns an empty object.
    log::error("Failed to ingest knowledge document {}: {}", document_id, e.what());
    fail(e.what());
    return current();
  }
}

json::Object KnowledgeService::add_document(const std::string& knowledge_base_id,
                                            const fs::path& source,
                                            const std::string& upload_name) {
  // Registers and ingests in one blocking call. The lock is free between the two steps, so others
  // can already see the document as queued.
  json::Object doc = register_document_upload(knowledge_base_id, source, upload_name);
  return process_document(text(doc, "id"));
}

json::Array KnowledgeService::list_documents(const std::string& knowledge_base_id) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Array out;
  for (const auto& d : c.documents)
    if (d.is_object() && text(d.as_object(), "knowledge_base_id") == knowledge_base_id)
      out.push_back(d);
  return out;
}

json::Object KnowledgeService::get_document(const std::string& knowledge_base_id,
                                            const std::string& document_id) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object* doc = find_by_id(c.documents, document_id);
  // A document of another base gets the same error as an unknown one, so the base id in the
  // request has to be right.
  if (!doc || text(*doc, "knowledge_base_id") != knowledge_base_id)
    throw NotFound("Knowledge document not found: " + document_id);
  return *doc;
}

// The caller holds the lock and saves afterwards; this changes `c`, the files, the chunk rows, the
// index and the cache, but not the catalogue file. Deleting a base can thus remove many documents
// with one save.
void KnowledgeService::delete_document_locked(Catalogue& c, const std::string& document_id) {
  json::Object& doc = document_or_throw(c, document_id);
  // Copied because `doc` refers into the array that is replaced further down.
  std::string base_id = text(doc, "knowledge_base_id");
  fs::path path = text(doc, "path");
  std::error_code ec;
  // Only a file inside this base's documents directory is ours to remove.
  fs::path dir = root_ / base_id / "documents";
  if (!path.empty() && security::is_safe_name(base_id) &&
      security::path_is_within(fs::weakly_canonical(path, ec), fs::weakly_canonical(dir, ec)))
    fs::remove(path, ec);
  // Fetched before delete_document removes the rows, since the index needs these ids.
  std::vector<std::string> ids = chunks_->chunk_ids(document_id);
  json::Array kept;
  for (auto& d : c.documents)
    if (!(d.is_object() && text(d.as_object(), "id") == document_id)) kept.push_back(std::move(d));
  c.documents = std::move(kept);
  chunks_->delete_document(document_id);
  // Asks for the directory, not the configured backend, so points stored under an earlier setting
  // are removed too. Without the directory the index is not opened. Errors are logged and do not
  // stop the deletion.
  if (!ids.empty() && fs::exists(root_ / "qdrant")) {
    if (auto index = vector_index()) {
      try {
        index->remove(ids);
      } catch (const std::exception& e) {
        log::error("Failed to delete knowledge vectors from Qdrant: {}", e.what());
      }
    }
  }
  // Runs after the document has left the list, so it is no longer counted.
  refresh_base_count(c.bases, c.documents, base_id);
  cache_->invalidate(document_id);
}

void KnowledgeService::delete_document(const std::string& knowledge_base_id,
                                       const std::string& document_id) {
  std::lock_guard guard(*lock_);
  Catalogue c = load();
  json::Object& doc = document_or_throw(c, document_id);
  // Compared before anything is removed, so a mismatch leaves file and chunks untouched.
  if (text(doc, "knowledge_base_id") != knowledge_base_id)
    throw NotFound("Knowledge document not found: " + document_id);
  delete_document_locked(c, document_id);
  save(c);
}

}  // namespace corvane::knowledge
