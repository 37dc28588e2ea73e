/*
 * Runs real shell commands through the exec tool and compares the exact result text, then checks
 * the guard that refuses commands before they start. The fixture gives each test a private
 * workspace and a network guard with a fixed host table, so no case depends on real name lookups.
 * Tests that need a command to have reached a certain point let it write into a named pipe and
 * wait for that line while the event loop runs. Time limits are driven by a manual clock, which
 * must not be advanced before the tool has set its timer. Process ids that commands leave in a
 * file show whether their processes were killed or left running.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "corvane/security/network_guard.hpp"
#include "corvane/tools/registry.hpp"
#include "corvane/tools/shell.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace async = corvane::async;
namespace json = corvane::json;
namespace fs = std::filesystem;
using corvane::security::IpAddress;
using corvane::security::NetworkGuard;
using corvane::testing::ManualClock;
using corvane::tools::ExecTool;
using corvane::tools::ExecToolOptions;
using corvane::tools::ToolContext;
using corvane::tools::ToolRegistry;
using namespace std::chrono_literals;

namespace {

// The refusals are compared as whole strings, so a case shows not only that a command was refused
// but also which rule refused it.
constexpr const char* kDangerous =
    "Error: Command blocked by safety guard (dangerous pattern detected)";
constexpr const char* kInternal =
    "Error: Command blocked by safety guard (internal/private URL detected)";
constexpr const char* kTraversal =
    "Error: Command blocked by safety guard (path traversal detected)";
constexpr const char* kOutside =
    "Error: Command blocked by safety guard (path outside working dir)";

// Expected answers of `get_high_risk_reason`, which only names a reason for a command and is
// checked apart from the guard's refusals.
constexpr const char* kGitReason = "This command will change Git history or push code.";
constexpr const char* kInstallReason = "This command will install, remove, or update software.";
constexpr const char* kRemoteReason =
    "This command will reach out to a remote system or download data.";
constexpr const char* kModifyReason =
    "This command will modify files or directories via the shell.";
constexpr const char* kWriteReason = "This command will write shell output into files.";

// Names the tests may use; anything else does not resolve (the system resolver is never asked).
NetworkGuard::Resolver test_resolver() {
  return [](const std::string& host) -> std::vector<IpAddress> {
    static const std::map<std::string, std::string> table = {
        {"intranet.example", "10.20.30.40"},
        {"public.example", "93.184.216.34"},
    };
    auto it = table.find(host);
    if (it == table.end()) throw std::runtime_error("unknown host " + host);
    return {boost::asio::ip::make_address(it->second)};
  };
}

// The workspace of a private home (HOME is a sibling directory, outside the workspace).
struct TempDir {
  // `path` is initialised from `home`, so `home` has to be declared first.
  corvane::testing::TempHome home{"exec"};
  fs::path path = home.workspace();
};

// Cleans up paths that lie beside the workspace, also when a failed assertion leaves the test
// early. The error code overload keeps the destructor from throwing. For a symlink, `remove_all`
// removes the link and leaves its target alone.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// `n` counts units, not bytes: a two-byte character repeated 5,000 times gives 10,000 bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A process that is gone or only waits to be collected counts as dead.
bool process_alive(pid_t pid) {
  // Signal 0 only tests for existence. An error other than ESRCH, such as a missing permission,
  // still means that the process is there.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold blanks or a ')', so the search
  // starts from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at
  // index 12.
  const auto close = line.rfind(')');
  // A line that is missing or too short proves nothing, so the process is taken to be alive.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  return line[close + 2] != 'Z';
}

// Waits up to `limit` for `pid` (any process, not only a child) to end.
bool wait_until_dead(pid_t pid, std::chrono::milliseconds limit = 3000ms) {
  // A process descriptor becomes readable when the process exits.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;  // already gone
  pollfd p{pidfd, POLLIN, 0};
  // The wait ends as soon as the process exits, so `limit` is only spent in full when the process
  // survives.
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(pidfd);
  // If the poll did not report the exit, the state in /proc decides.
  return ready > 0 || !process_alive(pid);
}

// A named pipe the command under test writes a line into once it has got somewhere.
fs::path make_fifo(const fs::path& path) {
  // Returns the path it was given, so a test can create the pipe and name it in one statement. A
  // failure throws, because a wait on a pipe that does not exist could not succeed.
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
  return path;
}

// Waits up to `limit` for a line written into the named pipe `path`; "" when none came.
std::string wait_for_line(const fs::path& path, std::chrono::milliseconds limit = 10000ms) {
  // Without O_NONBLOCK the open itself would block until a writer came, and `limit` would not
  // apply to that time.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    // The time left is worked out again on each round, so a writer that sends single characters
    // slowly cannot stretch the wait beyond `limit`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Reading byte by byte stops exactly at the line feed and leaves anything after it in the
    // pipe.
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1 && c == '\n') break;
    if (n == 1) {
      line += c;
      continue;
    }
    // The pipe had no data after all; poll again for the time that is left.
    if (n < 0 && errno == EAGAIN) continue;
    break;  // the writer closed the pipe
  }
  ::close(fd);
  return line;
}

// Runs the command on `io` and waits for the line it writes into `fifo`, the loop running.
std::string start_and_wait_for_line(boost::asio::io_context& io, const fs::path& fifo) {
  // The wait blocks, so it goes through `run_blocking` and leaves `io` free to run the command
  // spawned on it. Waiting directly on this thread would keep that command from ever starting. The
  // path is captured by value, so the function owns what it needs.
  auto wait = [fifo] { return wait_for_line(fifo); };
  return async::run_until_complete(io, async::run_blocking(std::move(wait)));
}

// Reads numbers until the end or the first text that is not one. A missing file gives an empty
// list, so callers check the count before they use an entry.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  long long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

class ExecToolTest : public ::testing::Test {
 protected:
  // Starts from the default configuration, so a test changes only the options it is about. The
  // restriction is set afterwards and replaces whatever the configuration said.
  ExecToolOptions options(bool restrict = false) {
    ExecToolOptions o = ExecToolOptions::from_config({}, workspace.path.string(), guard);
    o.restrict_to_workspace = restrict;
    return o;
  }

  // Every call gets a loop of its own, so nothing is carried over from one command to the next.
  std::string run(ExecTool& tool, json::Object params) {
    boost::asio::io_context io;
    return async::run_until_complete(io, tool.execute(std::move(params), ToolContext{}));
  }

  std::string run(ExecTool& tool, const std::string& command) {
    return run(tool, json::Object{{"command", command}});
  }

  // The guard's verdict only: nothing is run. Empty string when the command may run.
  std::string guard_verdict(const ExecTool& tool, const std::string& command,
                            std::optional<std::string> working_dir = std::nullopt) {
    boost::asio::io_context io;
    auto verdict = async::run_until_complete(io, tool.guard_command(command, working_dir));
    return verdict.value_or("");
  }

  // `pwd` prints the directory with symlinks resolved, so expected texts are built from the
  // resolved path in case the temporary directory is reached through a link.
  std::string canonical_workspace() const { return fs::canonical(workspace.path).string(); }

  TempDir workspace;
  std::shared_ptr<const NetworkGuard> guard = std::make_shared<NetworkGuard>(test_resolver());
};

// ---------------------------------------------------------------------------------------------
// Running commands

TEST_F(ExecToolTest, ResultTextFromOutputErrorOutputAndExitCode) {
  ExecTool tool(options());
  struct Case {
    const char* command;
    std::string expected;
  };
  // The result is made of parts joined by one line feed, and the last part is "\nExit code: N".
  // For "echo hello" that is "hello\n", the joining line feed and "\nExit code: 0", hence three
  // line feeds in a row. A command without output has only the last part and so begins with a line
  // feed. Death by a signal shows as the negative signal number, -9 for SIGKILL.
  const std::vector<Case> cases = {
      {"echo hello", "hello\n\n\nExit code: 0"},
      {"printf out; printf err >&2; exit 3", "out\nSTDERR:\nerr\n\nExit code: 3"},
      {"printf err >&2", "STDERR:\nerr\n\nExit code: 0"},
      // White space only on the error stream: no STDERR part.
      {"printf ok; printf ' \\n\\t\\n' >&2", "ok\n\nExit code: 0"},
      {"exit 7", "\nExit code: 7"},
      {"true", "\nExit code: 0"},
      // Undecodable bytes are replaced, valid UTF-8 passes through.
      {"printf '\\377ok \\303\\251'", "\xEF\xBF\xBDok \xC3\xA9\n\nExit code: 0"},
      // The shell itself killed by a signal.
      {"kill -9 $$", "\nExit code: -9"},
      // A failing program is a normal result, not an error of the tool.
      {"ls /definitely/not/here 2>/dev/null", "\nExit code: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(tool, c.command), c.expected) << c.command;
  }
}

TEST_F(ExecToolTest, WorkingDirectoryRules) {
  fs::create_directories(workspace.path / "sub" / "deeper");
  ExecTool tool(options());
  const std::string ws = canonical_workspace();
  EXPECT_EQ(run(tool, "pwd"), ws + "\n\n\nExit code: 0");
  EXPECT_EQ(run(tool, {{"command", "pwd"}, {"working_dir", ws + "/sub"}}),
            ws + "/sub\n\n\nExit code: 0");
  // A relative working_dir lies below the workspace.
  EXPECT_EQ(run(tool, {{"command", "pwd"}, {"working_dir", "sub/deeper"}}),
            ws + "/sub/deeper\n\n\nExit code: 0");
  // An empty `working_dir` counts as none given.
  EXPECT_EQ(run(tool, {{"command", "pwd"}, {"working_dir", ""}}), ws + "\n\n\nExit code: 0");
  // Resolving only joins paths and leaves symlinks as they are, so the expected value is the plain
  // workspace path and not the canonical one. An absolute path is returned unchanged.
  EXPECT_EQ(tool.resolve_working_dir(std::nullopt), workspace.path.string());
  EXPECT_EQ(tool.resolve_working_dir("sub"), (workspace.path / "sub").string());
  EXPECT_EQ(tool.resolve_working_dir("/srv"), "/srv");

  // A directory that does not exist comes back as an error text that names the path; the call does
  // not throw.
  const std::string missing = run(tool, {{"command", "pwd"}, {"working_dir", ws + "/nope"}});
  EXPECT_EQ(missing.rfind("Error executing command: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("/nope"), std::string::npos) << missing;

  // Without a workspace the process's directory is used.
  ExecToolOptions o = options();
  o.working_dir.clear();
  ExecTool no_workspace(o);
  EXPECT_EQ(run(no_workspace, "pwd"), fs::current_path().string() + "\n\n\nExit code: 0");
}

TEST_F(ExecToolTest, EnvironmentIsCopiedAndPathAppended) {
  ::setenv("CORVANE_EXEC_TEST_VALUE", "from parent", 1);
  // `getenv` may return null, which must not be used to build a string.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";

  ExecTool plain(options());
  EXPECT_EQ(run(plain, "echo \"$CORVANE_EXEC_TEST_VALUE|$PATH\""),
            "from parent|" + path + "\n\n\nExit code: 0");

  ExecToolOptions o = options();
  // The addition goes to the end, so programs found in the inherited directories keep precedence.
  o.path_append = "/opt/corvane-extra/bin";
  ExecTool appended(o);
  EXPECT_EQ(run(appended, "echo \"$PATH\""), path + ":/opt/corvane-extra/bin\n\n\nExit code: 0");
  // Programs in the appended directory are found.
  fs::create_directories(workspace.path / "bin");
  {
    // The inner block closes the file before the command runs; a script still open for writing
    // might be incomplete on disk or refused by the kernel.
    std::ofstream script(workspace.path / "bin" / "corvane-hello");
    script << "#!/bin/sh\necho hello from appended path\n";
  }
  // A new file has no execute permission, and the shell would refuse to run the script without it.
  fs::permissions(workspace.path / "bin" / "corvane-hello", fs::perms::owner_all);
  o.path_append = (workspace.path / "bin").string();
  ExecTool found(o);
  EXPECT_EQ(run(found, "corvane-hello"), "hello from appended path\n\n\nExit code: 0");
  ::unsetenv("CORVANE_EXEC_TEST_VALUE");
}

TEST_F(ExecToolTest, CommandRunsInASessionOfItsOwnWithDefaultSignals) {
  // `$$` is the process id of the shell itself. Group and session both equal to it mean that the
  // shell leads both, which is what lets one signal to the group reach everything it started.
  ExecTool tool(options());
  // Fields 1, 5 and 6 of /proc/<pid>/stat: pid, process group, session.
  const std::string ids = run(tool, "cut -d' ' -f1,5,6 /proc/$$/stat");
  std::istringstream in(ids);
  long long pid = 0, pgid = 0, sid = 0;
  in >> pid >> pgid >> sid;
  EXPECT_GT(pid, 0) << ids;
  EXPECT_EQ(pgid, pid) << ids;
  EXPECT_EQ(sid, pid) << ids;

  // A server ignores SIGPIPE; its commands must not inherit that, or pipelines like this one
  // end with "Broken pipe" errors instead of quietly.
  struct sigaction old {};
  // An ignored signal stays ignored across exec, unlike one with a handler, so this setting would
  // reach the command unless the tool resets it. `yes` ends quietly only if SIGPIPE kills it once
  // `head` has closed the pipe. The old action is put back before the result is checked.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const std::string piped = run(tool, "yes | head -n 2");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(piped, "y\ny\n\n\nExit code: 0");
}

TEST_F(ExecToolTest, StandardInputIsEmpty) {
  ExecTool tool(options());
  // Our own standard input is a pipe that never ends: a command that shared it would hang.
  int never_ending[2];
  // The write end stays open in this process and nothing is written to it, so a reader of this
  // pipe gets neither data nor an end of file.
  ASSERT_EQ(::pipe(never_ending), 0);
  // The real standard input is kept and put back before the expectations, so a failed check cannot
  // leave later tests with the pipe.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(never_ending[0], STDIN_FILENO);
  const auto start = std::chrono::steady_clock::now();
  const std::string cat = run(tool, {{"command", "cat"}, {"timeout", 5}});
  const std::string read =
      run(tool, {{"command", "read line; echo \"got:$line:$?\""}, {"timeout", 5}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::dup2(saved_stdin, STDIN_FILENO);
  for (int fd : {saved_stdin, never_ending[0], never_ending[1]}) ::close(fd);
  EXPECT_EQ(cat, "\nExit code: 0");
  // `read` sees the end of input at once: the line is empty and its status is 1.
  EXPECT_EQ(read, "got::1\n\n\nExit code: 0");
  // The bound lies below the time limit of 5 seconds, so a command that hung until it was stopped
  // would fail here as well.
  EXPECT_LT(elapsed, 4s);
}

TEST_F(ExecToolTest, LongOutputKeepsBothEndsAndCountsCharacters) {
  ExecTool tool(options());
  const std::string exit_line = "\n\nExit code: 0";  // the join LF plus the exit-code part
  struct Case {
    std::string command;
    std::string head;
    std::string tail;
    std::string removed;
  };
  // A cut result keeps 5,000 characters at each end, and the exit-code part takes 14 of the last
  // 5,000, which leaves 4,986 for output. With 15,000 characters of output the total is 15,014, so
  // 5,014 are removed. With both streams the total is 600,000 + 1 for the joining line feed + 8
  // for "STDERR:\n" + 600,000 + 14 = 1,200,023, so 1,190,023 are removed.
  const std::vector<Case> cases = {
      // 29,986 characters of output + 14 = 30,000 characters of result.
      {"head -c 29986 /dev/zero | tr '\\0' a", repeat("a", 5000), repeat("a", 4986) + exit_line,
       "20,000"},
      // Characters, not bytes: 15,000 two-byte characters.
      {"yes \xC3\xA9 | head -n 15000 | tr -d '\\n'", repeat("\xC3\xA9", 5000),
       repeat("\xC3\xA9", 4986) + exit_line, "5,014"},
      // Far more than is kept in memory, ASCII and two-byte.
      {"head -c 3000000 /dev/zero | tr '\\0' a", repeat("a", 5000), repeat("a", 4986) + exit_line,
       "2,990,014"},
      {"yes \xC3\xA9 | head -n 1000000 | tr -d '\\n'", repeat("\xC3\xA9", 5000),
       repeat("\xC3\xA9", 4986) + exit_line, "990,014"},
      // Both streams large: the tail comes from the error output.
      {"head -c 600000 /dev/zero | tr '\\0' a; head -c 600000 /dev/zero | tr '\\0' b >&2",
       repeat("a", 5000), repeat("b", 4986) + exit_line, "1,190,023"},
  };
  for (const auto& c : cases) {
    const std::string result = run(tool, c.command);
    const std::string expected =
        c.head + "\n\n... (" + c.removed + " chars truncated) ...\n\n" + c.tail;
    EXPECT_EQ(result.size(), expected.size()) << c.command;
    // The strings are compared inside EXPECT_TRUE so that a failure prints the first 200 bytes and
    // not two texts of thousands of characters.
    EXPECT_TRUE(result == expected) << c.command << "\n" << result.substr(0, 200);
  }
  // At the limit nothing is cut.
  const std::string exact = run(tool, "head -c 9986 /dev/zero | tr '\\0' a");
  // 9,986 characters of output and the 14 of the exit-code part make exactly 10,000, the largest
  // result that stays whole.
  EXPECT_EQ(exact, repeat("a", 9986) + exit_line);
}

// ---------------------------------------------------------------------------------------------
// Time limits, cancellation, the event loop

// Starts `command` on a tool whose time limit runs on `clock`, waits until the command has written
// "ready" into `fifo`, then lets exactly the time limit pass.
std::string time_out(ExecTool& tool, ManualClock& clock, json::Object params, const fs::path& fifo,
                     async::Duration limit) {
  boost::asio::io_context io;
  // The task must be spawned, not awaited, because the steps below act while the command is still
  // running.
  auto task = async::Task<std::string>::spawn(io.get_executor(),
                                              tool.execute(std::move(params), ToolContext{}));
  EXPECT_EQ(start_and_wait_for_line(io, fifo), "ready");
  // Waits until the tool has set its timer on the manual clock. An advance made before that would
  // not count towards the limit.
  async::run_until_complete(io, clock.until_pending(1));
  EXPECT_EQ(clock.next_timeout(), std::optional<async::Duration>(limit));
  // One millisecond short of the limit the task must still be running; the last millisecond then
  // ends it. Together the two steps pin the limit exactly.
  clock.advance(limit - 1ms);
  // A loop that has stopped runs no handlers until it is restarted, so without this the poll could
  // do nothing and the check after it would prove nothing.
  if (io.stopped()) io.restart();
  io.poll();
  EXPECT_FALSE(task.done());
  clock.advance(1ms);
  // The result comes at once: nothing waits for the processes that were killed or escaped.
  auto result = async::run_until_complete(io, async::with_timeout(task.wait(), 5s));
  // The 5 seconds are real time. A tool that waited for the 30-second sleeps would yield the
  // placeholder and fail the caller's comparison.
  return result.value_or("<no result>");
}

TEST_F(ExecToolTest, TimeOutKillsTheWholeGroup) {
  ManualClock clock;
  ExecToolOptions o = options();
  o.timeout_s = 1;  // also checks that a "timeout" of 0 means the tool's own limit
  o.clock = &clock;
  ExecTool tool(o);
  const fs::path pid_file = workspace.path / "pids";
  const fs::path ready = make_fifo(workspace.path / "ready");
  // The background sleep shows whether the kill reaches more than the shell, and the sleep in the
  // foreground keeps the shell alive until the limit. "ready" is written after the process id, so
  // the pid file is complete once the wait returns.
  const std::string result =
      time_out(tool, clock,
               {{"command", "sleep 30 & echo $! > " + pid_file.string() + "; echo ready > " +
                                ready.string() + "; sleep 30"},
                {"timeout", 0}},
               ready, 1s);
  EXPECT_EQ(result, "Error: Command timed out after 1 seconds");
  const auto pids = read_pids(pid_file);
  // Without an entry the next line would read past the end of the list.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_until_dead(pids[0])) << "background job survived the time-out";
}

TEST_F(ExecToolTest, TimeOutReturnsAlthoughAnEscapedProcessHoldsTheOutput) {
  ManualClock clock;
  ExecToolOptions o = options();
  o.clock = &clock;
  ExecTool tool(o);
  const fs::path pid_file = workspace.path / "pids";
  const fs::path ready = make_fifo(workspace.path / "ready");
  // The escaped process leaves the group and keeps the output pipes open.
  const std::string result =
      time_out(tool, clock,
               {{"command", "setsid sleep 30 & echo $! > " + pid_file.string() + "; echo ready > " +
                                ready.string() + "; sleep 30"},
                {"timeout", 1}},
               ready, 1s);
  const auto pids = read_pids(pid_file);
  // `setsid` moved this process into a session of its own, where a kill of the group cannot reach
  // it, so the test ends it by hand. This comes before the expectations, so that a failure does
  // not leave it running.
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  EXPECT_EQ(result, "Error: Command timed out after 1 seconds");
  EXPECT_EQ(pids.size(), 1u);
}

TEST_F(ExecToolTest, BackgroundJobDoesNotHoldTheResultBack) {
  ExecTool tool(options());
  const fs::path pid_file = workspace.path / "pids";
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes and keeps them open for 30 seconds. The result
  // must therefore follow the exit of the shell and not the end of the output.
  const std::string result =
      run(tool, {{"command", "sleep 30 & echo $! > " + pid_file.string() + "; echo started"},
                 {"timeout", 20}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  // A job the command started on purpose keeps running.
  EXPECT_TRUE(process_alive(pids[0]));
  ::kill(pids[0], SIGKILL);
  EXPECT_EQ(result, "started\n\n\nExit code: 0");
  // Well below both the 30 seconds of the sleep and the limit of 20, so either kind of wait would
  // show.
  EXPECT_LT(elapsed, 5s);
}

TEST_F(ExecToolTest, CancellationKillsTheWholeGroup) {
  ExecTool tool(options());
  const fs::path pid_file = workspace.path / "pids";
  const fs::path ready = make_fifo(workspace.path / "ready");
  boost::asio::io_context io;
  // The shell writes its own id first and then appends that of its job, which gives two entries.
  // The final `wait` keeps the shell alive until it is cancelled.
  auto task = async::Task<std::string>::spawn(
      io.get_executor(),
      tool.execute(
          {{"command", "echo $$ > " + pid_file.string() + "; sleep 30 & echo $! >> " +
                           pid_file.string() + "; echo ready > " + ready.string() + "; wait"}},
          ToolContext{}));
  ASSERT_EQ(start_and_wait_for_line(io, ready), "ready");
  const auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  // Both must be alive beforehand, or finding them dead later would say nothing about the
  // cancellation.
  for (pid_t pid : pids) ASSERT_TRUE(process_alive(pid));

  task.cancel();
  // The loop has to keep running after `cancel`, because the task ends on it. The limit of 10
  // seconds turns a cancellation that hangs into a failure.
  auto joined = async::run_until_complete(io, async::with_timeout(task.join(), 10s));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(task.cancelled());
  for (pid_t pid : pids) EXPECT_TRUE(wait_until_dead(pid)) << "process " << pid << " survived";
}

TEST_F(ExecToolTest, EventLoopKeepsRunningWhileACommandRuns) {
  // The command waits for a line that a coroutine on the same loop writes while it runs.
  ExecTool tool(options());
  const fs::path input = make_fifo(workspace.path / "input");
  boost::asio::io_context io;
  auto writer = [](fs::path fifo) -> async::Awaitable<bool> {
    auto open_for_writing = [fifo] { return ::open(fifo.c_str(), O_WRONLY); };
    // Opening a pipe for writing blocks until someone opens it for reading, here the shell's
    // `read`. Done on the loop, it would stop the very coroutine that has to start that shell.
    const int fd = co_await async::run_blocking(std::move(open_for_writing));
    if (fd < 0) co_return false;
    // Back on the loop, while the command still waits.
    const bool written = ::write(fd, "done\n", 5) == 5;
    ::close(fd);
    co_return written;
  };
  // The writer is spawned before the command, and both share one thread. If the tool blocked the
  // loop while waiting, the line would never be written and the command would not end.
  auto background = async::Task<bool>::spawn(io.get_executor(), writer(input));
  const std::string result = async::run_until_complete(
      io, tool.execute({{"command", "read line < " + input.string() + "; echo \"$line\""}},
                       ToolContext{}));
  EXPECT_EQ(result, "done\n\n\nExit code: 0");
  EXPECT_TRUE(async::run_until_complete(io, background.wait()));
}

// ---------------------------------------------------------------------------------------------
// The guard

TEST_F(ExecToolTest, DangerousPatternsAreRefused) {
  ExecTool tool(options());
  struct Case {
    const char* command;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"rm -rf build", true},
      {"  RM -RF /  ", true},
      {"rm -r old_dir", true},
      {"rm -f notes.txt", true},
      {"rm -fr cache", true},
      {"cd x && rm  -rf .", true},
      {"del /f important.doc", true},
      {"del /q *.*", true},
      {"rmdir /s folder", true},
      {"format c:", true},
      {"echo hi; format c:", true},
      {"echo y | format d:", true},
      {"mkfs.ext4 /dev/sdb1", true},
      {"diskpart", true},
      {"dd if=/dev/zero of=disk.img", true},
      {"cat image > /dev/sda", true},
      {"shutdown -h now", true},
      {"sudo reboot", true},
      {"poweroff", true},
      {":(){ :|:& };:", true},
      {"rm notes.txt", false},
      {"rm -i notes.txt", false},
      {"clang-format -i main.cpp", false},
      {"git format-patch HEAD~1", false},
      {"echo shutdowns rebooted", false},
      {"ls -la", false},
      {"cat /dev/sda.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_verdict(tool, c.command), c.refused ? kDangerous : "") << c.command;
  }
  // A refused command never runs.
  const fs::path marker = workspace.path / "marker";
  EXPECT_EQ(run(tool, "touch " + marker.string() + "; rm -rf " + marker.string()), kDangerous);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ExecToolTest, InternalAddressesAreRefused) {
  ExecTool tool(options());
  struct Case {
    const char* command;
    bool refused;
  };
  // The address decides, not the look of the host name. The scheme is matched without regard to
  // case, and a URL is found inside quotes and after "&&" too.
  const std::vector<Case> cases = {
      {"curl http://127.0.0.1:8080/admin", true},
      {"wget http://intranet.example/backup.tar", true},  // resolves into 10.0.0.0/8
      {"curl -s 'https://169.254.169.254/latest/meta-data'", true},
      {"curl https://does-not-resolve.example/", true},  // unresolvable counts as internal
      {"echo start && curl HTTP://127.0.0.1/", true},
      {"curl https://public.example/page", false},
      {"echo no address here", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_verdict(tool, c.command), c.refused ? kInternal : "") << c.command;
  }
  // Dangerous patterns are looked at first.
  EXPECT_EQ(guard_verdict(tool, "curl http://127.0.0.1/ && rm -rf x"), kDangerous);
}

TEST_F(ExecToolTest, WorkspaceRestriction) {
  const std::string ws = canonical_workspace();
  fs::create_directories(workspace.path / "sub");
  // The name begins with the full workspace path, so a plain comparison of prefixes would wrongly
  // place it inside.
  const RemoveOnExit sibling{workspace.path.string() + "-sibling"};
  fs::create_directories(sibling.path);
  fs::create_symlink("/etc", workspace.path / "etc-link");
  std::ofstream(workspace.path / "a.txt") << "alpha\n";
  ::setenv("CORVANE_EXEC_TEST_WS", ws.c_str(), 1);
  ::setenv("CORVANE_EXEC_TEST_OUT", "/var", 1);

  ExecTool tool(options(true));
  struct Case {
    std::string command;
    std::optional<std::string> working_dir;
    std::string expected;
  };
  // ".." in the command is refused by its text alone, even in "sub/../a.txt", which would end up
  // inside. A working directory is resolved first, so "/.." at its end is reported as outside and
  // not as traversal. Variables are expanded from this process's environment before the check:
  // "/$CORVANE_EXEC_TEST_OUT/log" becomes "//var/log" and is refused, while the same form with the
  // workspace's path is allowed.
  const std::vector<Case> cases = {
      {"cat ../secret.txt", std::nullopt, kTraversal},
      {"type ..\\secret.txt", std::nullopt, kTraversal},
      {"cat sub/../a.txt", std::nullopt, kTraversal},
      {"ls /etc", std::nullopt, kOutside},
      {"ls", "/", kOutside},
      {"ls", ws + "/..", kOutside},
      {"ls", ws + "-sibling", kOutside},
      {"cat " + ws + "-sibling/file", std::nullopt, kOutside},  // a prefix is not containment
      {"cat etc-link/passwd; cat " + ws + "/etc-link/passwd", std::nullopt, kOutside},
      {"echo hi >/tmp/out.txt", std::nullopt, kOutside},
      {"cat '/etc/passwd'", std::nullopt, kOutside},
      {"ls | /usr/bin/wc -l", std::nullopt, kOutside},
      {"cat ~/notes.txt", std::nullopt, kOutside},
      {"ls ~root", std::nullopt, kOutside},
      {"ls /$CORVANE_EXEC_TEST_OUT/log", std::nullopt, kOutside},
      {"ls", std::nullopt, ""},
      {"ls", "sub", ""},
      {"ls", ws + "/sub", ""},
      {"cat " + ws + "/a.txt", std::nullopt, ""},
      {"touch " + ws + "/sub/new/file.txt", std::nullopt, ""},  // need not exist yet
      {"cat ${CORVANE_EXEC_TEST_WS}/a.txt", std::nullopt, ""},
      {"cat /${CORVANE_EXEC_TEST_WS}/a.txt", std::nullopt, ""},
      {"curl https://public.example/a/b/c", std::nullopt, ""},  // URL paths are not file paths
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_verdict(tool, c.command, c.working_dir), c.expected)
        << c.command << " in " << c.working_dir.value_or("(workspace)");
  }

  // Through execute: refused calls return the refusal, allowed ones run in the workspace.
  EXPECT_EQ(run(tool, {{"command", "ls"}, {"working_dir", "/"}}), kOutside);
  // "sub" is listed as empty, since the `touch` below it was only judged above and never run.
  EXPECT_EQ(run(tool, "ls a.txt sub"), "a.txt\n\nsub:\n\n\nExit code: 0");

  // The same commands are not checked without the restriction.
  ExecTool open_tool(options(false));
  EXPECT_EQ(guard_verdict(open_tool, "cat ../secret.txt"), "");
  EXPECT_EQ(guard_verdict(open_tool, "ls /etc"), "");
  // The working directory is free as well once the restriction is off.
  EXPECT_EQ(guard_verdict(open_tool, "ls", "/"), "");

  ::unsetenv("CORVANE_EXEC_TEST_WS");
  ::unsetenv("CORVANE_EXEC_TEST_OUT");
}

TEST_F(ExecToolTest, WorkspaceGivenThroughASymlink) {
  const RemoveOnExit link_holder{workspace.path.string() + "-link"};
  const fs::path& link = link_holder.path;
  fs::create_symlink(workspace.path, link);
  ExecToolOptions o = options(true);
  // The workspace is now known to the tool by the link's path, while commands may use either
  // spelling. Both sides have to be resolved before they are compared, or one of the two would
  // count as outside.
  o.working_dir = link.string();
  ExecTool tool(o);
  EXPECT_EQ(guard_verdict(tool, "cat " + canonical_workspace() + "/a.txt"), "");
  EXPECT_EQ(guard_verdict(tool, "cat " + link.string() + "/a.txt"), "");
  EXPECT_EQ(guard_verdict(tool, "ls", canonical_workspace()), "");
}

TEST(ExecPaths, ExtractAbsolutePaths) {
  struct Case {
    const char* command;
    std::vector<std::string> expected;
  };
  // The result is grouped by kind and not by position: Windows paths come first, then those that
  // start with "/", then those with "~". "ls ~/a /b C:\\c" therefore gives its three paths in
  // reverse. Quotes, ";" and "<" end a path, and a slash inside a word or a URL does not begin
  // one.
  const std::vector<Case> cases = {
      {"ls /etc /var/log", {"/etc", "/var/log"}},
      {"/bin/ls", {"/bin/ls"}},
      {"cat a/b c/d", {}},
      {"echo x>/tmp/f;echo y", {"/tmp/f"}},
      {"cat '/etc/passwd' \"/etc/hosts\"", {"/etc/passwd", "/etc/hosts"}},
      {"ls|/usr/bin/wc", {"/usr/bin/wc"}},
      {"curl https://example.org/a/b", {}},
      {"type C:\\Users\\me\\f.txt", {"C:\\Users\\me\\f.txt"}},
      {"cd ~ && ls ~/docs", {"~", "~/docs"}},
      {"ls ~/a /b C:\\c", {"C:\\c", "/b", "~/a"}},
      {"ls   /a<in", {"/a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::tools::extract_absolute_paths(c.command), c.expected) << c.command;
  }
}

TEST(ExecRisk, HighRiskReasons) {
  struct Case {
    const char* command;
    std::optional<std::string> reason;
  };
  // The rules are tried in order and the first match gives the reason, so a commit followed by
  // `curl` is reported as a Git matter. Words count only where a command can stand: "echo a;mv a
  // b" matches, "echo cp" does not. Subcommands matter too, since "git status" and "npm run build"
  // give no reason.
  const std::vector<Case> cases = {
      {"git push origin main", kGitReason},
      {"GIT Commit -m 'x'", kGitReason},
      {"git checkout -b feature", kGitReason},
      {"gh pr merge 12", kGitReason},
      {"git commit -am x && curl https://x.org", kGitReason},  // first rule wins
      {"pip install requests", kInstallReason},
      {"sudo apt-get update", kInstallReason},
      {"npm uninstall left-pad", kInstallReason},
      {"curl https://example.org", kRemoteReason},
      {"Invoke-WebRequest https://example.org", kRemoteReason},
      {"invoke-webrequest https://example.org", kRemoteReason},
      {"INVOKE-WEBREQUEST https://example.org", kRemoteReason},
      {"ssh host uptime", kRemoteReason},
      {"mkdir build", kModifyReason},
      {"ls && touch a.txt", kModifyReason},
      {"echo a;mv a b", kModifyReason},
      {"echo hi >out.txt", kWriteReason},
      {"echo hi >>log.txt", kWriteReason},
      {"echo hi | Out-File x.txt", kWriteReason},
      {"echo hi > out.txt", std::nullopt},  // a blank after the redirection does not match
      {"ls -la", std::nullopt},
      {"git status", std::nullopt},
      {"npm run build", std::nullopt},
      {"echo cp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecTool::get_high_risk_reason(c.command), c.reason) << c.command;
  }
}

// ---------------------------------------------------------------------------------------------
// Through the registry

TEST_F(ExecToolTest, SchemaAndRegistry) {
  ToolRegistry registry;
  registry.register_tool(std::make_shared<ExecTool>(options()));
  const auto definitions = registry.get_definitions();
  ASSERT_EQ(definitions.size(), 1u);
  // The expected text is parsed and dumped again, so the line breaks and indents of the literal
  // play no part in the comparison.
  EXPECT_EQ(json::dump(definitions[0]),
            json::dump(json::parse(R"({"type":"function","function":{"name":"exec",
      "description":"Execute a shell command and return its output. Use with caution.",
      "parameters":{"type":"object","properties":{
        "command":{"type":"string","description":"The shell command to execute"},
        "working_dir":{"type":"string","description":"Optional working directory for the command"},
        "timeout":{"type":"integer","minimum":1,"maximum":600,"description":"Timeout in seconds. Increase for long-running commands like compilation or installation (default 60, max 600)."}},
      "required":["command"]}}})")));

  auto call = [&](const char* params) {
    boost::asio::io_context io;
    return async::run_until_complete(io, registry.execute("exec", json::parse(params), {}));
  };
  // The limit arrives as the string "5" although the schema asks for an integer; the registry
  // converts it before the tool sees it.
  EXPECT_EQ(call(R"({"command": "echo hi", "timeout": "5"})"), "hi\n\n\nExit code: 0");
  // The registry checks parameters against the schema, whose maximum is 600, so the command does
  // not run.
  EXPECT_EQ(call(R"({"command": "echo hi", "timeout": 601})"),
            std::string("Error: Invalid parameters for tool 'exec': timeout must be <= 600") +
                corvane::tools::kErrorHint);
  EXPECT_EQ(call(R"({"timeout": 5})"),
            std::string("Error: Invalid parameters for tool 'exec': missing required command") +
                corvane::tools::kErrorHint);
  // The registry adds the hint to errors that the tool itself returns as well; called directly,
  // the tool gives the bare refusal.
  EXPECT_EQ(call(R"({"command": "rm -rf /"})"),
            std::string(kDangerous) + corvane::tools::kErrorHint);
}

TEST(ExecToolSetup, NeedsAnInternalAddressCheck) {
  ExecToolOptions o;
  // The constructor insists on a check for internal addresses, so a tool cannot be built that
  // skips it by accident.
  EXPECT_THROW(ExecTool tool(o), std::invalid_argument);
  // A null guard leaves the options without that check, and the constructor refuses them in the
  // same way.
  o = ExecToolOptions::from_config({}, "/tmp", nullptr);
  EXPECT_THROW(ExecTool tool(o), std::invalid_argument);
}

TEST(ExecToolSetup, FromConfig) {
  corvane::config::ToolsConfig tools;
  tools.exec.timeout = 42;
  tools.exec.path_append = "/opt/x";
  tools.restrict_to_workspace = true;
  auto o = ExecToolOptions::from_config(tools, "/srv/ws",
                                        std::make_shared<NetworkGuard>(test_resolver()));
  EXPECT_EQ(o.timeout_s, 42);
  EXPECT_EQ(o.path_append, "/opt/x");
  EXPECT_TRUE(o.restrict_to_workspace);
  EXPECT_EQ(o.working_dir, "/srv/ws");
  // An empty function must not be called, so the test stops here if the guard was not turned into
  // a check.
  ASSERT_TRUE(static_cast<bool>(o.contains_internal_url));
  boost::asio::io_context io;
  // The host is a literal address, so the answer does not depend on the resolver's table. A
  // command without a URL gives false.
  EXPECT_TRUE(async::run_until_complete(io, o.contains_internal_url("curl http://10.0.0.1/")));
  EXPECT_FALSE(async::run_until_complete(io, o.contains_internal_url("echo safe")));
}

}  // namespace
