// Whole-file rewrites that a crash cannot leave half done or littered, and cross-process locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "corvane/util/file_lock.hpp"
#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A pid that belonged to a process which has exited and been reaped.
pid_t finished_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The file names under `dir` that process `pid` has open (unnamed files show as "#<inode>").
std::vector<std::string> open_files_in(pid_t pid, const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && target.string().starts_with(dir.string() + "/")) out.push_back(target);
  }
  return out;
}

TEST(WriteFileAtomic, WriterKilledMidWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempHome home("fs-kill");
  const fs::path dir = home.root() / "store";
  const fs::path target = dir / "data.json";
  fs::create_directories(dir);
  std::ofstream(target) << "old";
  const std::string big(32 << 20, 'x');

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) write_file_atomic(target, big);
  }
  // Wait until the writer has its temporary open, then kill it.
  std::vector<std::string> open;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open.empty() && std::chrono::steady_clock::now() < give_up) {
    open = open_files_in(child, dir);
    if (open.empty()) std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(open.empty()) << "the writer never had its temporary open";

  // The target is whole: the old text or one complete new version.
  std::string now = read_file(target);
  EXPECT_TRUE(now == "old" || now == big) << now.size();
  // An unnamed temporary vanished with the process; a named one is recognisable as the dead
  // writer's and goes with this process's first write into the directory.
  const std::string dead_prefix = "data.json.tmp-" + std::to_string(child) + "-";
  for (const auto& name : names_in(dir))
    EXPECT_TRUE(name == "data.json" || name.starts_with(dead_prefix)) << name;
  write_file_atomic(target, "new");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"data.json"})) << open.front();
  EXPECT_EQ(read_file(target), "new");
}

TEST(WriteFileAtomic, FirstWriteRemovesOnlyTemporariesOfWritersThatAreGone) {
  testing::TempHome home("fs-stale");
  const fs::path dir = home.root() / "sessions";
  fs::create_directories(dir);
  const std::string dead = std::to_string(finished_pid());
  const std::string parent = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string name;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"a.jsonl.tmp-" + dead + "-0123456789ab", true},     // writer gone
      {"b.json.tmp-" + dead + "-fedcba987654", true},      // any target name
      {"a.jsonl.tmp-" + parent + "-0123456789ab", false},  // writer still running
      {"a.jsonl.tmp-" + self + "-0123456789ab", false},    // this process: may be writing now
      {"a.jsonl.tmp-" + dead + "-XYZ", false},             // not our name pattern
      {"a.jsonl.tmp-" + dead, false},
      {"notes.tmp-draft", false},
      {"a.jsonl", false},
  };
  for (const auto& row : rows) std::ofstream(dir / row.name) << "left";
  write_file_atomic(dir / "c.jsonl", "{}");
  for (const auto& row : rows) EXPECT_EQ(!fs::exists(dir / row.name), row.removed) << row.name;
  EXPECT_EQ(read_file(dir / "c.jsonl"), "{}");
}

TEST(WriteFileAtomic, ModeIsExactAndFailuresKeepThePreviousFile) {
  testing::TempHome home("fs-mode");
  const fs::path target = home.root() / "deep" / "er" / "secret.json";
  write_file_atomic(target, "one", 0600);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(target), "one");
  if (::geteuid() != 0) {  // permission bits do not stop root
    fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(target, "two"), std::system_error);
    fs::permissions(target.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(target), "one");
    EXPECT_EQ(names_in(target.parent_path()), (std::set<std::string>{"secret.json"}));
  }
}

TEST(FileLock, ExcludesOtherHoldersAndIsFreedWhenTheHolderDies) {
  testing::TempHome home("fs-lock");
  const fs::path lock_file = home.root() / "new-dir" / "s.jsonl.lock";
  {
    FileLock first = FileLock::acquire(lock_file);
    EXPECT_TRUE(first.held());
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second holder in the same process is refused too (locks are per open file).
    EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());
    first.release();
    EXPECT_FALSE(first.held());
    auto again = FileLock::try_acquire(lock_file);
    ASSERT_TRUE(again.has_value());
    FileLock moved = std::move(*again);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(again->held());
    EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());
  }
  // Another process holds it until it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock held = FileLock::acquire(lock_file);
    char c = 'y';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  FileLock after = FileLock::acquire(lock_file);  // would block forever if the lock survived
  EXPECT_TRUE(after.held());
}

}  // namespace
}  // namespace corvane::util
