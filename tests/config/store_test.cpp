// The configuration service: snapshots, reloads on change, saves, overlays and notifications.
#include "corvane/config/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// Runs a ConfigStore on a real file in a temporary home and checks which snapshot a reader sees
// after outside edits, a failed read and the store's own save. Each test writes the file before it
// builds the store, so the first reload has a known state to compare with. After that it changes
// the file or calls save(), then looks at current() and at what reload_if_changed() returned.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // The model is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
  void write(const std::string& model) {
    util::write_file_atomic(path_, R"({"agents": {"defaults": {"model": ")" + model + R"("}}})",
                            0600);
  }
  corvane::testing::TempHome home_{"store"};
  // Built from home_, which therefore has to be declared first.
  fs::path path_ = home_.config_path();
};

TEST_F(ConfigStoreTest, ReloadsOnlyWhenTheFileChanged) {
  write("first");
  ConfigStore store(path_);
  auto before = store.current();
  EXPECT_EQ(before->agents.defaults.model, "first");
  EXPECT_FALSE(store.reload_if_changed());
  EXPECT_EQ(store.current(), before);  // the same snapshot, nothing re-read

  // The new name also has a different length, so the edit shows in the file size even if both
  // writes get the same timestamp.
  write("second-model");
  EXPECT_TRUE(store.reload_if_changed());
  EXPECT_EQ(store.current()->agents.defaults.model, "second-model");
  EXPECT_EQ(before->agents.defaults.model, "first");  // a snapshot held by a reader stays put
  EXPECT_FALSE(store.reload_if_changed());
  // Of the three reload calls only one found a change; the initial load is not counted.
  EXPECT_EQ(store.generation(), 1u);
}

TEST_F(ConfigStoreTest, ReadErrorKeepsTheSnapshotAndIsRetried) {
  write("kept");
  ConfigStore store(path_);
  fs::remove(path_);
  // A directory at the path makes the read throw instead of looking like an edit.
  fs::create_directories(path_);  // unreadable as a file
  EXPECT_ANY_THROW(store.reload_if_changed());
  EXPECT_EQ(store.current()->agents.defaults.model, "kept");
  fs::remove(path_);
  write("fixed");
  EXPECT_TRUE(store.reload_if_changed());
  EXPECT_EQ(store.current()->agents.defaults.model, "fixed");
}

TEST_F(ConfigStoreTest, SaveWritesAtomicallyNotifiesAndKeepsTheOverlayOutOfTheFile) {
  write("on-disk");
  ConfigStore store(path_, [](Config& c) { c.agents.defaults.workspace = "/tmp/override"; });
  EXPECT_EQ(store.current()->agents.defaults.workspace, "/tmp/override");

  std::vector<std::string> seen;
  auto id = store.subscribe(
      [&seen](const ConfigStore::Snapshot& s) { seen.push_back(s->agents.defaults.model); });
  Config next = *store.current();
  next.agents.defaults.model = "saved";
  // The copy came from a snapshot with the overlay applied, so it still holds /tmp/override.
  // Without this line the test itself would pass the override to save().
  next.agents.defaults.workspace = "~/.corvane/workspace";
  store.save(next);
  EXPECT_EQ(seen, std::vector<std::string>{"saved"});
  EXPECT_EQ(store.current()->agents.defaults.workspace, "/tmp/override");
  EXPECT_FALSE(store.reload_if_changed());  // our own save is not a change from outside

  std::string text = util::read_file(path_);
  EXPECT_NE(text.find("\"saved\""), std::string::npos);
  EXPECT_EQ(text.find("/tmp/override"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store.unsubscribe(id);
  write("edited-outside");
  EXPECT_TRUE(store.reload_if_changed());
  // The reload did replace the snapshot, but the removed subscriber still has only the "saved"
  // entry.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(store.current()->agents.defaults.workspace, "/tmp/override");
}

TEST_F(ConfigStoreTest, StartingFromGivenSettingsCountsOnlyLaterEdits) {
  write("file");
  Config initial;
  initial.agents.defaults.model = "given";
  ConfigStore store(path_, initial);
  // The file says "file" and the store "given"; the file as it stood at construction is the
  // baseline.
  EXPECT_FALSE(store.reload_if_changed());
  EXPECT_EQ(store.current()->agents.defaults.model, "given");
  write("edited-later");
  EXPECT_TRUE(store.reload_if_changed());
  EXPECT_EQ(store.current()->agents.defaults.model, "edited-later");
}

}  // namespace
}  // namespace corvane::config
