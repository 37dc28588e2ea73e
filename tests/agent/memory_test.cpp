/*
 * Tests long-term memory: a chunk of conversation goes to a scripted model, and its save_memory
 * call ends up in memory/HISTORY.md and memory/MEMORY.md of a temporary workspace. The first group
 * drives MemoryStore directly, covering the prompt it sends, the answers it accepts, the failure
 * count and the lock shared by stores of one workspace. The second group drives
 * MemoryConsolidator, which estimates a session's prompt, picks a boundary at a user message and
 * moves last_consolidated past what was archived. Model answers are queued, or set as a fallback,
 * before the call that consumes them, and coroutines run on the fixture's io_context only while a
 * test drives it.
 */
#include "corvane/agent/memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "corvane/agent/context_builder.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace agent = corvane::agent;
namespace async = corvane::async;
namespace json = corvane::json;
namespace providers = corvane::providers;
namespace util = corvane::util;
namespace fs = std::filesystem;
using corvane::testing::RecordedCall;
using corvane::testing::ScriptedProvider;
using namespace std::chrono_literals;

namespace {

// Makes a JSON string holding the text as it is, without parsing it, so an entry that starts with
// "[" stays text and does not become an array.
json::Value jv(std::string_view text) { return json::Value(text); }

// Builds a well-formed save_memory answer. Both fields are JSON values rather than strings, so a
// test can also pass null, an object or an array through the same path.
providers::LLMResponse save_call(json::Value history_entry, json::Value memory_update) {
  providers::LLMResponse r;
  r.finish_reason = "tool_calls";
  r.tool_calls.push_back({.id = "call_1",
                          .name = "save_memory",
                          .arguments = json::Object{{"history_entry", history_entry},
                                                    {"memory_update", memory_update}}});
  return r;
}

// Takes the whole argument object, which lets a test leave a field out. With save_call both keys
// are present, even when their value is null, and the two situations give different warnings.
providers::LLMResponse call_with_args(json::Object arguments) {
  providers::LLMResponse r;
  r.finish_reason = "tool_calls";
  r.tool_calls.push_back(
      {.id = "call_1", .name = "save_memory", .arguments = std::move(arguments)});
  return r;
}

// Leaves finish_reason at its default, which the malformed-answer test expects to see logged as
// "stop".
providers::LLMResponse text_reply(std::string text) {
  providers::LLMResponse r;
  r.content = std::move(text);
  return r;
}

// Marked as not transient. The tests that use it count the model calls exactly, so the only
// repeats they expect are those of the consolidation logic itself.
providers::LLMResponse error_reply(std::string text) {
  providers::LLMResponse r;
  r.content = std::move(text);
  r.finish_reason = "error";
  r.is_transient = false;
  return r;
}

// An empty ts leaves the timestamp key out altogether instead of storing an empty string; such a
// message is later formatted with "[?]" as its time.
json::Object msg(const char* role, std::string content, const char* ts = "") {
  json::Object m{{"role", role}, {"content", content}};
  if (*ts) m["timestamp"] = ts;
  return m;
}

// The request holds the system message at index 0 and the user prompt at index 1.
std::string user_prompt(const RecordedCall& call) {
  return std::string(call.messages.at(1).at("content").as_string());
}

// The conversation part of the built-in user prompt.
std::string conversation_of(const RecordedCall& call) {
  // Without the marker, as in a prompt made from a custom template, the result is an empty string.
  // With it, the result begins at the first message line, so splitting it on newlines counts the
  // messages sent.
  std::string prompt = user_prompt(call);
  std::string marker = "## Conversation to Process\n";
  size_t at = prompt.find(marker);
  return at == std::string::npos ? std::string() : prompt.substr(at + marker.size());
}

// Gives each test its own workspace, provider and event loop. Nothing runs in the background: a
// coroutine advances only inside run() or settle(), which is what lets the concurrency tests stop
// at a chosen point.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.root();
    fs::create_directories(root / "builtin");
    ws = home.workspace();
    provider = std::make_shared<ScriptedProvider>();
  }
  // Runs every ready handler: afterwards each spawned coroutine is parked somewhere.
  void settle() {
    // An io_context that has run out of work is stopped, and poll() would then return without
    // running any handler, so it has to be restarted first.
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
  }
  template <class T>
  T run(async::Awaitable<T> aw) {
    // Drives the loop until this one awaitable finishes. Tasks spawned earlier on the same ctx can
    // make progress meanwhile.
    return async::run_until_complete(ctx, std::move(aw));
  }
  // Returns "<missing>" for an absent file, so a test can tell a file that was not written from
  // one that is empty. The path is relative to the workspace.
  std::string read(const fs::path& rel) {
    std::error_code ec;
    if (!fs::exists(ws / rel, ec)) return "<missing>";
    return util::read_file(ws / rel);
  }
  // Reads the provider member at the time of the call, so a test that replaces it in a loop gets
  // the new one here without rebuilding anything else.
  bool consolidate(agent::MemoryStore& store, json::Array messages) {
    return run(store.consolidate(std::move(messages), provider, "mem-model"));
  }

  // Declared first and therefore destroyed last, after the provider and after ctx with the
  // coroutines it may still hold.
  corvane::testing::TempHome home{"memory"};
  fs::path root, ws;
  boost::asio::io_context ctx;
  std::shared_ptr<ScriptedProvider> provider;
};

}  // namespace

// Creating a store makes the memory directory but no files, and missing files read as empty text.
// The context block gets its heading only when there are facts to show.
TEST_F(MemoryTest, StoreFilesAndHistoryBlocks) {
  agent::MemoryStore store(ws);
  EXPECT_TRUE(fs::is_directory(ws / "memory"));
  EXPECT_EQ(store.read_long_term(), "");
  EXPECT_EQ(store.read_archive(), "");
  EXPECT_EQ(store.get_memory_context(), "");

  run(store.write_long_term("# Facts\n- likes tea\n"));
  EXPECT_EQ(store.read_long_term(), "# Facts\n- likes tea\n");
  EXPECT_EQ(store.get_memory_context(), "## Long-term Memory\n# Facts\n- likes tea\n");

  // Trailing whitespace is cut from the entry before one blank line is added, so "first  \n\n \t"
  // is stored as "first\n\n". The blank line is what split_history_entries separates on, while a
  // single newline stays inside its entry.
  store.append_history("[2026-01-01 10:00] first  \n\n \t");
  store.append_history("[2026-01-01 11:00] second\nline two");
  EXPECT_EQ(store.read_archive(),
            "[2026-01-01 10:00] first\n\n[2026-01-01 11:00] second\nline two\n\n");
  EXPECT_EQ(agent::split_history_entries(store.read_archive()),
            (std::vector<std::string>{"[2026-01-01 10:00] first",
                                      "[2026-01-01 11:00] second\nline two"}));

  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  // The text is cut at each "\n\n" and blank pieces are dropped. "\n\na\nb\n\n\nc" gives "",
  // "a\nb" and "\nc": the first is dropped, and the third newline of the run stays at the front of
  // the last block because blocks are not trimmed.
  std::vector<Case> cases = {
      {"", {}},
      {"a\n\n\n\nb", {"a", "b"}},
      {"a\n\n  \n\nb\n\n", {"a", "b"}},
      {"\n\na\nb\n\n\nc", {"a\nb", "\nc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::split_history_entries(c.text), c.blocks) << c.text;
}

TEST_F(MemoryTest, ConversationText) {
  // Tool names appear in brackets after the role only when the list has entries, so this message
  // gets "[tools: read_file, exec]" and the next one, with an empty list, gets no bracket.
  json::Object with_tools = msg("assistant", "ran them", "2026-03-15T22:30:45.123456");
  with_tools["tools_used"] = json::Array{"read_file", "exec"};
  json::Object empty_tools = msg("user", "hi", "2026-03-15T22:31:00");
  empty_tools["tools_used"] = json::Array{};
  json::Array messages{
      msg("user", "hello", "2026-03-15T22:30:00"),
      with_tools,
      empty_tools,
      msg("user", "no stamp"),
      msg("assistant", ""),                                       // skipped: empty
      json::Object{{"role", "assistant"}, {"content", nullptr}},  // skipped: null
      json::Object{{"role", "tool"},
                   {"content", json::Array{json::Object{{"type", "text"}, {"text", "x"}}}}},
      msg("user", "中文", "2026"),
  };
  // Times are cut to their first 16 characters, so "2026-03-15T22:30:45.123456" becomes
  // "2026-03-15T22:30" and the short "2026" stays whole. Content that is not a string is written
  // as JSON text. Lines are joined by newlines with none after the last.
  EXPECT_EQ(agent::format_conversation(messages),
            "[2026-03-15T22:30] USER: hello\n"
            "[2026-03-15T22:30] ASSISTANT [tools: read_file, exec]: ran them\n"
            "[2026-03-15T22:31] USER: hi\n"
            "[?] USER: no stamp\n"
            "[?] TOOL: [{\"type\": \"text\", \"text\": \"x\"}]\n"
            "[2026] USER: 中文");
}

// Follows one successful consolidation from the stored facts and the chunk, through the request,
// to both files. The history entry loses its trailing whitespace, while the memory text replaces
// the file exactly as given.
TEST_F(MemoryTest, ConsolidationWritesExactlyWhatTheModelSaved) {
  agent::MemoryStore store(ws);
  run(store.write_long_term("old facts"));
  provider->push(save_call("[2026-01-01 10:00] Talked about tea.  \n \n", "old facts\n- tea"));
  json::Array chunk{msg("user", "I like tea", "2026-01-01T10:00:00"),
                    msg("assistant", "Noted", "2026-01-01T10:00:05")};

  corvane::log::Capture logs;
  EXPECT_TRUE(consolidate(store, chunk));
  EXPECT_EQ(read("memory/HISTORY.md"), "[2026-01-01 10:00] Talked about tea.\n\n");
  EXPECT_EQ(read("memory/MEMORY.md"), "old facts\n- tea");
  EXPECT_TRUE(logs.contains("info", "Memory consolidation done for 2 messages"));

  ASSERT_EQ(provider->calls.size(), 1u);
  const RecordedCall& call = provider->calls[0];
  EXPECT_EQ(call.options.model, "mem-model");
  ASSERT_TRUE(call.options.tools);
  // The request offers save_memory as its single tool and names it in tool_choice, which obliges
  // the model to call it rather than answer in prose.
  EXPECT_EQ(*call.options.tools, json::Array{agent::save_memory_tool()});
  EXPECT_EQ(call.options.tool_choice,
            json::Value(json::Object{{"type", "function"},
                                     {"function", json::Object{{"name", "save_memory"}}}}));
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0],
            (json::Object{{"role", "system"},
                          {"content",
                           "You are a memory consolidation agent. Call the save_memory tool with "
                           "your consolidation of the conversation."}}));
  // The prompt shows the facts as they were before this update, because the model has to return
  // the full new text and not just a difference.
  EXPECT_EQ(user_prompt(call),
            "Process this conversation and call the save_memory tool with your consolidation.\n\n"
            "## Current Long-term Memory\nold facts\n\n## Conversation to Process\n"
            "[2026-01-01T10:00] USER: I like tea\n[2026-01-01T10:00] ASSISTANT: Noted");

  // Both fields are required by the schema. The wording for memory_update matters as well: "Return
  // unchanged if nothing new" goes with the store leaving the file alone when the text comes back
  // the same.
  const json::Object tool = agent::save_memory_tool();
  EXPECT_EQ(tool.at("function").at("name"), "save_memory");
  EXPECT_EQ(tool.at("function").at("parameters").at("required"),
            (json::Array{"history_entry", "memory_update"}));
  EXPECT_EQ(
      tool.at("function").at("parameters").at("properties").at("memory_update").at("description"),
      "Full updated long-term memory as markdown. Include all existing facts plus new ones. "
      "Return unchanged if nothing new.");

  // No messages: nothing to do, and no call.
  EXPECT_TRUE(consolidate(store, {}));
  // The count is still the one call from above, so an empty chunk reports success without reaching
  // the model.
  EXPECT_EQ(provider->calls.size(), 1u);
}

// Some models refuse a forced tool choice. The store recognises this from the error text, whatever
// its letter case, and asks once more with "auto"; another error is an ordinary failed attempt.
TEST_F(MemoryTest, ForcedToolChoiceRejectionRetriesWithAuto) {
  struct Case {
    std::string error;
    bool retried;
  };
  std::vector<Case> cases = {
      {"Error: 'tool_choice' must be 'auto' for this model", true},
      {"Error: ToolChoice is not allowed", true},
      {"Error: This model Does Not Support forced functions", true},
      {"Error: tool choice should be [\"none\", \"auto\"]", true},
      {"Error: invalid api key", false},
  };
  for (const auto& c : cases) {
    provider = std::make_shared<ScriptedProvider>();
    // Clears what the previous case wrote. The store constructed next creates the directory again
    // and starts with a failure count of zero, so each case stands alone.
    fs::remove_all(ws / "memory");
    agent::MemoryStore store(ws);
    provider->push(error_reply(c.error));
    // Queued for the non-retried case too. There it stays unused, and the call count of 1 shows
    // that no second request was made.
    provider->push(save_call("[2026-01-01 10:00] e", "m"));
    corvane::log::Capture logs;
    bool ok = consolidate(store, json::Array{msg("user", "x")});
    EXPECT_EQ(ok, c.retried) << c.error;
    EXPECT_EQ(logs.contains("info", "Forced tool_choice unsupported, retrying with auto"),
              c.retried)
        << c.error;
    ASSERT_EQ(provider->calls.size(), c.retried ? 2u : 1u) << c.error;
    if (c.retried) {
      EXPECT_EQ(provider->calls[1].options.tool_choice, json::Value("auto"));
      // Only tool_choice differs between the two requests; the prompt is repeated unchanged.
      EXPECT_EQ(provider->calls[1].messages, provider->calls[0].messages);
      EXPECT_EQ(read("memory/MEMORY.md"), "m");
    } else {
      EXPECT_TRUE(logs.contains("warning", "LLM did not call save_memory (finish_reason=error"));
      EXPECT_EQ(store.consecutive_failures(), 1);
    }
  }
}

// Each answer here is unusable in another way: no tool call, a missing field, a null field, or a
// history entry that is blank once trimmed. Each has its own warning and counts as one failure.
TEST_F(MemoryTest, MalformedAnswersAreFailedAttempts) {
  // Longer than the log preview, which is cut to 200 characters while content_len still reports
  // the full 300. The closing parenthesis in the expected text proves where the cut falls.
  std::string long_text(300, 'z');
  struct Case {
    providers::LLMResponse response;
    std::string warning;
  };
  std::vector<Case> cases = {
      {text_reply("hello"),
       "Memory consolidation: LLM did not call save_memory (finish_reason=stop, content_len=5, "
       "content_preview=hello)"},
      {text_reply(long_text), "content_len=300, content_preview=" + std::string(200, 'z') + ")"},
      {call_with_args({{"history_entry", "[2026-01-01 10:00] x"}}),
       "Memory consolidation: save_memory payload missing required fields"},
      {call_with_args({{"memory_update", "m"}}),
       "Memory consolidation: save_memory payload missing required fields"},
      {save_call(nullptr, "m"),
       "Memory consolidation: save_memory payload contains null required fields"},
      {save_call("x", nullptr),
       "Memory consolidation: save_memory payload contains null required fields"},
      {save_call(" \n\t ", "m"),
       "Memory consolidation: history_entry is empty after normalization"},
  };
  for (const auto& c : cases) {
    provider = std::make_shared<ScriptedProvider>();
    fs::remove_all(ws / "memory");
    agent::MemoryStore store(ws);
    run(store.write_long_term("kept"));
    provider->push(c.response);
    corvane::log::Capture logs;
    EXPECT_FALSE(consolidate(store, json::Array{msg("user", "x")})) << c.warning;
    EXPECT_TRUE(logs.contains("warning", c.warning)) << c.warning;
    EXPECT_EQ(store.consecutive_failures(), 1);
    // Both fields are checked before either file is written. With a good entry "x" and a null
    // memory_update, the history file must still not exist, or the later retry of the same chunk
    // would record it twice.
    EXPECT_EQ(read("memory/HISTORY.md"), "<missing>");
    EXPECT_EQ(read("memory/MEMORY.md"), "kept");
  }
}

// A model may send structured values where text was asked for. They are kept as JSON text instead
// of being rejected, and the history entry still gets its closing blank line.
TEST_F(MemoryTest, NonTextValuesAreStoredAsJsonText) {
  agent::MemoryStore store(ws);
  provider->push(save_call(json::Object{{"when", "today"}, {"n", 1}}, json::Array{"x", 2}));
  EXPECT_TRUE(consolidate(store, json::Array{msg("user", "x")}));
  EXPECT_EQ(read("memory/HISTORY.md"), "{\"when\": \"today\", \"n\": 1}\n\n");
  EXPECT_EQ(read("memory/MEMORY.md"), "[\"x\", 2]");
}

// Arguments may come as an object, as JSON text of an object, or wrapped in a list. The function
// unwraps these to the one object and returns nullopt for valid JSON of another shape.
TEST_F(MemoryTest, SaveMemoryArgumentShapes) {
  json::Object payload{{"history_entry", "h"}, {"memory_update", "m"}};
  struct Case {
    json::Value raw;
    std::optional<json::Object> expected;
  };
  // Text is parsed first and then treated like a direct value: "[{...}]" becomes a list, whose
  // first element is the payload. Further list elements are ignored, and an empty list, or one
  // starting with a number, gives nullopt.
  std::vector<Case> cases = {
      {payload, payload},
      {json::Value(json::dump_compact(payload)), payload},
      {json::Value("[" + json::dump_compact(payload) + "]"), payload},  // one-element list text
      {json::Array{payload, json::Object{}}, payload},
      {json::Array{}, std::nullopt},
      {json::Array{1}, std::nullopt},
      {json::Value("\"just text\""), std::nullopt},
      {json::Value("42"), std::nullopt},
      {json::Value(nullptr), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::save_memory_arguments(c.raw), c.expected) << json::dump_compact(c.raw);
  // Text that cannot be parsed is reported by an exception and not by nullopt, so a caller has to
  // handle both outcomes.
  EXPECT_THROW(agent::save_memory_arguments(json::Value("{not json")), json::ParseError);
}

TEST_F(MemoryTest, UnchangedOrEmptyMemoryUpdateKeepsTheFile) {
  agent::MemoryStore store(ws);
  run(store.write_long_term("same facts"));
  // Comparing contents could not reveal that the same text was written again. A file replaced
  // through a rename gets another inode, so the number is recorded here and compared at the end.
  struct stat before {};
  ASSERT_EQ(::stat((ws / "memory/MEMORY.md").c_str(), &before), 0);

  provider->push(save_call("[2026-01-01 10:00] one", "same facts"));
  EXPECT_TRUE(consolidate(store, json::Array{msg("user", "x")}));
  // An empty update never wipes stored facts; the history entry still counts.
  provider->push(save_call("[2026-01-01 11:00] two", "  \n"));
  corvane::log::Capture logs;
  EXPECT_TRUE(consolidate(store, json::Array{msg("user", "y")}));
  EXPECT_TRUE(logs.contains("warning", "empty memory_update"));

  struct stat after {};
  ASSERT_EQ(::stat((ws / "memory/MEMORY.md").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never rewritten
  EXPECT_EQ(read("memory/MEMORY.md"), "same facts");
  EXPECT_EQ(read("memory/HISTORY.md"), "[2026-01-01 10:00] one\n\n[2026-01-01 11:00] two\n\n");
  EXPECT_EQ(store.consecutive_failures(), 0);
}

// Two failures leave the chunk with the caller by returning false. The third in a row writes the
// messages themselves to the history and returns true, so a model that keeps failing cannot block
// archiving forever.
TEST_F(MemoryTest, ThirdFailureInARowDumpsTheChunkRaw) {
  agent::MemoryStore store(ws);
  // The fallback answers whenever the queue is empty. Replies pushed later in this test are used
  // before it.
  provider->set_fallback([](const RecordedCall&) { return text_reply("no tool"); });
  json::Array first{msg("user", "first")};
  // Differs from the earlier chunk to show that only the chunk of the third call is dumped. The
  // two earlier calls returned false and stored nothing.
  json::Array third{msg("user", "third q", "2026-02-03T04:05:06"), msg("assistant", "third a"),
                    msg("user", "third again")};
  corvane::log::Capture logs;
  EXPECT_FALSE(consolidate(store, first));
  EXPECT_FALSE(consolidate(store, first));
  EXPECT_EQ(read("memory/HISTORY.md"), "<missing>");
  EXPECT_TRUE(consolidate(store, third));
  EXPECT_EQ(store.consecutive_failures(), 0);
  EXPECT_TRUE(logs.contains("warning", "Memory consolidation degraded: raw-archived 3 messages"));
  // The header carries the current time, so only its shape can be matched. The message lines come
  // from the normal conversation format and are matched exactly.
  std::regex raw(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d\] \[RAW\] 3 messages\n)"
      R"(\[2026-02-03T04:05\] USER: third q\n\[\?\] ASSISTANT: third a\n\[\?\] USER: third again\n\n)");
  EXPECT_TRUE(std::regex_match(read("memory/HISTORY.md"), raw)) << read("memory/HISTORY.md");

  // A success in between resets the count.
  provider->push(text_reply("no"));
  provider->push(text_reply("no"));
  provider->push(save_call("[2026-01-01 10:00] ok", "m"));
  provider->push(text_reply("no"));
  // The count goes 1, 2, back to 0 on the success, then 1. Without the reset the last call would
  // be a third failure, dump the chunk and return true.
  EXPECT_FALSE(consolidate(store, first));
  EXPECT_FALSE(consolidate(store, first));
  EXPECT_TRUE(consolidate(store, first));
  EXPECT_FALSE(consolidate(store, first));
  EXPECT_EQ(store.consecutive_failures(), 1);
}

TEST_F(MemoryTest, UnexpectedFailuresNeverEscape) {
  agent::MemoryStore store(ws);
  // A directory takes the place of the memory file, so a filesystem operation on that path fails
  // although the model's answer is fine.
  fs::create_directories(ws / "memory/MEMORY.md");  // unreadable as a file
  provider->push(save_call("[2026-01-01 10:00] e", "m"));
  corvane::log::Capture logs;
  // Starts as true so that the false checked below can only come from the call itself.
  bool ok = true;
  EXPECT_NO_THROW(ok = consolidate(store, json::Array{msg("user", "x")}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logs.contains("warning", "Memory consolidation failed"));
  EXPECT_EQ(store.consecutive_failures(), 1);
}

// Templates can replace the system text and the user prompt. If rendering fails or leaves only
// whitespace, the built-in texts are used and consolidation still goes ahead.
TEST_F(MemoryTest, TemplatesShapeThePrompts) {
  struct Case {
    std::optional<std::string> system_tmpl, prompt_tmpl;
    std::string system, prompt;
    bool render_failure_logged;
  };
  // With no stored facts the built-in prompt shows "(empty)", whereas a template receives an empty
  // current_memory, which is why "or 'none'" takes effect in the second case below.
  const std::string builtin_prompt =
      "Process this conversation and call the save_memory tool with your consolidation.\n\n"
      "## Current Long-term Memory\n(empty)\n\n## Conversation to Process\n[?] USER: hi";
  const std::string fallback_system(agent::kMemorySystemFallback);
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, fallback_system, builtin_prompt, false},
      {"You are the {{ role_name }} for {{ model }} ({{ message_count }} messages)",
       "Summarise {{ message_count }}:\n{{ conversation }}\nMemory: {{ current_memory or 'none' }}",
       "You are the memory consolidation agent for mem-model (1 messages)",
       "Summarise 1:\n[?] USER: hi\nMemory: none", false},
      // An undefined name: the render fails and the built-in texts are used.
      {"{{ nope }}", "{{ conversation }} {{ missing }}", fallback_system, builtin_prompt, true},
      // Blank results and blank settings count as nothing.
      {"{% if false %}x{% endif %}", "   ", fallback_system, builtin_prompt, false},
  };
  // One store serves all the cases, so each set_templates call must fully replace the previous
  // pair; the first case's unset values would otherwise be the only ones tested from a clean
  // state.
  agent::MemoryStore store(ws);
  for (const auto& c : cases) {
    provider = std::make_shared<ScriptedProvider>();
    store.set_templates({.memory_system = c.system_tmpl, .memory_prompt = c.prompt_tmpl});
    // The empty memory_update keeps MEMORY.md from being created. Each later case therefore still
    // starts without facts, and the expected prompts stay valid.
    provider->push(save_call("[2026-01-01 10:00] e", ""));
    corvane::log::Capture logs;
    EXPECT_TRUE(consolidate(store, json::Array{msg("user", "hi")}));
    ASSERT_EQ(provider->calls.size(), 1u);
    EXPECT_EQ(provider->calls[0].messages[0].at("content"), c.system.c_str());
    EXPECT_EQ(user_prompt(provider->calls[0]), c.prompt);
    // Only a failed render is logged. A template that renders to nothing falls back without this
    // warning.
    EXPECT_EQ(logs.contains("warning", "Template render failed"), c.render_failure_logged);
  }
}

TEST_F(MemoryTest, ConcurrentConsolidationsOfOneWorkspaceKeepBothUpdates) {
  // Two stores of the same workspace, one reached through a symbolic link.
  fs::create_directory_symlink(ws, root / "ws-link");
  agent::MemoryStore a(ws);
  agent::MemoryStore b(root / "ws-link");
  // The lock belongs to the workspace and not to the store object or the spelling of its path.
  // Different keys here would let the two stores overwrite each other's facts.
  EXPECT_EQ(a.lock_key(), b.lock_key());

  // Each model call takes a while; the answer adds the chunk to the memory it was shown.
  // The first model call is held until the other consolidation queues behind it.
  async::OneShot<bool> release;
  // The lambda holds a copy of release, and both copies share one state, so setting the outer one
  // wakes the waiting call. The second model call passes through here too and continues at once
  // because the value is already set.
  provider->before_answer = [release]() -> async::Awaitable<void> {
    bool released = co_await release.wait();
    (void)released;
  };
  // Plays a model that keeps what it was shown. It cuts the current facts out of the prompt and
  // adds the conversation as a new line: "(empty)" becomes "- [?] USER: fact A", and that text
  // then gains a second line for fact B.
  provider->set_fallback([](const RecordedCall& call) {
    std::string prompt = user_prompt(call);
    std::string head = "## Current Long-term Memory\n";
    size_t start = prompt.find(head) + head.size();
    size_t end = prompt.find("\n\n## Conversation to Process\n");
    std::string current = prompt.substr(start, end - start);
    std::string fact = "- " + conversation_of(call);
    return save_call(jv("[2026-01-01 10:00] " + conversation_of(call)),
                     jv(current == "(empty)" ? fact : current + "\n" + fact));
  });
  auto task_a = async::Task<bool>::spawn(
      ctx.get_executor(), a.consolidate(json::Array{msg("user", "fact A")}, provider, "m"));
  auto task_b = async::Task<bool>::spawn(
      ctx.get_executor(), b.consolidate(json::Array{msg("user", "fact B")}, provider, "m"));
  // Runs both tasks until neither can go on: the first is waiting inside its model call and the
  // second for the lock, hence one recorded call and not two.
  settle();
  EXPECT_EQ(provider->calls.size(), 1u);
  EXPECT_TRUE(b.memory_locked());
  EXPECT_FALSE(task_b.done());
  release.set_value(true);
  // The tasks are passed by value, so the coroutine frame owns its copies. They are waited for one
  // after the other, and the sum is 2 only if both consolidations succeeded.
  auto both = [](async::Task<bool> x, async::Task<bool> y) -> async::Awaitable<int> {
    bool rx = co_await x.wait();
    bool ry = co_await y.wait();
    co_return int(rx) + int(ry);
  };
  EXPECT_EQ(run(both(task_a, task_b)), 2);
  EXPECT_EQ(read("memory/MEMORY.md"), "- [?] USER: fact A\n- [?] USER: fact B");
  EXPECT_EQ(read("memory/HISTORY.md"),
            "[2026-01-01 10:00] [?] USER: fact A\n\n[2026-01-01 10:00] [?] USER: fact B\n\n");
  ASSERT_EQ(provider->calls.size(), 2u);
  // The second prompt already contains fact A, so the facts are read after the lock is obtained.
  // Reading them before waiting would give the model outdated text, and its answer would erase
  // fact A.
  EXPECT_NE(user_prompt(provider->calls[1]).find("- [?] USER: fact A"), std::string::npos);
}

// A direct write to long-term memory takes the same workspace lock as consolidation. Without it,
// an edit made during the model call would be overwritten by an answer based on the older facts.
TEST_F(MemoryTest, MemoryEditorWaitsForARunningConsolidation) {
  agent::MemoryStore consolidating(ws);
  agent::MemoryStore editor(ws);
  async::OneShot<bool> release;
  provider->before_answer = [release]() -> async::Awaitable<void> {
    bool released = co_await release.wait();
    (void)released;
  };
  provider->push(save_call("[2026-01-01 10:00] e", "from the model"));
  auto task = async::Task<bool>::spawn(
      ctx.get_executor(), consolidating.consolidate(json::Array{msg("user", "x")}, provider, "m"));
  settle();  // the consolidation is inside its model call, holding the lock
  ASSERT_EQ(provider->calls.size(), 1u);
  // Asked through the other store, which shows that the lock state is visible across stores of one
  // workspace.
  EXPECT_TRUE(editor.memory_locked());
  auto write =
      async::Task<void>::spawn(ctx.get_executor(), editor.write_long_term("edited by the user"));
  settle();
  // The write has started but is queued behind the consolidation; it can finish only once the
  // model call is released.
  EXPECT_FALSE(write.done());
  release.set_value(true);
  run(write.wait());
  EXPECT_TRUE(run(task.wait()));
  // The edit came after the consolidation's write, so it is what remains.
  EXPECT_EQ(read("memory/MEMORY.md"), "edited by the user");
  EXPECT_FALSE(editor.memory_locked());
}

// ---------------------------------------------------------------------------------------------
// Consolidator

namespace {

// Adds sessions and a context builder to the memory fixture. Consolidators are built inside each
// test because the window, and often the prompt builder, depends on an estimate made there first.
class ConsolidatorTest : public MemoryTest {
 protected:
  void SetUp() override {
    // Has to come first: it fills in ws, root and provider, which the lines below use.
    MemoryTest::SetUp();
    sessions = std::make_shared<agent::SessionManager>(ws);
    builder = std::make_shared<agent::ContextBuilder>(ws, std::nullopt, root / "builtin");
  }
  // Wired as the agent loop wires it: the real context builder and no tools.
  std::unique_ptr<agent::MemoryConsolidator> make(long long window) {
    // A local copy of the pointer is captured so that the callback owns the builder and does not
    // depend on the fixture object.
    auto cb = builder;
    return std::make_unique<agent::MemoryConsolidator>(
        ws, provider, "mem-model", sessions, window,
        [cb](const json::Array& history, std::string_view current,
             const std::optional<std::string>& channel, const std::optional<std::string>& chat) {
          return cb->build_messages(history, current, {}, {}, {}, channel, chat);
        },
        [] { return json::Array{}; });
  }
  // A build_messages that only depends on the history, for exact token budgets.
  static json::Array plain_build(const json::Array& history, std::string_view current,
                                 const std::optional<std::string>&,
                                 const std::optional<std::string>&) {
    // Leaves out the system text and the stored facts. The estimate then changes only with the
    // history, even after a consolidation has rewritten MEMORY.md.
    json::Array out = history;
    out.push_back(json::Object{{"role", "user"}, {"content", current}});
    return out;
  }
  // Turn i takes indexes 2i and 2i+1, so an even offset n means that n/2 whole turns were
  // archived. Bodies contain no newline, which keeps each message on one line of the formatted
  // conversation.
  std::shared_ptr<agent::Session> session_with_turns(const std::string& key, int turns,
                                                     int words = 40) {
    auto s = sessions->get_or_create(key);
    for (int i = 0; i < turns; ++i) {
      std::string body;
      for (int w = 0; w < words; ++w) body += " alpha" + std::to_string(w % 7);
      s->add_message("user", jv("Question " + std::to_string(i) + ":" + body));
      s->add_message("assistant", jv("Answer " + std::to_string(i) + ":" + body));
    }
    // Writes the session to disk, from where tests with a second SessionManager load it.
    sessions->save(s);
    return s;
  }
  // Numbers each answer by call, so the files show how many rounds ran and in which order. The
  // counter is behind a shared pointer so that copies of the callback continue the same count.
  void answer_with_numbered_saves() {
    auto n = std::make_shared<int>(0);
    provider->set_fallback([n](const RecordedCall&) {
      ++*n;
      return save_call(jv("[2026-01-01 10:00] summary " + std::to_string(*n)),
                       jv("memory v" + std::to_string(*n)));
    });
  }

  std::shared_ptr<agent::SessionManager> sessions;
  std::shared_ptr<agent::ContextBuilder> builder;
};

}  // namespace

TEST_F(ConsolidatorTest, OversizedSessionIsArchivedAtATurnBoundary) {
  auto session = session_with_turns("telegram:42", 12, 60);
  const size_t total = session->messages.size();
  // The window of 1 is only a placeholder, since this object is used just to measure the prompt.
  auto probe = make(1);
  long long estimate = probe->estimate_session_prompt_tokens(*session).first;
  ASSERT_GT(estimate, 0);

  auto consolidator = make(estimate);  // the prompt has just reached the window
  answer_with_numbered_saves();
  run(consolidator->maybe_consolidate_by_tokens(session));

  ASSERT_GE(provider->calls.size(), 1u);
  const size_t lc = static_cast<size_t>(session->last_consolidated);
  ASSERT_GT(lc, 0u);
  ASSERT_LT(lc, total);
  // Cutting in front of a user message keeps a question together with its answer; the remaining
  // history must not begin with an assistant or tool message.
  EXPECT_EQ(session->messages[lc].at("role"), "user");
  EXPECT_EQ(session->messages.size(), total);  // messages are never touched
  // Consolidation starts at the full window but continues down to half of it. The gap leaves room
  // for new turns before the next consolidation is due.
  EXPECT_LE(consolidator->estimate_session_prompt_tokens(*session).first, estimate / 2);

  // The first chunk starts at the oldest message; the last one ends right before the boundary.
  const size_t rounds = provider->calls.size();
  EXPECT_NE(conversation_of(provider->calls[0]).find("USER: Question 0:"), std::string::npos);
  std::string last_chunk = conversation_of(provider->calls.back());
  // With an offset of 8, turns 0 to 3 are archived: the last chunk has to contain "Answer 3:" and
  // must not contain "Question 4:". The colon stops "Question 1" from matching "Question 12".
  EXPECT_NE(last_chunk.find("ASSISTANT: Answer " + std::to_string(lc / 2 - 1) + ":"),
            std::string::npos);
  EXPECT_EQ(last_chunk.find("Question " + std::to_string(lc / 2) + ":"), std::string::npos);

  std::string history;
  // Each round appends one history entry but replaces the whole memory text, so all summaries
  // remain in order while only the last memory version is left.
  for (size_t i = 1; i <= rounds; ++i)
    history += "[2026-01-01 10:00] summary " + std::to_string(i) + "\n\n";
  EXPECT_EQ(read("memory/HISTORY.md"), history);
  EXPECT_EQ(read("memory/MEMORY.md"), "memory v" + std::to_string(rounds));

  // The session file was saved with the new offset.
  agent::SessionManager fresh(ws);
  // A new manager has to load the session from disk, so this checks the saved offset and not the
  // object in memory.
  EXPECT_EQ(fresh.get_or_create("telegram:42")->last_consolidated, static_cast<long long>(lc));
}

TEST_F(ConsolidatorTest, ConsolidationStartsOnlyWhenThePromptReachesTheWindow) {
  auto session = session_with_turns("cli:direct", 4);
  agent::MemoryConsolidator probe(ws, provider, "m", sessions, 1, plain_build, {});
  long long estimate = probe.estimate_session_prompt_tokens(*session).first;
  struct Case {
    long long window;
    bool consolidates;
  };
  // The limit is inclusive: a prompt equal to the window triggers consolidation and one token less
  // does not. A window of 0 switches it off, although each estimate would otherwise count as
  // having reached it.
  std::vector<Case> cases = {{estimate + 1, false}, {0, false}, {estimate, true}};
  answer_with_numbered_saves();
  for (const auto& c : cases) {
    // The cases share one session and one provider, so the offset and the recorded calls are reset
    // before each.
    session->last_consolidated = 0;
    provider->calls.clear();
    agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, c.window, plain_build, {});
    run(consolidator.maybe_consolidate_by_tokens(session));
    EXPECT_EQ(!provider->calls.empty(), c.consolidates) << c.window;
    EXPECT_EQ(session->last_consolidated > 0, c.consolidates) << c.window;
    if (c.consolidates) {
      EXPECT_LE(consolidator.estimate_session_prompt_tokens(*session).first, c.window / 2);
    }
  }
}

TEST_F(ConsolidatorTest, AtMostFiveRoundsPerCall) {
  // The prompt estimate never shrinks (it ignores the history), so every round finds more to do.
  auto session = session_with_turns("cli:direct", 30, 20);
  std::string filler;
  for (int i = 0; i < 400; ++i) filler += " word";
  auto constant = [filler](const json::Array&, std::string_view, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
    // Returns the same prompt whatever was archived, so the target of half the window is out of
    // reach and only the round limit can end the loop.
    return json::Array{json::Object{{"role", "user"}, {"content", filler}}};
  };
  agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, 1, constant, {});
  long long estimate = consolidator.estimate_session_prompt_tokens(*session).first;
  // The first window was needed just to construct the object. Setting it to the measured estimate
  // makes the prompt reach it exactly.
  consolidator.set_context_window(estimate);
  answer_with_numbered_saves();
  run(consolidator.maybe_consolidate_by_tokens(session));

  ASSERT_EQ(provider->calls.size(), 5u);
  // Consecutive chunks: every archived message was sent exactly once, in order.
  size_t lines = 0;
  // One line stands for one message, so the sum over the chunks equals the offset only if no
  // message was skipped or sent twice.
  for (const auto& call : provider->calls) lines += util::split(conversation_of(call), "\n").size();
  EXPECT_EQ(static_cast<long long>(lines), session->last_consolidated);
  EXPECT_EQ(session->messages[session->last_consolidated].at("role"), "user");
  agent::SessionManager fresh(ws);
  EXPECT_EQ(fresh.get_or_create("cli:direct")->last_consolidated, session->last_consolidated);
}

// The single user message is the first one, and tool calls and results follow it. A cut is
// possible only at a later user message, so nothing is archived even though the prompt is far
// beyond the window.
TEST_F(ConsolidatorTest, SingleLongTurnHasNoBoundary) {
  auto session = sessions->get_or_create("cli:direct");
  std::string big(4000, 'q');
  session->add_message("user", jv(big));
  for (int i = 0; i < 3; ++i) {
    std::string id = "c" + std::to_string(i);
    // Each call carries the id that the tool message below refers to. Cutting between the two
    // would leave a result without its call.
    json::Array calls{
        json::Object{{"id", id},
                     {"type", "function"},
                     {"function", json::Object{{"name", "exec"}, {"arguments", "{}"}}}}};
    session->add_message("assistant", nullptr, json::Object{{"tool_calls", calls}});
    session->add_message("tool", jv(big), json::Object{{"tool_call_id", id}, {"name", "exec"}});
  }
  session->add_message("assistant", "done");
  auto consolidator = make(100);
  run(consolidator->maybe_consolidate_by_tokens(session));
  EXPECT_TRUE(provider->calls.empty());
  EXPECT_EQ(session->last_consolidated, 0);
  EXPECT_EQ(read("memory/HISTORY.md"), "<missing>");
}

// Boundaries are user messages after the archive offset. The first one that frees enough tokens
// wins, and if none does, the last one is taken, so some progress is still made.
TEST_F(ConsolidatorTest, BoundaryChoice) {
  auto m = [](const char* role, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += " w";
    return json::Value(json::Object{{"role", role}, {"content", text}});
  };
  // User messages are at 0, 2 and 5. From offset 0 the possible cuts are therefore 2 and 5; index
  // 0 is the start itself and would remove nothing.
  json::Array turns{m("user", 10), m("assistant", 20), m("user", 10),    m("assistant", 30),
                    m("tool", 5),  m("user", 10),      m("assistant", 5)};
  // Sums the half-open range from..to, since the message at the boundary stays in the session.
  auto tokens = [&](size_t from, size_t to) {
    long long sum = 0;
    for (size_t i = from; i < to; ++i) sum += agent::estimate_message_tokens(turns[i]);
    return sum;
  };
  struct Case {
    long long start;
    long long to_remove;
    std::optional<size_t> index;
  };
  std::vector<Case> cases = {
      {0, 1, 2},                 // the first user message after the start suffices
      {0, tokens(0, 2), 2},      // exactly reached
      {0, tokens(0, 2) + 1, 5},  // needs the next turn
      {0, 1'000'000, 5},         // never reached: the last candidate
      {2, 1, 5},                 // starts at the archive offset
      {1, 1, 2},                 // an assistant start: the next user message
      {5, 1, std::nullopt},      // no user message after the start
      {7, 1, std::nullopt},      // at the end
      {9, 1, std::nullopt},      // past the end
      {0, 0, std::nullopt},      // nothing to remove
      {0, -5, std::nullopt},
  };
  agent::Session session;
  session.key = "k";
  session.messages = turns;
  auto consolidator = make(1000);
  for (const auto& c : cases) {
    session.last_consolidated = c.start;
    auto boundary = consolidator->pick_consolidation_boundary(session, c.to_remove);
    ASSERT_EQ(boundary.has_value(), c.index.has_value()) << c.start << "/" << c.to_remove;
    if (!c.index) continue;
    EXPECT_EQ(boundary->index, *c.index) << c.start << "/" << c.to_remove;
    // The reported tokens cover the messages from the old offset up to the boundary, not from the
    // beginning of the session. For start 2 and index 5 that is messages 2, 3 and 4.
    EXPECT_EQ(boundary->tokens, tokens(static_cast<size_t>(c.start), *c.index));
  }
}

// The estimate has to measure what the next request will really contain: the unarchived history, a
// placeholder for the new message, the channel details and the tool definitions.
TEST_F(ConsolidatorTest, PromptEstimateUsesTheNextTurnsView) {
  struct Seen {
    json::Array history;
    std::string current;
    std::optional<std::string> channel, chat;
  };
  // Shared between the test and the callback, so what the callback recorded can be checked after
  // the estimate, even if the consolidator holds a copy of the lambda.
  auto seen = std::make_shared<Seen>();
  auto recording = [seen](const json::Array& history, std::string_view current,
                          const std::optional<std::string>& channel,
                          const std::optional<std::string>& chat) {
    *seen = {history, std::string(current), channel, chat};
    return plain_build(history, current, channel, chat);
  };
  json::Array tools{json::Object{
      {"type", "function"},
      {"function", json::Object{{"name", "read_file"}, {"description", "Read a file"}}}}};
  agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, 1000, recording,
                                         [tools] { return tools; });
  struct Case {
    std::string key;
    std::optional<std::string> channel, chat;
  };
  // The key is split at the first colon only: "cron:job:1" gives channel "cron" and chat "job:1".
  // A key without a colon gives neither.
  std::vector<Case> cases = {{"telegram:42", "telegram", "42"},
                             {"cron:job:1", "cron", "job:1"},
                             {"plainkey", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    agent::Session session;
    session.key = c.key;
    session.add_message("user", "old");
    session.add_message("assistant", "old answer");
    session.add_message("user", "new");
    // Puts the first exchange behind the archive offset, so the estimate has to follow the
    // session's own view of its history and not the full message list.
    session.last_consolidated = 2;
    auto [count, label] = consolidator.estimate_session_prompt_tokens(session);
    EXPECT_EQ(seen->channel, c.channel) << c.key;
    EXPECT_EQ(seen->chat, c.chat) << c.key;
    EXPECT_EQ(seen->current, "[token-probe]");
    EXPECT_EQ(seen->history, session.get_history(0));
    json::Array probe = plain_build(session.get_history(0), "[token-probe]", {}, {});
    EXPECT_EQ(count, agent::estimate_prompt_tokens(probe, &tools));
    // The same prompt without tools must cost less, which proves that the tool definitions are
    // part of the count.
    EXPECT_GT(count, agent::estimate_prompt_tokens(probe));
    EXPECT_EQ(label, "tiktoken");
  }
}

// For callers that cannot keep the messages for later. Unlike a single consolidation attempt,
// archive_messages tries again by itself until an answer is saved or the third failure dumps the
// text.
TEST_F(ConsolidatorTest, ArchiveMessagesAlwaysPersists) {
  auto consolidator = make(1000);
  EXPECT_TRUE(run(consolidator->archive_messages({})));
  EXPECT_TRUE(provider->calls.empty());

  provider->set_fallback([](const RecordedCall&) { return error_reply("Error: bad request"); });
  json::Array chunk{msg("user", "keep me"), msg("assistant", "kept")};
  EXPECT_TRUE(run(consolidator->archive_messages(chunk)));
  // Three attempts in one call, one request each. The error does not mention the tool choice, so
  // none of them triggers the extra request with "auto".
  EXPECT_EQ(provider->calls.size(), 3u);
  EXPECT_TRUE(std::regex_match(read("memory/HISTORY.md"),
                               std::regex(R"(\[[0-9: -]{16}\] \[RAW\] 2 messages\n)"
                                          R"(\[\?\] USER: keep me\n\[\?\] ASSISTANT: kept\n\n)")));

  provider = std::make_shared<ScriptedProvider>();
  // The consolidator holds its own pointer, so replacing the fixture's provider has no effect on
  // it until it is told.
  consolidator->set_provider(provider);
  provider->push(text_reply("no"));
  provider->push(save_call("[2026-01-01 10:00] second try", "m"));
  EXPECT_TRUE(run(consolidator->archive_messages(chunk)));
  EXPECT_EQ(provider->calls.size(), 2u);
  // The new entry follows the raw block from the first half of the test, separated by the blank
  // line that block ended with.
  EXPECT_TRUE(read("memory/HISTORY.md").ends_with("\n\n[2026-01-01 10:00] second try\n\n"));
}

// The three settings can change while the consolidator exists, and the next request uses them all.
// The model name reaches both the request options and the template's model variable.
TEST_F(ConsolidatorTest, ProviderModelAndTemplatesAreReplaceable) {
  auto consolidator = make(1000);
  auto replacement = std::make_shared<ScriptedProvider>();
  replacement->push(save_call("[2026-01-01 10:00] e", "m"));
  consolidator->set_provider(replacement);
  consolidator->set_model("other-model");
  // Only the system template is given; the prompt template stays unset.
  consolidator->set_templates({.memory_system = "System for {{ model }}"});
  EXPECT_TRUE(run(consolidator->consolidate_messages(json::Array{msg("user", "x")})));
  EXPECT_TRUE(provider->calls.empty());
  ASSERT_EQ(replacement->calls.size(), 1u);
  EXPECT_EQ(replacement->calls[0].options.model, "other-model");
  EXPECT_EQ(replacement->calls[0].messages[0].at("content"), "System for other-model");
}

// The policy changes last_consolidated, so it has to wait while another holder of this session's
// lock is working on the same session.
TEST_F(ConsolidatorTest, PolicyWaitsForTheSessionLock) {
  auto session = session_with_turns("cli:direct", 4);
  agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, 1, plain_build, {});
  answer_with_numbered_saves();
  // The lock is taken by the test before the task is spawned, so the task finds it held and must
  // queue.
  auto guard = run(consolidator.get_lock("cli:direct"));
  auto task = async::Task<void>::spawn(ctx.get_executor(),
                                       consolidator.maybe_consolidate_by_tokens(session));
  settle();
  EXPECT_TRUE(provider->calls.empty());
  EXPECT_FALSE(task.done());
  // Only queues the waiting task's continuation or frees the lock for it; the work itself happens
  // in the run() below.
  guard.release();
  run(task.wait());
  EXPECT_FALSE(provider->calls.empty());
  EXPECT_FALSE(consolidator.is_locked("cli:direct"));
  EXPECT_GT(session->last_consolidated, 0);
}

// One-shot runs make one attempt each: the count of failed attempts lives in the session file,
// so the third run in a row dumps the chunk raw instead of failing forever.
TEST_F(ConsolidatorTest, FailedAttemptsAreCountedAcrossRunsUntilTheRawDump) {
  // The returned pointer is not needed, because each run below loads the session again from the
  // file saved here.
  session_with_turns("cli:direct", 6);
  long long window = 0;
  {
    // The window is set to the measured estimate, so the prompt reaches it and consolidation is
    // due from the first run onwards.
    agent::MemoryConsolidator probe(ws, provider, "m", sessions, 1, plain_build, {});
    window = probe.estimate_session_prompt_tokens(*sessions->get_or_create("cli:direct")).first;
  }
  provider->set_fallback([](const RecordedCall&) { return text_reply("no tool call"); });
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    {  // a fresh process: the session comes from disk
      auto run_sessions = std::make_shared<agent::SessionManager>(ws);
      auto session = run_sessions->get_or_create("cli:direct");
      agent::MemoryConsolidator consolidator(ws, provider, "m", run_sessions, window, plain_build,
                                             {});
      run(consolidator.maybe_consolidate_by_tokens(session));
    }
    // Opened after the run's own manager and consolidator are gone, so it sees only what that run
    // saved to disk.
    agent::SessionManager disk(ws);
    auto stored = disk.get_or_create("cli:direct");
    const json::Value* count = json::find(stored->metadata, "consolidation_failures");
    if (attempt < 3) {
      // The provider outlives the simulated runs, so its calls add up: one for each of the first
      // two runs and two for the third, 4 in all.
      EXPECT_EQ(provider->calls.size(), static_cast<size_t>(attempt));
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count->to_number<int>(), attempt);
      // The offset stays where it was, so the next run tries the same messages again and nothing
      // is lost between runs.
      EXPECT_EQ(stored->last_consolidated, 0);
      EXPECT_EQ(read("memory/HISTORY.md"), "<missing>");
    } else {
      // The third failure dumped the chunk raw and reset the count; the next round of the same
      // run failed once more and counts from 1 again.
      EXPECT_EQ(provider->calls.size(), 4u);
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count->to_number<int>(), 1);
      EXPECT_GT(stored->last_consolidated, 0);
      EXPECT_NE(read("memory/HISTORY.md").find("] [RAW] "), std::string::npos);
      EXPECT_NE(read("memory/HISTORY.md").find("USER: Question 0:"), std::string::npos);
    }
  }
}

// A backlog far past the window goes out in chunks that fit it, oldest first; a single turn
// larger than the window goes out shortened, never whole.
TEST_F(ConsolidatorTest, ChunksSentToTheModelFitTheWindow) {
  const long long window = 1000;
  const size_t limit = 4096;  // bytes of conversation text for this window
  answer_with_numbered_saves();
  {
    // Each message has at least 431 bytes of text ("Question 0:" is 11, then 60 words of 7), so no
    // more than 9 fit into 4096 bytes. Five rounds carry at most 45 of the 120 messages, which is
    // why the round limit is reached.
    auto session = session_with_turns("cli:backlog", 60, 60);
    agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, window, plain_build, {});
    run(consolidator.maybe_consolidate_by_tokens(session));
    ASSERT_EQ(provider->calls.size(), 5u);
    size_t lines = 0;
    for (const auto& call : provider->calls) {
      std::string conversation = conversation_of(call);
      // The chunk is held to two measures, its size in bytes here and its estimated tokens against
      // the window below.
      EXPECT_LE(conversation.size(), limit);
      EXPECT_LE(agent::estimate_prompt_tokens_chain(
                    json::Array{json::Object{{"role", "user"}, {"content", conversation}}}, nullptr)
                    .first,
                window);
      lines += util::split(conversation, "\n").size();
    }
    // Consecutive chunks from the oldest message, nothing sent twice.
    EXPECT_EQ(static_cast<long long>(lines), session->last_consolidated);
    EXPECT_NE(conversation_of(provider->calls[0]).find("USER: Question 0:"), std::string::npos);
  }
  // Drops the calls of the first part so that the counts below concern only the huge turn.
  provider->calls.clear();
  {
    auto session = sessions->get_or_create("cli:huge");
    std::string huge;
    // Each word with its space is 6 bytes, so the text is 30000 bytes long and appears in both
    // messages of the turn. The turn cannot be split, since the next user message is the only
    // boundary.
    for (int i = 0; i < 5000; ++i) huge += "word" + std::to_string(i % 10) + " ";
    session->add_message("user", jv("BEGIN " + huge));
    session->add_message("assistant", jv(huge + " END"));
    session->add_message("user", jv("next"));
    session->add_message("assistant", jv("ok"));
    agent::MemoryConsolidator consolidator(ws, provider, "m", sessions, window, plain_build, {});
    run(consolidator.maybe_consolidate_by_tokens(session));
    ASSERT_EQ(provider->calls.size(), 1u);
    std::string conversation = conversation_of(provider->calls[0]);
    // The extra 100 bytes allow for the notice that stands in for the removed middle part.
    EXPECT_LE(conversation.size(), limit + 100);
    EXPECT_NE(conversation.find("USER: BEGIN word0"), std::string::npos);
    // The start and the end of the turn both survive, so the cut is made in the middle.
    EXPECT_TRUE(conversation.ends_with(" END")) << conversation.substr(conversation.size() - 50);
    EXPECT_NE(conversation.find("bytes of this conversation left out"), std::string::npos);
    // The offset passes both messages of the shortened turn, so it is not sent again. The short
    // exchange after it stays in the session.
    EXPECT_EQ(session->last_consolidated, 2);
  }
}
