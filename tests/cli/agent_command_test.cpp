// The built `corvane` binary against corvane-fake-llm, in a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "corvane/json/json.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/fs.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;

using corvane::testing::build_dir;

// corvane-fake-llm with a script, recording into `dir`; stopped on destruction.
class FakeLlm : public corvane::testing::FakeLlmProcess {
 public:
  // `script` is a JSON array of replies, handed out one per model request in order, so a test's
  // script has to hold as many entries as the requests it causes.
  FakeLlm(const fs::path& dir, const std::string& script)
      : FakeLlmProcess(build_dir(), dir, script) {}
};

using Outcome = corvane::testing::ShellOutcome;

// Each test gets its own HOME. The usual order is to start the fake model first, then call
// write_config() with its port, then run the binary, since the configuration must hold the address
// the fake listens on.
class AgentCommand : public ::testing::Test {
 protected:
  // The directory has to exist before write_config(), because an ofstream does not create missing
  // parent directories.
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(home_ / ".corvane");
  }

  // `extra_defaults` is pasted right after the closing quote of the workspace value, so non-empty
  // text must begin with a comma, as in `, "key": 1`.
  void write_config(int port, const std::string& extra_defaults = "") {
    std::string cfg = R"({"agents": {"defaults": {"provider": "custom", "model": "fake-model",
        "workspace": ")" +
                      (home_ / "ws").string() + "\"" + extra_defaults + R"(}},
        "providers": {"custom": {"apiKey": "test-key", "apiBase": "http://127.0.0.1:)" +
                      std::to_string(port) + R"(/v1"}}})";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a command is started.
    std::ofstream(home_ / ".corvane" / "config.json") << cfg;
  }

  // `env -i` empties the environment, so variables set on the developer's machine cannot change
  // what the command does.
  std::string env_prefix() const {
    return "env -i HOME=" + home_.string() + " PATH=/usr/bin:/bin TERM=dumb ";
  }

  // `shell` runs first in the same shell, e.g. to set a resource limit the command inherits.
  Outcome run(const std::string& args, const std::string& shell = "") const {
    // `shell` stands before `env`, which makes it run in the shell itself, where `ulimit` and
    // `trap` are builtins whose effect the binary inherits. Standard error is merged into the
    // output, so tests find messages and answers in one text and can compare their order.
    std::string cmd = shell + env_prefix() + CORVANE_BINARY + " " + args + " 2>&1";
    return corvane::testing::run_shell(cmd);
  }

  fs::path workspace() const { return home_ / "ws"; }

  corvane::testing::TempHome temp_{"e2e"};
  fs::path home_;
};

// A function despite its constant-like name: it builds the logo line, the answer and the blank
// line that follow each other in the default, non-interactive output.
const std::string kAnswerLayout(const std::string& answer) {
  return "\n" + std::string(corvane::kLogo) + " Corvane\n" + answer + "\n\n";
}

TEST_F(AgentCommand, OneShotPrintsTheAnswerAndSavesTheSession) {
  FakeLlm fake(home_, R"([{"text": "Hello from the fake."}])");
  write_config(fake.port());
  auto r = run("agent -m hello");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kAnswerLayout("Hello from the fake.")), std::string::npos) << r.out;

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].at("body").as_object();
  EXPECT_EQ(body.at("model").as_string(), "fake-model");
  const auto& messages = body.at("messages").as_array();
  // A fresh session has no history, so the request is just the system prompt and the new user
  // message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].as_object().at("role").as_string(), "system");
  std::string user = std::string(messages[1].as_object().at("content").as_string());
  EXPECT_NE(user.find("Channel: cli\nChat ID: direct"), std::string::npos) << user;
  // The typed text comes last, after the runtime block and a blank line; the stored form checked
  // below has the text only.
  EXPECT_TRUE(user.ends_with("\n\nhello")) << user;

  // The session file: metadata line, then the messages exactly as stored.
  std::ifstream in(workspace() / "sessions" / "cli_direct.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  auto meta = json::parse(lines[0]).as_object();
  EXPECT_EQ(meta.at("_type").as_string(), "metadata");
  EXPECT_EQ(meta.at("key").as_string(), "cli:direct");
  EXPECT_EQ(meta.at("last_consolidated").as_int64(), 0);
  // Keys are collected in the order they stand in the file, so this also fixes the order of
  // writing, not just which keys exist.
  std::vector<std::string> keys;
  for (const auto& kv : meta) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_type", "key", "created_at", "updated_at", "metadata",
                                            "last_consolidated"}));
  auto u = json::parse(lines[1]).as_object();
  EXPECT_EQ(u.at("role").as_string(), "user");
  EXPECT_EQ(u.at("content").as_string(), "hello");  // metadata blocks stripped
  EXPECT_TRUE(u.contains("timestamp"));
  auto a = json::parse(lines[2]).as_object();
  EXPECT_EQ(a.at("role").as_string(), "assistant");
  EXPECT_EQ(a.at("content").as_string(), "Hello from the fake.");
  // Starter files were created in the workspace.
  EXPECT_TRUE(fs::exists(workspace() / "AGENTS.md"));
}

// The script's four replies need four requests. Each of the first three replies calls a tool, and
// its result is the last message of the following request: the result of "c1" is in request 1,
// that of "c3" in request 3.
TEST_F(AgentCommand, ToolRoundTripSendsExactResultTextsBack) {
  FakeLlm fake(home_, R"([
    {"tool_calls": [{"id": "c1", "name": "write_file", "arguments": {"path": "notes.txt", "content": "alpha\nbeta\n"}}]},
    {"tool_calls": [{"id": "c2", "name": "read_file", "arguments": {"path": "notes.txt"}}]},
    {"tool_calls": [{"id": "c3", "name": "exec", "arguments": {"command": "cat notes.txt | wc -l"}}]},
    {"text": "All three worked."}
  ])");
  write_config(fake.port());
  auto r = run("agent -m 'do the file dance'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("All three worked."), std::string::npos) << r.out;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Uses EXPECT rather than ASSERT inside, because a fatal assertion returns without a value and
  // this lambda has to return a string.
  auto last_tool = [&](size_t i) {
    const auto& msgs = requests[i].at("body").as_object().at("messages").as_array();
    const auto& m = msgs.back().as_object();
    EXPECT_EQ(m.at("role").as_string(), "tool");
    return std::string(m.at("content").as_string());
  };
  // The raw string leaves `\n` to the JSON parser, which turns it into one line feed: "alpha\n" is
  // 6 bytes and "beta\n" 5, together 11.
  EXPECT_EQ(last_tool(1), "Successfully wrote 11 bytes to " + (workspace() / "notes.txt").string());
  EXPECT_EQ(last_tool(2), "1| alpha\n2| beta\n\n(End of file — 2 lines total)");
  // The first line feed is printed by `wc` itself; the other two set the exit code apart from the
  // output.
  EXPECT_EQ(last_tool(3), "2\n\n\nExit code: 0");
  EXPECT_EQ(corvane::util::read_file(workspace() / "notes.txt"), "alpha\nbeta\n");
}

// The script has no chat reply for "/new": its second entry is used up by the archiving request,
// which answers with a save_memory call.
TEST_F(AgentCommand, NewClearsTheSessionAndArchivesIt) {
  FakeLlm fake(home_, R"([
    {"text": "first"},
    {"tool_calls": [{"id": "m1", "name": "save_memory", "arguments": {"history_entry": "[2026-12-15 10:00] Said hello.", "memory_update": "# Facts\nUser says hello."}}]}
  ])");
  write_config(fake.port());
  // The two runs are separate processes that share only the files in HOME, so this one must
  // succeed or "/new" would find no conversation to archive.
  ASSERT_EQ(run("agent -m hello").status, 0);
  auto r = run("agent -m /new");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("New session started."), std::string::npos) << r.out;
  std::ifstream in(workspace() / "sessions" / "cli_direct.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 1u);  // only the metadata line is left
  // The background archive finished before the command exited.
  EXPECT_EQ(corvane::util::read_file(workspace() / "memory" / "MEMORY.md"),
            "# Facts\nUser says hello.");
  // The memory file must equal the update exactly, while the history file is searched for the
  // entry and the blank line that ends it.
  EXPECT_NE(corvane::util::read_file(workspace() / "memory" / "HISTORY.md")
                .find("[2026-12-15 10:00] Said hello.\n\n"),
            std::string::npos);
}

// The provider's error text takes the place of an answer on the output, and only the exit status
// tells a script that the turn failed.
TEST_F(AgentCommand, TurnEndingInAModelErrorPrintsTheAnswerAndExitsOne) {
  FakeLlm fake(home_, R"([{"status": 401, "body": "Incorrect API key"}])");
  write_config(fake.port());
  auto r = run("agent -m hi --no-markdown");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Incorrect API key"), std::string::npos) << r.out;
  EXPECT_EQ(fake.requests().size(), 1u);  // a 401 is not retried
}

// File-system failures end the command with status 1 and a message naming the path; the answer,
// when the model gave one, comes first.
TEST_F(AgentCommand, FileSystemFailuresExitOneNamingThePath) {
  // One failure case. `prepare` damages the home directory after the configuration was written.
  // `answered` tells whether the failure comes after the model's reply, as when saving the
  // session, or before it, as when reading the configuration.
  struct Row {
    const char* what;
    std::function<void(const fs::path& config)> prepare;
    std::string args;
    std::string names;  // a piece of the message: the path, and the cause
    std::string cause;
    bool answered;
    std::string shell = "";  // run before the command, in its shell
  };
  const fs::path config = home_ / ".corvane" / "config.json";
  const fs::path file_ws = home_ / "plain-file";
  std::vector<Row> rows = {
      {"config file is a directory",
       [](const fs::path& c) {
         // write_config() has already put a regular file here, and a directory cannot be created
         // under a name that is taken, so the file goes first.
         fs::remove(c);
         fs::create_directories(c);
       },
       "agent -m hi", config.string(), "Is a directory", false},
      {"config file is broken", [](const fs::path& c) { std::ofstream(c) << "{\"agents\": [1,"; },
       "agent -m hi", config.string(), "is broken", false},
      {"workspace is a file", [&](const fs::path&) { std::ofstream(file_ws) << "x"; },
       "agent -m hi -w " + file_ws.string(), file_ws.string(), "Not a directory", false},
      {"MEMORY.md is a directory",
       [&](const fs::path&) { fs::create_directories(workspace() / "memory" / "MEMORY.md"); },
       "agent -m hi", (workspace() / "memory" / "MEMORY.md").string(), "Is a directory", false},
  };
  // Writes that fail as on a full disk: a file-size limit stops every user, root too. The
  // session's history makes the file larger than the limit; the saved file stays as it was.
  const fs::path session = workspace() / "sessions" / "cli_direct.jsonl";
  std::string history =
      R"({"_type": "metadata", "key": "cli:direct", "metadata": {}, "last_consolidated": 0})"
      "\n";
  // Each line is 232 bytes for "user" and 237 for "assistant", so the 40 lines make 9,380 bytes.
  // `ulimit -f 8` allows 4,096 or 8,192 bytes, depending on whether the shell counts in units of
  // 512 or 1,024, so the file is too large either way.
  for (int i = 0; i < 40; ++i)
    history += R"({"role": ")" + std::string(i % 2 ? "assistant" : "user") + R"(", "content": ")" +
               std::string(200, 'x') + "\"}\n";
  // Going over the limit raises SIGXFSZ, which would kill the process. An ignored signal stays
  // ignored across exec, so the write fails with "File too large" instead and the command can
  // report it. The history itself is written by the test process, which has no such limit.
  rows.push_back({"writes past the file-size limit",
                  [&](const fs::path&) { corvane::util::write_file_atomic(session, history); },
                  "agent -m hi --no-markdown", session.string(), "File too large", true,
                  "ulimit -f 8; trap '' XFSZ; "});
  if (::geteuid() != 0) {  // permission bits do not stop root
    // Without the write bit the directory can still be listed and entered, so the turn gets its
    // answer and fails only when the session is to be saved.
    rows.push_back({"read-only sessions directory",
                    [&](const fs::path&) {
                      // The directory is created while its parent is still as usual, and the write
                      // permission is taken away afterwards.
                      fs::create_directories(workspace() / "sessions");
                      fs::permissions(workspace() / "sessions",
                                      fs::perms::owner_read | fs::perms::owner_exec);
                    },
                    "agent -m hi --no-markdown", (workspace() / "sessions").string(),
                    "Permission denied", true});
  }
  // Every row starts a new fake model with an unused reply and writes a new configuration, because
  // the cleanup of the row before removed it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeLlm fake(home_, R"([{"text": "The answer."}])");
    write_config(fake.port());
    // Must follow write_config(): two of the rows replace the file it wrote.
    row.prepare(config);
    auto r = run(row.args, row.shell);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(row.names), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row.cause), std::string::npos) << r.out;
    size_t answer = r.out.find("The answer.");
    EXPECT_EQ(answer != std::string::npos, row.answered) << r.out;
    // Both positions are offsets into the merged output, so a smaller one means printed earlier:
    // the user sees the answer before the error.
    if (row.answered) EXPECT_LT(answer, r.out.find(row.cause)) << r.out;
    // Only the file-size row sets `shell`. Its session file must be byte for byte the old history,
    // with no part of the failed rewrite in it.
    if (!row.shell.empty()) EXPECT_EQ(corvane::util::read_file(session), history);
    // Clean up for the next row.
    if (fs::exists(workspace() / "sessions"))
      fs::permissions(workspace() / "sessions", fs::perms::owner_all);
    // One row leaves a directory under this name, hence remove_all. The owner's permissions were
    // restored just before, since entries of a read-only directory cannot be deleted by an
    // ordinary user.
    fs::remove_all(config);
    fs::remove_all(file_ws);
    fs::remove_all(workspace());
  }
}

// A crash that cut off the last line of a session file costs that line only: the earlier turns
// still reach the model, the user is told which line was dropped, and the file as found is kept.
TEST_F(AgentCommand, SessionWithACutOffLastLineKeepsItsEarlierTurns) {
  FakeLlm fake(home_, R"([{"text": "Still with you."}])");
  write_config(fake.port());
  const fs::path file = workspace() / "sessions" / "cli_direct.jsonl";
  const std::string original =
      R"({"_type": "metadata", "key": "cli:direct", "metadata": {}, "last_consolidated": 0})"
      "\n"
      R"({"role": "user", "content": "What is my cat called?", "timestamp": "2026-01-01T10:00:00"})"
      "\n"
      R"({"role": "assistant", "content": "Your cat is called Miso.", "timestamp": "2026-01-01T10:00:01"})"
      "\n"
      R"({"role": "user", "content": "And my d)";
  corvane::util::write_file_atomic(file, original);

  auto r = run("agent -m again --no-markdown");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Still with you."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warning: Session cli:direct"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 4 of 4 is damaged"), std::string::npos) << r.out;

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& messages = requests[0].at("body").at("messages").as_array();
  // System prompt, the two messages of the intact turn and the new question make four; the cut-off
  // question is not sent.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].at("content").as_string(), "What is my cat called?");
  EXPECT_EQ(messages[2].at("content").as_string(), "Your cat is called Miso.");
  EXPECT_EQ(messages[3].at("role").as_string(), "user");

  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("cli_direct.jsonl.corrupt-"))
      kept.push_back(corvane::util::read_file(e.path()));
  // Comparing whole vectors checks two things at once: exactly one copy was put aside, and it
  // holds the original bytes, damaged line included.
  EXPECT_EQ(kept, std::vector<std::string>{original});
  std::ifstream in(file);
  std::vector<std::string> contents;
  // Parsing every line shows that the rewritten file has no damaged line left. The metadata line
  // has no "content" and is passed over.
  for (std::string line; std::getline(in, line);) {
    auto obj = json::parse(line).as_object();
    if (obj.contains("content")) contents.emplace_back(obj.at("content").as_string());
  }
  EXPECT_EQ(contents,
            (std::vector<std::string>{"What is my cat called?", "Your cat is called Miso.", "again",
                                      "Still with you."}));
}

// Runs of one session started at the same time take turns on it: every turn is kept, and each
// run's request carries every turn saved before it.
TEST_F(AgentCommand, ParallelRunsOnOneSessionKeepEveryTurn) {
  constexpr int kRuns = 6;
  std::string script = "[";
  // The delay keeps each turn open for at least 100 ms, so the processes overlap and would
  // overwrite each other's turns if they did not wait for the session.
  for (int i = 0; i < kRuns; ++i)
    script += std::string(i ? ", " : "") + R"({"text": "answer-)" + std::to_string(i) +
              R"(", "delay_ms": 100})";
  script += "]";
  FakeLlm fake(home_, script);
  write_config(fake.port());

  std::vector<FILE*> pipes;
  for (int i = 0; i < kRuns; ++i) {
    std::string cmd = env_prefix() + CORVANE_BINARY +
                      " agent --no-markdown -s cli:shared -m turn-" + std::to_string(i) + " 2>&1";
    // popen() returns without waiting for the command, so all six processes are started before the
    // loop below reads from the first.
    pipes.push_back(::popen(cmd.c_str(), "r"));
    ASSERT_NE(pipes.back(), nullptr);
  }
  // Each pipe is read to its end before pclose(), which waits for the process; one blocked on a
  // full pipe would not finish.
  for (FILE* pipe : pipes) {
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int raw = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << out;
  }

  // The k-th request to arrive carries the k turns saved before it.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRuns));
  // System prompt plus new message are 2, and each saved turn adds a question and an answer: the
  // first request has 2 messages, the sixth has 12.
  for (size_t k = 0; k < requests.size(); ++k)
    EXPECT_EQ(requests[k].at("body").at("messages").as_array().size(), 2 + 2 * k) << k;

  std::ifstream in(workspace() / "sessions" / "cli_shared.jsonl");
  std::vector<std::string> roles;
  // Sets, because the order in which the processes get the session is open: "turn-3" may well be
  // given "answer-0".
  std::set<std::string> users, answers;
  std::string line;
  std::getline(in, line);  // metadata
  while (std::getline(in, line)) {
    auto obj = json::parse(line).as_object();
    std::string role(obj.at("role").as_string());
    roles.push_back(role);
    (role == "user" ? users : answers).insert(std::string(obj.at("content").as_string()));
  }
  // The count finds duplicates, which the sets would hide, and the alternation below shows that no
  // turn was written into the middle of another.
  ASSERT_EQ(roles.size(), static_cast<size_t>(2 * kRuns));
  for (size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(roles[i], i % 2 ? "assistant" : "user");
  std::set<std::string> expected_users, expected_answers;
  for (int i = 0; i < kRuns; ++i) {
    expected_users.insert("turn-" + std::to_string(i));
    expected_answers.insert("answer-" + std::to_string(i));
  }
  EXPECT_EQ(users, expected_users);
  EXPECT_EQ(answers, expected_answers);
}

// A missing file named with --config is an error, while a missing default file is created; that
// second run fails later, for want of a provider.
TEST_F(AgentCommand, ConfigurationErrors) {
  auto missing = run("agent -m hi --config " + (home_ / "nope.json").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: Config file not found: " + (home_ / "nope.json").string() + "\n");

  // No provider configured: exits 1 and explains how to configure one.
  auto unconfigured = run("agent -m hi");
  EXPECT_EQ(unconfigured.status, 1) << unconfigured.out;
  EXPECT_NE(unconfigured.out.find("ORL_AGENT_"), std::string::npos) << unconfigured.out;
  // The first run wrote the default configuration file.
  EXPECT_TRUE(fs::exists(home_ / ".corvane" / "config.json"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".corvane" / "config.json").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. The configuration can hold API
  // keys, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Drives the interactive chat through a pseudo-terminal.
class Pty {
 public:
  // forkpty() gives the child a new terminal as its standard input, output and error, and the
  // parent the master end, through which this class types and reads.
  Pty(const std::string& env_home, const std::vector<std::string>& args) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<std::string> env = {"HOME=" + env_home, "PATH=/usr/bin:/bin", "TERM=xterm",
                                      "COLUMNS=80"};
      std::vector<char*> envp;
      // Taken by reference, since envp stores pointers into these strings; a loop over copies
      // would leave them dangling. The same holds for argv below.
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<std::string> all = {CORVANE_BINARY};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      // execve() needs the closing null pointer and returns only on failure. The child then leaves
      // through _exit(), so it does not go on running the tests or the exit handlers of the
      // parent's copy.
      argv.push_back(nullptr);
      ::execve(CORVANE_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Pty() {
    // Once wait_exit() has reaped the child, its process id may belong to another process, so the
    // signal is sent only while the child has not been collected.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // Reads until `text` appeared in the output or the time is up.
  bool expect(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search starts behind the last match, so a prompt that was already seen does not count
    // again. Output read too early for one call stays in `output_` for the next.
    while (output_.find(text, consumed_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Waits only for the time still left, so output that trickles in without the wanted text
      // cannot stretch the limit.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // After the child has closed the terminal, a read from the master fails on Linux rather than
      // reporting an end of file; both end the wait.
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    // If "You:" is found at offset 40, the next search begins at 44.
    consumed_ = output_.find(text, consumed_) + text.size();
    return true;
  }
  // The negation uses the result of write(); a plain cast to void does not quiet GCC's warning
  // about an ignored result.
  void send(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
  // Returns the exit status, -1 if a signal ended the process, or -2 if it was still running when
  // the time was up.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      pollfd p{master_, POLLIN, 0};
      // Output is drained while waiting, because a child blocked on a full terminal buffer could
      // not exit. The 50 ms limit also sets how often the process is checked.
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -2;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

// Each input is sent only after the prompt has appeared again, so the steps cannot run into each
// other. "\r" is what the Enter key sends.
TEST_F(AgentCommand, InteractiveChatThroughAPseudoTerminal) {
  FakeLlm fake(home_, R"([{"text": "Interactive answer."}, {"text": "Second."}])");
  write_config(fake.port());
  Pty pty(home_.string(), {"agent", "--no-markdown", "-s", "telegram:42"});
  ASSERT_TRUE(pty.expect("Interactive mode")) << pty.output();
  ASSERT_TRUE(pty.expect("You:")) << pty.output();
  pty.send("   \r");  // blank: nothing is sent, the prompt comes back
  ASSERT_TRUE(pty.expect("You:")) << pty.output();
  pty.send("hello there\r");
  ASSERT_TRUE(pty.expect("Interactive answer.")) << pty.output();
  ASSERT_TRUE(pty.expect("You:")) << pty.output();
  pty.send("exit now\r");  // only begins with an exit word: an ordinary message
  ASSERT_TRUE(pty.expect("Second.")) << pty.output();
  ASSERT_TRUE(pty.expect("You:")) << pty.output();
  // Blanks around the word and its case do not matter, but it has to be the whole line, unlike
  // "exit now" above.
  pty.send("  EXIT \r");
  ASSERT_TRUE(pty.expect("Goodbye!")) << pty.output();
  EXPECT_EQ(pty.wait_exit(), 0) << pty.output();

  // The turns ran in session telegram:42 on channel telegram, chat 42.
  auto requests = fake.requests();
  // Four lines were typed and two requests arrived, so neither the blank line nor the exit word
  // reached the model.
  ASSERT_EQ(requests.size(), 2u);
  const auto& msgs = requests[0].at("body").as_object().at("messages").as_array();
  std::string user = std::string(msgs.back().as_object().at("content").as_string());
  EXPECT_NE(user.find("Channel: telegram\nChat ID: 42"), std::string::npos) << user;
  // The colon of the session key becomes an underscore in the file name.
  EXPECT_TRUE(fs::exists(workspace() / "sessions" / "telegram_42.jsonl"));

  // History: file-backed, private, holding the typed lines.
  fs::path history = home_ / ".corvane" / "history" / "cli_history";
  ASSERT_TRUE(fs::exists(history));
  struct stat st {};
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = corvane::util::read_file(history);
  EXPECT_NE(text.find("hello there"), std::string::npos) << text;
}

}  // namespace
