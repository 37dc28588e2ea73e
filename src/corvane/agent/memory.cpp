/*
 * Condenses old conversation messages into a workspace's MEMORY.md and HISTORY.md with the help of
 * a language model. The consolidator estimates a session's prompt size and, once it reaches the
 * context window, cuts off the oldest unarchived turns and hands them to the store. The store
 * formats them as text, asks the model for one save_memory call, checks its arguments and writes
 * the two files; repeated failures end in a raw dump of the text to the history. Two locks order
 * the work: a process-wide one for each memory directory and one for each session key. Progress
 * lives in the session as an offset and a failure counter.
 */
#include "corvane/agent/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "corvane/agent/helpers.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {
namespace {

// Compares characters directly, since std::isspace is undefined for negative char values, which
// the bytes of UTF-8 text can be.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the argument's bytes, so it must not outlive them.
std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One lock per memory directory for the whole process.
async::KeyedMutex& workspace_memory_locks() {
  // A function-local static is shared by the stores in the process; two stores exclude each other
  // exactly when their lock_key_ is equal.
  static async::KeyedMutex locks;
  return locks;
}

// Local time to the minute, such as "2026-03-15 22:30", the form that the save_memory description
// asks the model to put at the start of an entry.
std::string local_minute_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Absent, null, "", [] and {} count as no content. Numbers and booleans count as content, even 0
// and false.
bool has_content(const json::Value* content) {
  if (!content || content->is_null()) return false;
  if (const auto* s = content->if_string()) return !s->empty();
  if (const auto* a = content->if_array()) return !a->empty();
  if (const auto* o = content->if_object()) return !o->empty();
  return true;
}

// An error reply that says the provider cannot force a tool choice.
bool tool_choice_unsupported(const providers::LLMResponse& response) {
  if (response.finish_reason != "error") return false;
  // The markers below are matched against lowered text, so a new marker must be written in lower
  // case. An error without content matches none of them.
  std::string text = util::to_lower(response.content.value_or(""));
  for (std::string_view marker :
       {"tool_choice", "toolchoice", "does not support", "should be [\"none\", \"auto\"]"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The name must stay equal to the one in save_memory_tool(), or the request would force a tool
// that it does not offer.
json::Value forced_tool_choice() {
  return json::Object{{"type", "function"}, {"function", json::Object{{"name", "save_memory"}}}};
}

// Both fields already turned into text. history_entry is not blank, while memory_update may be
// empty; consolidate() deals with that case.
struct SaveMemoryPayload {
  std::string history_entry;
  std::string memory_update;
};

// Validation of step 7: the payload, or nullopt after a warning. Invalid JSON text throws.
std::optional<SaveMemoryPayload> validate_response(const providers::LLMResponse& response) {
  if (!response.has_tool_calls()) {
    std::string content = response.content.value_or("");
    log::warning(
        "Memory consolidation: LLM did not call save_memory (finish_reason={}, content_len={}, "
        "content_preview={})",
        response.finish_reason, util::utf8_length(content),
        std::string(util::utf8_prefix(content, 200)));
    return std::nullopt;
  }
  // The first tool call alone is used; further calls in the same reply are ignored. Its arguments
  // may come in several shapes, which save_memory_arguments() reduces to one object.
  std::optional<json::Object> args =
      save_memory_arguments(json::Value(response.tool_calls.front().arguments));
  if (!args) {
    log::warning("Memory consolidation: unexpected save_memory arguments");
    return std::nullopt;
  }
  const json::Value* entry = json::find(*args, "history_entry");
  const json::Value* update = json::find(*args, "memory_update");
  if (!entry || !update) {
    log::warning("Memory consolidation: save_memory payload missing required fields");
    return std::nullopt;
  }
  // Null has to be refused before the conversion below, which would turn it into JSON text and so
  // into a non-empty entry.
  if (entry->is_null() || update->is_null()) {
    log::warning("Memory consolidation: save_memory payload contains null required fields");
    return std::nullopt;
  }
  SaveMemoryPayload payload{save_memory_text(*entry), save_memory_text(*update)};
  if (util::trim(payload.history_entry).empty()) {
    log::warning("Memory consolidation: history_entry is empty after normalization");
    return std::nullopt;
  }
  return payload;
}

}  // namespace

// The two property names are the keys that validate_response() looks up, so schema and validation
// must change together.
json::Object save_memory_tool() {
  json::Object history_entry{
      {"type", "string"},
      {"description",
       "A paragraph summarizing key events/decisions/topics. Start with [YYYY-MM-DD HH:MM]. "
       "Include detail useful for grep search."}};
  json::Object memory_update{
      {"type", "string"},
      {"description",
       "Full updated long-term memory as markdown. Include all existing facts plus new ones. "
       "Return unchanged if nothing new."}};
  json::Object parameters{{"type", "object"},
                          {"properties", json::Object{{"history_entry", history_entry},
                                                      {"memory_update", memory_update}}},
                          {"required", json::Array{"history_entry", "memory_update"}}};
  json::Object function{
      {"name", "save_memory"},
      {"description", "Save the memory consolidation result to persistent storage."},
      {"parameters", parameters}};
  return json::Object{{"type", "function"}, {"function", function}};
}

// Undoes the blank-line separation of append_history(): "a\n\nb\n\n" gives "a" and "b". An entry
// that contains a blank line itself comes back as several blocks, because the file has no other
// delimiter.
std::vector<std::string> split_history_entries(std::string_view text) {
  std::vector<std::string> out;
  for (auto& block : util::split(text, "\n\n")) {
    if (!util::trim(block).empty()) out.push_back(std::move(block));
  }
  return out;
}

// Renders a message as "[2026-03-15T22:30] ASSISTANT [tools: grep]: done". Messages without
// content are skipped, so the result can hold fewer entries than the message count reported beside
// it. Line breaks within a content are kept, so one message may span several lines.
std::string format_conversation(const json::Array& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    const json::Value* content = json::find(message, "content");
    if (!has_content(content)) continue;
    std::string stamp = "?";
    if (const json::Value* ts = json::find(message, "timestamp"); ts && !ts->is_null()) {
      std::string text = ts->is_string() ? std::string(ts->get_string()) : json::dump_spaced(*ts);
      // Sixteen characters keep an ISO timestamp down to the minute: "2026-03-15T22:30:05" becomes
      // "2026-03-15T22:30". A missing, null or empty timestamp leaves the "?".
      if (!text.empty()) stamp = std::string(util::utf8_prefix(text, 16));
    }
    std::string line = "[" + stamp + "] " + util::to_upper(json::get_string(message, "role"));
    if (const json::Value* tools = json::find(message, "tools_used")) {
      if (const auto* list = tools->if_array(); list && !list->empty()) {
        std::vector<std::string> names;
        for (const auto& t : *list)
          names.push_back(t.is_string() ? std::string(t.get_string()) : json::dump_spaced(t));
        line += " [tools: " + util::join(names, ", ") + "]";
      }
    }
    line += ": ";
    line += content->is_string() ? std::string(content->get_string()) : json::dump_spaced(*content);
    lines.push_back(std::move(line));
  }
  return util::join(lines, "\n");
}

// Accepts an object, a list whose first element is an object, or JSON text of either. Text is
// parsed once, so a string encoded twice yields nullopt. A parse error is thrown, and
// consolidate() counts it as a failed attempt.
std::optional<json::Object> save_memory_arguments(const json::Value& raw) {
  json::Value value = raw;
  if (value.is_string()) value = json::parse(value.get_string());
  if (const auto* list = value.if_array()) {
    if (list->empty() || !list->front().is_object()) return std::nullopt;
    // The element is copied out first because it lives inside the value that the next line
    // overwrites.
    json::Value first = list->front();
    value = std::move(first);
  }
  if (!value.is_object()) return std::nullopt;
  return value.get_object();
}

// A string is taken without quotes; a model that sends an object or a list instead still gets it
// stored, as JSON text.
std::string save_memory_text(const json::Value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return json::dump_spaced(value);
}

// ---------------------------------------------------------------------------------------------
// MemoryStore

MemoryStore::MemoryStore(const fs::path& workspace, config::TemplatesConfig templates)
    : memory_dir_(ensure_dir(workspace / "memory")),
      memory_file_(memory_dir_ / "MEMORY.md"),
      history_file_(memory_dir_ / "HISTORY.md"),
      templates_(std::move(templates)) {
  // Resolving symbolic links and relative parts gives one directory the same key whichever path
  // led to it. The directory was already created by the initializers, which canonical() needs. The
  // fallback normalizes the path without resolving links.
  std::error_code ec;
  fs::path canonical = fs::canonical(memory_dir_, ec);
  if (ec) canonical = fs::absolute(memory_dir_).lexically_normal();
  lock_key_ = canonical.string();
}

namespace {

// At most `max_bytes` of `text` (0: all): its beginning and end around a marker, cut on
// UTF-8 character boundaries.
std::string limit_text(const std::string& text, size_t max_bytes) {
  if (max_bytes == 0 || text.size() <= max_bytes) return text;
  // Three quarters of the limit go to the beginning and the rest to the end. With 4096 and a
  // 10000-byte ASCII text the head is 3072 bytes, the tail starts at 8976 and the marker reports
  // 5904 bytes left out. The marker's own length comes on top of the limit.
  size_t head = max_bytes * 3 / 4, tail = max_bytes - head;
  // Steps back from a UTF-8 continuation byte (binary 10xxxxxx) to the first byte of its
  // character. For "ab€", offset 3 lies inside the three-byte sign and becomes 2.
  auto boundary = [&](size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      --at;
    return at;
  };
  size_t head_end = boundary(head);
  size_t tail_start = boundary(text.size() - tail);
  std::string out = text.substr(0, head_end);
  out += "\n\n[... " + std::to_string(tail_start - head_end) +
         " bytes of this conversation left out ...]\n\n";
  out.append(text, tail_start, std::string::npos);
  return out;
}

std::string read_optional(const fs::path& path) {
  try {
    return util::read_file(path);
  } catch (const std::system_error& e) {
    // A missing file reads as empty. Other errors must go on to the caller: if an unreadable
    // MEMORY.md passed for an empty one, a consolidation could replace the stored facts.
    if (e.code().value() == ENOENT) return {};
    throw;
  }
}

// A missing or non-integral value counts as 0 and the rest is clamped to the range of int, so odd
// metadata cannot break the counting.
int session_failures(const Session& session) {
  const json::Value* v = json::find(session.metadata, kConsolidationFailuresKey);
  if (!v) return 0;
  long long n = json::whole_number(*v).value_or(0);
  return static_cast<int>(std::clamp<long long>(n, 0, std::numeric_limits<int>::max()));
}

// Zero removes the key instead of storing it; session_failures() reads both as 0.
void set_session_failures(Session& session, int failures) {
  if (failures > 0)
    session.metadata[kConsolidationFailuresKey] = failures;
  else
    session.metadata.erase(kConsolidationFailuresKey);
}

// The conversation text of one consolidation call: half the window, at about four bytes a
// token, so that a huge turn never goes out whole.
size_t conversation_byte_limit(long long window) {
  // A window of 128000 tokens allows 256000 bytes. The floor of 4096 takes over for small windows:
  // 2000 tokens would give 4000.
  return static_cast<size_t>(std::max<long long>(4096, window / 2 * 4));
}

}  // namespace

// Takes no lock, which lets consolidate() call it while holding the workspace lock.
std::string MemoryStore::read_long_term() const { return read_optional(memory_file_); }

std::string MemoryStore::read_archive() const { return read_optional(history_file_); }

// The text is taken by value because the coroutine may be suspended while waiting for the lock; a
// reference could dangle by then.
async::Awaitable<void> MemoryStore::write_long_term(std::string text) {
  async::KeyedMutex::Guard guard = co_await workspace_memory_locks().lock(lock_key_);
  util::write_file_atomic(memory_file_, text);
}

// Trailing whitespace is replaced by exactly one blank line, the separator that
// split_history_entries() relies on. The method does not lock; consolidate() calls it with the
// workspace lock held.
void MemoryStore::append_history(std::string_view entry) {
  std::string block(rstrip(entry));
  block += "\n\n";
  util::append_file(history_file_, block);
}

// Without stored memory the result is empty, so that no bare heading gets into a prompt.
std::string MemoryStore::get_memory_context() const {
  std::string long_term = read_long_term();
  if (long_term.empty()) return {};
  return "## Long-term Memory\n" + long_term;
}

// A momentary answer: the lock may be taken or released right after the call, so it cannot replace
// taking the lock.
bool MemoryStore::memory_locked() const { return workspace_memory_locks().locked(lock_key_); }

// Configured templates come first, built-in texts second. Both render from the same values, except
// that role_name exists for the system template alone.
std::pair<std::string, std::string> MemoryStore::build_prompts(const std::string& current_memory,
                                                               const std::string& conversation,
                                                               size_t message_count,
                                                               const std::string& model) const {
  json::Object values{{"current_memory", current_memory},
                      {"conversation", conversation},
                      {"message_count", static_cast<std::int64_t>(message_count)},
                      {"model", model}};
  json::Object system_values = values;
  system_values["role_name"] = "memory consolidation agent";

  std::optional<std::string> system;
  if (templates_.memory_system) system = renderer_.render(*templates_.memory_system, system_values);
  // The fallback applies when no system template is set or rendering yields nothing. A template
  // that renders to an empty string is kept as an empty prompt.
  std::string system_prompt = system ? *system : std::string(kMemorySystemFallback);

  std::string_view tmpl = kMemoryPromptTemplate;
  if (templates_.memory_prompt && !util::trim(*templates_.memory_prompt).empty())
    tmpl = *templates_.memory_prompt;
  std::optional<std::string> user = renderer_.render(tmpl, values);
  std::string user_prompt;
  if (user) {
    user_prompt = std::move(*user);
  } else {
    // The built-in template with its two placeholders filled in literally.
    user_prompt =
        "Process this conversation and call the save_memory tool with your consolidation.\n\n"
        "## Current Long-term Memory\n" +
        (current_memory.empty() ? std::string("(empty)") : current_memory) +
        "\n\n## Conversation to Process\n" + conversation;
  }
  return {std::move(system_prompt), std::move(user_prompt)};
}

// Counts one more failure and returns false while the count is below the threshold. On reaching
// it, the counter starts again at 0, the text goes to the history as it is, and true tells the
// caller that the messages count as archived.
bool MemoryStore::fail_attempt(int& failures, size_t message_count,
                               const std::string& conversation) {
  ++failures;
  if (failures < kFailuresBeforeRawDump) return false;
  failures = 0;
  append_history("[" + local_minute_stamp() + "] [RAW] " + std::to_string(message_count) +
                 " messages\n" + conversation);
  log::warning("Memory consolidation degraded: raw-archived {} messages", message_count);
  return true;
}

async::Awaitable<bool> MemoryStore::consolidate(json::Array messages,
                                                std::shared_ptr<providers::LLMProvider> provider,
                                                std::string model, ConsolidateOptions options) {
  // True means that the messages are dealt with: there were none, the model's result was stored,
  // or they were dumped raw. False means that the caller must keep them and try again later.
  if (messages.empty()) co_return true;
  // The caller's counter is used through a pointer and must outlive the awaited call. Without one,
  // failures add up in a counter shared by the callers of this store.
  int& failures = options.failures ? *options.failures : consecutive_failures_;
  // The whole read-modify-write of MEMORY.md happens under the workspace lock, so that a
  // consolidation of another session cannot overwrite this one's update with a stale copy.
  async::KeyedMutex::Guard guard = co_await workspace_memory_locks().lock(lock_key_);

  const size_t count = messages.size();
  // Kept in full for a possible raw dump; only the copy that goes into the prompt is shortened.
  const std::string conversation = format_conversation(messages);
  bool succeeded = false;
  // Errors from reading, rendering, the provider, argument parsing or writing all end as one
  // failed attempt instead of leaving the coroutine.
  try {
    const std::string current_memory = read_long_term();
    auto [system_prompt, user_prompt] = build_prompts(
        current_memory, limit_text(conversation, options.max_conversation_bytes), count, model);
    json::Array request{json::Object{{"role", "system"}, {"content", system_prompt}},
                        json::Object{{"role", "user"}, {"content", user_prompt}}};
    // This name hides the ConsolidateOptions parameter for the rest of the block, so the
    // parameter's fields have to be read above this line.
    providers::RetryOptions options;
    options.tools = json::Array{save_memory_tool()};
    options.model = model;
    options.tool_choice = forced_tool_choice();
    providers::LLMResponse response = co_await provider->chat_with_retry(request, options);
    if (tool_choice_unsupported(response)) {
      log::info("Forced tool_choice unsupported, retrying with auto");
      // With "auto" the model is free to answer in plain text; validate_response() then refuses
      // the reply and the attempt fails.
      options.tool_choice = json::Value("auto");
      providers::LLMResponse retried = co_await provider->chat_with_retry(request, options);
      response = std::move(retried);
    }

    std::optional<SaveMemoryPayload> payload = validate_response(response);
    if (payload) {
      append_history(payload->history_entry);
      // The tool description tells the model to return the memory unchanged when there is nothing
      // new, and in that case the file is not rewritten.
      if (payload->memory_update != current_memory) {
        if (util::trim(payload->memory_update).empty()) {
          // An empty update would wipe every stored fact: keep the file.
          if (!util::trim(current_memory).empty())
            log::warning(
                "Memory consolidation: empty memory_update ignored, MEMORY.md left unchanged");
        } else {
          util::write_file_atomic(memory_file_, payload->memory_update);
        }
      }
      failures = 0;
      log::info("Memory consolidation done for {} messages", count);
      succeeded = true;
    }
  } catch (const std::exception& e) {
    // A cancellation says nothing about the provider, so it passes through without raising the
    // failure counter.
    if (async::is_cancelled(e)) throw;
    log::warning("Memory consolidation failed: {}", e.what());
  }
  if (succeeded) co_return true;
  // The workspace lock is still held here, so a raw dump cannot interleave with another
  // consolidation of this workspace. An error while dumping reaches the caller, as this is outside
  // the try block.
  co_return fail_attempt(failures, count, conversation);
}

// ---------------------------------------------------------------------------------------------
// MemoryConsolidator

MemoryConsolidator::MemoryConsolidator(const fs::path& workspace,
                                       std::shared_ptr<providers::LLMProvider> provider,
                                       std::string model, std::shared_ptr<SessionManager> sessions,
                                       long long context_window_tokens,
                                       BuildMessages build_messages, GetDefinitions get_definitions,
                                       config::TemplatesConfig templates)
    : store_(std::make_shared<MemoryStore>(workspace, std::move(templates))),
      provider_(std::move(provider)),
      model_(std::move(model)),
      sessions_(std::move(sessions)),
      context_window_(context_window_tokens),
      build_messages_(std::move(build_messages)),
      get_definitions_(std::move(get_definitions)) {}

// Uses the same per-session locks as maybe_consolidate_by_tokens(), which therefore waits for as
// long as the returned guard is held.
async::Awaitable<async::KeyedMutex::Guard> MemoryConsolidator::get_lock(std::string session_key) {
  async::KeyedMutex::Guard guard = co_await locks_.lock(std::move(session_key));
  co_return guard;
}

async::Awaitable<bool> MemoryConsolidator::consolidate_messages(json::Array messages) {
  // Local copies keep the store and the provider alive during the suspension, even if the members
  // are replaced meanwhile.
  std::shared_ptr<MemoryStore> store = store_;
  std::shared_ptr<providers::LLMProvider> provider = provider_;
  std::string model = model_;
  bool ok = co_await store->consolidate(std::move(messages), provider, model);
  co_return ok;
}

// Walks forward from the first unarchived message and considers a cut just before a user message,
// so that a turn is not split. With 100 tokens a message and user messages at 0, 2, 4 and 6, a
// request for 250 passes index 2 (200 removed) and returns index 4 (400 removed). The last turn
// has no user message after it and stays; if it is the sole one, the result is nullopt.
std::optional<MemoryConsolidator::Boundary> MemoryConsolidator::pick_consolidation_boundary(
    const Session& session, long long tokens_to_remove, long long max_tokens) const {
  const json::Array& messages = session.messages;
  const size_t start = static_cast<size_t>(std::max<long long>(0, session.last_consolidated));
  if (start >= messages.size() || tokens_to_remove <= 0) return std::nullopt;
  std::optional<Boundary> last;
  long long removed = 0;
  for (size_t i = start; i < messages.size(); ++i) {
    const json::Value& message = messages[i];
    if (i > start && json::get_string(message, "role") == "user") {
      // The chunk has outgrown max_tokens, so the previous cut is preferred: with a maximum of 300
      // the example above returns index 2. If the first turn alone is too large there is no
      // earlier cut, and that turn is taken whole.
      if (max_tokens > 0 && removed > max_tokens) return last ? last : Boundary{i, removed};
      last = Boundary{i, removed};
      if (removed >= tokens_to_remove) return last;
    }
    // Added after the test, so that a boundary's count covers the messages before its index and
    // not the one at it.
    removed += estimate_message_tokens(message);
  }
  return last;
}

std::pair<long long, std::string> MemoryConsolidator::estimate_session_prompt_tokens(
    const Session& session) const {
  json::Array history = session.get_history(0);
  std::optional<std::string> channel, chat_id;
  // Splits at the first colon: "a:b:c" gives channel "a" and chat id "b:c". A key without a colon
  // leaves both unset.
  if (size_t colon = session.key.find(':'); colon != std::string::npos) {
    channel = session.key.substr(0, colon);
    chat_id = session.key.substr(colon + 1);
  }
  json::Array probe = build_messages_(std::move(history), "[token-probe]", channel, chat_id);
  json::Array tools;
  if (get_definitions_) tools = get_definitions_();
  return estimate_prompt_tokens_chain(probe, tools.empty() ? nullptr : &tools);
}

async::Awaitable<bool> MemoryConsolidator::archive_messages(json::Array messages) {
  if (messages.empty()) co_return true;
  // The number of tries equals the threshold in fail_attempt(), so an unbroken run of counted
  // failures reaches the raw dump within this loop. The messages are copied for each try because
  // consolidation consumes its argument.
  for (int attempt = 0; attempt < kFailuresBeforeRawDump; ++attempt) {
    bool ok = co_await consolidate_messages(messages);
    if (ok) co_return true;
  }
  co_return true;
}

async::Awaitable<void> MemoryConsolidator::maybe_consolidate_by_tokens(
    std::shared_ptr<Session> session) {
  if (!session || session->messages.empty() || context_window_ <= 0) co_return;
  async::KeyedMutex::Guard guard = co_await locks_.lock(session->key);

  const long long window = context_window_;
  // Work starts at the full window but continues down to half of it, which leaves room for several
  // turns before the next run. With a window of 8000, nothing happens below 8000, and then the
  // goal is 4000.
  const long long target = window / 2;
  {
    // Most turns are far below the window: a byte count settles that without tokenizing or
    // copying the history. Every token covers at least one byte, and the unarchived messages
    // as stored are never shorter than the history the prompt would carry (that only drops
    // messages and metadata blocks).
    std::optional<std::string> channel, chat_id;
    if (size_t colon = session->key.find(':'); colon != std::string::npos) {
      channel = session->key.substr(0, colon);
      chat_id = session->key.substr(colon + 1);
    }
    // Built with an empty history, this measures the fixed part of the prompt; the loop below adds
    // the messages' bytes. For a window of 8000, a probe of 3000 bytes and 40 messages of 100
    // bytes give 3000 + 40 * 101 = 7040, and the method returns early.
    json::Array probe = build_messages_(json::Array{}, "[token-probe]", channel, chat_id);
    json::Array tools;
    if (get_definitions_) tools = get_definitions_();
    long long bound = prompt_token_upper_bound(probe, tools.empty() ? nullptr : &tools);
    const size_t start = static_cast<size_t>(std::max<long long>(0, session->last_consolidated));
    for (size_t i = start; i < session->messages.size(); ++i) {
      const json::Value* content = json::find(session->messages[i], "content");
      if (!content) continue;
      if (content->is_string()) {
        bound += static_cast<long long>(content->get_string().size()) + 1;  // + separator
      } else if (content->is_array()) {
        for (const auto& block : content->get_array()) {
          const json::Value* text = json::find(block, "text");
          if (text && text->is_string())
            bound += static_cast<long long>(text->get_string().size()) + 1;
        }
      }
    }
    if (bound < window) {
      log::debug("Token consolidation idle {}: at most {}/{} via bytes", session->key, bound,
                 window);
      co_return;
    }
  }
  std::pair<long long, std::string> first = estimate_session_prompt_tokens(*session);
  long long estimate = first.first;
  std::string source = std::move(first.second);
  // An estimate of 0 means that counting failed, and without a size there is no basis for
  // archiving anything.
  if (estimate <= 0) co_return;
  if (estimate < window) {
    log::debug("Token consolidation idle {}: {}/{} via {}", session->key, estimate, window, source);
    co_return;
  }
  for (int round = 0; round < kMaxConsolidationRounds; ++round) {
    if (estimate <= target) co_return;
    // Asks for the whole excess but limits one chunk to the target size. At 9000 tokens with a
    // target of 4000, 5000 should go but a chunk is held to 4000 where a cut allows it, so further
    // rounds do the rest.
    std::optional<Boundary> boundary = pick_consolidation_boundary(
        *session, std::max<long long>(1, estimate - target), std::max<long long>(1, target));
    if (!boundary) {
      log::debug("Token consolidation: no safe boundary for {} (round {})", session->key, round);
      co_return;
    }
    const size_t start = static_cast<size_t>(std::max<long long>(0, session->last_consolidated));
    if (boundary->index <= start) co_return;
    // A copy of the half-open range from start to the boundary, because the session's messages may
    // change while the consolidation is suspended.
    json::Array chunk(session->messages.begin() + static_cast<std::ptrdiff_t>(start),
                      session->messages.begin() + static_cast<std::ptrdiff_t>(boundary->index));
    log::info("Token consolidation round {} for {}: {}/{} via {}, chunk={} msgs", round,
              session->key, estimate, window, source, chunk.size());
    // The count is kept in the session's metadata, so failures of separate runs add up to the raw
    // dump. The local variable stays valid during the awaited call because it lives in this
    // coroutine's frame.
    int failures = session_failures(*session);
    ConsolidateOptions options;
    options.failures = &failures;
    options.max_conversation_bytes = conversation_byte_limit(window);
    std::shared_ptr<MemoryStore> store = store_;
    std::shared_ptr<providers::LLMProvider> provider = provider_;
    std::string model = model_;
    bool ok = co_await store->consolidate(std::move(chunk), provider, model, options);
    // The session file is rewritten under its lock; another process may have saved it meanwhile
    // (the lock then reloads it), so the changes are applied after taking it.
    SessionManager::FileGuard file_lock;
    if (sessions_) {
      auto pending_lock = sessions_->lock(session->key);
      file_lock = co_await std::move(pending_lock);
    }
    bool changed = false;
    // Compared with the session as it stands after the lock, which may have been reloaded, and
    // written only when different.
    if (failures != session_failures(*session)) {
      set_session_failures(*session, failures);
      changed = true;
    }
    // Not archived, or the session was cleared meanwhile ("/new") or archived further by
    // another run: its old offsets no longer apply.
    bool advance = ok && session->messages.size() >= boundary->index &&
                   session->last_consolidated < static_cast<long long>(boundary->index);
    if (advance) {
      // The messages themselves stay in the session; moving the offset is what marks them as
      // archived.
      session->last_consolidated = static_cast<long long>(boundary->index);
      changed = true;
    }
    if (changed && sessions_) sessions_->save(session);
    // Released before the new estimate, so that others waiting for the session file are not held
    // up by the token count.
    file_lock.release();
    // After a failed attempt the run ends instead of asking again at once; the saved counter lets
    // a later run continue the count.
    if (!advance) co_return;
    std::pair<long long, std::string> next = estimate_session_prompt_tokens(*session);
    estimate = next.first;
    source = std::move(next.second);
    if (estimate <= 0) co_return;
  }
}

}  // namespace corvane::agent
