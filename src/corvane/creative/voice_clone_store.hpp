// The user's custom voices (cloned or designed), one JSON array in <workspace>/voice_clones.json.
//
// Every operation reads the file afresh and rewrites it whole through util::write_file_atomic. A
// file that cannot be read as an array of voices reads as empty, and is moved aside
// ("voice_clones.json.corrupt-<time>") before the next write, never overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/clock.hpp"
#include "corvane/config/config_map.hpp"
#include "corvane/json/json.hpp"

namespace corvane::creative {

struct VoiceCloneRecord {
  std::string voice_id;
  std::string model;
  std::string provider;
  std::string created_at;  // UTC to the second, "2026-05-01T08:30:12Z"
  std::optional<std::string> preview_text;
  std::optional<std::string> source_filename;
  std::optional<std::string> demo_audio_url;
  std::optional<std::string> demo_attachment_id;
  std::optional<std::string> last_kept_alive_at;
  std::optional<std::string> notes;
  std::string source = "clone";  // "clone" | "design"
  std::optional<std::string> display_name;
  config::StringMap extra;

  // Keys in the file's order; `extra` only when not empty.
  json::Object to_json() const;
  // The record view of the web routes: every field but `extra`.
  json::Object view() const;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string utc_seconds(async::SystemTime when);

class VoiceCloneStore {
 public:
  explicit VoiceCloneStore(std::filesystem::path workspace,
                           async::TimeSource* clock = &async::real_time());

  const std::filesystem::path& path() const { return path_; }

  // Newest first (created_at compared as text); only one source when given.
  std::vector<VoiceCloneRecord> list(const std::optional<std::string>& source = std::nullopt);
  std::optional<VoiceCloneRecord> get(const std::string& voice_id);
  VoiceCloneRecord upsert(const VoiceCloneRecord& record);
  // Throws NotFound when there is no such voice.
  VoiceCloneRecord mark_kept_alive(const std::string& voice_id,
                                   const std::optional<std::string>& timestamp = std::nullopt);
  // The removed record (the last matching entry), or nullopt.
  std::optional<VoiceCloneRecord> remove(const std::string& voice_id);

 private:
  // The records of the file and whether it read cleanly (a missing file reads cleanly).
  std::vector<VoiceCloneRecord> load(bool* damaged = nullptr);
  void save(const std::vector<VoiceCloneRecord>& records, bool damaged);
  std::string now() const;

  std::filesystem::path path_;
  async::TimeSource* clock_;
};

}  // namespace corvane::creative
