// A writer killed with SIGKILL in the middle of its work loses nothing it had acknowledged, and
// leaves files that parse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "corvane/records/attachment_store.hpp"
#include "corvane/records/project_store.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = corvane::json;

namespace {

// Runs `step(i)` for i = 0, 1, ... in a child process, which writes the line that step returns
// to a pipe after each completed step. The parent kills the child with SIGKILL once it has read
// `acks` lines and returns every complete line it received.
std::vector<std::string> run_and_kill(int start, int acks,
                                      const std::function<std::string(int)>& step) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    for (int i = start;; ++i) {
      std::string line = step(i) + "\n";
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ::_exit(1);
    }
  }
  ::close(fds[1]);
  std::string received;
  char buf[4096];
  auto complete_lines = [&] { return std::count(received.begin(), received.end(), '\n'); };
  while (complete_lines() < acks) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Whatever the child acknowledged before it died counts too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child was still writing when it was killed";
  std::vector<std::string> lines = corvane::util::split(received, "\n");
  lines.pop_back();  // the unterminated rest
  return lines;
}

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos)
      out.push_back(e.path());
  return out;
}

std::string content_for(int i) { return "attachment body " + std::to_string(i); }

}  // namespace

TEST(CrashSafety, KilledIndexWriterKeepsEveryAcknowledgedAttachment) {
  corvane::testing::TempHome home("crash-index");
  fs::path workspace = home.workspace();
  std::map<std::string, int> acknowledged;  // id -> step
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto lines = run_and_kill(next, 40, [&](int i) {
      static std::unique_ptr<corvane::records::AttachmentStore> store;
      if (!store) store = std::make_unique<corvane::records::AttachmentStore>(workspace);
      json::Object ref =
          store->create_generated("web:crash", "f" + std::to_string(i) + ".txt", content_for(i));
      return std::string(ref.at("id").as_string()) + " " + std::to_string(i);
    });
    ASSERT_GE(lines.size(), 40u);
    for (const auto& line : lines) {
      auto parts = corvane::util::split(line, " ");
      ASSERT_EQ(parts.size(), 2u) << line;
      acknowledged[parts[0]] = std::stoi(parts[1]);
      next = std::max(next, std::stoi(parts[1]) + 2);
    }

    corvane::records::AttachmentStore store(workspace);
    // The index parses as it is: nothing was moved aside.
    json::Value index = json::parse(corvane::util::read_file(store.index_path()));
    ASSERT_TRUE(index.is_object());
    EXPECT_TRUE(corrupt_copies(store.uploads_root()).empty());
    for (const auto& [id, step] : acknowledged) {
      auto record = store.get_record(id);
      ASSERT_TRUE(record.has_value()) << id;
      EXPECT_EQ(record->name, "f" + std::to_string(step) + ".txt");
      EXPECT_EQ(corvane::util::read_file(record->storage_path), content_for(step));
    }
  }
}

TEST(CrashSafety, KilledProjectWriterKeepsEveryAcknowledgedProject) {
  corvane::testing::TempHome home("crash-projects");
  fs::path workspace = home.workspace();
  std::vector<std::string> acknowledged;
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto lines = run_and_kill(next, 40, [&](int i) {
      static std::unique_ptr<corvane::records::ProjectStore> store;
      if (!store) store = std::make_unique<corvane::records::ProjectStore>(workspace);
      return store->create_project("project " + std::to_string(i)).name;
    });
    ASSERT_GE(lines.size(), 40u);
    acknowledged.insert(acknowledged.end(), lines.begin(), lines.end());
    // The child may have finished one more step it could not acknowledge: skip past it.
    for (const auto& name : lines) next = std::max(next, std::stoi(name.substr(8)) + 2);

    corvane::records::ProjectStore store(workspace);
    std::vector<std::string> names;
    for (const auto& p : store.list_projects()) names.push_back(p.name);
    EXPECT_TRUE(corrupt_copies(workspace / "projects").empty());
    for (const auto& name : acknowledged)
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}
