// Long-term memory of a workspace and its consolidation.
//
// memory/MEMORY.md holds the long-term facts (replaced as a whole, put into every system prompt);
// memory/HISTORY.md is an append-only log of summarised conversation chunks, one entry per block
// followed by a blank line. When a session's prompt reaches the context window, the consolidator
// archives its oldest whole turns: the model summarises them through a forced save_memory call,
// the summary is appended to HISTORY.md, MEMORY.md is replaced by the model's updated version and
// the session's last_consolidated advances. Three failed attempts in a row dump the chunk raw
// into HISTORY.md so archiving never loses text.
//
// Every read-modify-write of MEMORY.md (a consolidation, write_long_term) holds one lock per
// memory directory, shared by all MemoryStore objects of that workspace in the process, so two
// sessions consolidating at once never lose each other's update. The locks live on the event
// loop thread like every other async primitive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/agent/session_manager.hpp"
#include "corvane/async/async.hpp"
#include "corvane/config/templates_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/providers/base.hpp"
#include "corvane/text/templates_engine.hpp"

namespace corvane::agent {

namespace fs = std::filesystem;

inline constexpr int kFailuresBeforeRawDump = 3;
inline constexpr int kMaxConsolidationRounds = 5;
// The session metadata key holding the count of failed consolidation attempts in a row.
inline constexpr std::string_view kConsolidationFailuresKey = "consolidation_failures";

inline constexpr std::string_view kMemorySystemFallback =
    "You are a memory consolidation agent. Call the save_memory tool with your consolidation of "
    "the conversation.";
inline constexpr std::string_view kMemoryPromptTemplate =
    "Process this conversation and call the save_memory tool with your consolidation.\n"
    "\n"
    "## Current Long-term Memory\n"
    "{{ current_memory or \"(empty)\" }}\n"
    "\n"
    "## Conversation to Process\n"
    "{{ conversation }}";

// The save_memory function-tool definition offered to the model.
json::Object save_memory_tool();

// HISTORY.md as blocks: split at every "\n\n", blocks blank after trimming dropped.
std::vector<std::string> split_history_entries(std::string_view text);

// One line per message with content: "[<first 16 chars of timestamp or ?>] ROLE[ [tools: a, b]]:
// <content>" (non-text content as its JSON text), joined by "\n".
std::string format_conversation(const json::Array& messages);

// The arguments of a save_memory call as a map: a text is parsed as JSON (json::ParseError when
// it is not valid JSON); a list gives its first element when that is a map. nullopt when no map
// results.
std::optional<json::Object> save_memory_arguments(const json::Value& raw);

// A save_memory value as text: text as is, anything else as its JSON text.
std::string save_memory_text(const json::Value& value);

// How one consolidation counts failures and how much text it sends.
struct ConsolidateOptions {
  // The count of failed attempts in a row to use instead of the store's own (a session keeps
  // its count in its metadata, so that it survives the process).
  int* failures = nullptr;
  // At most this many bytes of conversation text go to the model (0: no limit); a longer
  // text keeps its beginning and end around a marker. A raw dump still writes all of it.
  size_t max_conversation_bytes = 0;
};

class MemoryStore {
 public:
  // Creates <workspace>/memory when missing.
  explicit MemoryStore(const fs::path& workspace, config::TemplatesConfig templates = {});

  const fs::path& memory_dir() const { return memory_dir_; }
  const fs::path& memory_file() const { return memory_file_; }
  const fs::path& history_file() const { return history_file_; }

  // Text of MEMORY.md; empty when missing.
  std::string read_long_term() const;
  // Replaces MEMORY.md atomically, under the workspace memory lock.
  async::Awaitable<void> write_long_term(std::string text);
  // Text of HISTORY.md; empty when missing.
  std::string read_archive() const;
  // Appends the entry without its trailing whitespace, followed by one blank line (one O_APPEND
  // write).
  void append_history(std::string_view entry);
  // "## Long-term Memory\n" + MEMORY.md, or empty text when MEMORY.md is empty.
  std::string get_memory_context() const;

  // One consolidation of `messages`. Returns whether the chunk counts as archived: true on
  // success and on the raw dump that replaces the third failed attempt in a row. Model failures
  // and malformed tool calls never throw; cancellation does.
  async::Awaitable<bool> consolidate(json::Array messages,
                                     std::shared_ptr<providers::LLMProvider> provider,
                                     std::string model, ConsolidateOptions options = {});

  void set_templates(config::TemplatesConfig templates) { templates_ = std::move(templates); }
  const config::TemplatesConfig& templates() const { return templates_; }
  int consecutive_failures() const { return consecutive_failures_; }

  // The key of the workspace memory lock (canonical memory directory).
  const std::string& lock_key() const { return lock_key_; }
  // Whether some store of this workspace holds the memory lock now.
  bool memory_locked() const;

 private:
  // System and user prompts for one consolidation.
  std::pair<std::string, std::string> build_prompts(const std::string& current_memory,
                                                    const std::string& conversation,
                                                    size_t message_count,
                                                    const std::string& model) const;
  // Counts a failed attempt in `failures`; at the third in a row dumps the chunk raw and
  // returns true.
  bool fail_attempt(int& failures, size_t message_count, const std::string& conversation);

  fs::path memory_dir_;
  fs::path memory_file_;
  fs::path history_file_;
  std::string lock_key_;
  int consecutive_failures_ = 0;
  config::TemplatesConfig templates_;
  text::TemplateRenderer renderer_;
};

class MemoryConsolidator {
 public:
  // The context builder's build_messages as the next turn would call it (history, current
  // message, channel, chat id). The history is handed over: it can be as large as the session.
  using BuildMessages = std::function<json::Array(
      json::Array history, std::string_view current_message,
      const std::optional<std::string>& channel, const std::optional<std::string>& chat_id)>;
  // The tool registry's get_definitions.
  using GetDefinitions = std::function<json::Array()>;

  struct Boundary {
    size_t index;      // a user message: archiving ends before it
    long long tokens;  // estimated tokens of the messages from last_consolidated to index
    bool operator==(const Boundary&) const = default;
  };

  MemoryConsolidator(const fs::path& workspace, std::shared_ptr<providers::LLMProvider> provider,
                     std::string model, std::shared_ptr<SessionManager> sessions,
                     long long context_window_tokens, BuildMessages build_messages,
                     GetDefinitions get_definitions, config::TemplatesConfig templates = {});

  // Replaceable at run time; a consolidation already running keeps what it started with.
  void set_provider(std::shared_ptr<providers::LLMProvider> provider) {
    provider_ = std::move(provider);
  }
  void set_model(std::string model) { model_ = std::move(model); }
  void set_templates(config::TemplatesConfig templates) {
    store_->set_templates(std::move(templates));
  }
  void set_context_window(long long tokens) { context_window_ = tokens; }
  void set_build_messages(BuildMessages fn) { build_messages_ = std::move(fn); }
  void set_get_definitions(GetDefinitions fn) { get_definitions_ = std::move(fn); }

  const std::shared_ptr<providers::LLMProvider>& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  long long context_window() const { return context_window_; }
  MemoryStore& store() { return *store_; }

  // The consolidation lock of a session (entries exist only while held or awaited).
  async::Awaitable<async::KeyedMutex::Guard> get_lock(std::string session_key);
  bool is_locked(const std::string& session_key) const { return locks_.locked(session_key); }

  // consolidate() of the store with the current provider and model.
  async::Awaitable<bool> consolidate_messages(json::Array messages);

  // The first user message after last_consolidated at which the tokens passed reach
  // `tokens_to_remove`, else the last user message after it; nullopt when there is none.
  // With `max_tokens` > 0 the chunk stays within it: the last user message before the tokens
  // passed exceed it (the first user message when even that chunk is larger).
  std::optional<Boundary> pick_consolidation_boundary(const Session& session,
                                                      long long tokens_to_remove,
                                                      long long max_tokens = 0) const;

  // The prompt the next turn would send (unarchived history, "[token-probe]" as the message,
  // channel and chat id from the session key) with the tool definitions; count and counter label.
  std::pair<long long, std::string> estimate_session_prompt_tokens(const Session& session) const;

  // Archives a chunk with guaranteed persistence: up to three attempts, the third failure in a
  // row being a raw dump. Always true.
  async::Awaitable<bool> archive_messages(json::Array messages);

  // When the prompt reaches the context window, archives whole turns from the oldest until it is
  // at most half the window (at most 5 rounds), saving the session after each round. One chunk
  // holds at most half the window; failed attempts in a row are counted in the session's
  // metadata ("consolidation_failures"), so the raw dump at the third applies across runs.
  async::Awaitable<void> maybe_consolidate_by_tokens(std::shared_ptr<Session> session);

 private:
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<providers::LLMProvider> provider_;
  std::string model_;
  std::shared_ptr<SessionManager> sessions_;
  long long context_window_;
  BuildMessages build_messages_;
  GetDefinitions get_definitions_;
  async::KeyedMutex locks_;
};

}  // namespace corvane::agent
