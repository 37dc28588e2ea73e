/*
 * Starts child processes with posix_spawn and lets coroutines read their output, feed their input,
 * wait for them and end them. Process::spawn wires the pipes and puts them into a State; the
 * awaitable methods pass that State on by shared_ptr, so it outlives a Process destroyed during an
 * await. Reads go through a buffer per pipe that fill tops up. Waiting comes down to
 * State::try_reap, woken by a pidfd or by polling. The child leads its own session, so signals
 * reach its whole process group, and dropping the Process kills a child that has not been
 * collected.
 */
#include "corvane/proc/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/log/log.hpp"

extern char** environ;

namespace corvane::proc {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Awaitable;

namespace {

// The most one read can add. Size limits are checked between reads, so a buffer can pass its limit
// by up to this much.
constexpr size_t kChunkBytes = 64 * 1024;

// Takes -1 for a descriptor that was never opened, so error paths can pass every slot.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// Shared by the Process and the coroutines working on it. Once reaped is set the child is not
// waited for again, because the kernel may give its pid to another process.
struct Process::State {
  struct Pipe {
    explicit Pipe(const async::Executor& ex) : fd(ex) {}
    asio::posix::stream_descriptor fd;
    std::string buffer;  // read but not handed out yet
    std::vector<char> chunk;
    // Set at the end of the stream, after a close or on a read error. Bytes still in buffer can be
    // handed out afterwards.
    bool at_end = false;
  };

  explicit State(const async::Executor& ex) : out(ex), err(ex), in(ex), pidfd(ex) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { abandon(); }

  Pipe& pipe(Stream stream) { return stream == Stream::out ? out : err; }

  // Collects the exit status when the child has ended; true once it is collected.
  bool try_reap() {
    // Without a child there is nothing to collect, which counts as done.
    if (reaped || pid <= 0) return true;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // An exit with code 3 is stored as {3, 0}, a death by SIGKILL as {-1, 9}. With WNOHANG a
    // result of 0 means the child is still running, and nothing changes.
    if (r == pid) {
      reaped = true;
      if (WIFEXITED(raw))
        status = {WEXITSTATUS(raw), 0};
      else if (WIFSIGNALED(raw))
        status = {-1, WTERMSIG(raw)};
    } else if (r < 0) {  // collected elsewhere (SIGCHLD ignored): the status is unknown
      reaped = true;
    }
    return reaped;
  }

  void signal_group(int sig) const {
    // A negative pid addresses the process group. Its id equals the child's pid because spawn
    // starts the child in a new session; the check keeps -1 from being turned into another target.
    if (pid > 0) ::kill(-pid, sig);
  }

  // A child nobody waits for: kill its group and collect it, on a worker when it takes time.
  void abandon() {
    if (reaped || pid <= 0) return;
    signal_group(SIGKILL);
    if (try_reap()) return;
    // SIGKILL may take a moment to act, and a blocking waitpid must not hold up this thread. The
    // pid is captured by value because the State may be gone when the worker runs.
    asio::post(async::blocking_pool(), [pid = pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    });
    // The worker owns the collection now; a second waitpid from here would compete with it. status
    // keeps its default value.
    reaped = true;
  }

  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;
  // Lets write_to tell a child started without an input pipe from one whose input was closed
  // later.
  bool input_pipe = false;
  Pipe out;
  Pipe err;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor pidfd;  // closed when pidfd_open is not available
  // Held for one whole write_to, so that two concurrent writes cannot mix their bytes.
  async::AsyncMutex write_lock;
};

namespace {

using State = Process::State;

// Asio reports an operation started after cancellation as operation_aborted; callers get
// async::Cancelled either way.
[[noreturn]] void rethrow_as_cancelled_if_aborted() {
  // Works only inside a catch block: the bare throw rethrows the exception being handled, and
  // without one it would end the program.
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw async::Cancelled();
    throw;
  }
}

// ---- reading ----------------------------------------------------------------------------------

// Reads more into the pipe's buffer; returns the number of bytes added, 0 at the end.
Awaitable<size_t> fill(std::shared_ptr<State> state, Stream stream) {
  auto& pipe = state->pipe(stream);
  if (pipe.at_end || !pipe.fd.is_open()) {
    pipe.at_end = true;
    co_return 0;
  }
  // Allocated at the first read, so a stream nobody reads costs no chunk.
  if (pipe.chunk.empty()) pipe.chunk.resize(kChunkBytes);
  boost::system::error_code ec;
  const size_t n = co_await pipe.fd.async_read_some(asio::buffer(pipe.chunk),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  // Appended before the error is looked at, so bytes that came with it are kept.
  pipe.buffer.append(pipe.chunk.data(), n);
  if (ec == asio::error::operation_aborted) {
    // An aborted read has two causes. If this coroutine was cancelled, Cancelled is thrown and
    // at_end stays false, so a later read can go on; otherwise the descriptor was closed, which
    // counts as the end below.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
  }
  if (ec) {
    // The end, close_stream(), or a read error: the stream is over either way.
    if (ec != asio::error::eof && ec != asio::error::operation_aborted)
      log::debug("proc: reading from child {} failed: {}", state->pid, ec.message());
    pipe.at_end = true;
  }
  co_return n;
}

Awaitable<std::optional<std::string>> read_line_of(std::shared_ptr<State> state, Stream stream,
                                                   size_t max_bytes) {
  try {
    auto& pipe = state->pipe(stream);
    // Where the next search starts. After "abc" without a newline it is 3, so bytes already
    // searched are not searched again as a long line grows.
    size_t scanned = 0;
    for (;;) {
      const size_t nl = pipe.buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        // The newline is not counted: with a limit of 3, "abc\n" passes and "abcd\n" is refused.
        // The buffer keeps its bytes in that case.
        if (nl > max_bytes) break;
        std::string line = pipe.buffer.substr(0, nl);
        pipe.buffer.erase(0, nl + 1);
        co_return line;
      }
      if (pipe.buffer.size() > max_bytes) break;
      scanned = pipe.buffer.size();
      const size_t added = co_await fill(state, stream);
      if (added == 0 && pipe.at_end) {
        // At the end, leftover text without a newline is returned as a last line; the call after
        // that finds the buffer empty and returns nullopt.
        if (pipe.buffer.empty()) co_return std::nullopt;
        std::string last = std::move(pipe.buffer);
        pipe.buffer.clear();
        co_return last;
      }
    }
  } catch (const boost::system::system_error&) {
    rethrow_as_cancelled_if_aborted();
  }
  throw LimitExceeded("line longer than " + std::to_string(max_bytes) + " bytes");
}

Awaitable<std::string> read_some_of(std::shared_ptr<State> state, Stream stream) {
  try {
    auto& pipe = state->pipe(stream);
    // Buffered bytes are returned at once without a read. An empty string therefore means the end
    // of the stream.
    while (pipe.buffer.empty()) {
      const size_t added = co_await fill(state, stream);
      if (added == 0 && pipe.at_end) co_return std::string();
    }
    std::string data = std::move(pipe.buffer);
    pipe.buffer.clear();
    co_return data;
  } catch (const boost::system::system_error&) {
    rethrow_as_cancelled_if_aborted();
  }
}

Awaitable<std::string> read_to_end_of(std::shared_ptr<State> state, Stream stream,
                                      size_t max_bytes) {
  try {
    auto& pipe = state->pipe(stream);
    while (!pipe.at_end) {
      // Stops reading as soon as the limit is passed, even if the child would go on writing.
      // Exactly max_bytes is still accepted.
      if (pipe.buffer.size() > max_bytes) break;
      const size_t added = co_await fill(state, stream);
      (void)added;
    }
    if (pipe.buffer.size() <= max_bytes) {
      std::string data = std::move(pipe.buffer);
      pipe.buffer.clear();
      co_return data;
    }
  } catch (const boost::system::system_error&) {
    rethrow_as_cancelled_if_aborted();
  }
  throw LimitExceeded("output longer than " + std::to_string(max_bytes) + " bytes");
}

// ---- writing ----------------------------------------------------------------------------------

// write(2) without SIGPIPE: a child that closed its input must not end us. The signal is
// blocked in this thread for the call and a SIGPIPE it raised is taken off the pending set.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  // The calls below can change errno, and the caller decides by it whether to retry, wait or give
  // up.
  const int saved = errno;
  // A zero timeout takes the signal off without waiting. It must go before the old mask returns,
  // or it would be delivered at that moment.
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

Awaitable<void> write_to(std::shared_ptr<State> state, std::string data) {
  if (!state->input_pipe) throw std::logic_error("the child's standard input is not a pipe");
  try {
    // Taken before the first byte and kept across the waits below, until the whole text is written
    // or the write fails.
    auto lock = co_await state->write_lock.lock();
    size_t done = 0;
    while (done < data.size()) {
      // Checked on each round, because close_stdin may run while this coroutine waits; the write
      // then fails with EPIPE.
      if (!state->in.is_open())
        throw std::system_error(EPIPE, std::generic_category(), "standard input is closed");
      const ssize_t n =
          write_without_sigpipe(state->in.native_handle(), data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        throw std::system_error(errno, std::generic_category(), "write to standard input");
      // The pipe is full. Waiting starts only after a write has failed with EAGAIN, so small
      // writes finish without suspending.
      boost::system::error_code ec;
      co_await state->in.async_wait(asio::posix::descriptor_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      // An abort without cancellation comes from closing the descriptor, and the next round
      // reports it. Other wait errors also lead back to the write, which yields the real error.
      if (ec == asio::error::operation_aborted) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
      }
    }
  } catch (const boost::system::system_error&) {
    rethrow_as_cancelled_if_aborted();
  }
}

// ---- waiting ----------------------------------------------------------------------------------

// Waits until the child has been collected (true) or `deadline` passed (false).
// Waits until the child was reaped (true) or `deadline` on `clock` passed (false).
Awaitable<bool> wait_until(std::shared_ptr<State> state, async::Clock::time_point deadline,
                           async::TimeSource& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The child is checked before the deadline, so one that has already ended counts as reaped even
  // with a limit of zero.
  while (!state->try_reap()) {
    if (clock.now() >= deadline) co_return false;
    if (state->pidfd.is_open()) {
      boost::system::error_code ec;
      // The largest time point means no limit, so no timer is started.
      if (deadline == async::Clock::time_point::max()) {
        co_await state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // The first to finish cancels the other. When the timer wins, ec holds operation_aborted,
        // which is why that code is not treated as a pidfd failure below.
        auto either = state->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::redirect_error(asio::use_awaitable, ec)) ||
                      async::sleep(deadline - clock.now(), clock);
        auto first = co_await std::move(either);
        (void)first;
      }
      // redirect_error turns a cancelled wait into a plain error code, so the cancellation has to
      // be read from the coroutine's state.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
      if (ec && ec != asio::error::operation_aborted) {
        log::debug("proc: waiting on pidfd failed ({}), polling instead", ec.message());
        boost::system::error_code ignored;
        // With pidfd closed, the next round takes the polling branch.
        state->pidfd.close(ignored);
      }
    } else {
      // Polls the child in real time; the deadline is checked on `clock` above.
      const auto step = std::min<async::Duration>(20ms, deadline - clock.now());
      co_await async::sleep(std::max<async::Duration>(step, 1ms));
    }
  }
  co_return true;
}

Awaitable<ExitStatus> wait_for_exit(std::shared_ptr<State> state) {
  try {
    const bool reaped =
        co_await wait_until(state, async::Clock::time_point::max(), async::real_time());
    (void)reaped;
  } catch (const std::exception& e) {
    if (!async::is_cancelled(e)) throw;
    // A cancelled wait gives up the child: its group is killed and it is collected. wait_limited
    // differs, as it leaves the child running.
    state->abandon();
    throw async::Cancelled();
  }
  co_return state->status;
}

Awaitable<std::optional<ExitStatus>> wait_limited(std::shared_ptr<State> state,
                                                  async::Duration limit, async::TimeSource* clock) {
  bool reaped = false;
  try {
    const auto deadline = clock->now() + limit;
    const bool ended = co_await wait_until(state, deadline, *clock);
    reaped = ended;
  } catch (const boost::system::system_error&) {
    rethrow_as_cancelled_if_aborted();
  }
  // nullopt means the limit passed; the child runs on and can be waited for again.
  if (!reaped) co_return std::nullopt;
  co_return state->status;
}

Awaitable<ExitStatus> terminate_group(std::shared_ptr<State> state, async::Duration grace) {
  state->signal_group(SIGTERM);
  try {
    // The result is not needed: the group has to be checked below even if the child itself ended
    // in time, since processes it started may remain.
    auto ended = co_await wait_limited(state, grace, &async::real_time());
    (void)ended;
  } catch (const std::exception& e) {
    if (!async::is_cancelled(e)) throw;
    state->abandon();
    throw async::Cancelled();
  }
  // Whatever of the group is still there (the child, or what it started) gets no more time.
  if (state->pid > 0 && ::kill(-state->pid, 0) == 0) state->signal_group(SIGKILL);
  // Returns at once if the child was collected during the grace period; otherwise it waits for the
  // SIGKILL to take effect.
  auto status = co_await wait_for_exit(state);
  co_return status;
}

// ---- starting ---------------------------------------------------------------------------------

std::vector<std::string> build_environment(const Options& options) {
  std::vector<std::string> env;
  // A given env replaces the inherited environment entirely; env_add is applied on top of either.
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env_add) {
    if (name.empty() || name.find('=') != std::string::npos)
      throw std::invalid_argument("bad environment variable name '" + name + "'");
    // The '=' belongs to the prefix, so setting "PATH" does not remove "PATHS=x". Dropping all old
    // entries first leaves one value per name.
    const std::string prefix = name + "=";
    std::erase_if(env, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// The file to execute: `program` itself when it holds a '/', else the first executable of that
// name in the child's PATH (relative entries taken from its working directory).
std::string find_program(const std::string& program, const std::vector<std::string>& env,
                         const std::string& cwd) {
  if (program.find('/') != std::string::npos) return program;
  // Used when the child's environment has no PATH entry.
  std::string path = "/bin:/usr/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    // An empty entry, as in "/bin::/usr/bin", stands for the current directory. With cwd "/w" it
    // becomes "/w/." and an entry "bin" becomes "/w/bin".
    if (dir.empty()) dir = ".";
    if (dir.front() != '/' && !cwd.empty()) dir = cwd + "/" + dir;
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    // Directories can carry the execute bit too, so the regular file check is needed besides
    // access.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace

Process Process::spawn(async::Executor ex, Options options) {
  // These strings reach the system as C strings, which end at the first null byte; the rest would
  // be cut off silently.
  bool nul = has_nul(options.program) || has_nul(options.cwd);
  for (const auto& a : options.args) nul = nul || has_nul(a);
  if (options.env)
    for (const auto& e : *options.env) nul = nul || has_nul(e);
  for (const auto& [name, value] : options.env_add) nul = nul || has_nul(name) || has_nul(value);
  if (nul) throw SpawnError("embedded null byte");
  // Checked ahead of the start so that the error names the directory; a failed chdir in the child
  // would come back as a bare error number for the whole start.
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0)
      throw SpawnError("cannot use working directory '" + options.cwd +
                       "': " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
      throw SpawnError("cannot use working directory '" + options.cwd +
                       "': " + std::strerror(ENOTDIR));
  }
  // Built before the program is looked up, because the search uses the PATH the child will get,
  // not the parent's.
  const std::vector<std::string> env = build_environment(options);
  const std::string file = find_program(options.program, env, options.cwd);
  if (file.empty())
    throw SpawnError("cannot start " + options.program + ": " + std::strerror(ENOENT));

  const bool input_pipe = options.input == Input::pipe;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of children started at the same time, where a stray
  // write end would hold the stream open. The copies made by dup2 below lack the flag and survive
  // the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (input_pipe && ::pipe2(in, O_CLOEXEC) != 0)) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close_fd(fd);
    throw SpawnError(std::string("cannot create pipes: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (input_pipe)
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask, so signals blocked in the calling thread do not stay blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;  // handlers and ignored signals (SIGPIPE) back to their defaults
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  // argv[0] is the name as the caller gave it, while the path that was found goes to posix_spawn
  // separately.
  argv_text.push_back(options.program);
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv;
  // The pointers refer into argv_text, so it must be complete by now and stay unchanged until
  // posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies. If the parent kept the write ends, reads would never see the
  // end; if it kept in[0], writing to a child that is gone would not fail with EPIPE.
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  // posix_spawn returns its error number instead of setting errno. The child's ends are closed
  // already, so only the parent's remain.
  if (rc != 0) {
    for (int fd : {out[0], err[0], in[1]}) close_fd(fd);
    throw SpawnError("cannot start " + options.program + ": " + std::strerror(rc));
  }

  Process process;
  process.state_ = std::make_shared<State>(ex);
  State& state = *process.state_;
  state.pid = pid;
  state.out.fd.assign(out[0]);
  state.err.fd.assign(err[0]);
  state.input_pipe = input_pipe;
  // write_to calls write(2) directly, so a full pipe must answer with EAGAIN instead of blocking
  // the thread; hence O_NONBLOCK.
  if (input_pipe) {
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    state.in.assign(in[1]);
  }
#ifdef SYS_pidfd_open
  // The descriptor becomes readable when the child ends. If the kernel refuses, pidfd stays closed
  // and wait_until polls.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) state.pidfd.assign(pidfd);
#endif
  return process;
}

Process& Process::operator=(Process&& other) noexcept {
  // Without this check a self-move would kill the child it is meant to keep.
  if (this != &other) {
    if (state_) state_->abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  // Abandons the child even if a coroutine still holds the State; a moved-from Process has none
  // and does nothing.
  if (state_) state_->abandon();
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

Awaitable<std::optional<std::string>> Process::read_line(Stream stream, size_t max_bytes) {
  return read_line_of(state_, stream, max_bytes);
}

Awaitable<std::string> Process::read_some(Stream stream) { return read_some_of(state_, stream); }

Awaitable<std::string> Process::read_to_end(Stream stream, size_t max_bytes) {
  return read_to_end_of(state_, stream, max_bytes);
}

void Process::close_stream(Stream stream) {
  boost::system::error_code ignored;
  // A read in progress ends as if the stream were over, and bytes already buffered can still be
  // read.
  state_->pipe(stream).fd.close(ignored);
}

Awaitable<void> Process::write(std::string data) { return write_to(state_, std::move(data)); }

void Process::close_stdin() {
  boost::system::error_code ignored;
  // The child sees the end of its input after reading what is left in the pipe. A write_to still
  // waiting fails with EPIPE.
  state_->in.close(ignored);
}

std::optional<ExitStatus> Process::exit_status() const {
  // Polls the child without blocking, so this call may be the one that collects it. nullopt means
  // still running, or a moved-from Process.
  if (!state_ || !state_->try_reap()) return std::nullopt;
  return state_->status;
}

Awaitable<ExitStatus> Process::wait() { return wait_for_exit(state_); }

Awaitable<std::optional<ExitStatus>> Process::wait_for(async::Duration limit,
                                                       async::TimeSource& clock) {
  return wait_limited(state_, limit, &clock);
}

void Process::signal_group(int sig) { state_->signal_group(sig); }

Awaitable<ExitStatus> Process::terminate(async::Duration grace) {
  return terminate_group(state_, grace);
}

}  // namespace corvane::proc
