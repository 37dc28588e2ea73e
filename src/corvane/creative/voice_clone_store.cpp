/*
 * Keeps voice records in a JSON array on disk by turning the file into a vector of records and
 * back. Reads go through load, which tolerates odd entries and fills in defaults, and then filter
 * or search the result. Changes load the records, edit the vector and hand it to save, along with
 * the damaged flag from load that tells save to put the old file aside first. Nothing is cached
 * between calls: a store holds just its path and clock.
 */
#include "corvane/creative/voice_clone_store.hpp"

#include <algorithm>
#include <ctime>

#include "corvane/log/log.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

namespace {

// An unset field becomes an explicit null, so its key is present in the output either way.
json::Value or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// A missing key, a null and a value of another type all give nullopt, so a number under "notes"
// reads as unset instead of failing the load.
std::optional<std::string> text_field(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Non-text values keep their JSON spelling: 3 becomes "3". Such a value is written back as text on
// the next save.
std::string as_text(const json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::dump(v);
}

}  // namespace

std::string utc_seconds(async::SystemTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The fixed-width result makes text order equal time order, which the sort in list relies on.
  // Its 20 characters and the terminator fit in the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json::Object VoiceCloneRecord::to_json() const {
  // Building on view keeps both forms in step. A field added there reaches the file too, but load
  // needs its own line to read it back.
  json::Object o = view();
  if (!extra.empty()) {
    json::Object e;
    for (const auto& [k, v] : extra) e[k] = v;
    o["extra"] = std::move(e);
  }
  return o;
}

json::Object VoiceCloneRecord::view() const {
  json::Object o;
  o["voice_id"] = voice_id;
  o["model"] = model;
  o["provider"] = provider;
  o["created_at"] = created_at;
  o["preview_text"] = or_null(preview_text);
  o["source_filename"] = or_null(source_filename);
  o["demo_audio_url"] = or_null(demo_audio_url);
  o["demo_attachment_id"] = or_null(demo_attachment_id);
  o["last_kept_alive_at"] = or_null(last_kept_alive_at);
  o["notes"] = or_null(notes);
  o["source"] = source;
  o["display_name"] = or_null(display_name);
  return o;
}

// A null clock falls back to real time, so now() can use clock_ without a check.
VoiceCloneStore::VoiceCloneStore(std::filesystem::path workspace, async::TimeSource* clock)
    : path_(std::move(workspace) / "voice_clones.json"),
      clock_(clock ? clock : &async::real_time()) {}

std::string VoiceCloneStore::now() const { return utc_seconds(clock_->system_now()); }

std::vector<VoiceCloneRecord> VoiceCloneStore::load(bool* damaged) {
  if (damaged) *damaged = false;
  std::vector<VoiceCloneRecord> out;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return out;
  std::string text;
  try {
    text = util::read_file(path_);
  } catch (const std::exception& e) {
    log::warning("Cannot read {}: {}", path_.string(), e.what());
    return out;
  }
  std::optional<json::Value> doc = json::try_parse(text);
  // Text that is not JSON, or is JSON but not an array, raises the flag; callers that will write
  // pass it on to save.
  if (!doc || !doc->is_array()) {
    if (damaged) *damaged = true;
    return out;
  }
  for (const auto& item : doc->as_array()) {
    if (!item.is_object()) continue;
    const json::Object& o = item.as_object();
    auto id = text_field(o, "voice_id");
    // Lookups go by voice_id, so an entry without one is passed over.
    if (!id || id->empty()) continue;
    VoiceCloneRecord r;
    r.voice_id = *id;
    if (const json::Value* v = json::find(o, "model"); v && !v->is_null()) r.model = as_text(*v);
    if (const json::Value* v = json::find(o, "provider"); v && !v->is_null())
      r.provider = as_text(*v);
    // The current time stands in for a missing created_at and becomes permanent once the record is
    // saved.
    r.created_at = text_field(o, "created_at").value_or(now());
    r.preview_text = text_field(o, "preview_text");
    r.source_filename = text_field(o, "source_filename");
    r.demo_audio_url = text_field(o, "demo_audio_url");
    r.demo_attachment_id = text_field(o, "demo_attachment_id");
    r.last_kept_alive_at = text_field(o, "last_kept_alive_at");
    r.notes = text_field(o, "notes");
    std::string source = util::trim(text_field(o, "source").value_or(""));
    r.source = source.empty() ? "clone" : source;
    r.display_name = text_field(o, "display_name");
    if (const json::Value* e = json::find(o, "extra"); e && e->is_object())
      for (const auto& [k, v] : e->as_object())
        r.extra.insert_or_assign(std::string(k), as_text(v));
    out.push_back(std::move(r));
  }
  return out;
}

void VoiceCloneStore::save(const std::vector<VoiceCloneRecord>& records, bool damaged) {
  // This must come before the write below, which would otherwise replace the unreadable content.
  if (damaged) {
    std::filesystem::path aside = util::move_aside_corrupt(path_);
    log::warning("Voice list {} could not be read; kept as {}", path_.string(), aside.string());
  }
  json::Array arr;
  for (const auto& r : records) arr.push_back(r.to_json());
  std::filesystem::create_directories(path_.parent_path());
  util::write_file_atomic(path_, json::dump_pretty(arr) + "\n");
}

std::vector<VoiceCloneRecord> VoiceCloneStore::list(const std::optional<std::string>& source) {
  std::vector<VoiceCloneRecord> all = load();
  std::vector<VoiceCloneRecord> out;
  for (auto& r : all)
    if (!source || r.source == *source) out.push_back(std::move(r));
  // Records created in the same second keep their file order because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

std::optional<VoiceCloneRecord> VoiceCloneStore::get(const std::string& voice_id) {
  for (auto& r : list())
    if (r.voice_id == voice_id) return r;
  return std::nullopt;
}

VoiceCloneRecord VoiceCloneStore::upsert(const VoiceCloneRecord& record) {
  bool damaged = false;
  std::vector<VoiceCloneRecord> records = load(&damaged);
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.voice_id == record.voice_id; });
  // A known voice is replaced whole, in place; fields are not merged, so unset fields in the new
  // record clear the stored ones.
  if (it != records.end())
    *it = record;
  else
    records.push_back(record);
  save(records, damaged);
  return record;
}

VoiceCloneRecord VoiceCloneStore::mark_kept_alive(const std::string& voice_id,
                                                  const std::optional<std::string>& timestamp) {
  // The full record is fetched first because upsert replaces every field, not just the timestamp.
  std::optional<VoiceCloneRecord> record = get(voice_id);
  if (!record) throw NotFound("Voice clone '" + voice_id + "' not found");
  record->last_kept_alive_at = timestamp.value_or(now());
  return upsert(*record);
}

std::optional<VoiceCloneRecord> VoiceCloneStore::remove(const std::string& voice_id) {
  bool damaged = false;
  std::vector<VoiceCloneRecord> records = load(&damaged);
  std::optional<VoiceCloneRecord> removed;
  std::vector<VoiceCloneRecord> kept;
  // Every entry with this id is dropped, not just the first.
  for (auto& r : records) {
    if (r.voice_id == voice_id)
      removed = r;
    else
      kept.push_back(std::move(r));
  }
  // Without a match nothing is written, so a damaged file also stays where it is.
  if (removed) save(kept, damaged);
  return removed;
}

}  // namespace corvane::creative
