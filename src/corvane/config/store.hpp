// The configuration service: one per process, passed down explicitly to whoever needs settings.
//
// It holds the current settings as an immutable snapshot (readers keep the snapshot they took
// for as long as they use it, so a reload never changes settings under a running turn), reloads
// the file when it changed on disk, saves atomically through the loader, and tells subscribers
// about every new snapshot. Components never read config.json themselves.
//
// Thread safety: every member may be called from any thread; listeners run on the thread that
// caused the change, outside the store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/config/schema.hpp"

namespace corvane::config {

class ConfigStore {
 public:
  using Snapshot = std::shared_ptr<const Config>;
  using Listener = std::function<void(const Snapshot&)>;
  // Applied to every snapshot taken from the file (command-line overrides that live in memory
  // only, such as another workspace). Never written back by save().
  using Overlay = std::function<void(Config&)>;

  // Loads `path` now (load_config rules: a missing or unparsable file gives the defaults).
  // Errors reading the file (a directory, no permission) are thrown.
  explicit ConfigStore(std::filesystem::path path, Overlay overlay = nullptr);
  // A store that starts from `initial` and remembers the file's current state, so only later
  // edits of the file count as changes.
  ConfigStore(std::filesystem::path path, Config initial, Overlay overlay = nullptr);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The current settings.
  Snapshot current() const;
  // Counts snapshots: changes by one with every reload, save or set.
  std::uint64_t generation() const;

  // Reloads when the file's modification time or size differs from the last load or save.
  // Returns true when a new snapshot was taken. Read errors are thrown and leave the current
  // snapshot in place (the next call tries again).
  bool reload_if_changed();

  // Writes `config` to the file (save_config: atomic, mode 0600, a broken file moved aside
  // first) and makes it the current snapshot with the overlay applied. Returns where a broken
  // file was moved, if one was. Errors are thrown and change nothing.
  std::optional<std::filesystem::path> save(const Config& config);

  // Replaces the current snapshot in memory only.
  void set(Config config);

  // Calls `listener` with every new snapshot; returns an id for unsubscribe().
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t id);

 private:
  struct FileStamp {
    long long mtime_ns = -1;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  void publish(Config config, std::optional<FileStamp> stamp);

  std::filesystem::path path_;
  Overlay overlay_;
  mutable std::mutex mutex_;
  Snapshot current_;
  std::uint64_t generation_ = 0;
  std::optional<FileStamp> stamp_;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
};

}  // namespace corvane::config
