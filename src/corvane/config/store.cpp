/*
 * Keeps the settings as a shared immutable snapshot and swaps in a new one on a reload, save or
 * set. All three end in publish, which replaces snapshot, generation and file stamp under one lock
 * and then calls the listeners outside it. The stamp ties the snapshot to the file:
 * reload_if_changed compares it with the disk to decide whether to read at all.
 */
#include "corvane/config/store.hpp"

#include <sys/stat.h>

#include <vector>

#include "corvane/config/loader.hpp"

namespace corvane::config {

namespace fs = std::filesystem;

std::optional<ConfigStore::FileStamp> ConfigStore::stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      .mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
      .size = static_cast<long long>(st.st_size)};
}

ConfigStore::ConfigStore(fs::path path, Overlay overlay)
    : path_(std::move(path)), overlay_(std::move(overlay)) {
  // Taken before the file is read: an edit made during the load leaves an older stamp here, so the
  // next reload_if_changed sees a difference and reads again.
  auto stamp = stamp_of(path_);
  Config config = load_config(path_);
  if (overlay_) overlay_(config);
  current_ = std::make_shared<const Config>(std::move(config));
  stamp_ = stamp;
}

ConfigStore::ConfigStore(fs::path path, Config initial, Overlay overlay)
    : path_(std::move(path)), overlay_(std::move(overlay)) {
  if (overlay_) overlay_(initial);
  current_ = std::make_shared<const Config>(std::move(initial));
  stamp_ = stamp_of(path_);
}

ConfigStore::Snapshot ConfigStore::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t ConfigStore::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ConfigStore::publish(Config config, std::optional<FileStamp> stamp) {
  auto snapshot = std::make_shared<const Config>(std::move(config));
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = snapshot;
    ++generation_;
    stamp_ = stamp;
    // Collected here and called after the lock is released, so a listener can call current() or
    // unsubscribe() without deadlock. One removed in between can still receive this snapshot.
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)(snapshot);
}

bool ConfigStore::reload_if_changed() {
  auto stamp = stamp_of(path_);
  {
    std::lock_guard lock(mutex_);
    if (stamp == stamp_) return false;
  }
  // A file that vanished counts as a change back to the defaults only when it existed before.
  Config config = load_config(path_);
  if (overlay_) overlay_(config);
  publish(std::move(config), stamp);
  return true;
}

std::optional<fs::path> ConfigStore::save(const Config& config) {
  auto moved = save_config(config, path_);
  Config applied = config;
  if (overlay_) overlay_(applied);
  publish(std::move(applied), stamp_of(path_));
  return moved;
}

void ConfigStore::set(Config config) {
  // The old stamp is kept, so the next reload_if_changed does not take the in-memory change for an
  // edit of the file and replace it.
  std::optional<FileStamp> stamp;
  {
    std::lock_guard lock(mutex_);
    stamp = stamp_;
  }
  publish(std::move(config), stamp);
}

std::uint64_t ConfigStore::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void ConfigStore::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace corvane::config
