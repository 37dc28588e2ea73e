/*
 * Approximate nearest-neighbour search over chunk embeddings, kept in an hnswlib graph. The graph
 * knows vectors only by numeric label, so two maps beside it tie labels to chunk ids and payloads,
 * and a label missing from them counts as deleted. Vectors are scaled to unit length on insertion
 * and on query, which turns the inner-product distance into cosine similarity. On disk,
 * points.json holds the maps and names the graph file it belongs to; loading starts from it and
 * saving replaces it after the new graph is in place. Upserts, removals, searches and saves on one
 * index run one at a time under its mutex.
 */
#include "corvane/knowledge/vector_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"

namespace corvane::knowledge {

namespace {

// The first two values shape a newly created graph; a loaded graph keeps the ones stored in its
// file.
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kDefaultEf = 64;

// Search reads only the chunk id and knowledge base id; the other fields are carried through
// saving and loading.
struct Payload {
  std::string chunk_id;
  std::string document_id;
  std::string knowledge_base_id;
  long long ordinal = 0;
  std::string content;
  long long token_count = 0;
};

// Scales to length 1, so (3, 4) becomes (0.6, 0.8). An all-zero vector is returned unchanged,
// since dividing by its length is impossible.
std::vector<float> normalised(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  std::vector<float> out(v);
  if (sum > 0) {
    auto inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : out) x *= inv;
  }
  return out;
}

}  // namespace

struct VectorIndex::Impl {
  // Stays 0 until the first upsert or a loaded graph fixes it; later vectors and queries must
  // match.
  size_t dim = 0;
  // Declared before the graph because the graph keeps a pointer into the space; members are
  // destroyed in reverse order, so the graph goes first.
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::unordered_map<std::string, size_t> labels;  // chunk id -> label
  std::unordered_map<size_t, Payload> payloads;    // label -> payload
  // Only grows and is saved with the points, so a replaced chunk gets a fresh label instead of
  // reviving one marked deleted.
  size_t next_label = 0;
  size_t ef = kDefaultEf;
  std::string graph_file;

  void create(size_t dimension, size_t capacity) {
    dim = dimension;
    space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), capacity, kM,
                                                              kEfConstruction);
    graph->setEf(ef);
  }
};

// Callers naming the same directory share one index, even if they spell the path differently. The
// registry holds weak pointers, so an index lives only as long as its users. The lock is held
// through construction so that two threads can't load one directory twice.
std::shared_ptr<VectorIndex> VectorIndex::open(const std::filesystem::path& dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<VectorIndex>> registry;
  std::string key = std::filesystem::weakly_canonical(dir).string();
  std::lock_guard lock(registry_mutex);
  if (auto found = registry[key].lock()) return found;
  auto index = std::make_shared<VectorIndex>(dir);
  registry[key] = index;
  return index;
}

VectorIndex::VectorIndex(std::filesystem::path dir) : dir_(std::move(dir)), impl_(new Impl) {
  std::filesystem::create_directories(dir_);
  load();
}

VectorIndex::~VectorIndex() = default;

void VectorIndex::load() {
  std::filesystem::path meta = dir_ / "points.json";
  if (!std::filesystem::exists(meta)) return;
  std::optional<json::Value> parsed = json::try_parse(util::read_file(meta));
  if (!parsed || !parsed->is_object()) {
    auto aside = util::move_aside_corrupt(meta);
    throw std::runtime_error("the vector index's point file cannot be read; kept as " +
                             aside.string());
  }
  const json::Object& root = parsed->as_object();
  auto dim = json::whole_number(root.contains("dimension") ? root.at("dimension") : json::Value());
  std::string graph_file = json::get_string(*parsed, "graph");
  // Without a usable dimension or graph name the index starts empty, and the first upsert creates
  // the graph.
  if (!dim || *dim <= 0 || graph_file.empty()) return;
  if (graph_file.find('/') != std::string::npos) throw std::runtime_error("bad graph file name");
  impl_->dim = static_cast<size_t>(*dim);
  impl_->space = std::make_unique<hnswlib::InnerProductSpace>(impl_->dim);
  // A capacity of 0 lets hnswlib fall back on the capacity saved in the file.
  impl_->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      impl_->space.get(), (dir_ / graph_file).string(), false, 0);
  // hnswlib doesn't store ef with the graph, so it has to be set again after loading.
  impl_->graph->setEf(impl_->ef);
  impl_->graph_file = graph_file;
  auto next =
      json::whole_number(root.contains("next_label") ? root.at("next_label") : json::Value());
  impl_->next_label = next ? static_cast<size_t>(*next) : 0;
  if (const json::Value* points = json::find(root, "points"); points && points->is_array()) {
    for (const auto& p : points->as_array()) {
      Payload payload;
      payload.chunk_id = json::get_string(p, "id");
      payload.document_id = json::get_string(p, "document_id");
      payload.knowledge_base_id = json::get_string(p, "knowledge_base_id");
      payload.content = json::get_string(p, "content");
      const json::Value* label = json::find(p, "label");
      const json::Value* ordinal = json::find(p, "ordinal");
      const json::Value* tokens = json::find(p, "token_count");
      payload.ordinal = ordinal ? json::whole_number(*ordinal).value_or(0) : 0;
      payload.token_count = tokens ? json::whole_number(*tokens).value_or(0) : 0;
      auto l = label ? json::whole_number(*label) : std::nullopt;
      // The vector of a skipped point may still be in the graph, but search drops it because its
      // label has no payload.
      if (!l || payload.chunk_id.empty()) continue;
      impl_->labels[payload.chunk_id] = static_cast<size_t>(*l);
      impl_->payloads[static_cast<size_t>(*l)] = std::move(payload);
    }
  }
}

void VectorIndex::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

// The caller must hold the mutex. The graph gets a new random name, and until points.json is
// replaced that file still names the previous graph, which is deleted last; an interruption in
// between leaves the old pair usable.
void VectorIndex::save_locked() {
  if (!impl_->graph) return;
  std::string graph_file = "graph-" + util::random_hex(12) + ".bin";
  std::filesystem::path tmp = dir_ / (graph_file + ".tmp");
  impl_->graph->saveIndex(tmp.string());
  std::filesystem::rename(tmp, dir_ / graph_file);
  json::Array points;
  for (const auto& [label, p] : impl_->payloads) {
    json::Object o;
    o["id"] = p.chunk_id;
    o["label"] = static_cast<int64_t>(label);
    o["document_id"] = p.document_id;
    o["knowledge_base_id"] = p.knowledge_base_id;
    o["ordinal"] = p.ordinal;
    o["content"] = p.content;
    o["token_count"] = p.token_count;
    points.push_back(std::move(o));
  }
  json::Object root;
  root["collection"] = "knowledge_chunks";
  root["distance"] = "cosine";
  root["dimension"] = static_cast<int64_t>(impl_->dim);
  root["graph"] = graph_file;
  root["next_label"] = static_cast<int64_t>(impl_->next_label);
  root["points"] = std::move(points);
  util::write_file_atomic(dir_ / "points.json", json::dump(root));
  std::string old = impl_->graph_file;
  impl_->graph_file = graph_file;
  if (!old.empty() && old != graph_file) {
    std::error_code ec;
    std::filesystem::remove(dir_ / old, ec);
  }
}

void VectorIndex::upsert(const std::vector<VectorPoint>& points) {
  if (points.empty()) return;
  std::lock_guard lock(mutex_);
  Impl& m = *impl_;
  // The first vector sets the dimension. Capacity starts at twice the batch but at least 1024: 10
  // points give 1024, 3000 give 6000.
  if (!m.graph) m.create(points.front().vector.size(), std::max<size_t>(1024, points.size() * 2));
  // The whole batch is checked before any existing chunk is marked deleted.
  for (const auto& p : points) {
    if (p.vector.size() != m.dim)
      throw std::runtime_error("vector of dimension " + std::to_string(p.vector.size()) +
                               " for a collection of dimension " + std::to_string(m.dim));
  }
  // Entry i belongs to points[i]. Labels are assigned before the workers start, so these only read
  // the list.
  std::vector<size_t> labels;
  for (const auto& p : points) {
    if (auto it = m.labels.find(p.chunk_id); it != m.labels.end()) {
      m.graph->markDelete(it->second);
      m.payloads.erase(it->second);
      m.labels.erase(it);
    }
    size_t label = m.next_label++;
    labels.push_back(label);
    m.labels[p.chunk_id] = label;
    m.payloads[label] = Payload{p.chunk_id, p.document_id, p.knowledge_base_id,
                                p.ordinal,  p.content,     p.token_count};
  }
  // The element count includes points marked deleted, so replacing chunks uses up capacity too.
  // With 1000 of 1024 slots taken, 50 more need 1050 and the graph grows to 2048. This must happen
  // before the threads insert.
  size_t needed = m.graph->cur_element_count + points.size();
  if (needed > m.graph->max_elements_)
    m.graph->resizeIndex(std::max(needed, m.graph->max_elements_ * 2));
  // The graph takes concurrent insertions; large batches use every core.
  auto insert_range = [&](size_t begin, size_t step) {
    // Workers interleave: with four threads, thread 1 takes points 1, 5, 9 and so on.
    for (size_t i = begin; i < points.size(); i += step) {
      std::vector<float> unit = normalised(points[i].vector);
      m.graph->addPoint(unit.data(), labels[i]);
    }
  };
  size_t threads =
      points.size() >= 2000 ? std::max<size_t>(1, std::thread::hardware_concurrency()) : 1;
  if (threads <= 1) {
    insert_range(0, 1);
  } else {
    std::vector<std::thread> workers;
    // An exception leaving a thread would end the process, so it is kept here and rethrown once
    // all workers have joined.
    std::exception_ptr failure;
    std::mutex failure_mutex;
    for (size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        try {
          insert_range(t, threads);
        } catch (...) {
          std::lock_guard guard(failure_mutex);
          failure = std::current_exception();
        }
      });
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
  }
  if (autosave_) save_locked();
}

// Unknown ids are skipped, and files are rewritten only if something was removed. The vector
// itself stays in the graph, marked deleted.
void VectorIndex::remove(const std::vector<std::string>& chunk_ids) {
  std::lock_guard lock(mutex_);
  Impl& m = *impl_;
  bool changed = false;
  for (const auto& id : chunk_ids) {
    auto it = m.labels.find(id);
    if (it == m.labels.end()) continue;
    m.graph->markDelete(it->second);
    m.payloads.erase(it->second);
    m.labels.erase(it);
    changed = true;
  }
  if (changed && autosave_) save_locked();
}

// The knowledge base filter is applied after the graph search, so neighbours from other bases can
// crowd out wanted ones. While there are fewer than k hits, the search repeats with four times as
// many neighbours, up to the number of live chunks: for k = 6 and 1000 chunks it asks for 6, 24,
// 96, 384, then 1000. The result may still hold fewer than k.
std::vector<VectorHit> VectorIndex::search(const std::vector<float>& query, size_t k,
                                           const std::set<std::string>& knowledge_base_ids) {
  std::lock_guard lock(mutex_);
  Impl& m = *impl_;
  std::vector<VectorHit> hits;
  if (!m.graph || m.labels.empty() || k == 0) return hits;
  if (query.size() != m.dim)
    throw std::runtime_error("query of dimension " + std::to_string(query.size()) +
                             " for a collection of dimension " + std::to_string(m.dim));
  std::vector<float> unit = normalised(query);
  size_t live = m.labels.size();
  size_t ask = std::min(k, live);
  while (true) {
    m.graph->setEf(std::max(m.ef, ask));
    auto found = m.graph->searchKnn(unit.data(), ask);
    hits.clear();
    std::vector<std::pair<float, size_t>> ordered;
    while (!found.empty()) {
      ordered.push_back(found.top());
      found.pop();
    }
    // hnswlib hands out the farthest neighbour first; sorting puts the nearest first, with ties
    // going to the lower label.
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [distance, label] : ordered) {
      auto it = m.payloads.find(label);
      if (it == m.payloads.end() || !knowledge_base_ids.count(it->second.knowledge_base_id))
        continue;
      // The distance is 1 minus the dot product, so 0.25 becomes a similarity of 0.75.
      hits.push_back(VectorHit{it->second.chunk_id, 1.0 - static_cast<double>(distance)});
      if (hits.size() == k) break;
    }
    if (hits.size() >= k || ask >= live) break;
    ask = std::min(live, ask * 4);
  }
  // Undoes the widening, so later searches start from the configured width.
  m.graph->setEf(m.ef);
  return hits;
}

size_t VectorIndex::size() const {
  std::lock_guard lock(mutex_);
  return impl_->labels.size();
}

size_t VectorIndex::dimension() const {
  std::lock_guard lock(mutex_);
  return impl_->dim;
}

// Works before a graph exists, since creation applies the stored value. It isn't saved: a reopened
// index is back at the default.
void VectorIndex::set_ef(size_t ef) {
  std::lock_guard lock(mutex_);
  impl_->ef = ef;
  if (impl_->graph) impl_->graph->setEf(ef);
}

}  // namespace corvane::knowledge
