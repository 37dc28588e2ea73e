/*
 * Skill drafts are followed here from creation to installation, first through the store alone,
 * then through the reflection service, and last inside a running agent loop. A draft is a JSON
 * file in the workspace's skills/.suggestions folder, and approving it writes a SKILL.md that
 * SkillsLoader can find. Reflection turns a session into a transcript, sends it to a model, parses
 * the JSON in the answer and hands the result to the store. Model answers come from a scripted
 * provider, so an answer has to be queued before the run that consumes it. The files on disk are
 * the shared state: a second store or a new loader on the same workspace sees what the first one
 * wrote.
 */
#include "corvane/agent/skill_suggestions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/skill_reflection.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;

// Turns Unix seconds into the clock type the store expects, so a test can set the time with plain
// integer arithmetic.
std::chrono::system_clock::time_point at_second(long long s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// Fixture with a store whose clock reads now_s through a lambda, so changing now_s moves the time
// for later calls. Members are initialised in the order they are declared: store takes its paths
// from home and builtin and therefore has to follow them.
class SuggestionStoreTest : public ::testing::Test {
 protected:
  // Writes the installed file directly, bypassing the store, which is how a test plays the part of
  // a user editing a skill by hand.
  void skill(const std::string& name, const std::string& text) {
    util::write_file_atomic(home.workspace() / "skills" / name / "SKILL.md", text);
  }
  std::string installed(const std::string& name) {
    return util::read_file(home.workspace() / "skills" / name / "SKILL.md");
  }
  corvane::testing::TempHome home{"suggestions"};
  fs::path builtin = home.root() / "builtin";
  long long now_s = 1767225600;  // 2026-01-01T00:00:00Z
  SkillSuggestionStore store{home.workspace(), builtin, [this] { return at_second(now_s); }};
};

TEST(SkillNames, SanitisedFromFreeText) {
  // The rows cover one rule each: capitals are lowered, a path keeps its last component, runs of
  // spaces and hyphens become one hyphen, dots and underscores count as separators, and non-ASCII
  // letters are dropped. So "tools/sub\\Deploy_Tool" gives "deploy-tool".
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"My Skill!", "my-skill"},
      {"tools/sub\\Deploy_Tool", "deploy-tool"},
      {"  --release   steps--  ", "release-steps"},
      {"pdf.tools v2", "pdf-tools-v2"},
      {"数据 export", "export"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_skill_name(c.given), c.expected) << c.given;
  // Nothing usable left: a random name.
  for (const char* empty : {"", "天气", "../", "!!!"}) {
    std::string name = sanitize_skill_name(empty);
    EXPECT_TRUE(name.starts_with("skill-")) << empty;
    // Six characters for "skill-" plus eight generated ones make 14. The random part keeps two
    // unusable names from ending up in the same folder, so its value can't be compared here.
    EXPECT_EQ(name.size(), 14u) << empty;
  }
}

TEST(SkillMarkdown, RendersFrontMatterThatTheLoaderReadsBack) {
  // The inputs are picked for their quoting. The description sits in double quotes, where quotes
  // and backslashes need a backslash, while the metadata sits in single quotes, where the
  // apostrophe in "it's friday" has to be doubled. The body is trimmed and closed with one
  // newline.
  std::string text = render_skill_markdown("deploy", "Ship it \"fast\" C:\\x", "  step one\n  ",
                                           {"release day", "it's friday"}, "web:abc");
  EXPECT_EQ(text,
            "---\n"
            "name: deploy\n"
            "description: \"Ship it \\\"fast\\\" C:\\\\x\"\n"
            "metadata: '{\"corvane\": {\"source\": \"suggestion\", \"triggers\": [\"release "
            "day\", \"it''s friday\"], \"source_session_id\": \"web:abc\"}}'\n"
            "---\n\n"
            "# deploy\n\n"
            "## When To Use\n\n"
            "- release day\n"
            "- it's friday\n\n"
            "## Procedure\n\n"
            "step one\n");
  // With no triggers the section still gets a bullet, a fixed fallback text, and a missing session
  // id is written as null instead of being left out.
  std::string bare = render_skill_markdown("x", "d", "b", {}, std::nullopt);
  EXPECT_NE(bare.find("## When To Use\n\n- 手动启用\n\n## Procedure"), std::string::npos);
  EXPECT_NE(bare.find("\"source_session_id\": null"), std::string::npos);

  // Installed, the skill's own metadata is what the loader finds.
  corvane::testing::TempHome home{"render"};
  // The folder is called x while the front matter says deploy, so finding the metadata under "x"
  // shows that the loader looks skills up by folder name.
  util::write_file_atomic(home.workspace() / "skills" / "x" / "SKILL.md", text);
  SkillsLoader loader(home.workspace(), home.root() / "none");
  json::Object meta = loader.skill_meta("x");
  EXPECT_EQ(json::get_string(meta, "source"), "suggestion");
  EXPECT_EQ(json::get_string(meta, "source_session_id"), "web:abc");
}

TEST_F(SuggestionStoreTest, CreateListApproveAndReject) {
  // Each argument needs some clean-up: the name is sanitised, the blank description falls back to
  // the name, the body is trimmed, and triggers are trimmed with the empty one dropped.
  SkillSuggestion first = store.create("My Skill!", "  ", "  1. do this\n2. then that  ",
                                       {" a ", "", "b"}, "web:s1", "seen twice");
  EXPECT_TRUE(first.id.starts_with("sug_20260101000000_"));
  // The id is the clock's time in UTC followed by eight more characters, which keep drafts made
  // within the same second apart.
  EXPECT_EQ(first.id.size(), std::string("sug_20260101000000_").size() + 8);
  EXPECT_EQ(first.name, "my-skill");
  EXPECT_EQ(first.description, "my-skill");
  EXPECT_EQ(first.body, "1. do this\n2. then that");
  EXPECT_EQ(first.triggers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.created_at, "2026-01-01T00:00:00+00:00");
  // The path is filled in at creation and names the place where approval will install the skill.
  EXPECT_EQ(*first.path, (home.workspace() / "skills/my-skill/SKILL.md").string());

  // The draft file: every field in its order, nulls written.
  std::string stored =
      util::read_file(home.workspace() / "skills/.suggestions" / (first.id + ".json"));
  // Keys are compared as a list and not as a set, so a reordered or missing field fails the test
  // even if the values are right.
  json::Object on_disk = json::parse(stored).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : on_disk) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "description", "body", "markdown",
                                            "target_skill", "previous_markdown", "triggers",
                                            "source_session_id", "source_message", "created_at",
                                            "path"}));
  // A create draft stores no finished markdown. Its text is rendered from the other fields when it
  // is previewed or approved.
  EXPECT_TRUE(on_disk["markdown"].is_null());

  now_s -= 60;  // an older draft lists first
  // This draft is created second but dated 23:59:00 on the day before, so sorting by creation time
  // and keeping insertion order would give different lists.
  SkillSuggestion older = store.create("older", "d", "body text", {});
  auto pending = store.list_pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, older.id);
  EXPECT_EQ(pending[1].id, first.id);

  SkillSuggestion approved = store.approve(first.id);
  // The preview has to match the installed file byte for byte, since it is what a user sees before
  // approving.
  EXPECT_EQ(installed("my-skill"), store.render_preview(first));
  EXPECT_EQ(*approved.path, (home.workspace() / "skills/my-skill/SKILL.md").string());
  EXPECT_FALSE(store.get(first.id).has_value());
  // Approval uses the draft up, so a second attempt with the same id finds nothing and throws.
  // Rejecting an unknown id, by contrast, just returns false.
  EXPECT_THROW(store.approve(first.id), NotFound);

  EXPECT_TRUE(store.reject(older.id));
  EXPECT_FALSE(store.reject(older.id));
  EXPECT_TRUE(store.list_pending().empty());
  EXPECT_FALSE(fs::exists(home.workspace() / "skills/older"));
}

TEST_F(SuggestionStoreTest, CreateDraftForAnExistingSkillNeedsOverwrite) {
  skill("deploy", "mine\n");
  SkillSuggestion draft = store.create("deploy", "d", "the procedure", {});
  // A try block is used in place of EXPECT_THROW because the exception's status, message and path
  // are checked as well. FAIL covers the case where nothing is thrown.
  try {
    store.approve(draft.id);
    FAIL() << "approved over an existing skill";
  } catch (const SkillExists& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "Skill already exists");
    EXPECT_EQ(e.path(), home.workspace() / "skills/deploy/SKILL.md");
  }
  // A refused approval changes neither the installed file nor the draft, which is what lets the
  // next call retry the same id with overwrite set.
  EXPECT_EQ(installed("deploy"), "mine\n");
  EXPECT_TRUE(store.get(draft.id).has_value());
  store.approve(draft.id, /*overwrite=*/true);
  EXPECT_EQ(installed("deploy"), store.render_preview(draft));
}

TEST_F(SuggestionStoreTest, UpdateDraftsDiffAndRefuseToOverwriteLaterEdits) {
  const std::string current = "---\nname: notes\ndescription: old\n---\n\nline one\nline two\n";
  skill("notes", current);
  // An update draft carries the complete new file plus the text it was based on. The target name
  // is sanitised to "notes", and body is derived from the markdown by cutting the front matter and
  // trimming.
  SkillSuggestion draft = store.create_update(
      "Notes", "better notes", "---\nname: notes\ndescription: new\n---\n\nline one\nline 2\n",
      current, {"t"}, "web:s", std::nullopt);
  EXPECT_EQ(draft.kind, "update");
  EXPECT_EQ(draft.target_skill, "notes");
  EXPECT_EQ(draft.body, "line one\nline 2");
  EXPECT_EQ(draft.previous_markdown, current);

  std::string diff = store.render_diff(draft);
  EXPECT_TRUE(diff.starts_with("--- notes/SKILL.md (current)\n+++ notes/SKILL.md (proposed)\n@@"))
      << diff;
  EXPECT_NE(diff.find("-description: old\n"), std::string::npos);
  EXPECT_NE(diff.find("+line 2\n"), std::string::npos);
  // A create draft has nothing to compare with, so its diff is empty. The extra draft made here
  // stays pending, which is harmless because the later checks go by id.
  EXPECT_EQ(store.render_diff(store.create("other", "d", "body body", {})), "");

  // The user edits the skill after the draft was made: approval refuses and says why.
  const std::string edited = current + "my own addition\n";
  // From here on the installed text no longer equals the draft's previous_markdown, and that
  // comparison is what makes approval refuse.
  skill("notes", edited);
  try {
    store.approve(draft.id);
    FAIL() << "overwrote the user's edits";
  } catch (const SkillChangedSinceSuggestion& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_NE(std::string(e.what()).find("changed after this suggestion was made"),
              std::string::npos);
  }
  EXPECT_EQ(installed("notes"), edited);
  // The draft has to outlive the refusal, or the explicit overwrite below would have no draft to
  // approve.
  ASSERT_TRUE(store.get(draft.id).has_value());

  // Asked for explicitly, it replaces the skill.
  store.approve(draft.id, /*overwrite=*/true);
  EXPECT_EQ(installed("notes"), "---\nname: notes\ndescription: new\n---\n\nline one\nline 2\n");

  // Unchanged since the draft: approval replaces without being asked to.
  SkillSuggestion again =
      store.create_update("notes", "", "plain body without front matter", installed("notes"), {});
  // Markdown that arrives without front matter gets a generated one. The empty description falls
  // back to the skill name, just as it does for create drafts.
  EXPECT_TRUE(again.markdown->starts_with("---\nname: notes\ndescription: \"notes\"\n"));
  // The first seven characters are the heading "# notes", which was not in the text passed in, so
  // the heading is added along with the front matter.
  EXPECT_EQ(again.body.substr(0, 7), "# notes");
  // No overwrite flag is needed: the installed file is still the text that was passed as the
  // previous version.
  store.approve(again.id);
  EXPECT_EQ(installed("notes"), *again.markdown);
}

TEST_F(SuggestionStoreTest, HandEditedDraftsCannotWriteOutsideTheSkillsDirectory) {
  // The draft starts out valid because create would sanitise such names. Editing the stored file
  // is the way to get a raw path past that step and in front of approve.
  SkillSuggestion draft = store.create("safe", "d", "body text", {});
  fs::path file = home.workspace() / "skills/.suggestions" / (draft.id + ".json");
  // The four names stand for climbing out of the folder, the parent itself, the drafts folder and
  // a nested path. Each round reads and rewrites the same file, which works because a refused
  // approval leaves the draft in place.
  for (const char* target : {"../../escaped", "..", ".suggestions", "a/b"}) {
    json::Object edited = json::parse(util::read_file(file)).as_object();
    // The stored path field still points at the original skill, so the refusal shows that approve
    // checks a destination built from the name.
    edited["name"] = target;
    util::write_file_atomic(file, json::dump_pretty(edited));
    try {
      store.approve(draft.id);
      FAIL() << target;
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "Skill path escapes workspace skills directory");
    }
  }
  EXPECT_FALSE(fs::exists(home.root() / "escaped"));
  EXPECT_FALSE(fs::exists(home.workspace() / "escaped"));

  // Files that are no drafts are passed over.
  util::write_file_atomic(home.workspace() / "skills/.suggestions/broken.json", "{not json");
  // This one is valid JSON but an array, so it passes the parser and has to be rejected for not
  // being an object.
  util::write_file_atomic(home.workspace() / "skills/.suggestions/list.json", "[1]");
  // The one draft left is the edited one, whose name is still "a/b". Listing shows it even though
  // approval refuses it.
  EXPECT_EQ(store.list_pending().size(), 1u);
  EXPECT_FALSE(store.get("broken").has_value());
  EXPECT_FALSE(store.get("../../etc/passwd").has_value());
}

// --- reflection ---

json::Object msg(std::string role, json::Value content) {
  json::Object m;
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}

TEST(SkillTranscript, FormatsTheLatestTurns) {
  json::Array messages;
  // A turn begins with a user message, so this answer belongs to none and has to be missing from
  // the transcript.
  messages.push_back(msg("assistant", "before any user message"));
  messages.push_back(msg("user", "  deploy   the\n site "));
  // The think block has to vanish from the transcript, leaving "Running it" after the list of
  // called tools.
  json::Object call = msg("assistant", "<think>hmm</think>Running it");
  json::Array calls;
  json::Object fn;
  fn["name"] = "exec";
  json::Object tc;
  tc["function"] = fn;
  calls.push_back(tc);
  // A tool call without a function has no name to show and appears as "?" in "[called tools: exec,
  // ?]".
  calls.push_back(json::Object{});
  call["tool_calls"] = calls;
  messages.push_back(call);
  json::Object tool = msg("tool", "ok");
  tool["name"] = "exec";
  messages.push_back(tool);
  json::Array blocks;
  // A content list is flattened to text: the first block contributes its "text", the second its
  // "content", and a space joins them into "see pic".
  blocks.push_back(json::Object{{"type", "text"}, {"text", "see"}});
  blocks.push_back(json::Object{{"type", "image_url"}, {"content", "pic"}});
  messages.push_back(msg("user", blocks));
  // Null content and no tool calls leave nothing to print, so the second turn has no ASSISTANT
  // line at all.
  messages.push_back(msg("assistant", nullptr));
  // At 2100 characters this message is over the limit for a single message. The first 2000 are
  // kept and a marker shows that the rest was cut.
  messages.push_back(msg("user", json::String(std::string(2100, 'x'))));

  std::string t = SkillReflection::build_transcript(messages);
  EXPECT_EQ(t,
            "## Turn 1\nUSER: deploy the site\nASSISTANT: [called tools: exec, ?] Running it\n"
            "TOOL: [exec] ok\n\n"
            "## Turn 2\nUSER: see pic\n\n"
            "## Turn 3\nUSER: " +
                std::string(2000, 'x') + "...[truncated]");

  // Only the last turns, and only the last characters of a long transcript.
  EXPECT_TRUE(SkillReflection::build_transcript(messages, 1).starts_with("## Turn 1\nUSER: xxx"));
  // Each message has 1900 letters and so stays below the 2000-character cut. What shortens the
  // result to exactly kTranscriptLimit is the limit on the whole transcript.
  json::Array many;
  for (int i = 0; i < 40; ++i)
    many.push_back(msg("user", json::String(std::string(1900, 'a' + i % 26))));
  std::string tail = SkillReflection::build_transcript(many);
  EXPECT_EQ(tail.size(), SkillReflection::kTranscriptLimit);
  // The last index is 39, and 39 % 26 is 13, the letter n. Finding that message complete at the
  // end means the cut removes the oldest text.
  EXPECT_TRUE(tail.ends_with(std::string(1900, 'a' + 39 % 26)));
  EXPECT_EQ(SkillReflection::build_transcript(json::Array{}), "");
}

TEST(SkillPayload, ParsesTheObjectInAModelAnswer) {
  // An empty action means that no payload is expected. The accepted rows vary the fence: none, a
  // lower- or upper-case tag, no tag, a closing fence on the same line, and text around it. The
  // nested object checks that parsing doesn't stop at the first closing brace.
  struct Case {
    const char* text;
    std::optional<std::string> action;
  } cases[] = {
      {"{\"action\": \"none\"}", "none"},
      {"```json\n{\"action\": \"create\"}\n```", "create"},
      {"Here it is:\n```JSON\n{\"action\": \"create\", \"x\": {\"y\": 1}}\n``` done", "create"},
      {"```\n{\"action\": \"update_candidate\"}```", "update_candidate"},
      {"", std::nullopt},
      {"no json here", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{broken", std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = SkillReflection::parse_payload(c.text);
    // This has to be an ASSERT, because the next line dereferences c.action whenever a payload
    // came back.
    ASSERT_EQ(payload.has_value(), c.action.has_value()) << c.text;
    if (payload) EXPECT_EQ(json::get_string(*payload, "action"), *c.action) << c.text;
  }
}

// A reflection service over a real session manager and store, answering from a scripted model.
class ReflectionTest : public ::testing::Test {
 protected:
  // The model, the skills loader and the usage callback are passed as functions that read this
  // fixture's fields when called. The loader is rebuilt on each call, with whatever disabled and
  // the skill folders hold at that moment.
  ReflectionTest() {
    sessions = std::make_shared<SessionManager>(home.workspace());
    store = std::make_shared<SkillSuggestionStore>(home.workspace(), builtin);
    reflection = std::make_unique<SkillReflection>(
        sessions, store,
        [this] {
          return SkillReflection::Model{provider, "m1"};
        },
        [this] { return SkillsLoader(home.workspace(), builtin, disabled); },
        [this](const providers::LLMResponse&, const std::string& key, const std::string&) {
          usage_keys.push_back(key);
        });
  }
  // Adds user turns (each with an answer) to the session and saves it.
  void add_turns(const std::string& key, int n) {
    // One user message and one answer are added per turn, so n is also the number by which the
    // session's user-message count grows.
    auto session = sessions->get_or_create(key);
    for (int i = 0; i < n; ++i) {
      session->add_message("user",
                           json::String("how do I rotate the logs, step " + std::to_string(i)));
      session->add_message("assistant", "run logrotate -f");
    }
    sessions->save(session);
  }
  void consider(const std::string& key) {
    // Runs the coroutine to its end on the fixture's io context, so a test can check calls and
    // drafts straight afterwards.
    async::run_until_complete(io, reflection->consider(key, {}, {}));
  }
  void skill(const fs::path& dir, const std::string& name, const std::string& text) {
    util::write_file_atomic(dir / name / "SKILL.md", text);
  }
  // Builds a model answer with prose and a fence around the JSON, so tests that use it go through
  // the payload parser too. The blank second trigger is there to be dropped.
  static std::string create_payload(std::string name, std::string body) {
    json::Object p;
    p["action"] = "create";
    p["name"] = std::move(name);
    p["description"] = "Rotate logs";
    p["triggers"] = json::Array{"logs are big", "  "};
    p["body"] = std::move(body);
    p["source_message"] = "asked repeatedly";
    return "Sure.\n```json\n" + json::dump_pretty(p) + "\n```";
  }

  boost::asio::io_context io;
  corvane::testing::TempHome home{"reflection"};
  fs::path builtin = home.root() / "builtin";
  std::vector<std::string> disabled;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<SkillSuggestionStore> store;
  std::unique_ptr<SkillReflection> reflection;
  std::vector<std::string> usage_keys;
};

TEST_F(ReflectionTest, RunsEveryFifteenUserTurnsAndDraftsTheModelsSkill) {
  // The answer is queued before the run with 14 turns, so a reflection that started too early
  // would show up as a recorded call.
  provider->push_text(create_payload("Log Rotation", "1. Check sizes\n2. Run logrotate -f"));
  add_turns("web:a", 14);
  consider("web:a");
  EXPECT_TRUE(provider->calls.empty());

  add_turns("web:a", 1);
  consider("web:a");
  // Has to stop the test on failure, since the next line takes a reference to the first recorded
  // call.
  ASSERT_EQ(provider->calls.size(), 1u);
  const auto& call = provider->calls[0];
  EXPECT_EQ(call.options.max_tokens, 1800);
  EXPECT_DOUBLE_EQ(call.options.temperature, 0.1);
  // Reflection offers the model no tools, so its answer can be nothing but text to parse.
  EXPECT_FALSE(call.options.tools.has_value());
  EXPECT_EQ(json::get_string(call.messages[0], "content"),
            "你只负责提出待确认技能建议，不直接修改文件。");
  std::string prompt = json::get_string(call.messages[1], "content");
  EXPECT_NE(prompt.find("Existing short skill index:\n(no installed skills)\n"), std::string::npos);
  EXPECT_NE(prompt.find("Latest 15 user turns up to user turn 15:\n## Turn 1\nUSER: how do I"),
            std::string::npos);
  EXPECT_EQ(usage_keys, std::vector<std::string>{"web:a"});

  auto pending = store->list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, "log-rotation");
  EXPECT_EQ(pending[0].triggers, std::vector<std::string>{"logs are big"});
  EXPECT_EQ(pending[0].source_session_id, "web:a");
  EXPECT_EQ(pending[0].source_message, "asked repeatedly");
  // Invalidating makes the manager fetch the session again, so the count of 15 has to come from
  // what was saved and not from the object used during the run.
  sessions->invalidate("web:a");
  EXPECT_EQ(
      json::whole_number(sessions->get_or_create("web:a")->metadata[SkillReflection::kCountKey]),
      15);

  // 29 user messages: not yet; 30: the next run.
  add_turns("web:a", 14);
  consider("web:a");
  EXPECT_EQ(provider->calls.size(), 1u);
  add_turns("web:a", 1);
  // An answer of "none" still costs a model call, which is why the call count goes up while the
  // pending list stays at one.
  provider->push_text("{\"action\": \"none\"}");
  consider("web:a");
  EXPECT_EQ(provider->calls.size(), 2u);
  EXPECT_EQ(store->list_pending().size(), 1u);
}

TEST_F(ReflectionTest, CreatePayloadsThatAreTooShortOrDuplicatesDraftNothing) {
  // The skill is installed and also disabled. A disabled skill still occupies its folder, so a
  // draft of the same name has to count as a duplicate.
  skill(home.workspace() / "skills", "rotate", "---\ndescription: r\n---\nbody");
  disabled = {"rotate"};
  log::Capture logs;
  // A null in logged means that the row expects no particular log line. The check after the loop,
  // that no draft exists, covers every row.
  struct Case {
    std::string answer;
    const char* logged;
  } cases[] = {
      {create_payload("fresh", std::string(19, 'b')), nullptr},  // body too short
      {create_payload("Rotate", std::string(40, 'b')), "duplicate suggestion rotate"},  // disabled
      {"{\"action\": \"something\"}", nullptr},
      {"not json at all", nullptr},
  };
  for (const auto& c : cases) {
    provider->push_text(c.answer);
    json::Array messages;
    messages.push_back(msg("user", "hello"));
    // Calls the reflection step directly with a user count of 15, which skips the turn counting in
    // consider and needs no stored session.
    async::run_until_complete(io, reflection->_reflect_skills_for_session("web:b", 15, messages));
    if (c.logged) EXPECT_TRUE(logs.contains("info", c.logged)) << c.answer;
  }
  EXPECT_TRUE(store->list_pending().empty());

  // A pending draft of that name counts as a duplicate too.
  store->create("pending-one", "d", std::string(30, 'p'), {});
  // "pending one" and "pending-one" differ as text but sanitise to the same name, so the
  // comparison has to happen after sanitising.
  provider->push_text(create_payload("pending one", std::string(30, 'q')));
  json::Array messages;
  messages.push_back(msg("user", "hello"));
  async::run_until_complete(io, reflection->_reflect_skills_for_session("web:b", 15, messages));
  EXPECT_EQ(store->list_pending().size(), 1u);

  // A failed model call is logged and ends the run.
  providers::LLMResponse failed;
  // A failed model call arrives as a normal response with finish_reason "error". Its content is
  // the reason that ends up in the warning.
  failed.finish_reason = "error";
  failed.content = "boom";
  provider->push(failed);
  async::run_until_complete(io, reflection->_reflect_skills_for_session("web:b", 15, messages));
  EXPECT_TRUE(logs.contains("warning", "Skill reflection failed for web:b: boom"));
}

TEST_F(ReflectionTest, UpdateCandidatesAskForTheFullReplacement) {
  const std::string current = "---\nname: notes\ndescription: old\n---\nkeep notes short\n";
  // The skill exists only in the built-in folder, so the draft is based on a file outside the
  // workspace.
  skill(builtin, "notes", current);
  // An update takes two answers, queued in order: the first names the skill to change, the second
  // supplies the whole new file.
  provider->push_text(
      "{\"action\": \"update_candidate\", \"target_skill\": \"Notes\", \"description\": \"first\", "
      "\"triggers\": [\"from first\"]}");
  provider->push_text(
      "{\"action\": \"update\", \"markdown\": \"---\\nname: notes\\ndescription: new\\n---\\nkeep "
      "notes short and dated\", \"source_message\": \"dates help\"}");
  json::Array messages;
  messages.push_back(msg("user", "add dates to notes"));
  async::run_until_complete(io, reflection->_reflect_skills_for_session("web:c", 15, messages));

  ASSERT_EQ(provider->calls.size(), 2u);
  EXPECT_EQ(provider->calls[1].options.max_tokens, 3000);
  std::string prompt = json::get_string(provider->calls[1].messages[1], "content");
  // The second prompt quotes the current file unchanged, front matter included, because the model
  // has to return a complete replacement and not a patch.
  EXPECT_NE(prompt.find("Current SKILL.md for notes:\n" + current), std::string::npos);
  EXPECT_NE(prompt.find("Recent conversation evidence:\n## Turn 1\nUSER: add dates to notes"),
            std::string::npos);

  auto pending = store->list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "update");
  EXPECT_EQ(pending[0].target_skill, "notes");
  EXPECT_EQ(pending[0].previous_markdown, current);
  // The second answer has no description or triggers of its own, so both come from the first. The
  // "description: new" inside its markdown is not used for the draft's field.
  EXPECT_EQ(pending[0].description, "first");
  EXPECT_EQ(pending[0].triggers, std::vector<std::string>{"from first"});
  EXPECT_EQ(pending[0].source_message, "dates help");
  EXPECT_EQ(pending[0].body, "keep notes short and dated");

  // A second candidate for the same skill, and one for an unknown skill, draft nothing.
  provider->push_text("{\"action\": \"update_candidate\", \"target_skill\": \"notes\"}");
  provider->push_text("{\"action\": \"update_candidate\", \"target_skill\": \"nope\"}");
  // Each pass consumes one of the two queued answers, so the first handles "notes" and the second
  // "nope".
  for (int i = 0; i < 2; ++i)
    async::run_until_complete(io, reflection->_reflect_skills_for_session("web:c", 15, messages));
  // Two calls from the first run plus one for each of these make four. Both candidates are dropped
  // before the request for a full replacement is sent.
  EXPECT_EQ(provider->calls.size(), 4u);
  EXPECT_EQ(store->list_pending().size(), 1u);

  // Approving installs the update as a workspace skill that hides the built-in one.
  store->approve(pending[0].id);
  SkillsLoader loader(home.workspace(), builtin);
  // The model's markdown had no newline at the end, yet the installed file has one, so the text is
  // completed before it is written.
  EXPECT_EQ(*loader.load_skill("notes"),
            "---\nname: notes\ndescription: new\n---\nkeep notes short and dated\n");
}

// Here the agent loop starts reflection by itself after ordinary turns, with no direct call to the
// service as in the tests above.
TEST(SkillReflectionInTheEngine, FifteenTurnsLeaveAPendingSuggestionThatCanBeApproved) {
  boost::asio::io_context io;
  corvane::testing::TempHome home("engine-reflection");
  bus::MessageBus bus;
  auto provider = std::make_shared<ScriptedProvider>();
  // One provider answers both the chat turns and the reflection. The token limit tells them apart:
  // 1800 is what the reflection request uses, and other calls get "noted".
  provider->set_fallback([](const corvane::testing::RecordedCall& call) {
    providers::LLMResponse r;
    r.content = call.options.max_tokens == 1800
                    ? "{\"action\": \"create\", \"name\": \"weekly report\", \"description\": "
                      "\"Write the weekly report\", \"body\": \"1. Collect the numbers\\n2. "
                      "Fill the template\"}"
                    : "noted";
    return r;
  });
  AgentLoopOptions options;
  options.workspace = home.workspace();
  options.skill_reflection = true;
  AgentLoop loop(io.get_executor(), bus, provider, options);
  for (int i = 0; i < 15; ++i)
    async::run_until_complete(io, loop.process_direct("report item " + std::to_string(i), "cli:r"));
  // This store is separate from the one inside the loop, and the two share nothing but the
  // workspace folder, so a draft seen here must have been written to disk.
  SkillSuggestionStore store(home.workspace());
  // Reflection may still be running when the last turn returns, so the test keeps yielding to the
  // io context until a draft appears.
  async::run_until_complete(io, yield_until([&] { return !store.list_pending().empty(); }));
  auto pending = store.list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, "weekly-report");
  EXPECT_EQ(pending[0].source_session_id, "cli:r");

  store.approve(pending[0].id);
  // The built-in folder does not exist, so the single skill counted below can only be the approved
  // one.
  SkillsLoader loader(home.workspace(), home.root() / "no-builtin");
  ASSERT_EQ(loader.list_all_skills().size(), 1u);
  EXPECT_EQ(loader.description_of("weekly-report"), "Write the weekly report");
  // Runs while the loop and its io context are both still alive, as locals are destroyed in
  // reverse order when the test ends.
  async::run_until_complete(io, loop.close_mcp());
}

}  // namespace
}  // namespace corvane::agent
