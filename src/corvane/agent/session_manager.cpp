/*
 * Keeps chat sessions in memory and stores them as JSON-lines files: a metadata line, then
 * timeline events, then messages. get_or_create answers from cache_ or has load parse the file;
 * callers change the shared Session object, and save or save_async writes it out again as a whole.
 * lock excludes other processes through a lock file beside the session file, then compares the
 * file's stamp with the one in stamps_, so a session saved elsewhere is reloaded into the same
 * object. A process sharing the workspace therefore takes the lock before it reads or changes a
 * session and holds it until the save is done. last_consolidated is an index into messages: what
 * lies before it counts as archived and stays out of get_history.
 */
#include "corvane/agent/session_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::agent {
namespace {

std::string role_of(const json::Value& msg) { return json::get_string(msg, "role"); }

// Strips metadata blocks from text contents; returns whether anything changed.
bool clean_message(json::Value& msg) {
  // Content is either one text or an array of blocks; a message of another shape is left as it is
  // and reported as unchanged.
  json::Object* obj = msg.if_object();
  if (!obj) return false;
  json::Value* content = obj->if_contains("content");
  if (!content) return false;
  bool changed = false;
  if (content->is_string()) {
    if (!may_have_metadata(content->get_string())) return false;
    std::string cleaned = strip_metadata_prefix(content->get_string());
    // The texts are compared because a true result makes load write the whole file again; text
    // that merely looked like metadata must not cause that.
    if (cleaned != content->get_string()) {
      *content = cleaned;
      changed = true;
    }
  } else if (content->is_array()) {
    for (auto& block : content->get_array()) {
      json::Object* b = block.if_object();
      if (!b) continue;
      json::Value* text = b->if_contains("text");
      if (!text || !text->is_string() || !may_have_metadata(text->get_string())) continue;
      std::string cleaned = strip_metadata_prefix(text->get_string());
      if (cleaned != text->get_string()) {
        *text = cleaned;
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

// A missing, non-text or whitespace-only title gives nullopt, so callers need not test for an
// empty string.
std::optional<std::string> Session::title() const {
  const json::Value* t = json::find(metadata, "title");
  if (!t || !t->is_string()) return std::nullopt;
  std::string trimmed = util::trim(t->get_string());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Stores the trimmed text; nullopt or a blank title removes the key instead of storing an empty
// one.
void Session::set_title(const std::optional<std::string>& t) {
  std::string trimmed = t ? util::trim(*t) : std::string();
  if (trimmed.empty())
    metadata.erase("title");
  else
    metadata["title"] = trimmed;
  touch();
}

// Unlike the title, the id is returned exactly as stored, without trimming; only an empty text
// counts as none.
std::optional<std::string> Session::project_id() const {
  const json::Value* p = json::find(metadata, "project_id");
  if (!p || !p->is_string() || p->get_string().empty()) return std::nullopt;
  return std::string(p->get_string());
}

void Session::set_project_id(const std::optional<std::string>& id) {
  if (id && !id->empty())
    metadata["project_id"] = *id;
  else
    metadata.erase("project_id");
  touch();
}

void Session::touch() { updated_at = util::local_timestamp(); }

void Session::add_message(std::string_view role, json::Value content, const json::Object& extras) {
  json::Object msg;
  msg["role"] = role;
  msg["content"] = std::move(content);
  msg["timestamp"] = util::local_timestamp();
  // Extras come last, so an extra named role, content or timestamp replaces the value set above.
  for (const auto& kv : extras) msg[kv.key()] = kv.value();
  messages.push_back(std::move(msg));
  touch();
}

// Removes the turn that starts at the user message with this timestamp; the first match decides.
// last_consolidated must keep pointing at the same message: when indexes 2 to 4 go, a value of 10
// becomes 7, while a value of 4, inside the removed range, becomes max(2, 1) = 2.
bool Session::delete_message(std::string_view ts) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (json::get_string(messages[i], "timestamp") != ts) continue;
    // A match on another role refuses the deletion, since cutting there would leave part of a turn
    // behind.
    if (role_of(messages[i]) != "user") return false;
    // The turn runs up to the next user message or the end of the list, so tool calls and their
    // results leave together.
    size_t end = i + 1;
    while (end < messages.size() && role_of(messages[end]) != "user") ++end;
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i),
                   messages.begin() + static_cast<std::ptrdiff_t>(end));
    // Archived messages before the removed ones keep their count; removed archived ones shrink it.
    if (static_cast<long long>(i) < last_consolidated)
      last_consolidated = std::max<long long>(static_cast<long long>(i),
                                              last_consolidated - static_cast<long long>(end - i));
    touch();
    return true;
  }
  return false;
}

// Builds the message list for the model from the unarchived part. The start only ever moves
// forward: past the archived messages, to the size limit, to a user message, and past tool results
// without a call.
json::Array Session::get_history(size_t max_messages) const {
  // Clamped because the stored index can exceed the number of messages loaded, for example after
  // damaged lines were skipped.
  size_t start = static_cast<size_t>(
      std::clamp<long long>(last_consolidated, 0, static_cast<long long>(messages.size())));
  // A limit of 0 means no limit. With 100 messages, 20 of them archived, and a limit of 50, the 80
  // left are too many and the start becomes 50.
  if (max_messages > 0 && messages.size() - start > max_messages)
    start = messages.size() - max_messages;
  // Start at the first user message, when there is one.
  for (size_t i = start; i < messages.size(); ++i) {
    if (role_of(messages[i]) == "user") {
      start = i;
      break;
    }
  }
  // A tool result whose call was not declared inside the window cannot be sent: start after it.
  std::set<std::string> declared;
  // Index of the first message that may be sent. If the window holds user, assistant calling a,
  // result of a, result of b, then b was never declared and the list starts after it, at offset 4.
  size_t legal = start;
  for (size_t i = start; i < messages.size(); ++i) {
    const json::Value& m = messages[i];
    std::string role = role_of(m);
    if (role == "assistant") {
      if (const json::Value* calls = json::find(m, "tool_calls"); calls && calls->is_array())
        for (const auto& c : calls->get_array()) declared.insert(json::get_string(c, "id"));
    } else if (role == "tool") {
      if (!declared.count(json::get_string(m, "tool_call_id"))) {
        legal = i + 1;
        // Calls seen so far now lie before the new start, so a later result that refers to one of
        // them must count as undeclared too.
        declared.clear();
      }
    }
  }
  json::Array out;
  for (size_t i = legal; i < messages.size(); ++i) {
    const json::Object& m = messages[i].as_object();
    json::Object h;
    // Only the fields copied here reach the model; the timestamp and other stored extras are left
    // behind. A missing role or content becomes an empty text.
    h["role"] = m.contains("role") ? m.at("role") : json::Value("");
    h["content"] = m.contains("content") ? m.at("content") : json::Value("");
    for (const char* key : {"tool_calls", "tool_call_id", "name"})
      if (const json::Value* v = json::find(m, key)) h[key] = *v;
    out.push_back(std::move(h));
  }
  return out;
}

// Metadata such as the title and project stays. The index has to go back to 0 with the messages: a
// leftover 40 would keep the next 40 messages out of get_history.
void Session::clear() {
  messages.clear();
  timeline_events.clear();
  last_consolidated = 0;
  touch();
}

// The key "cli:direct" gives "cli_direct". The key cannot be recovered from the name with
// certainty, which is why the metadata line stores it as well.
std::string session_file_name(std::string_view key) {
  return safe_filename(util::replace_all(std::string(key), ":", "_"));
}

// Creates the sessions directory up front and throws when that fails. The table of held locks is
// shared with the guards, so a guard can still use it after the manager is gone.
SessionManager::SessionManager(fs::path workspace)
    : workspace_(std::move(workspace)),
      sessions_dir_(workspace_ / "sessions"),
      legacy_dir_(config::get_legacy_sessions_dir()),
      held_(std::make_shared<FileGuard::Table>()) {
  fs::create_directories(sessions_dir_);
}

fs::path SessionManager::session_path(std::string_view key) const {
  return sessions_dir_ / (session_file_name(key) + ".jsonl");
}

// Callers asking for the same key get the same object while it is cached. A new session exists
// only in memory until its first save.
std::shared_ptr<Session> SessionManager::get_or_create(const std::string& key) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto session = load(key);
  if (!session) {
    session = std::make_shared<Session>();
    session->key = key;
    session->created_at = util::local_timestamp();
    session->updated_at = session->created_at;
  }
  cache_[key] = session;
  return session;
}

// Returns nullptr when there is no file, and an empty session when the file exists but cannot be
// read. The result enters the cache here only if the cleaning at the end saves it; otherwise
// caching is left to the caller.
std::shared_ptr<Session> SessionManager::load(const std::string& key) {
  fs::path path = session_path(key);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::path legacy = legacy_dir_ / path.filename();
    if (fs::exists(legacy, ec)) {
      std::error_code move_ec;
      fs::rename(legacy, path, move_ec);
      if (move_ec) {
        // Across file systems a rename fails: copy, then remove.
        std::error_code copy_ec;
        fs::copy_file(legacy, path, copy_ec);
        if (!copy_ec) fs::remove(legacy, copy_ec);
        move_ec = copy_ec;
      }
      if (move_ec)
        log::warning("Failed to migrate session {}", key);
      else
        log::info("Migrated session {} from legacy path", key);
    }
  }
  // Checked again because the move from the legacy directory may just have created the file.
  if (!fs::exists(path, ec)) return nullptr;

  auto session = std::make_shared<Session>();
  session->key = key;
  std::string data;
  try {
    data = util::read_file(path);
  } catch (const std::exception& e) {
    log::warning("Failed to load session {}: {}", key, e.what());
    auto empty = std::make_shared<Session>();
    empty->key = key;
    empty->created_at = util::local_timestamp();
    empty->updated_at = empty->created_at;
    // Makes the next save move the unreadable file aside; without this flag the empty session
    // would overwrite it.
    empty->preserve_existing_file = true;
    return empty;
  }
  // lock compares the file with this stamp later to notice a save by another process.
  stamps_[key] = stamp_of(path);
  // A damaged line (cut off by a crash, or not a JSON object) is skipped; every other line is
  // loaded. The file as found is moved aside when the session is next saved.
  std::vector<size_t> damaged;
  size_t line_number = 0, loaded = 0;
  // The last line may lack its newline: end then becomes the data size and pos passes it, which
  // ends the loop.
  for (size_t pos = 0; pos < data.size();) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string_view line = util::trim_view(std::string_view(data).substr(pos, end - pos));
    pos = end + 1;
    // Blank lines are counted too, so the numbers reported match those seen in an editor.
    ++line_number;
    if (line.empty()) continue;
    std::optional<json::Value> parsed = json::try_parse(line);
    if (!parsed || !parsed->is_object()) {
      damaged.push_back(line_number);
      continue;
    }
    ++loaded;
    json::Value& v = *parsed;
    std::string type = json::get_string(v, "_type");
    if (type == "metadata") {
      if (const json::Value* m = json::find(v, "metadata"); m && m->is_object())
        session->metadata = m->get_object();
      session->created_at = json::get_string(v, "created_at");
      session->updated_at = json::get_string(v, "updated_at");
      // A value that is not a whole number (hand-edited, damaged) counts as nothing archived.
      if (const json::Value* lc = json::find(v, "last_consolidated"))
        session->last_consolidated = std::max(0LL, json::whole_number(*lc).value_or(0));
    } else if (type == "timeline_event") {
      if (const json::Value* e = json::find(v, "event"); e && e->is_object())
        session->timeline_events.push_back(*e);
    } else {
      // Any other object is a message and is kept whole, including fields this code does not know.
      session->messages.push_back(std::move(v));
    }
  }
  // Swapping with a temporary frees the buffer at once, before a save below builds another text of
  // similar size.
  std::string().swap(data);
  if (!damaged.empty()) {
    std::string numbers;
    for (size_t n : damaged) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    const char* plural = damaged.size() == 1 ? "" : "s";
    log::warning("Failed to load session {} completely: damaged line{} {} of {} skipped, {} loaded",
                 key, plural, numbers, line_number, loaded);
    notify(fmt::format(
        "Session {} ({}): line{} {} of {} {} damaged (cut off or not a JSON object) and {} "
        "skipped; the other {} line{} were loaded. The file as found is kept aside on the next "
        "save.",
        key, path.string(), plural, numbers, line_number, damaged.size() == 1 ? "is" : "are",
        damaged.size() == 1 ? "was" : "were", loaded, loaded == 1 ? "" : "s"));
    session->preserve_existing_file = true;
  }
  if (session->created_at.empty()) session->created_at = util::local_timestamp();
  if (session->updated_at.empty()) session->updated_at = session->created_at;

  bool changed = false;
  // clean_message stands first in the expression; the other way round, || would skip the remaining
  // messages after the first change.
  for (auto& m : session->messages) changed = clean_message(m) || changed;
  if (changed) {
    log::info("Sanitized legacy knowledge metadata from session {}", key);
    // This save also puts the session into cache_, and for a file with damaged lines it moves the
    // original aside right away.
    save(session);
  }
  return session;
}

// More than a conversion: it may rename the existing file first, so it must run before the new
// content is written to path.
std::string SessionManager::serialize_for_save(Session& session, const fs::path& path) {
  if (session.preserve_existing_file) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      fs::path kept = util::move_aside_corrupt(path);
      log::warning("Kept unreadable session file of {} as {}", session.key, kept.string());
    }
    // Cleared after one use, otherwise each later save would set aside the good file written by
    // the one before.
    session.preserve_existing_file = false;
  }
  // One allocation for the whole text: the previous file's size, or the messages' texts with
  // room for their escapes and keys when that is more (a turn can add a long answer).
  size_t previous = 0;
  if (auto it = stamps_.find(session.key); it != stamps_.end())
    previous = static_cast<size_t>(it->second.size);
  size_t texts = 0;
  for (const auto& m : session.messages) {
    // An estimate of keys and punctuation per message, plus a sixteenth of the text for escapes: a
    // content of 1600 bytes counts as 160 + 1600 + 100 = 1860. Too low a guess costs only another
    // allocation.
    texts += 160;
    const json::Value* content = json::find(m, "content");
    if (content && content->is_string())
      texts += content->get_string().size() + content->get_string().size() / 16;
  }
  std::string out;
  out.reserve(std::max(previous, texts) + 4096);
  const json::DumpOptions spaced{std::nullopt, false, true};
  json::Object meta;
  meta["_type"] = "metadata";
  meta["key"] = session.key;
  meta["created_at"] = session.created_at;
  meta["updated_at"] = session.updated_at;
  meta["metadata"] = session.metadata;
  meta["last_consolidated"] = session.last_consolidated;
  // The metadata must stay on the first line, because list_sessions reads nothing beyond it.
  json::dump_to(out, meta, spaced);
  out += '\n';
  for (const auto& e : session.timeline_events) {
    json::Object line;
    line["_type"] = "timeline_event";
    line["event"] = e;
    json::dump_to(out, line, spaced);
    out += '\n';
  }
  for (const auto& m : session.messages) {
    json::dump_to(out, m, spaced);
    out += '\n';
  }
  return out;
}

// Blocks the calling thread while writing. If the write throws, stamp and cache stay as they were.
void SessionManager::save(const std::shared_ptr<Session>& session) {
  fs::path path = session_path(session->key);
  std::string out = serialize_for_save(*session, path);
  util::write_file_atomic(path, out);
  // Taken after the write, so that lock does not mistake this process's own save for a foreign
  // one.
  stamps_[session->key] = stamp_of(path);
  cache_[session->key] = session;
}

async::Awaitable<void> SessionManager::save_async(std::shared_ptr<Session> session) {
  fs::path path = session_path(session->key);
  // The text is made before the first suspension: the worker thread never touches the session, and
  // changes made during the write wait for the next save.
  auto out = std::make_shared<std::string>(serialize_for_save(*session, path));
  cache_[session->key] = session;
  std::string key = path.string();
  // Lets one write per file run at a time; saves of different sessions do not wait for each other.
  auto guard = co_await write_order_.lock(key);
  auto job = [path, out] { util::write_file_atomic(path, *out); };
  co_await async::run_blocking(std::move(job));
  stamps_[session->key] = stamp_of(path);
}

// Identifies a state of the file by device, inode, size and modification time in nanoseconds. When
// stat fails, the default stamp is returned, which lock does not treat as a changed file.
SessionManager::FileStamp SessionManager::stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{
      .exists = true,
      .dev = static_cast<unsigned long long>(st.st_dev),
      .ino = static_cast<unsigned long long>(st.st_ino),
      .size = static_cast<unsigned long long>(st.st_size),
      .mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void SessionManager::notify(const std::string& text) {
  if (notice_sink_) notice_sink_(text);
}

// The locks this process holds, by session key, with the number of holders of each.
struct SessionManager::FileGuard::Table {
  struct Held {
    util::FileLock lock;
    // One file lock serves all holders in this process; it is dropped when this count returns to
    // 0.
    int users = 0;
  };
  std::map<std::string, Held> held;
};

// Moving empties the source's table pointer, so its release does nothing and the holder is counted
// once.
SessionManager::FileGuard::FileGuard(FileGuard&& other) noexcept
    : table_(std::move(other.table_)), key_(std::move(other.key_)) {}

SessionManager::FileGuard& SessionManager::FileGuard::operator=(FileGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one; the self-assignment test
    // keeps a guard from releasing its own lock.
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void SessionManager::FileGuard::release() {
  // Moving the pointer out makes a second release harmless; a guard returned without a lock has no
  // table and stops at the next test.
  std::shared_ptr<Table> table = std::move(table_);
  if (!table) return;
  auto it = table->held.find(key_);
  if (it == table->held.end()) return;
  // The last holder closes the lock file: the next process goes.
  if (--it->second.users <= 0) table->held.erase(it);
}

// Takes the lock file once per process and counts further holders. A guard without a lock is
// returned when the lock file cannot be used, so callers cannot conclude from the return alone
// that other processes are kept out.
async::Awaitable<SessionManager::FileGuard> SessionManager::lock(std::string key) {
  // Held across the wait below, so that a second coroutine asking for the same key finds the
  // finished entry instead of starting its own attempt.
  async::KeyedMutex::Guard gate = co_await acquiring_.lock(key);
  if (auto it = held_->held.find(key); it != held_->held.end()) {
    // No reload check is needed here: the process has held the lock since the first holder made
    // it.
    ++it->second.users;
    co_return FileGuard(held_, key);
  }
  fs::path lock_path = session_path(key);
  lock_path += ".lock";
  // A lock file that cannot be made (read-only sessions directory) does not stop the turn: it
  // runs unlocked, as before, and its save reports the real problem.
  std::optional<util::FileLock> taken;
  bool wait = false;
  try {
    // Tried without waiting first, so the usual uncontended case needs no worker thread.
    taken = util::FileLock::try_acquire(lock_path);
    wait = !taken;
  } catch (const std::system_error& e) {
    log::warning("Session {}: no lock ({}); going on without it", key, e.what());
    co_return FileGuard();
  }
  if (wait) {
    log::debug("Session {} is in use by another process: waiting", key);
    auto job = [lock_path]() -> std::shared_ptr<util::FileLock> {
      try {
        return std::make_shared<util::FileLock>(util::FileLock::acquire(lock_path));
      } catch (const std::system_error& e) {
        log::warning("Session lock {} failed ({}); going on without it", lock_path.string(),
                     e.what());
        return nullptr;
      }
    };
    // The wait can last as long as another process's turn, so it runs on a worker thread and the
    // event loop goes on.
    std::shared_ptr<util::FileLock> waited = co_await async::run_blocking(std::move(job));
    if (!waited) co_return FileGuard();
    taken = std::move(*waited);
  }
  auto& held = held_->held[key];
  held.lock = std::move(*taken);
  held.users = 1;
  FileGuard guard(held_, key);
  // Another process may have saved the session since this one read or wrote it.
  if (auto cached = cache_.find(key); cached != cache_.end()) {
    fs::path path = session_path(key);
    auto known = stamps_.find(key);
    FileStamp now = stamp_of(path);
    // Reloads when the stamp differs or none was recorded, as when another process first saved a
    // session that here exists only in memory. Without a file the cached session is kept.
    if (now.exists && (known == stamps_.end() || !(known->second == now))) {
      // Everyone holding the cached object sees the reloaded content.
      std::shared_ptr<Session> target = cached->second;
      std::shared_ptr<Session> fresh = load(key);
      if (fresh && fresh != target) {
        log::debug("Session {} changed on disk: reloaded", key);
        *target = std::move(*fresh);
      }
      // load may have cached its own object when it saved a cleaned session; this puts back the
      // one that callers already hold.
      cache_[key] = target;
    }
  }
  co_return guard;
}

// The next get_or_create reads the file again; code that still holds the old object keeps it,
// detached from the cache.
void SessionManager::invalidate(const std::string& key) { cache_.erase(key); }

// An error while deleting the session file throws, whereas a lock file that is missing or cannot
// be deleted is ignored.
void SessionManager::remove(const std::string& key) {
  invalidate(key);
  fs::path file = session_path(key);
  if (fs::exists(file)) fs::remove(file);
  fs::path lock = file;
  lock += ".lock";
  std::error_code ignored;
  fs::remove(lock, ignored);
}

// Reads just the first line of each file, so the cost does not grow with the length of the
// conversations. Files whose first line is not valid metadata are left out, and a sessions
// directory that cannot be opened gives an empty list.
json::Array SessionManager::list_sessions() const {
  struct Item {
    std::string updated;
    json::Object info;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sessions_dir_, ec)) {
    // The lock files end in ".jsonl.lock", so their extension is ".lock" and they are passed over.
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    std::string first;
    if (!in || !std::getline(in, first)) continue;
    auto parsed = json::try_parse(first);
    if (!parsed || !parsed->is_object() || json::get_string(*parsed, "_type") != "metadata")
      continue;
    const json::Object& m = parsed->get_object();
    std::string key = json::get_string(m, "key");
    // Without a stored key, the first underscore of the file name is taken for the colon:
    // "cli_my_chat" becomes "cli:my_chat".
    if (key.empty()) {
      key = entry.path().stem().string();
      if (auto pos = key.find('_'); pos != std::string::npos) key[pos] = ':';
    }
    json::Object info;
    info["key"] = key;
    auto text_or_null = [&](const char* k) -> json::Value {
      const json::Value* v = json::find(m, k);
      return v ? *v : json::Value(nullptr);
    };
    info["created_at"] = text_or_null("created_at");
    info["updated_at"] = text_or_null("updated_at");
    info["path"] = entry.path().string();
    const json::Value* md = json::find(m, "metadata");
    const json::Value* title = md ? json::find(*md, "title") : nullptr;
    const json::Value* project = md ? json::find(*md, "project_id") : nullptr;
    info["title"] = title ? *title : json::Value(nullptr);
    info["project_id"] = project ? *project : json::Value(nullptr);
    items.push_back({json::get_string(m, "updated_at"), std::move(info)});
  }
  // Newest first, comparing the timestamps as text; sessions without one come last, and equal ones
  // keep the order of the directory listing.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.updated > b.updated; });
  json::Array out;
  for (auto& i : items) out.push_back(std::move(i.info));
  return out;
}

}  // namespace corvane::agent
