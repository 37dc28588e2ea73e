/*
 * Counts a session's user messages and, once enough new ones have come in, has a model judge the
 * recent conversation and stores its proposal as a draft. consider counts under the session lock
 * and hands a copy of the messages to _reflect_skills_for_session, which makes the first model
 * call and branches on the action it returns. create_from builds a draft straight from that
 * answer, while update_from makes a second call with the skill's present text. Both calls go
 * through ask and parse_payload, and an answer without usable JSON ends the run with no draft.
 */
#include "corvane/agent/skill_reflection.hpp"

#include <cctype>
#include <set>

#include "corvane/agent/helpers.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/turn_record.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::agent {

namespace {

// Message content comes in several shapes: a string is taken as it is, the blocks of an array are
// joined with spaces, and another shape is kept as compact JSON so that its information is not
// lost. Absent or null content gives an empty string.
std::string content_text(const json::Value* content) {
  if (!content || content->is_null()) return "";
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) {
    std::vector<std::string> parts;
    for (const auto& block : content->get_array()) {
      if (!block.is_object()) continue;
      const json::Value* t = json::find(block, "text");
      // A block without "text" may carry its text under "content"; one with neither adds nothing
      // to the result.
      if (!t || t->is_null()) t = json::find(block, "content");
      if (!t || t->is_null()) continue;
      parts.push_back(text_of(t));
    }
    return util::join(parts, " ");
  }
  return json::dump_compact(*content);
}

// Looks for the name on the call itself first and then inside its "function" object, so both
// layouts of a tool call work. A call without a name in either place shows as "?" and still
// appears in the list of called tools.
std::string call_name(const json::Value& call) {
  std::string name = json::get_string(call, "name");
  if (name.empty()) {
    if (const json::Value* fn = json::find(call, "function")) name = json::get_string(*fn, "name");
  }
  return name.empty() ? "?" : name;
}

// One message as a transcript line, or "" when it has no text.
std::string format_message(const json::Object& m) {
  std::string role = text_of(json::find(m, "role"));
  std::string text = content_text(json::find(m, "content"));
  // Think blocks are removed first, then the names of the called tools go in front. An assistant
  // message that only calls tools has no text of its own and would otherwise drop out of the
  // transcript.
  if (role == "assistant") {
    text = strip_think(text).value_or("");
    if (const json::Value* calls = json::find(m, "tool_calls");
        calls && calls->is_array() && !calls->get_array().empty()) {
      std::vector<std::string> names;
      for (const auto& call : calls->get_array()) names.push_back(call_name(call));
      text = "[called tools: " + util::join(names, ", ") + "]\n" + text;
    }
    text = util::trim_unicode(text);
  } else if (role == "tool") {
    std::string name = json::get_string(m, "name");
    // The bracketed name makes the text non-empty, so a tool result without content still gets its
    // line.
    text = "[" + (name.empty() ? std::string("tool") : name) + "] " + text;
  }
  // The transcript separates messages by line breaks, so each message has to fit on one line; the
  // break put after the tool list above is collapsed here as well. The limit is applied
  // afterwards, so runs of blanks do not use it up.
  text = util::collapse_unicode_space(text);
  if (text.empty()) return "";
  // Counted in characters, so a multi-byte character is not split. The marker comes on top of the
  // limit: a text of 2500 characters becomes its first 2000 plus the 14 of the marker.
  if (util::utf8_length(text) > SkillReflection::kMessageLimit)
    text = std::string(util::utf8_prefix(text, SkillReflection::kMessageLimit)) + "...[truncated]";
  return util::to_upper(role) + ": " + text;
}

// The last `limit` characters of `text`.
std::string tail_chars(const std::string& text, size_t limit) {
  // Counts in characters but slices by bytes: the byte size of the prefix to drop becomes the
  // offset. With a limit of 3, "日本abc" has 5 characters, the 2 to drop take 6 bytes, and "abc"
  // remains.
  size_t total = util::utf8_length(text);
  if (total <= limit) return text;
  size_t prefix_bytes = util::utf8_prefix(text, total - limit).size();
  return text.substr(prefix_bytes);
}

// Tolerates loose model output: a value that is not an array gives an empty list, a number such as
// 5 becomes the text "5", and blank items are dropped.
std::vector<std::string> string_list(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    std::string s = util::trim_unicode(item.is_string() ? std::string(item.get_string())
                                                        : json::dump_compact(item));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// A payload member as trimmed text ("" when absent, null or not text).
std::string member_text(const json::Object& payload, std::string_view key) {
  const json::Value* v = json::find(payload, key);
  if (!v || !v->is_string()) return "";
  return util::trim_unicode(v->get_string());
}

// Uses the same test for a user message as build_transcript, so the count and the turns shown to
// the model agree on what opens a turn.
long long count_user_messages(const Session& session) {
  long long n = 0;
  for (const auto& m : session.messages)
    if (m.is_object() && text_of(json::find(m, "role")) == "user") ++n;
  return n;
}

}  // namespace

// An interval of zero or less falls back to the default. With 0, the tests in consider would let a
// run start even when no new user message had arrived.
SkillReflection::SkillReflection(std::shared_ptr<SessionManager> sessions,
                                 std::shared_ptr<SkillSuggestionStore> store, CurrentModel current,
                                 CurrentSkills skills, UsageCallback record_usage,
                                 long long interval)
    : sessions_(std::move(sessions)),
      store_(std::move(store)),
      current_(std::move(current)),
      skills_(std::move(skills)),
      record_usage_(std::move(record_usage)),
      interval_(interval > 0 ? interval : kDefaultInterval) {}

// Groups messages into turns, each opened by a user message and holding what follows up to the
// next one. Messages before the first user message belong to no turn and are left out. The groups
// hold pointers into `messages`, which must stay unchanged while they are in use.
std::string SkillReflection::build_transcript(const json::Array& messages, size_t max_turns) {
  std::vector<std::vector<const json::Object*>> turns;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const json::Object& o = m.get_object();
    if (text_of(json::find(o, "role")) == "user") turns.emplace_back();
    if (turns.empty()) continue;
    turns.back().push_back(&o);
  }
  // Old turns go before the numbering, so numbers are relative to the window: of 20 turns with a
  // maximum of 15, the first 5 are erased and the sixth appears as "## Turn 1". A turn that yields
  // no lines is skipped below but keeps its number, which leaves a gap.
  if (turns.size() > max_turns) turns.erase(turns.begin(), turns.end() - max_turns);
  std::vector<std::string> blocks;
  for (size_t i = 0; i < turns.size(); ++i) {
    std::vector<std::string> lines;
    for (const json::Object* m : turns[i]) {
      std::string line = format_message(*m);
      if (!line.empty()) lines.push_back(std::move(line));
    }
    if (lines.empty()) continue;
    blocks.push_back("## Turn " + std::to_string(i + 1) + "\n" + util::join(lines, "\n"));
  }
  std::string transcript = util::trim_unicode(util::join(blocks, "\n\n"));
  // The cut keeps the newest text. When it applies, the transcript can begin in the middle of a
  // turn, without that turn's heading.
  return tail_chars(transcript, kTranscriptLimit);
}

// Peels the answer in steps: the code fence, then the prose outside the outermost braces, then the
// parse. Empty text, broken JSON and JSON that is not an object all give nothing, which the
// callers take as no proposal.
std::optional<json::Object> SkillReflection::parse_payload(std::string_view raw) {
  std::string text = util::trim_unicode(raw);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("```")) {
    size_t pos = 3;
    // The language tag counts in upper or lower case; 7 is the three backticks plus its four
    // letters. A closing fence is dropped only when it ends the text.
    if (text.size() >= 7 && util::iequals(std::string_view(text).substr(3, 4), "json")) pos = 7;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    text = text.substr(pos);
    std::string_view rest = util::trim_view(text);
    if (rest.ends_with("```")) text = std::string(rest.substr(0, rest.size() - 3));
  }
  // Spans from the first opening to the last closing brace, so nested objects stay whole and an
  // answer like 'Sure: {"action": "none"} Done' loses its prose. Two separate objects fall into
  // one span, which does not parse. Without a pair of braces the text goes to the parser
  // unchanged.
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    text = text.substr(open, close - open + 1);
  auto parsed = json::try_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// The keys listed here are the ones _reflect_skills_for_session, create_from and update_from read,
// so both sides have to change together. The 15 in the wording is fixed text that matches the
// default of max_turns in build_transcript; `count` is the session's total of user messages, not
// the number of turns shown.
std::string SkillReflection::reflection_prompt(std::string_view skill_index, long long count,
                                               std::string_view transcript) {
  std::string p;
  p += "You are Corvane's skill curator. Review only the latest 15 user turns and decide whether "
       "they contain reusable procedural knowledge.\n\n";
  p += "Return JSON only. Do not write Markdown outside JSON.\n\n";
  p += "Allowed actions:\n";
  p += "- none: no reusable skill should be suggested.\n";
  p += "- create: this is a new reusable workflow not covered by existing skills.\n";
  p += "- update_candidate: an existing skill likely covers this workflow but should be "
       "improved.\n\n";
  p += "Use create/update_candidate only for repeatable workflows, troubleshooting playbooks, "
       "release steps, integration steps, or tool/API usage methods likely to recur. Never save "
       "personal facts, one-off answers, temporary paths, session state, API keys, tokens, "
       "passwords, phone numbers, emails, cookies, or secrets.\n\n";
  p += "Keep the body concise — typically under 3000 characters. Skills capture reusable "
       "patterns and lessons, not exhaustive documentation.\n\n";
  p += "For create, return:\n{\n";
  p += "  \"action\": \"create\",\n";
  p += "  \"name\": \"short-kebab-name\",\n";
  p += "  \"description\": \"one sentence\",\n";
  p += "  \"triggers\": [\"trigger 1\", \"trigger 2\"],\n";
  p += "  \"body\": \"Reusable procedure steps for SKILL.md\",\n";
  p += "  \"source_message\": \"short reason\"\n}\n";
  p += "For update_candidate, return:\n{\n";
  p += "  \"action\": \"update_candidate\",\n";
  p += "  \"target_skill\": \"existing-skill-name\",\n";
  p += "  \"description\": \"what should change\",\n";
  p += "  \"triggers\": [\"trigger 1\"],\n";
  p += "  \"source_message\": \"short reason\"\n}\n";
  p += "For none, return: {\"action\": \"none\"}\n\n";
  p += "Existing short skill index:\n";
  p += std::string(skill_index) + "\n\n";
  p += "Latest 15 user turns up to user turn " + std::to_string(count) + ":\n";
  p += std::string(transcript);
  return p;
}

// `target` goes into the sample JSON unescaped. update_from passes a name made by
// sanitize_skill_name, which has no quotes or backslashes, so the sample stays well formed. The
// current text goes in whole because the answer has to be a full replacement and not a patch.
std::string SkillReflection::update_prompt(std::string_view target,
                                           std::string_view current_markdown,
                                           std::string_view transcript) {
  std::string t(target);
  std::string p;
  p += "You are updating an existing Corvane SKILL.md. Produce a complete replacement SKILL.md "
       "that preserves useful existing guidance and adds only reusable improvements from the "
       "recent conversation. Do not include secrets, one-off facts, temporary paths, personal "
       "data, or session-only state.\n\n";
  p += "Return JSON only:\n{\n";
  p += "  \"action\": \"update\",\n";
  p += "  \"target_skill\": \"" + t + "\",\n";
  p += "  \"description\": \"one sentence\",\n";
  p += "  \"triggers\": [\"trigger 1\"],\n";
  p += "  \"markdown\": \"full SKILL.md content including frontmatter\",\n";
  p += "  \"source_message\": \"short reason\"\n}\n\n";
  p += "Current SKILL.md for " + t + ":\n";
  p += std::string(current_markdown) + "\n\n";
  p += "Recent conversation evidence:\n";
  p += std::string(transcript) + "\n\n";
  p += "The markdown must start with YAML frontmatter and keep the same name. Keep the SKILL.md "
       "concise — typically under 4000 characters. Skills capture reusable patterns and lessons, "
       "not exhaustive documentation.";
  return p;
}

// The two unnamed arguments are not used: the count and the transcript both come from the messages
// held in the session, so the turn has to be stored there before this is called.
async::Awaitable<void> SkillReflection::consider(std::string session_key, json::Array,
                                                 std::vector<std::string>) {
  long long count = 0;
  json::Array messages;
  try {
    // Counting and storing the count happen under the session's lock, so another process
    // working on the same session does not start a second run for the same turns.
    auto guard = co_await sessions_->lock(session_key);
    std::shared_ptr<Session> session = sessions_->get_or_create(session_key);
    count = count_user_messages(*session);
    if (count < interval_) co_return;
    // A stored value that is missing or not a whole number counts as 0. With an interval of 15 and
    // 15 stored, a count of 29 leaves 14 and stops, while 30 leaves 15 and starts a run. A count
    // below the stored one gives a negative difference and stops too.
    long long last = 0;
    if (const json::Value* v = json::find(session->metadata, kCountKey)) {
      if (auto n = json::whole_number(*v)) last = *n;
    }
    if (count - last < interval_) co_return;
    // Stored before the model is asked, so a run that fails later is not repeated on the next turn
    // but only after another full interval. If saving throws, the handler below ends the job
    // before a model call is made.
    session->metadata[kCountKey] = count;
    // The run works on a copy, because the session can gain messages while the model is answering.
    messages = session->messages;
    auto saving = sessions_->save_async(session);
    co_await std::move(saving);
  } catch (const std::exception& e) {
    // Cancellation is passed on; swallowing it would make a cancelled job look like a finished
    // one.
    if (async::is_cancelled(e)) throw;
    log::warning("Skill reflection failed for session {}: {}", session_key, e.what());
    co_return;
  }
  // The guard's scope has ended here, so a slow model call does not hold up other work on the same
  // session.
  co_await _reflect_skills_for_session(std::move(session_key), count, std::move(messages));
}

// Sends one system and one user message and reduces the answer to a JSON object. Nothing comes
// back for an error the provider reports, which is logged with `failure_format` as plain leading
// text, nor for an answer that does not parse. Exceptions pass through to the handler in
// _reflect_skills_for_session.
async::Awaitable<std::optional<json::Object>> SkillReflection::ask(Model model, std::string system,
                                                                   std::string prompt,
                                                                   int max_tokens,
                                                                   std::string session_key,
                                                                   std::string failure_format) {
  json::Array messages;
  json::Object sys;
  sys["role"] = "system";
  sys["content"] = system;
  messages.push_back(std::move(sys));
  json::Object user;
  user["role"] = "user";
  user["content"] = prompt;
  messages.push_back(std::move(user));
  providers::RetryOptions options;
  options.model = model.model;
  options.max_tokens = max_tokens;
  options.temperature = 0.1;
  auto pending = model.provider->chat_with_retry(std::move(messages), std::move(options));
  providers::LLMResponse response = co_await std::move(pending);
  // Usage is recorded before the error check, so calls that end in an error are recorded too. The
  // callback is optional and may be empty.
  if (record_usage_) record_usage_(response, session_key, model.model);
  if (response.finish_reason == "error") {
    log::warning("{} for {}: {}", failure_format, session_key, response.content.value_or(""));
    co_return std::nullopt;
  }
  std::string text = response.content.value_or("");
  // An answer may arrive in the reasoning text while the content is blank; the reasoning is parsed
  // only in that case.
  if (util::trim_unicode(text).empty()) text = response.reasoning_content.value_or("");
  co_return parse_payload(text);
}

async::Awaitable<void> SkillReflection::_reflect_skills_for_session(std::string session_key,
                                                                    long long count,
                                                                    json::Array messages) {
  try {
    std::string transcript = build_transcript(messages);
    if (transcript.empty()) co_return;
    std::string index = skills_().build_skill_route_index();
    if (index.empty()) index = "(no installed skills)";
    // Read once and handed on to update_from, so both calls of a run use the same provider and
    // model even if the engine switches in between.
    Model model = current_();
    std::string system = "你只负责提出待确认技能建议，不直接修改文件。";
    std::string prompt = reflection_prompt(index, count, transcript);
    std::string failure = "Skill reflection failed";
    auto asking =
        ask(model, std::move(system), std::move(prompt), 1800, session_key, std::move(failure));
    std::optional<json::Object> payload = co_await std::move(asking);
    if (!payload) co_return;
    std::string action = util::to_lower(member_text(*payload, "action"));
    // An answer without an action but with "should_create": true counts as "create". A value that
    // matches neither branch below, "none" included, ends the run without a draft.
    if (action.empty()) {
      const json::Value* should = json::find(*payload, "should_create");
      if (should && should->is_bool() && should->get_bool()) action = "create";
    }
    json::Object chosen = std::move(*payload);
    // A copy, because the handler below still needs session_key for its log line.
    std::string key = session_key;
    if (action == "create") {
      co_await create_from(std::move(chosen), std::move(key));
    } else if (action == "update_candidate") {
      co_await update_from(std::move(chosen), std::move(key), std::move(transcript),
                           std::move(model));
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("Skill reflection failed for session {}: {}", session_key, e.what());
  }
}

// Names are compared in the cleaned form that the store saves, so "My Skill" collides with an
// existing "my-skill". The taken names include waiting drafts of both kinds, as an update draft
// carries its target's name.
async::Awaitable<void> SkillReflection::create_from(json::Object payload, std::string session_key) {
  std::string name = sanitize_skill_name(member_text(payload, "name"));
  std::set<std::string> taken;
  for (const auto& skill : skills_().list_all_skills()) taken.insert(skill.name);
  for (const auto& draft : store_->list_pending()) taken.insert(draft.name);
  if (taken.count(name)) {
    log::info("Skill reflection skipped duplicate suggestion {}", name);
    co_return;
  }
  std::string description = member_text(payload, "description");
  if (description.empty()) description = name;
  std::string body = member_text(payload, "body");
  // Counted in characters after trimming; an absent body has length 0 and ends the job here as
  // well.
  if (util::utf8_length(body) < 20) co_return;
  std::vector<std::string> triggers = string_list(json::find(payload, "triggers"));
  std::string reason = member_text(payload, "source_message");
  std::optional<std::string> source_message;
  // An empty reason is passed on as absent, so the draft file holds null instead of an empty
  // string.
  if (!reason.empty()) source_message = reason;
  SkillSuggestion draft =
      store_->create(name, description, body, triggers, session_key, source_message);
  log::info("Skill reflection created pending suggestion {}", draft.id);
}

// Works from two answers: `payload`, from the first call, names the skill and what should change,
// and `update`, from the second, carries the new text. The checks come before the second call, so
// an unknown skill, an update already waiting or an empty current text costs no further model
// call.
async::Awaitable<void> SkillReflection::update_from(json::Object payload, std::string session_key,
                                                    std::string transcript, Model model) {
  std::string target = sanitize_skill_name(member_text(payload, "target_skill"));
  SkillsLoader skills = skills_();
  bool known = false;
  for (const auto& skill : skills.list_all_skills()) known = known || skill.name == target;
  if (!known) {
    log::info("Skill reflection skipped update for unknown skill {}", target);
    co_return;
  }
  for (const auto& draft : store_->list_pending()) {
    // Only update drafts block a new one here; a draft without target_skill is matched by its
    // name.
    if (draft.kind == "update" && draft.target_skill.value_or(draft.name) == target) {
      log::info("Skill reflection skipped duplicate update suggestion {}", target);
      co_return;
    }
  }
  // Used twice: in the prompt and as the draft's previous version. Because it is read before the
  // model call, an edit made to the skill in the meantime is noticed when the draft is approved.
  std::optional<std::string> current = skills.load_skill(target);
  if (!current || current->empty()) co_return;

  std::string system = "You draft pending skill updates. Never modify files.";
  std::string prompt = update_prompt(target, *current, transcript);
  std::string failure = "Skill update reflection failed";
  auto asking =
      ask(model, std::move(system), std::move(prompt), 3000, session_key, std::move(failure));
  std::optional<json::Object> update = co_await std::move(asking);
  if (!update) co_return;
  std::string markdown = member_text(*update, "markdown");
  // The answer's own "target_skill" is not read; the draft goes to the target checked above.
  // Missing or very short markdown is dropped.
  if (util::utf8_length(markdown) < 40) co_return;

  std::vector<std::string> triggers;
  // An array in the second answer wins even when it is empty; the first answer's triggers are used
  // only if the key is missing or holds something else.
  if (const json::Value* t = json::find(*update, "triggers"); t && t->is_array()) {
    triggers = string_list(t);
  } else {
    triggers = string_list(json::find(payload, "triggers"));
  }
  // For texts, unlike triggers, an empty value in the second answer falls back to the first one's.
  auto first_of = [&](std::string_view key) {
    std::string v = member_text(*update, key);
    return v.empty() ? member_text(payload, key) : v;
  };
  std::string description = first_of("description");
  if (description.empty()) description = target;
  std::string reason = first_of("source_message");
  std::optional<std::string> source_message;
  if (!reason.empty()) source_message = reason;
  SkillSuggestion draft = store_->create_update(target, description, markdown, *current, triggers,
                                                session_key, source_message);
  log::info("Skill reflection created pending update suggestion {}", draft.id);
}

}  // namespace corvane::agent
