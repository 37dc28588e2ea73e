// The custom voice list in the workspace: reading what is there, atomic rewrites, and a damaged
// file kept aside instead of being overwritten.
#include "corvane/creative/voice_clone_store.hpp"

#include <gtest/gtest.h>

#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::creative {
namespace {

namespace fs = std::filesystem;

// Exercises VoiceCloneStore on a temporary workspace and checks both what it returns and what
// lands on disk. Records built by one helper go in through upsert, or raw text is written straight
// to store.path(), and the result is read back through the store or by parsing the file. The
// damaged-file test also looks in the workspace directory for copies set aside. Reads leave a bad
// file in place; the next write moves it.
VoiceCloneRecord voice(std::string id, std::string created, std::string source = "clone") {
  VoiceCloneRecord r;
  r.voice_id = std::move(id);
  r.model = "speech-2.8-hd";
  r.provider = "minimax";
  r.created_at = std::move(created);
  r.source = std::move(source);
  return r;
}

// Matches on the prefix only, since what follows the dash varies. The scan doesn't descend into
// subdirectories, and its order is unspecified, so callers should rely on the count.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("voice_clones.json.corrupt-"))
      out.push_back(e.path());
  return out;
}

TEST(VoiceCloneStore, ListsNewestFirstAndRewritesWholeOnChanges) {
  testing::TempHome home("voices");
  VoiceCloneStore store(home.workspace());
  store.upsert(voice("voiceAAAA1", "2026-05-01T08:30:12Z"));
  store.upsert(voice("voiceBBBB2", "2026-05-02T08:30:12Z", "design"));
  VoiceCloneRecord changed = voice("voiceAAAA1", "2026-05-01T08:30:12Z");
  changed.preview_text = "你好";
  changed.extra.insert_or_assign("note", "x");
  // Same id as the first record, so this replaces it: the count stays at two and the entry keeps
  // its place in the file.
  store.upsert(changed);

  std::vector<VoiceCloneRecord> all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].voice_id, "voiceBBBB2");
  // The filter compares source: voiceBBBB2 was saved as "design" and drops out, leaving the one
  // default "clone".
  EXPECT_EQ(store.list("clone").size(), 1u);
  EXPECT_EQ(store.get("voiceAAAA1")->preview_text, "你好");

  // The file: an array, keys in their fixed order, non-ASCII as is, extra only when present.
  json::Value doc = json::parse(util::read_file(store.path()));
  ASSERT_TRUE(doc.is_array());
  // File order differs from list order: voiceAAAA1 is still at index 0 here, while list() puts the
  // newer voiceBBBB2 first.
  const json::Object& first = doc.as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"voice_id", "model", "provider", "created_at",
                                            "preview_text", "source_filename", "demo_audio_url",
                                            "demo_attachment_id", "last_kept_alive_at", "notes",
                                            "source", "display_name", "extra"}));
  EXPECT_EQ(json::find(doc.as_array()[1], "extra"), nullptr);
  EXPECT_NE(util::read_file(store.path()).find("你好"), std::string::npos);

  testing::ManualClock clock;
  VoiceCloneStore timed(home.workspace(), &clock);
  EXPECT_EQ(timed.mark_kept_alive("voiceAAAA1", "2026-06-01T00:00:00Z").last_kept_alive_at,
            "2026-06-01T00:00:00Z");
  // An unknown id throws here, whereas remove() reports it with an empty optional.
  EXPECT_THROW(timed.mark_kept_alive("nobodyHere"), NotFound);
  EXPECT_EQ(store.remove("voiceAAAA1")->voice_id, "voiceAAAA1");
  EXPECT_FALSE(store.remove("voiceAAAA1").has_value());
  EXPECT_EQ(store.list().size(), 1u);
}

TEST(VoiceCloneStore, ADamagedFileReadsEmptyAndIsKeptAside) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The first case is valid JSON of the wrong shape, the second is cut off mid-value; both must
  // count as damage.
  for (const Case& c : std::vector<Case>{{"object", R"({"voice_id": "voiceAAAA1"})"},
                                         {"broken", R"([{"voice_id": )"}}) {
    // A fresh home per case, so the count of set-aside copies below covers this case alone.
    testing::TempHome home("voices");
    VoiceCloneStore store(home.workspace());
    util::write_file_atomic(store.path(), c.content);
    EXPECT_TRUE(store.list().empty()) << c.name;
    EXPECT_TRUE(corrupt_copies(home.workspace()).empty()) << "reading moves nothing";
    store.upsert(voice("voiceCCCC3", "2026-05-03T00:00:00Z"));
    json::Value doc = json::parse(util::read_file(store.path()));
    ASSERT_TRUE(doc.is_array()) << c.name;
    EXPECT_EQ(doc.as_array().size(), 1u);
    auto aside = corrupt_copies(home.workspace());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(util::read_file(aside[0]), c.content);
  }
}

TEST(VoiceCloneStore, EntriesAreReadLeniently) {
  testing::TempHome home("voices");
  VoiceCloneStore store(home.workspace());
  // The first three entries are dropped for lacking a usable voice_id. The fourth survives its bad
  // fields: a number as preview_text reads as unset, a blank source becomes "clone", a missing
  // model stays empty and a missing created_at is filled in.
  util::write_file_atomic(store.path(), R"([
    "not an object",
    {"model": "m"},
    {"voice_id": ""},
    {"voice_id": "voiceDDDD4", "preview_text": 5, "source": "  ", "extra": {"n": 1, "s": "t"}}
  ])");
  auto all = store.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].source, "clone");
  EXPECT_FALSE(all[0].preview_text.has_value());
  EXPECT_EQ(all[0].model, "");
  EXPECT_FALSE(all[0].created_at.empty());
  EXPECT_EQ(all[0].extra.size(), 2u);
}

TEST(VoiceCloneStore, TimesAreUtcToTheSecondWithZ) {
  // The extra 900 ms show that the fraction is cut, not rounded: 12.9 s prints as 12.
  auto when = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + std::chrono::hours(8) +
              std::chrono::minutes(30) + std::chrono::seconds(12) + std::chrono::milliseconds(900);
  EXPECT_EQ(utc_seconds(when), "2026-05-01T08:30:12Z");
}

}  // namespace
}  // namespace corvane::creative
