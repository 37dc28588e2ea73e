/*
 * Skill folders are written to a temporary home and read back through SkillsLoader, which merges a
 * workspace folder with a built-in one. The tests check which skill wins, which are available or
 * always on, and what summary and index text is built from them. The loader caches file contents,
 * so one test changes files in each possible way between calls. The front matter functions are
 * tested on plain strings, and the last test reads the skills that ship with the program.
 */
#include "corvane/agent/skills.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace agent = corvane::agent;
namespace fs = std::filesystem;

namespace {

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = root / "ws";
    builtin = root / "builtin";
  }
  // Workspace skills live one level deeper than built-in ones, so callers pass ws / "skills" for
  // the first and builtin itself for the second.
  void skill(const fs::path& dir, const std::string& name, const std::string& text) {
    corvane::util::write_file_atomic(dir / name / "SKILL.md", text);
  }
  corvane::testing::TempHome home{"skills"};
  // Initialised from home and therefore declared after it. The ws and builtin paths stay empty
  // until SetUp fills them.
  fs::path root = home.root(), ws, builtin;
};

}  // namespace

TEST_F(SkillsTest, DiscoveryAvailabilityAndDisabled) {
  // The same name is written to both folders to show that the workspace copy hides the built-in
  // one. The ampersand is there for the escaping in the summary.
  skill(ws / "skills", "weather", "---\ndescription: Fetch weather & alerts\n---\nmine");
  skill(builtin, "weather", "---\ndescription: builtin weather\n---\ntheirs");
  skill(builtin, "github",
        "---\ndescription: GitHub\nmetadata: {\"corvane\": {\"requires\": "
        "{\"bins\": [\"gh-not-installed-here\"]}, \"always\": true}}\n---\nx");
  skill(builtin, "hidden", "no front matter");
  agent::SkillsLoader loader(ws, builtin, {"hidden"});

  auto all = loader.list_all_skills();
  // Weather counts once, and the unavailable and disabled skills are still included, which gives
  // three.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "weather");
  EXPECT_EQ(all[0].source, "workspace");
  EXPECT_EQ(*loader.load_skill("weather"), "---\ndescription: Fetch weather & alerts\n---\nmine");
  EXPECT_EQ(loader.list_skills(true).size(), 1u);  // github unavailable, hidden disabled

  const std::string summary = loader.build_skills_summary();
  // The disabled skill is left out, while the unavailable one stays and gains a line naming the
  // missing program. The ampersand has to come out as &amp; because the summary is XML.
  EXPECT_EQ(summary,
            "<skills>\n"
            "  <skill available=\"true\">\n"
            "    <name>weather</name>\n"
            "    <description>Fetch weather &amp; alerts</description>\n"
            "    <location>" +
                (ws / "skills/weather/SKILL.md").string() +
                "</location>\n"
                "  </skill>\n"
                "  <skill available=\"false\">\n"
                "    <name>github</name>\n"
                "    <description>GitHub</description>\n"
                "    <location>" +
                (builtin / "github/SKILL.md").string() +
                "</location>\n"
                "    <requires>CLI: gh-not-installed-here</requires>\n"
                "  </skill>\n"
                "</skills>");
  EXPECT_TRUE(loader.get_always_skills().empty());  // unavailable skills are never always-on
  EXPECT_EQ(loader.build_skill_route_index().find("hidden"), std::string::npos);
}

TEST_F(SkillsTest, AlwaysOnRules) {
  // The four skills each test one source of the flag. In a it comes from the openclaw metadata, in
  // b an empty corvane object takes precedence and hides it, in c it is a plain front matter key,
  // and in d unreadable metadata counts as not set.
  skill(builtin, "a", "---\nmetadata: {\"openclaw\": {\"always\": true}}\n---\nA");
  skill(builtin, "b", "---\nmetadata: {\"corvane\": {}, \"openclaw\": {\"always\": true}}\n---\nB");
  skill(builtin, "c", "---\nalways: yes\n---\nC");
  skill(builtin, "d", "---\nmetadata: {not json\n---\nD");
  agent::SkillsLoader loader(ws, builtin);
  EXPECT_EQ(loader.get_always_skills(), (std::vector<std::string>{"a", "c"}));
  // The missing skill is skipped without leaving an extra separator, and each text appears without
  // its front matter.
  EXPECT_EQ(loader.load_skills_for_context({"a", "missing", "c"}),
            "### Skill: a\n\nA\n\n---\n\n### Skill: c\n\nC");
}

TEST_F(SkillsTest, RouteIndexHints) {
  // "text" occurs twice in the description so that the hints can show it once.
  skill(builtin, "pdf-tools", "---\ndescription: Extract text from PDF text files\n---\n");
  skill(builtin, "notes",
        "---\ndescription: 整理会议 记录\nmetadata: {\"corvane\": "
        "{\"triggers\": [\"--todo--\", \"ab\"], \"scope\": \"notes.md\"}}\n---\n");
  agent::SkillsLoader loader(ws, builtin);
  // The result is ordered by name and not by creation, so index 0 is notes and index 1 is
  // pdf-tools in the checks below.
  auto skills = loader.list_skills(false);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(loader.skill_hints(skills[1], 10),
            (std::vector<std::string>{"pdf-tools", "Extract", "text", "from", "PDF", "files"}));
  EXPECT_EQ(loader.skill_hints(skills[0], 10),
            (std::vector<std::string>{"notes", "整理会议", "记录", "todo", "notes.md"}));
  // The second argument caps the number of hints, and the skill's own name takes the first place.
  EXPECT_EQ(loader.skill_hints(skills[1], 2), (std::vector<std::string>{"pdf-tools", "Extract"}));
  EXPECT_EQ(loader.build_skill_route_index(),
            "- notes: 整理会议 记录 | hints: notes, 整理会议, 记录, todo, notes.md | source: "
            "builtin | path: " +
                skills[0].path +
                "\n- pdf-tools: Extract text from PDF text files | hints: pdf-tools, "
                "Extract, text, from, PDF, files | source: builtin | path: " +
                skills[1].path);
}

TEST_F(SkillsTest, LoadSkillRefusesPathNames) {
  skill(builtin, "ok", "text");
  // This is the file that a lookup of ".." inside builtin would reach. Without it, the lookup
  // would find nothing even if the name were accepted.
  corvane::util::write_file_atomic(root / "SKILL.md", "outside");
  agent::SkillsLoader loader(ws, builtin);
  for (const char* bad : {"", ".", "..", "../", "a/b", "..\\x"})
    EXPECT_FALSE(loader.load_skill(bad).has_value()) << bad;
  EXPECT_EQ(loader.load_skill("ok"), "text");
}

// The loader keeps the texts it read; every way a skill file can change must show through.
TEST_F(SkillsTest, ChangedFilesAreReadAgain) {
  skill(builtin, "notes", "---\ndescription: first version\n---\nbody A");
  agent::SkillsLoader loader(ws, builtin);
  agent::SkillsLoader copy = loader;  // copies share what was read
  EXPECT_EQ(loader.description_of("notes"), "first version");
  EXPECT_EQ(copy.description_of("notes"), "first version");

  // Rewritten in place with the same length: only the modification time tells.
  fs::path file = builtin / "notes" / "SKILL.md";
  {
    // The stream lives in its own block so that it is flushed and closed before the time is set. A
    // later flush would change the modification time again.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "---\ndescription: other version\n---\nbody B";
  }
  // UTIME_OMIT leaves the access time alone. The fixed modification time guarantees a difference,
  // which two quick writes might not give on a file system with coarse timestamps.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(loader.description_of("notes"), "other version");
  EXPECT_EQ(*loader.load_skill("notes"), "---\ndescription: other version\n---\nbody B");

  // Replaced by a new file, and a workspace skill of the same name that appears later wins.
  skill(builtin, "notes", "---\ndescription: replaced\n---\nC");
  // Asked through the copy this time, so the shared cache has to notice the change whichever
  // loader is used.
  EXPECT_EQ(copy.description_of("notes"), "replaced");
  skill(ws / "skills", "notes", "---\ndescription: the user's own\n---\nD");
  // The workspace folder has to be checked again on each lookup. A loader that remembered where it
  // last found the skill would keep returning the built-in text.
  EXPECT_EQ(loader.description_of("notes"), "the user's own");

  // Removed: gone from the loader too.
  fs::remove_all(ws / "skills" / "notes");
  fs::remove_all(builtin / "notes");
  EXPECT_FALSE(loader.load_skill("notes").has_value());
}

TEST(FrontMatter, ParsingAndRemoval) {
  // Both quote styles are removed, the value is split at the first colon so "a: b" survives, and
  // the line without a colon is skipped, leaving two entries.
  auto fm = agent::parse_front_matter("---\nname: 'x'\ndescription: \"a: b\"\nno colon\n---\nbody");
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ(fm->at("name"), "x");
  EXPECT_EQ(fm->at("description"), "a: b");
  EXPECT_EQ(fm->size(), 2u);
  EXPECT_FALSE(agent::parse_front_matter("body only").has_value());
  EXPECT_EQ(agent::strip_front_matter("---\nname: x\n---\n\n  body\n"), "body");
  // Without a closing marker there is no front matter to remove, so the text comes back unchanged.
  EXPECT_EQ(agent::strip_front_matter("---\nunterminated"), "---\nunterminated");
}

TEST(BuiltinSkills, ShippedSkillsAreDiscovered) {
  auto dir = agent::builtin_skills_dir();
  // The workspace path is one that this test doesn't create, so that the skills found come from
  // the shipped folder.
  agent::SkillsLoader loader(fs::temp_directory_path() / "corvane-no-workspace", dir);
  auto all = loader.list_all_skills();
  std::vector<std::string> names;
  for (auto& s : all) names.push_back(s.name);
  // Only these names are required, so shipping further skills doesn't break the test.
  for (const char* expected : {"cron", "memory", "skill-creator", "weather"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  auto always = loader.get_always_skills();
  EXPECT_NE(std::find(always.begin(), always.end(), "memory"), always.end());
}
