// Sessions: one conversation each, stored as a JSON-lines file in the workspace.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/util/file_lock.hpp"

namespace corvane::agent {

namespace fs = std::filesystem;

struct Session {
  std::string key;
  json::Array messages;
  std::string created_at;  // local timestamps
  std::string updated_at;
  json::Object metadata;
  json::Array timeline_events;
  long long last_consolidated = 0;
  // Set when the stored file could not be read: it is moved aside before the next save.
  bool preserve_existing_file = false;

  std::optional<std::string> title() const;
  void set_title(const std::optional<std::string>& title);
  std::optional<std::string> project_id() const;
  void set_project_id(const std::optional<std::string>& id);
  // Appends {role, content, timestamp, extras...}; an extra "timestamp" overrides the generated
  // one.
  void add_message(std::string_view role, json::Value content, const json::Object& extras = {});
  // Removes the user message with that timestamp and the answer it triggered.
  bool delete_message(std::string_view timestamp);
  // The model's view: unarchived messages, aligned to a user message and a legal tool sequence,
  // reduced to role/content/tool_calls/tool_call_id/name. 0 keeps all.
  json::Array get_history(size_t max_messages = 500) const;
  void clear();
  void touch();
};

// Session key to file name: ":" becomes "_", then unsafe characters are replaced.
std::string session_file_name(std::string_view key);

class SessionManager {
 public:
  // A held session lock (see lock()); releasing it lets the next holder in.
  class FileGuard {
   public:
    FileGuard() = default;
    FileGuard(FileGuard&& other) noexcept;
    FileGuard& operator=(FileGuard&& other) noexcept;
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    ~FileGuard() { release(); }
    void release();

   private:
    friend class SessionManager;
    struct Table;
    FileGuard(std::shared_ptr<Table> table, std::string key)
        : table_(std::move(table)), key_(std::move(key)) {}
    // Shared with the manager: a guard that outlives it (a coroutine frame destroyed late)
    // still releases cleanly.
    std::shared_ptr<Table> table_;
    std::string key_;
  };

  explicit SessionManager(fs::path workspace);

  // Takes the session's lock against other processes: an exclusive flock on "<file>.lock"
  // beside the session file, waited for on the worker pool. Hold it from loading the session
  // to saving it, so that runs of one session in several processes take turns and none
  // overwrites another's turn. Within this process the holders share it (they all work on the
  // one cached session object). When the file was changed by another process since this one
  // last read or wrote it, the cached session is reloaded in place on taking the lock.
  async::Awaitable<FileGuard> lock(std::string key);

  // Receives what the user should be told about a session file (damaged lines skipped on load),
  // besides the log. Absent: the log only.
  void set_notice_sink(std::function<void(const std::string&)> sink) {
    notice_sink_ = std::move(sink);
  }

  // The cached session, else the one on disk, else a new empty one (cached in every case).
  std::shared_ptr<Session> get_or_create(const std::string& key);
  // Rewrites the session's file (atomically) and caches it.
  void save(const std::shared_ptr<Session>& session);
  // The same with the file written on the worker pool, so the event loop is not held by the
  // write and its fsync. The session is serialised before the first suspension; saves of one
  // session reach the disk in the order they were made.
  async::Awaitable<void> save_async(std::shared_ptr<Session> session);
  void invalidate(const std::string& key);
  // Forgets the session and deletes its file and its lock file. Throws when the session file
  // exists but cannot be removed.
  void remove(const std::string& key);
  // Metadata of every session file, newest first.
  json::Array list_sessions() const;

  fs::path session_path(std::string_view key) const;
  const fs::path& sessions_dir() const { return sessions_dir_; }

 private:
  std::shared_ptr<Session> load(const std::string& key);
  // The file's content; moves an unreadable file aside first when the session asks for it.
  std::string serialize_for_save(Session& session, const fs::path& path);

  fs::path workspace_;
  fs::path sessions_dir_;
  fs::path legacy_dir_;
  // Identity of a session file as last read or written by this process.
  struct FileStamp {
    bool exists = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stamp_of(const fs::path& path);
  void notify(const std::string& text);

  std::map<std::string, std::shared_ptr<Session>> cache_;
  async::KeyedMutex write_order_;
  std::map<std::string, FileStamp> stamps_;
  std::shared_ptr<FileGuard::Table> held_;
  async::KeyedMutex acquiring_;
  std::function<void(const std::string&)> notice_sink_;
};

}  // namespace corvane::agent
