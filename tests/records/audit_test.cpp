/*
 * Passes events to an audit logger in a temporary workspace and checks what reaches
 * logs/audit.jsonl on disk. The logger's config store and the fixture's switch meet in one
 * config.json, so a test can change the setting while a logger is alive. Results are read back
 * from the file, never from the logger.
 */
#include "corvane/records/audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::records::AuditLogger;

namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.workspace();
    corvane::config::set_config_path(dir / "config.json");
  }
  // Replaces the whole config file. A test that never calls this has no config written by the
  // fixture, and events are then still recorded, as the layout test shows.
  void set_enabled(bool on) {
    corvane::util::write_file_atomic(
        dir / "config.json",
        std::string(R"({"tools": {"auditEnabled": )") + (on ? "true" : "false") + "}}");
  }
  std::shared_ptr<corvane::config::ConfigStore> store() {
    return std::make_shared<corvane::config::ConfigStore>(dir / "config.json");
  }
  // A missing file counts as no lines. The newline ending the last record yields an empty last
  // part, which is dropped: "a\nb\n" gives a and b.
  std::vector<std::string> lines() {
    fs::path p = dir / "workspace/logs/audit.jsonl";
    if (!fs::exists(p)) return {};
    auto parts = corvane::util::split(corvane::util::read_file(p), "\n");
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  }
  corvane::testing::TempHome home{"audit"};  // forgets the config path set here at the end
  // Must stay below home, because its initialiser reads home.root().
  fs::path dir = home.root();
};

}  // namespace

TEST_F(AuditTest, LineLayoutAndMemberOrder) {
  AuditLogger audit(dir / "workspace", store());
  audit.record(
      "tool.exec.requested", "pending", "web:abc", "web", "abc", "web_user",
      json::Object{{"tool_id", "call_1"}, {"arguments", json::Object{{"command", "ls 目录"}}}});
  audit.record("storage.cleanup", "success", "", "", "", "system");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  // Matches the raw text, since parsing would hide spacing and member order. Group 1 is the
  // timestamp, group 2 the rest.
  ASSERT_TRUE(std::regex_match(got[0], m, std::regex(R"re(\{"timestamp": "([^"]+)", (.*)\})re")));
  EXPECT_TRUE(
      std::regex_match(m[1].str(), std::regex(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)re")));
  EXPECT_EQ(m[2].str(),
            R"("action": "tool.exec.requested", "outcome": "pending", "session_key": "web:abc", )"
            R"("channel": "web", "chat_id": "abc", "actor": "web_user", "details": {"tool_id": )"
            R"("call_1", "arguments": {"command": "ls 目录"}})");
  // Empty members are left out entirely.
  auto second = json::parse(got[1]).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : second) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "action", "outcome", "actor"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "workspace/logs/audit.jsonl").c_str(), &st), 0);
  // The mask strips the file type bits, leaving owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditTest, SwitchIsReadForEveryEvent) {
  AuditLogger audit(dir / "workspace", store());
  // Switched after the logger was built, so a value cached at construction would fail here.
  set_enabled(false);
  audit.record("session.deleted", "success");
  EXPECT_TRUE(lines().empty());
  set_enabled(true);
  audit.record("session.cleared", "success");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("session.cleared"), std::string::npos);
}

TEST_F(AuditTest, RecreatesLogsDirectoryAndTwoLoggersShareTheFile) {
  AuditLogger a(dir / "workspace", store());
  AuditLogger b(dir / "workspace", store());
  a.record("x.one", "success");
  // Deletes the file logger a has already written to. If a kept its old handle, x.three would go
  // to the unlinked file and be missing below.
  fs::remove_all(dir / "workspace/logs");
  b.record("x.two", "success");
  a.record("x.three", "success");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("x.two"), std::string::npos);
  EXPECT_NE(got[1].find("x.three"), std::string::npos);
}

TEST_F(AuditTest, UnwritableLogNeverThrows) {
  fs::create_directories(dir / "workspace/logs/audit.jsonl");  // a directory where the file goes
  AuditLogger audit(dir / "workspace", store());
  EXPECT_NO_THROW(audit.record("x.fail", "success"));
}
