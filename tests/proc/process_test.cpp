// Child processes with real programs (/bin/sh, cat, sleep): start-up, pipes in both directions,
// exit statuses, process groups, time-outs and cancellation.
#include "corvane/proc/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace corvane::proc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::Awaitable;

// A process we can watch without being its parent: the pidfd turns readable when it ends.
class Watch {
 public:
  // Yields -1 when no such process exists. Once open, the descriptor stays tied to this process
  // even if its pid is used again later, so it must be opened while the process is known to be
  // there.
  explicit Watch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  bool valid() const { return fd_ >= 0; }
  // True when the process ends within `limit` (or had already ended).
  bool ends_within(std::chrono::milliseconds limit) const {
    // poll() skips a negative descriptor and just waits out the limit, so an invalid Watch answers
    // false, as if the process were still running. Tests therefore assert valid() first.
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
  }

 private:
  int fd_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp() puts the real name in place of the X characters.
    char tmpl[] = "/tmp/corvane-proc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Symbolic links are resolved so that the path equals what "pwd" prints in a child started
    // there.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown().
    fs::remove_all(dir_, ec);
  }

  // Drives io_ on the test's own thread until the awaitable is done, then hands back its result or
  // lets its exception out, which is what EXPECT_THROW(run(...)) relies on.
  template <class T>
  T run(Awaitable<T> aw) {
    return async::run_until_complete(io_, std::move(aw));
  }

  Process spawn(Options options) { return Process::spawn(io_.get_executor(), std::move(options)); }

  // Arguments appended after the script become $0, $1 and so on. With the default input a child
  // that reads standard input meets its end at once; tests that write must ask for Input::pipe.
  static Options shell(std::string script, Input input = Input::null) {
    Options o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.input = input;
    return o;
  }

  // Belongs to the fixture, so it outlives the Process objects that the test bodies create on it.
  asio::io_context io_;
  fs::path dir_;
};

// Everything the child writes to standard output, then its exit status.
Awaitable<std::pair<std::string, ExitStatus>> output_and_status(Process& p) {
  // Reading comes before waiting: a child with more output than the pipe holds cannot exit until
  // somebody drains it. The cap is 1 MiB.
  std::string out = co_await p.read_to_end(Stream::out, 1 << 20);
  ExitStatus status = co_await p.wait();
  co_return std::make_pair(std::move(out), status);
}

Awaitable<void> write_requests(Process& p, int count) {
  for (int i = 0; i < count; ++i) {
    std::string line = "request " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
    co_await p.write(std::move(line));
  }
  // cat ends only when its input does. Without this the reader in count_echoed() would wait for a
  // further line forever.
  p.close_stdin();
}

// How many of the lines up to the end are the requests write_requests() sent, in order.
Awaitable<int> count_echoed(Process& p) {
  int matching = 0;
  for (int i = 0;; ++i) {
    auto line = co_await p.read_line(Stream::out);
    if (!line) break;
    // Line i must equal request i, so a loss also spoils what follows: if request 5 went missing,
    // only 0 to 4 would match and the result would be 5.
    if (*line == "request " + std::to_string(i) + " " + std::string(60, 'x')) ++matching;
  }
  co_return matching;
}

Awaitable<int> echo_concurrently(Process& p, int count) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both coroutines at once and finishes when both have. The writer yields no
  // value, so the count alone is the result.
  auto both = write_requests(p, count) && count_echoed(p);
  const int matching = co_await std::move(both);
  co_return matching;
}

Awaitable<std::tuple<std::string, std::string>> both_streams_to_end(Process& p, size_t cap) {
  using namespace asio::experimental::awaitable_operators;
  // Both streams are drained together, and the tuple keeps the operand order: output first, errors
  // second.
  auto both = p.read_to_end(Stream::out, cap) && p.read_to_end(Stream::err, cap);
  auto result = co_await std::move(both);
  co_return result;
}

// ---- starting and ending ----------------------------------------------------------------------

TEST_F(ProcessTest, ExitStatusOutputEnvironmentAndDirectory) {
  ::setenv("CORVANE_PROC_TEST_INHERITED", "ours", 1);
  struct Case {
    const char* name;
    Options options;
    std::string out;
    // Exit code, then signal number: {3, 0} after "exit 3", {-1, SIGTERM} for a child ended by
    // that signal.
    ExitStatus status;
  };
  // Changes its own copy of the options and returns it, so a table row can adjust shell() in
  // place.
  auto with = [](Options o, auto&& change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"exit code", shell("echo hi; exit 3"), "hi\n", {3, 0}},
      {"killed by a signal", shell("kill -TERM $$"), "", {-1, SIGTERM}},
      {"stdin is empty", shell("cat; echo \"rc=$?\""), "rc=0\n", {0, 0}},
      {"arguments are not interpreted",
       with(shell("printf '[%s]' \"$@\""),
            [](Options& o) {
              // The shell takes "sh" as $0, so "$@" starts at "a b". The dollar sign and the star
              // must arrive as they are, as no shell may expand them on the way.
              o.args.insert(o.args.end(), {"sh", "a b", "$HOME", "*"});
            }),
       "[a b][$HOME][*]",
       {0, 0}},
      {"found in PATH",
       with(Options{},
            [](Options& o) {
              o.program = "sh";
              o.args = {"-c", "echo found"};
            }),
       "found\n",
       {0, 0}},
      {"working directory",
       with(shell("pwd"), [this](Options& o) { o.cwd = dir_.string(); }),
       dir_.string() + "\n",
       {0, 0}},
      {"inherited environment plus additions",
       with(shell("echo \"$CORVANE_PROC_TEST_INHERITED|$EXTRA\""),
            [](Options& o) {
              o.env_add = {{"EXTRA", "added"}};
            }),
       "ours|added\n",
       {0, 0}},
      {"replaced environment with an override",
       with(Options{},
            [](Options& o) {
              o.program = "/usr/bin/env";
              o.env = std::vector<std::string>{"A=1", "B=2"};
              // Additions are applied on top of the replaced environment: B=2 becomes B=3 in its
              // old place and C is appended, which gives the three lines expected below.
              o.env_add = {{"B", "3"}, {"C", "4"}};
            }),
       "A=1\nB=3\nC=4\n",
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = spawn(c.options);
    auto [out, status] = run(output_and_status(p));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(status, c.status);
    // The status stays available from the object after wait() has delivered it.
    EXPECT_EQ(p.exit_status(), c.status);
  }
  ::unsetenv("CORVANE_PROC_TEST_INHERITED");
}

// Our descriptors a child may legitimately inherit: 0-2 and whatever is open without
// close-on-exec (nothing this module opens may be among them).
std::set<std::string> inheritable_descriptors() {
  std::set<std::string> fds = {"0", "1", "2"};
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    // Gives -1 for a descriptor that was closed since the directory was listed; such an entry is
    // left out.
    const int flags = ::fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
  }
  return fds;
}

TEST_F(ProcessTest, SessionOfItsOwnWithDefaultSignalsAndOnlyItsOwnDescriptors) {
  // Our SIGPIPE ignored: the child must not inherit that.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  // The child reports on itself: fields 1, 5 and 6 of its stat line are pid, process group and
  // session, then come the mask of ignored signals and the names of its open descriptors. It must
  // start while SIGPIPE is ignored here, or the mask would prove nothing.
  Options o = shell(
      "cut -d' ' -f1,5,6 /proc/$$/stat; grep SigIgn /proc/$$/status | cut -f2; ls /proc/$$/fd",
      Input::pipe);
  Process p = spawn(o);
  auto [out, status] = run(output_and_status(p));
  ::sigaction(SIGPIPE, &old, nullptr);
  const std::set<std::string> allowed = inheritable_descriptors();

  std::istringstream in(out);
  long long pid = 0, pgid = 0, sid = 0;
  // A hexadecimal mask in which signal n is bit n-1: an inherited SIGPIPE, number 13, would show
  // up as 1000.
  std::string ignored;
  in >> pid >> pgid >> sid >> ignored;
  // Pid, group and session being equal means the child leads both a session and a group of its
  // own, which is what lets the whole group be signalled without reaching the test.
  EXPECT_EQ(pid, p.pid());
  EXPECT_EQ(pgid, p.pid());
  EXPECT_EQ(sid, p.pid());
  // Signals 1-31 (the real-time ones above belong to the C library).
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
  int listed = 0;
  // What is left in the text is one descriptor name per line.
  for (std::string fd; in >> fd; ++listed) EXPECT_TRUE(allowed.count(fd)) << "inherited fd " << fd;
  EXPECT_GE(listed, 3);
  EXPECT_EQ(status, (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  using namespace std::string_literals;
  // One file serves two rows: created without execute permission it cannot be run, and being no
  // directory it cannot be the working directory.
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    const char* name;
    Options options;
    std::string message;
  };
  Options missing;
  missing.program = "corvane-no-such-program";
  Options missing_path;
  missing_path.program = (dir_ / "nothing").string();
  Options not_executable;
  not_executable.program = (dir_ / "file").string();
  Options no_dir = shell("true");
  no_dir.cwd = (dir_ / "nope").string();
  Options file_dir = shell("true");
  file_dir.cwd = (dir_ / "file").string();
  // The s suffix keeps all 8 characters. As a C string the script would end at the NUL, and the
  // child would run just "echo a".
  Options nul = shell("echo a\0b"s);
  const std::vector<Case> cases = {
      {"not in PATH", missing, "cannot start corvane-no-such-program: No such file or directory"},
      {"missing path", missing_path,
       "cannot start " + missing_path.program + ": No such file or directory"},
      {"not executable", not_executable,
       "cannot start " + not_executable.program + ": Permission denied"},
      {"missing directory", no_dir,
       "cannot use working directory '" + no_dir.cwd + "': No such file or directory"},
      {"directory is a file", file_dir,
       "cannot use working directory '" + file_dir.cwd + "': Not a directory"},
      {"NUL byte", nul, "embedded null byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Start failures must come out of spawn() itself, before there is any Process to wait for.
      spawn(c.options);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  Options bad_name = shell("true");
  // Environment entries have the form NAME=value, so "A=B=c" would read back as A with the value
  // "B=c".
  bad_name.env_add = {{"A=B", "c"}};
  EXPECT_THROW(spawn(bad_name), std::invalid_argument);
}

// ---- pipes ------------------------------------------------------------------------------------

TEST_F(ProcessTest, LinesRoundTripThroughCat) {
  Options o;
  o.program = "cat";
  o.input = Input::pipe;
  Process p = spawn(o);
  // The process is a parameter, not a capture: parameters live in the coroutine's frame, captures
  // only in the lambda object.
  auto body = [](Process& p) -> Awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> got;
    const std::vector<std::string> lines = {"first", "", "{\"jsonrpc\":\"2.0\",\"id\":1}"};
    for (const auto& line : lines) {
      std::string framed = line + "\n";
      co_await p.write(std::move(framed));
      // Each line is read back before the next is sent, so the echo has to arrive while the input
      // is still open. The empty line must come back as an empty string, which is distinct from
      // the nullopt that marks the end.
      auto echoed = co_await p.read_line(Stream::out);
      got.push_back(std::move(echoed));
    }
    std::string unterminated = "no line break at the end";
    co_await p.write(std::move(unterminated));
    // Without a line break only the end of the stream can complete the last line, so the input has
    // to be closed before it is read.
    p.close_stdin();
    for (int i = 0; i < 2; ++i) {
      auto echoed = co_await p.read_line(Stream::out);
      got.push_back(std::move(echoed));
    }
    co_return got;
  };
  const auto got = run(body(p));
  const std::vector<std::optional<std::string>> expected = {
      "first", "", "{\"jsonrpc\":\"2.0\",\"id\":1}", "no line break at the end", std::nullopt};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(run(p.wait()), (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, WritingAndReadingAtOnceDoNotDeadlock) {
  // Far more than a pipe holds in each direction: a writer that waited for the reader (or the
  // other way round) would stall with cat blocked on a full output pipe.
  Options o;
  o.program = "cat";
  o.input = Input::pipe;
  Process p = spawn(o);
  // At 71 to 75 bytes a line this makes nearly 3 MB each way, against the 64 KiB a Linux pipe
  // holds by default.
  constexpr int kLines = 40000;
  EXPECT_EQ(run(echo_concurrently(p, kLines)), kLines);
  EXPECT_EQ(run(p.wait()), (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsAtOnce) {
  // The first pipeline runs in the background and the second in the foreground on standard error.
  // Reading only standard output to its end would hang: the shell keeps it open while the second
  // pipeline is stuck on a full error pipe.
  Process p = spawn(shell(
      "head -c 3000000 /dev/zero | tr '\\0' a & head -c 2000000 /dev/zero | tr '\\0' b >&2; wait"));
  const auto [out, err] = run(both_streams_to_end(p, 4000000));
  EXPECT_EQ(out.size(), 3000000u);
  EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(err.size(), 2000000u);
  EXPECT_EQ(err.find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(run(p.wait()), (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, CapsOnLinesAndWholeStreams) {
  Process p = spawn(shell("echo short; head -c 100 /dev/zero | tr '\\0' x; echo; echo tail"));
  EXPECT_EQ(run(p.read_line(Stream::out, 10)), "short");
  EXPECT_THROW(run(p.read_line(Stream::out, 10)), LimitExceeded);
  // Nothing is lost to the refusal: with a larger cap the same line comes out whole.
  EXPECT_EQ(run(p.read_line(Stream::out, 200)), std::string(100, 'x'));
  // read_some() keeps the line break that read_line() removes, and reports the end of the stream
  // as an empty string.
  EXPECT_EQ(run(p.read_some(Stream::out)), "tail\n");
  EXPECT_EQ(run(p.read_some(Stream::out)), "");

  Process big = spawn(shell("head -c 5000 /dev/zero"));
  EXPECT_THROW(run(big.read_to_end(Stream::out, 4096)), LimitExceeded);
  // The 5000 bytes fit in the pipe, so head can still finish normally although the reader gave up
  // at its cap of 4096.
  EXPECT_EQ(run(big.wait()), (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, InputErrorsAreExceptionsNotSignals) {
  // SIGPIPE at its default disposition would end this test binary.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &dfl, &old);

  // The shell closes its own standard input before it prints, so once "closed" has been read and
  // the child has exited, no reader of the pipe is left.
  Options o = shell("exec 0<&-; echo closed", Input::pipe);
  Process p = spawn(o);
  EXPECT_EQ(run(p.read_line(Stream::out)), "closed");
  EXPECT_EQ(run(p.wait()), (ExitStatus{0, 0}));
  try {
    run(p.write(std::string("nobody reads this\n")));
    ADD_FAILURE() << "write succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
  }

  Options cat;
  cat.program = "cat";
  cat.input = Input::pipe;
  Process closed = spawn(cat);
  // Closing our end gives cat its end of input, hence the exit status 0 below. A later write fails
  // on our side with a system_error.
  closed.close_stdin();
  EXPECT_THROW(run(closed.write(std::string("x"))), std::system_error);
  EXPECT_EQ(run(closed.wait()), (ExitStatus{0, 0}));

  // Started without an input pipe, so a write is a misuse by the caller and is reported as a
  // logic_error, not as a system_error.
  Process no_pipe = spawn(shell("true"));
  EXPECT_THROW(run(no_pipe.write(std::string("x"))), std::logic_error);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// ---- groups, time-outs, cancellation ----------------------------------------------------------

// A shell with two background children; the first ignores SIGTERM (and says so only once it
// does). Each child reports "<kind> <pid>" on a line of its own.
constexpr const char* kFamily =
    "sh -c 'trap \"\" TERM; echo stubborn $$; exec sleep 300' & "
    "sleep 300 & echo plain $!; wait";

// The pids of the stubborn and the plain child, in that order.
Awaitable<std::vector<pid_t>> read_family(Process& p) {
  std::vector<pid_t> pids(2, -1);
  for (int i = 0; i < 2; ++i) {
    auto line = co_await p.read_line(Stream::out);
    // If the output ends early the text is empty, pid stays -1, and a Watch on it is not valid,
    // which the callers assert. The lines may come in either order, so the kind picks the slot.
    std::istringstream in(line.value_or(""));
    std::string kind;
    long long pid = -1;
    in >> kind >> pid;
    pids[kind == "stubborn" ? 0 : 1] = static_cast<pid_t>(pid);
  }
  co_return pids;
}

TEST_F(ProcessTest, TerminateEndsTheWholeGroup) {
  Process p = spawn(shell(kFamily));
  const auto pids = run(read_family(p));
  // Opened before terminate(), while the three pids still belong to these processes. The two
  // children are not ours to wait for, so a pidfd is the way to see them end.
  Watch leader(p.pid()), stubborn(pids[0]), plain(pids[1]);
  ASSERT_TRUE(leader.valid() && stubborn.valid() && plain.valid());

  const auto start = std::chrono::steady_clock::now();
  // The status is that of the shell, which SIGTERM ends. The stubborn child keeps ignoring that
  // signal across its exec, so it takes SIGKILL to end it.
  const ExitStatus status = run(p.terminate(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(status, (ExitStatus{-1, SIGTERM}));
  EXPECT_TRUE(plain.ends_within(5000ms)) << "a child survived SIGTERM";
  EXPECT_TRUE(stubborn.ends_within(5000ms)) << "a child ignoring SIGTERM survived";
  // Collected: no zombie of ours is left.
  int raw = 0;
  // A zombie would give its pid here and a running child 0; -1 with ECHILD means that the status
  // has already been collected.
  EXPECT_EQ(::waitpid(p.pid(), &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, TimeOutThenKill) {
  Options o;
  o.program = "sleep";
  o.args = {"300"};
  Process p = spawn(o);
  Watch child(p.pid());
  const auto start = std::chrono::steady_clock::now();
  // wait_for() only stops waiting: nullopt means that the time is up, and the child must still be
  // running, as the zero-limit check below confirms.
  EXPECT_EQ(run(p.wait_for(200ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(child.ends_within(0ms));
  EXPECT_EQ(p.exit_status(), std::nullopt);

  // A time-out around wait() cancels it, and a cancelled wait() kills the group.
  EXPECT_EQ(run(async::with_timeout(p.wait(), 200ms)), std::nullopt);
  EXPECT_TRUE(child.ends_within(5000ms));
}

TEST_F(ProcessTest, CancellationSurfacesAsCancelledAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    bool read;  // cancel a pending read (else a pending wait)
  };
  for (const Case c : {Case{"waiting for exit", false}, Case{"reading a line", true}}) {
    SCOPED_TRACE(c.name);
    // Shared between the test and the coroutine, so both objects live until the later of the two
    // lets go.
    auto pids = std::make_shared<std::vector<pid_t>>();
    auto started = std::make_shared<async::OneShot<bool>>();
    auto body = [](Options o, bool read, std::shared_ptr<std::vector<pid_t>> pids,
                   std::shared_ptr<async::OneShot<bool>> started) -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The process is a local of the coroutine, so cancelling the task also destroys it.
      Process p = Process::spawn(ex, std::move(o));
      auto children = co_await read_family(p);
      *pids = std::move(children);
      // The leader goes in front of its two children, which makes the three pids expected below.
      pids->insert(pids->begin(), p.pid());
      // Set only after the pids are stored, so the test never cancels before the whole family is
      // running and known.
      started->set_value(true);
      if (read) {
        // Both family lines have been read already and the sleeping children print nothing more,
        // so this read stays pending until it is cancelled.
        auto never = co_await p.read_line(Stream::out);
        (void)never;
      } else {
        auto status = co_await p.wait();
        (void)status;
      }
    };
    auto task =
        async::Task<void>::spawn(io_.get_executor(), body(shell(kFamily), c.read, pids, started));
    run(started->wait());
    ASSERT_EQ(pids->size(), 3u);
    std::vector<std::unique_ptr<Watch>> watches;
    for (pid_t pid : *pids) watches.push_back(std::make_unique<Watch>(pid));
    // All three must be running before the cancellation, or finding them ended afterwards would
    // prove nothing.
    for (const auto& w : watches) ASSERT_TRUE(w->valid() && !w->ends_within(0ms));

    task.cancel();
    EXPECT_THROW(run(task.wait()), async::Cancelled);
    for (size_t i = 0; i < watches.size(); ++i)
      EXPECT_TRUE(watches[i]->ends_within(5000ms)) << "process " << (*pids)[i] << " survived";
  }
}

TEST_F(ProcessTest, DroppingAnEndedChildCollectsIt) {
  pid_t pid = -1;
  {
    Process p = spawn(shell("echo bye"));
    pid = p.pid();
    Watch child(pid);
    EXPECT_EQ(run(p.read_to_end(Stream::out, 100)), "bye\n");
    // Waits for the end without collecting the status, so the child is still a zombie when p goes
    // out of scope and it falls to the destructor to collect it.
    ASSERT_TRUE(child.ends_within(5000ms));
  }
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace corvane::proc
