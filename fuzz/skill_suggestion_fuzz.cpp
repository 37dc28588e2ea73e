// Model answers and draft files of skill suggestions: the payload parser, the draft reader and
// the transcript builder never crash; a draft that reads writes back to the same draft, and its
// preview and diff can be rendered.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/agent/skill_reflection.hpp"
#include "corvane/agent/skill_suggestions.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"

namespace json = corvane::json;
using corvane::agent::SkillReflection;
using corvane::agent::SkillSuggestion;
using corvane::agent::SkillSuggestionStore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::init(corvane::log::Level::off);
  corvane::log::set_level(corvane::log::Level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)SkillReflection::parse_payload(text);
  (void)corvane::agent::sanitize_skill_name(text);
  (void)corvane::agent::skill_body_of(text);
  auto parsed = json::try_parse(text);
  if (!parsed) return 0;
  if (parsed->is_array()) (void)SkillReflection::build_transcript(parsed->as_array());
  auto draft = SkillSuggestion::from_json(*parsed);
  if (!draft) return 0;
  json::Object written = draft->to_json();
  auto again = SkillSuggestion::from_json(written);
  if (!again || json::dump(again->to_json()) != json::dump(written)) std::abort();
  // Rendering touches no files.
  SkillSuggestionStore store("/nonexistent-fuzz-workspace");
  (void)store.render_preview(*draft);
  (void)store.render_diff(*draft);
  return 0;
}
