// Skill reflection: every few user turns of a session, a background model call looks at the
// latest turns and the index of installed skills and may propose a new skill or an improvement
// of an existing one. A proposal only ever becomes a pending draft in the suggestion store; the
// user approves or rejects it. The chat never waits for reflection and never sees its failures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/agent/services.hpp"
#include "corvane/agent/skill_suggestions.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::agent {

class SessionManager;

class SkillReflection : public SkillReflector {
 public:
  static constexpr long long kDefaultInterval = 15;  // user turns between runs
  static constexpr size_t kTranscriptLimit = 18000;  // characters
  static constexpr size_t kMessageLimit = 2000;      // characters per message
  static constexpr std::string_view kCountKey = "last_skill_reflection_user_count";

  // The provider and model of a run: the engine's current ones when the run starts.
  struct Model {
    std::shared_ptr<providers::LLMProvider> provider;
    std::string model;
  };
  using CurrentModel = std::function<Model()>;
  // The skills as the engine sees them now (disabled ones listed by list_all_skills too).
  using CurrentSkills = std::function<SkillsLoader()>;
  // Records a call's token usage for the session.
  using UsageCallback =
      std::function<void(const providers::LLMResponse& response, const std::string& session_key,
                         const std::string& model)>;

  SkillReflection(std::shared_ptr<SessionManager> sessions,
                  std::shared_ptr<SkillSuggestionStore> store, CurrentModel current,
                  CurrentSkills skills, UsageCallback record_usage = nullptr,
                  long long interval = kDefaultInterval);

  // After a saved turn: when the session's user messages exceed the count of the last run by
  // the interval, stores the new count in the session and runs reflection. Never throws but
  // for cancellation.
  async::Awaitable<void> consider(std::string session_key, json::Array turn_messages,
                                  std::vector<std::string> tools_used) override;

  // One run over the given messages (the session's, read when the run was scheduled).
  async::Awaitable<void> _reflect_skills_for_session(std::string session_key, long long count,
                                                     json::Array messages);

  // The latest turns as text for the prompt ("## Turn n" blocks, "ROLE: text" lines).
  static std::string build_transcript(const json::Array& messages, size_t max_turns = 15);
  // The JSON object in a model answer (code fences and prose around it allowed), or nothing.
  static std::optional<json::Object> parse_payload(std::string_view text);
  static std::string reflection_prompt(std::string_view skill_index, long long count,
                                       std::string_view transcript);
  static std::string update_prompt(std::string_view target, std::string_view current_markdown,
                                   std::string_view transcript);

  SkillSuggestionStore& store() { return *store_; }

 private:
  async::Awaitable<void> create_from(json::Object payload, std::string session_key);
  async::Awaitable<void> update_from(json::Object payload, std::string session_key,
                                     std::string transcript, Model model);
  async::Awaitable<std::optional<json::Object>> ask(Model model, std::string system,
                                                    std::string prompt, int max_tokens,
                                                    std::string session_key,
                                                    std::string failure_format);

  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<SkillSuggestionStore> store_;
  CurrentModel current_;
  CurrentSkills skills_;
  UsageCallback record_usage_;
  long long interval_;
};

}  // namespace corvane::agent
