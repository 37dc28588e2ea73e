/*
 * Exercises a project store that keeps its records as a JSON array in one file, checking both what
 * calls return and what the file holds. A hand-driven clock sets the timestamps that decide
 * listing order, so tests advance it between changes whose order matters. Refused calls are
 * compared as "status: message" text and must leave the file untouched. A file the store cannot
 * use is renamed with a ".corrupt-" mark, after which the store starts again from empty.
 */
#include "corvane/records/project_store.hpp"

#include <gtest/gtest.h>

#include "corvane/log/log.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::records::ProjectRecord;
using corvane::records::ProjectStore;

namespace {

// "status: message" of the store error a call fails with; "" when it does not fail.
template <class F>
std::string failure_of(F&& f) {
  // Catches just the project's own error type; anything else escapes and fails the test instead of
  // being mistaken for a refusal.
  try {
    f();
  } catch (const corvane::Error& e) {
    return std::to_string(e.status()) + ": " + e.what();
  }
  return "";
}

class ProjectStoreTest : public ::testing::Test {
 protected:
  std::vector<std::string> listed_names() {
    std::vector<std::string> out;
    for (const auto& p : store.list_projects()) out.push_back(p.name);
    return out;
  }
  // Looks in the directory that holds the store's file, where damaged copies are put beside it.
  // Directory order is unspecified, so callers check the count before using an element.
  std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(store.file_path().parent_path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        out.push_back(e.path());
    return out;
  }

  corvane::testing::TempHome home{"projects"};
  corvane::testing::ManualClock clock;
  // Declared last because it is built from home and the clock's address; being destroyed first, it
  // never outlives either.
  ProjectStore store{home.workspace(), &clock};
};

}  // namespace

TEST_F(ProjectStoreTest, CreateWritesTheFileInOrderOfCreation) {
  EXPECT_TRUE(fs::is_directory(home.workspace() / "projects"));
  EXPECT_TRUE(store.list_projects().empty());
  EXPECT_FALSE(fs::exists(store.file_path())) << "listing creates no file";

  ProjectRecord a = store.create_project("  Alpha  ");
  // The clock moves only when told to. Without this step both projects would carry the same time
  // and the newest-first listing below would have nothing to sort by.
  clock.advance(std::chrono::seconds(1));
  ProjectRecord b = store.create_project("Бета");
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.created_at, a.updated_at);
  // Five characters of "proj_" plus ten lowercase hex digits; the search below starts at index 5
  // to skip the prefix.
  ASSERT_EQ(a.id.size(), 15u);
  EXPECT_EQ(a.id.substr(0, 5), "proj_");
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a.id, b.id);

  std::string text = corvane::util::read_file(store.file_path());
  EXPECT_NE(text.find("Бета"), std::string::npos) << "non-ASCII written as UTF-8";
  json::Array arr = json::parse(text).as_array();
  ASSERT_EQ(arr.size(), 2u);
  // The file keeps creation order, Alpha first, while list_projects returns the reverse here.
  EXPECT_EQ(arr[0].at("id"), a.id.c_str());
  std::vector<std::string> keys;
  for (auto& kv : arr[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "updated_at"}));

  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Бета", "Alpha"}));
  EXPECT_EQ(store.get_project(a.id)->name, "Alpha");
  EXPECT_EQ(store.get_project("proj_missing"), std::nullopt);
}

TEST_F(ProjectStoreTest, NamesAreTrimmedNonEmptyAndUniqueIgnoringCase) {
  ProjectRecord a = store.create_project("Alpha");
  clock.advance(std::chrono::seconds(1));
  ProjectRecord b = store.create_project("Beta");
  clock.advance(std::chrono::seconds(1));
  store.create_project("Ωmega");
  // Baseline for the table below: after each refused call the file must still match it byte for
  // byte.
  std::string before = corvane::util::read_file(store.file_path());

  struct Case {
    const char* label;
    std::function<void()> call;
    std::string failure;
  };
  // The expected messages quote the name trimmed but in the caller's own case, so "  alpha " is
  // reported as 'alpha'. The missing id with a taken name gives 400, not 404, which fixes the
  // order of checks: the name is judged before the id is looked up.
  for (const Case& c : std::vector<Case>{
           {"duplicate with blanks", [&] { store.create_project("  alpha "); },
            "400: Project 'alpha' already exists"},
           {"duplicate beyond ASCII", [&] { store.create_project("ωMEGA"); },
            "400: Project 'ωMEGA' already exists"},
           {"empty", [&] { store.create_project(" \t\n"); }, "400: Project name cannot be empty"},
           {"rename onto another", [&] { store.rename_project(a.id, "BETA"); },
            "400: Project 'BETA' already exists"},
           {"rename missing onto a taken name", [&] { store.rename_project("proj_x", "beta"); },
            "400: Project 'beta' already exists"},
           {"rename missing", [&] { store.rename_project("proj_x", "Gamma"); },
            "404: Project not found"},
           {"rename to empty", [&] { store.rename_project(a.id, ""); },
            "400: Project name cannot be empty"},
           {"delete missing", [&] { store.delete_project("proj_x"); }, "404: Project not found"},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure_of(c.call), c.failure);
    EXPECT_EQ(corvane::util::read_file(store.file_path()), before) << "nothing is written";
  }

  // Renaming to its own name in other case succeeds and moves it to the top.
  clock.advance(std::chrono::seconds(1));
  // The uniqueness check has to leave out the record being renamed, or "ALPHA" would collide with
  // its own "Alpha".
  ProjectRecord renamed = store.rename_project(a.id, "ALPHA");
  EXPECT_EQ(renamed.name, "ALPHA");
  EXPECT_EQ(renamed.created_at, a.created_at);
  EXPECT_GT(renamed.updated_at, a.updated_at);
  // Ordered by last update, not creation: ALPHA was renamed at second 3, Ωmega was made at second
  // 2 and Beta at second 1.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"ALPHA", "Ωmega", "Beta"}));

  EXPECT_EQ(store.delete_project(b.id).name, "Beta");
  EXPECT_EQ(failure_of([&] { store.delete_project(b.id); }), "404: Project not found");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"ALPHA", "Ωmega"}));
}

TEST_F(ProjectStoreTest, DamagedFileIsMovedAsideNotOverwritten) {
  corvane::log::Capture logs;
  // Three kinds of damage: JSON cut off midway, valid JSON that is an object rather than an array,
  // and an array whose record lacks its timestamps.
  for (const std::string& bad :
       {std::string("[{\"id\": \"proj_1\", \"name\""), std::string("{\"id\": \"proj_1\"}"),
        std::string("[{\"id\": \"proj_1\", \"name\": \"A\"}]")}) {
    SCOPED_TRACE(bad);
    // Clears the copy left by the previous round, so that exactly one is expected below.
    for (auto& p : corrupt_copies()) fs::remove(p);
    corvane::util::write_file_atomic(store.file_path(), bad);

    // The first call after the damage fails instead of quietly starting afresh, so the caller
    // learns where the old data went: the message and the error log both carry the copy's path.
    std::string failure = failure_of([&] { store.create_project("New"); });
    EXPECT_EQ(failure.substr(0, 5), "500: ");
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(failure.find(copies[0].string()), std::string::npos);
    EXPECT_TRUE(logs.contains("error", copies[0].string()));
    EXPECT_EQ(corvane::util::read_file(copies[0]), bad);
    EXPECT_FALSE(fs::exists(store.file_path())) << "the failing create wrote nothing";

    // The store goes on from no projects; the damaged copy stays as it was.
    store.create_project("New");
    EXPECT_EQ(listed_names(), std::vector<std::string>{"New"});
    EXPECT_EQ(corvane::util::read_file(copies[0]), bad);
  }
}
