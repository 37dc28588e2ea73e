#include "corvane/tools/shell.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <pwd.h>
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
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/util/strings.hpp"

extern char** environ;

namespace corvane::tools {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::Awaitable;

constexpr const char* kBlockedDangerous =
    "Error: Command blocked by safety guard (dangerous pattern detected)";
constexpr const char* kBlockedInternal =
    "Error: Command blocked by safety guard (internal/private URL detected)";
constexpr const char* kBlockedTraversal =
    "Error: Command blocked by safety guard (path traversal detected)";
constexpr const char* kBlockedOutside =
    "Error: Command blocked by safety guard (path outside working dir)";

// How long a killed command may take to end before we stop waiting for it.
constexpr async::Duration kKillWait = 5s;
// After the shell ended, how long output is still read from descendants that hold the pipes
// (a background job); after that the pipes are closed and the result returned.
constexpr async::Duration kDrainAfterExit = 1s;

// ---------------------------------------------------------------------------------------------
// Regular expressions (PCRE2, UTF + UCP, compiled once).

class Regex {
 public:
  Regex(const char* pattern, uint32_t extra_flags = 0) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_flags, &error,
                          &offset, context);
    pcre2_compile_context_free(context);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::logic_error(std::string("bad pattern ") + pattern + ": " +
                             reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT matching is only slower
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const {
    MatchData match(code_);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, match.data, nullptr);
    return rc >= 0;
  }

  // The text of capture group `group` of every non-overlapping match, left to right.
  std::vector<std::string> find_all(std::string_view subject, int group) const {
    std::vector<std::string> found;
    MatchData match(code_);
    size_t start = 0;
    while (start <= subject.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                 subject.size(), start, 0, match.data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.data);
      if (rc > group && ov[2 * group] != PCRE2_UNSET)
        found.emplace_back(subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
      if (ov[1] > ov[0]) {
        start = ov[1];
      } else {
        if (ov[1] >= subject.size()) break;
        size_t next = ov[1];
        util::utf8_next(subject, next);
        start = next;
      }
    }
    return found;
  }

 private:
  struct MatchData {
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
  };
  pcre2_code* code_ = nullptr;
};

struct RiskRule {
  const char* pattern;
  const char* reason;
};

constexpr const char* kDenyPatterns[] = {
    R"(\brm\s+-[rf]{1,2}\b)",             // recursive or forced removal
    R"(\bdel\s+/[fq]\b)",                 // forced or quiet delete (Windows)
    R"(\brmdir\s+/s\b)",                  // recursive directory removal (Windows)
    R"((?:^|[;&|]\s*)format\b)",          // disk formatting as a command
    R"(\b(mkfs|diskpart)\b)",             // file-system creation, partitioning
    R"(\bdd\s+if=)",                      // raw disk copies
    R"(>\s*/dev/sd)",                     // writing to a disk device
    R"(\b(shutdown|reboot|poweroff)\b)",  // stopping the machine
    R"(:\(\)\s*\{.*\};\s*:)",             // fork bomb
};

constexpr RiskRule kRiskRules[] = {
    {R"(\b(?:git\s+(?:commit|push|merge|rebase|reset|checkout|switch|tag)|gh\s+pr\s+merge)\b)",
     "This command will change Git history or push code."},
    {R"(\b(?:pip|pip3|uv|poetry|npm|pnpm|yarn|bun|apt|apt-get|brew|choco|winget)\s+)"
     R"((?:install|add|remove|uninstall|upgrade|update)\b)",
     "This command will install, remove, or update software."},
    {R"(\b(?:curl|wget|Invoke-WebRequest|Invoke-RestMethod|Start-BitsTransfer|scp|ssh)\b)",
     "This command will reach out to a remote system or download data."},
    {R"((?:^|[;&|])\s*(?:copy|xcopy|move|ren|mv|cp|mkdir|touch)\b)",
     "This command will modify files or directories via the shell."},
    {R"((?:>>?|Out-File|Set-Content|Add-Content)\b)",
     "This command will write shell output into files."},
};

struct Patterns {
  std::vector<std::unique_ptr<Regex>> deny;
  std::vector<std::unique_ptr<Regex>> risk;
  Regex windows_path{R"([A-Za-z]:\\[^\s"'|><;]+)"};
  Regex posix_path{R"((?:^|[\s|>'"])(/[^\s"'>;|<]+))"};
  Regex home_path{R"((?:^|[\s|>'"])(~[^\s"'>;|<]*))"};

  Patterns() {
    for (const char* p : kDenyPatterns) deny.push_back(std::make_unique<Regex>(p, PCRE2_CASELESS));
    for (const auto& rule : kRiskRules)
      risk.push_back(std::make_unique<Regex>(rule.pattern, PCRE2_CASELESS));
  }
};

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

// ---------------------------------------------------------------------------------------------
// Paths

// $NAME and ${NAME} replaced by the environment value; unknown names are left as written.
std::string expand_vars(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i + 1;
    std::string name;
    if (end < text.size() && text[end] == '{') {
      const size_t close = text.find('}', end + 1);
      if (close == std::string_view::npos) {
        out.push_back(text[i++]);
        continue;
      }
      name = std::string(text.substr(end + 1, close - end - 1));
      end = close + 1;
    } else {
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
      name = std::string(text.substr(i + 1, end - i - 1));
    }
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value)
      out += value;
    else
      out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// A leading "~" or "~user" replaced by the home directory; unknown users are left as written.
std::string expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const size_t slash = text.find('/');
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME"); env && *env) {
      home = env;
    } else {
      struct passwd pw, *found = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = pw.pw_dir;
    }
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) home = pw.pw_dir;
  }
  if (home.empty()) return text;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + rest;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

fs::path process_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

// Unicode white space as the model's tooling understands it (str.isspace).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_space(util::utf8_next(text, pos))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Output capture with bounded memory: the first and last kKeepBytes of a stream are kept, the
// code points in between are only counted. The result keeps at most 5000 characters from each
// end, so nothing visible is lost.

constexpr size_t kKeepBytes = 256 * 1024;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A piece of the result text: literal text, or a run of `gap` characters that were dropped.
struct Piece {
  std::string text;
  size_t gap = 0;
};

class StreamCapture {
 public:
  void append(const char* data, size_t n) {
    if (!head_full_) {
      head_.append(data, n);
      if (head_.size() <= kKeepBytes) return;
      size_t cut = kKeepBytes;
      for (int back = 0; back < 3 && cut > 0 && is_continuation(head_[cut]); ++back) --cut;
      tail_.assign(head_, cut, std::string::npos);
      head_.resize(cut);
      head_full_ = true;
    } else {
      tail_.append(data, n);
    }
    if (tail_.size() > 2 * kKeepBytes) {
      size_t cut = tail_.size() - kKeepBytes;
      for (int ahead = 0; ahead < 3 && cut < tail_.size() && is_continuation(tail_[cut]); ++ahead)
        ++cut;
      const std::string_view dropped = std::string_view(tail_).substr(0, cut);
      gap_chars_ += util::utf8_length(dropped);
      if (!gap_nonblank_) gap_nonblank_ = !is_blank(util::utf8_sanitize(dropped));
      tail_.erase(0, cut);
    }
  }

  bool empty() const { return head_.empty() && tail_.empty() && gap_chars_ == 0; }

  bool blank() const {
    if (gap_nonblank_) return false;
    return is_blank(util::utf8_sanitize(head_)) && is_blank(util::utf8_sanitize(tail_));
  }

  // The decoded stream (invalid UTF-8 replaced by U+FFFD) as pieces.
  void append_pieces(std::vector<Piece>& out) const {
    if (gap_chars_ == 0) {
      out.push_back({util::utf8_sanitize(head_ + tail_), 0});
      return;
    }
    out.push_back({util::utf8_sanitize(head_), 0});
    out.push_back({"", gap_chars_});
    out.push_back({util::utf8_sanitize(tail_), 0});
  }

 private:
  std::string head_;
  bool head_full_ = false;
  std::string tail_;
  size_t gap_chars_ = 0;
  bool gap_nonblank_ = false;
};

// The last `n` code points of valid UTF-8 text.
std::string_view utf8_suffix(std::string_view s, size_t n) {
  size_t pos = s.size();
  while (n > 0 && pos > 0) {
    --pos;
    while (pos > 0 && is_continuation(s[pos])) --pos;
    --n;
  }
  return s.substr(pos);
}

// Joins the pieces; beyond kExecMaxOutputChars keeps the first and last half with a notice.
std::string finish_text(const std::vector<Piece>& pieces) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.gap ? p.gap : util::utf8_length(p.text);
  if (total <= kExecMaxOutputChars) {
    std::string out;
    for (const auto& p : pieces) out += p.text;
    return out;
  }
  const size_t half = kExecMaxOutputChars / 2;
  std::string head;
  size_t need = half;
  for (size_t i = 0; i < pieces.size() && need > 0; ++i) {
    if (pieces[i].gap) continue;  // never reached: kept ends are far longer than `half`
    const std::string_view part = util::utf8_prefix(pieces[i].text, need);
    head += part;
    need -= util::utf8_length(part);
  }
  std::string tail;
  need = half;
  for (size_t i = pieces.size(); i > 0 && need > 0; --i) {
    if (pieces[i - 1].gap) continue;
    const std::string_view part = utf8_suffix(pieces[i - 1].text, need);
    tail.insert(0, part);
    need -= util::utf8_length(part);
  }
  return head + "\n\n... (" +
         util::with_thousands(static_cast<long long>(total - kExecMaxOutputChars)) +
         " chars truncated) ...\n\n" + tail;
}

// ---------------------------------------------------------------------------------------------
// The child process

struct Run {
  explicit Run(const async::Executor& ex) : out(ex), err(ex), pidfd(ex) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (!reaped) abandon();
  }

  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;
  bool timed_out = false;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor pidfd;  // closed when pidfd_open is not available
  StreamCapture out_capture;
  StreamCapture err_capture;
  int open_streams = 2;
  async::OneShot<bool> drained;  // both streams reached their end

  // Collects the exit status when the shell has ended; true once it is collected.
  bool try_reap() {
    if (reaped || pid <= 0) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                  : WIFSIGNALED(status) ? -WTERMSIG(status)
                                        : -1;
    } else if (r < 0) {  // collected elsewhere (SIGCHLD ignored): the status is unknown
      reaped = true;
      exit_code = -1;
    }
    return reaped;
  }

  void kill_group() const {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }

  // Kills the whole group (also when the shell has ended but its background jobs have not) and
  // makes sure the shell is collected, without blocking the loop.
  void abandon() {
    if (pid <= 0 || abandoned_) return;
    abandoned_ = true;
    kill_group();
    if (try_reap()) return;
    asio::post(async::blocking_pool(), [pid = pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaped = true;
  }

 private:
  bool abandoned_ = false;
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Starts `/bin/sh -c command` in a session of its own, stdin on /dev/null, stdout and stderr on
// pipes. Returns an error message, empty on success.
std::string spawn_shell(Run& run, const std::string& command, const std::string& cwd,
                        const std::vector<std::string>& env) {
  if (command.find('\0') != std::string::npos) return "embedded null byte";
  if (!cwd.empty()) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0)
      return "cannot use working directory '" + cwd + "': " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
      return "cannot use working directory '" + cwd + "': " + std::strerror(ENOTDIR);
  }
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) close_fd(fd);
    return std::string("cannot create pipes: ") + std::strerror(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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

  std::string shell = "/bin/sh", dash_c = "-c", text = command;
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::string("cannot start /bin/sh: ") + std::strerror(rc);
  }
  run.pid = pid;
  run.out.assign(out[0]);
  run.err.assign(err[0]);
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) run.pidfd.assign(pidfd);
#endif
  return {};
}

Awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
}

// Waits until the shell has ended (true) or `deadline` on `clock` passed (false).
Awaitable<bool> wait_exit(std::shared_ptr<Run> run, async::Clock::time_point deadline,
                          async::TimeSource& clock) {
  using namespace asio::experimental::awaitable_operators;
  while (!run->try_reap()) {
    if (clock.now() >= deadline) co_return false;
    if (run->pidfd.is_open()) {
      boost::system::error_code ec;
      auto either = run->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec)) ||
                    async::sleep(deadline - clock.now(), clock);
      auto first = co_await std::move(either);
      (void)first;
      co_await throw_if_cancelled();
      if (ec && ec != asio::error::operation_aborted) {
        log::debug("exec: waiting on pidfd failed ({}), polling instead", ec.message());
        boost::system::error_code ignored;
        run->pidfd.close(ignored);
      }
    } else {
      // Polls the child in real time; the deadline is checked on `clock` above.
      const auto step = std::min<async::Duration>(20ms, deadline - clock.now());
      co_await async::sleep(std::max<async::Duration>(step, 1ms));
    }
  }
  co_return true;
}

// Reads one output stream until its end or until the descriptor is cancelled.
Awaitable<void> pump(std::shared_ptr<Run> run, bool error_stream) {
  auto& descriptor = error_stream ? run->err : run->out;
  auto& capture = error_stream ? run->err_capture : run->out_capture;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await descriptor.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) capture.append(buffer.data(), n);
    if (ec) break;  // end of stream, closed by control(), or cancelled
  }
  if (--run->open_streams == 0) run->drained.set_value(true);
}

// Enforces the time limit and ends reading once the shell is gone.
Awaitable<void> control(std::shared_ptr<Run> run, async::Duration limit, async::TimeSource& clock) {
  const bool exited = co_await wait_exit(run, clock.now() + limit, clock);
  if (!exited) {
    run->timed_out = true;
    run->kill_group();
    const bool ended = co_await wait_exit(run, clock.now() + kKillWait, clock);
    if (!ended) log::warning("exec: command did not end within 5 s after being killed");
  } else {
    auto drained = co_await run->drained.wait_for(kDrainAfterExit, clock);
    if (!drained) log::debug("exec: background processes still hold the output; not waiting");
  }
  boost::system::error_code ignored;
  run->out.cancel(ignored);
  run->err.cancel(ignored);
}

std::vector<std::string> child_environment(const std::string& path_append) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!path_append.empty() && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  if (!path_append.empty()) {
    const char* old = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (old ? old : "") + ":" + path_append);
  }
  return env;
}

// Runs the command to completion or time-out and returns the result text.
Awaitable<std::string> run_command(std::string command, std::string cwd,
                                   std::vector<std::string> env, std::int64_t limit_s,
                                   async::TimeSource& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex);
  const std::string failure = spawn_shell(*run, command, cwd, env);
  if (!failure.empty()) co_return "Error executing command: " + failure;

  struct KillOnExit {  // cancellation or failure: nothing of the command may stay behind
    std::shared_ptr<Run> run;
    bool armed = true;
    ~KillOnExit() {
      if (armed) run->abandon();
    }
  } kill_on_exit{run};

  auto readers = pump(run, false) && pump(run, true);
  auto everything = std::move(readers) && control(run, std::chrono::seconds(limit_s), clock);
  co_await std::move(everything);
  kill_on_exit.armed = false;

  if (run->timed_out)
    co_return "Error: Command timed out after " + std::to_string(limit_s) + " seconds";

  std::vector<Piece> pieces;
  if (!run->out_capture.empty()) run->out_capture.append_pieces(pieces);
  if (!run->err_capture.blank()) {
    if (!pieces.empty()) pieces.push_back({"\n", 0});
    pieces.push_back({"STDERR:\n", 0});
    run->err_capture.append_pieces(pieces);
  }
  if (!pieces.empty()) pieces.push_back({"\n", 0});
  pieces.push_back({"\nExit code: " + std::to_string(run->exit_code), 0});
  co_return finish_text(pieces);
}

std::optional<std::string> string_param(const json::Object& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Keeps the guard alive in the coroutine frame for as long as the check runs.
Awaitable<bool> check_with_guard(std::shared_ptr<const NetworkGuard> guard, std::string command) {
  const bool internal = co_await guard->contains_internal_url(std::move(command));
  co_return internal;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ExecToolOptions ExecToolOptions::from_config(const config::ToolsConfig& tools,
                                             std::string workspace,
                                             std::shared_ptr<const NetworkGuard> guard) {
  ExecToolOptions options;
  options.timeout_s = tools.exec.timeout;
  options.working_dir = std::move(workspace);
  options.restrict_to_workspace = tools.restrict_to_workspace;
  options.path_append = tools.exec.path_append;
  if (guard) {
    options.contains_internal_url = [guard](std::string command) {
      return check_with_guard(guard, std::move(command));
    };
  }
  return options;
}

ExecTool::ExecTool(ExecToolOptions options) : options_(std::move(options)) {
  if (!options_.contains_internal_url)
    throw std::invalid_argument("exec tool needs an internal-address check");
  (void)patterns();  // compile the patterns now rather than inside the first call
  parameters_ = json::parse(R"({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "The shell command to execute"},
      "working_dir": {"type": "string",
                      "description": "Optional working directory for the command"},
      "timeout": {"type": "integer", "minimum": 1, "maximum": 600,
                  "description": "Timeout in seconds. Increase for long-running commands like compilation or installation (default 60, max 600)."}
    },
    "required": ["command"]
  })")
                    .as_object();
}

std::optional<std::string> ExecTool::get_high_risk_reason(std::string_view command) {
  const std::string lower = util::to_lower(util::trim(command));
  const auto& risk = patterns().risk;
  for (size_t i = 0; i < risk.size(); ++i) {
    if (risk[i]->search(lower)) return std::string(kRiskRules[i].reason);
  }
  return std::nullopt;
}

std::string ExecTool::resolve_working_dir(const std::optional<std::string>& working_dir) const {
  if (working_dir && !working_dir->empty()) {
    fs::path p(*working_dir);
    if (p.is_relative() && !options_.working_dir.empty()) p = fs::path(options_.working_dir) / p;
    return p.string();
  }
  if (!options_.working_dir.empty()) return options_.working_dir;
  return process_dir().string();
}

Awaitable<std::optional<std::string>> ExecTool::guard_command(
    std::string command, std::optional<std::string> call_working_dir) const {
  const std::string cmd = util::trim(command);
  const std::string lower = util::to_lower(cmd);
  for (const auto& deny : patterns().deny) {
    if (deny->search(lower)) co_return std::string(kBlockedDangerous);
  }

  bool internal = true;  // a failing check refuses
  try {
    const bool found = co_await options_.contains_internal_url(cmd);
    internal = found;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw async::Cancelled();
    log::warning("exec: internal address check failed: {}", e.what());
  }
  if (internal) co_return std::string(kBlockedInternal);

  if (!options_.restrict_to_workspace) co_return std::nullopt;

  if (cmd.find("../") != std::string::npos || cmd.find("..\\") != std::string::npos)
    co_return std::string(kBlockedTraversal);

  const fs::path workspace =
      options_.working_dir.empty() ? process_dir() : fs::path(options_.working_dir);
  const auto reference = canonical_path(workspace);
  if (!reference) co_return std::string(kBlockedOutside);

  fs::path cwd = *reference;
  if (call_working_dir && !call_working_dir->empty()) {
    const auto resolved = canonical_path(resolve_working_dir(call_working_dir));
    if (!resolved || !path_within(reference->string(), resolved->string()))
      co_return std::string(kBlockedOutside);
    cwd = *resolved;
  }

  for (const auto& raw : extract_absolute_paths(cmd)) {
    fs::path candidate(expand_home(expand_vars(raw)));
    // Only a drive path or an unknown "~user" stays relative; the shell sees it relative to
    // the directory the command runs in.
    if (candidate.is_relative()) candidate = cwd / candidate;
    const auto resolved = canonical_path(candidate);
    if (!resolved) continue;
    if (!path_within(reference->string(), resolved->string()))
      co_return std::string(kBlockedOutside);
  }
  co_return std::nullopt;
}

Awaitable<std::string> ExecTool::execute(json::Object params, ToolContext ctx) {
  (void)ctx;
  const std::string command = string_param(params, "command").value_or("");
  const std::optional<std::string> working_dir = string_param(params, "working_dir");
  std::int64_t limit = options_.timeout_s;
  if (const auto* t = params.if_contains("timeout")) {
    if (t->is_int64() && t->as_int64() != 0) limit = t->as_int64();
    if (t->is_uint64() && t->as_uint64() != 0)
      limit = static_cast<std::int64_t>(std::min<std::uint64_t>(t->as_uint64(), kExecMaxTimeoutS));
  }
  limit = std::clamp<std::int64_t>(limit, 1, kExecMaxTimeoutS);

  const std::string cwd = resolve_working_dir(working_dir);
  auto refusal = co_await guard_command(command, working_dir);
  if (refusal) {
    log::warning("exec: command refused: {}", *refusal);  // the command may hold secrets
    co_return *refusal;
  }

  std::string result;
  try {
    const bool own_dir = (working_dir && !working_dir->empty()) || !options_.working_dir.empty();
    std::string run_dir;  // empty: stay in the process's directory
    if (own_dir) run_dir = cwd;
    std::vector<std::string> env = child_environment(options_.path_append);
    auto text =
        co_await run_command(command, std::move(run_dir), std::move(env), limit, *options_.clock);
    result = std::move(text);
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw async::Cancelled();
    result = std::string("Error executing command: ") + e.what();
  }
  co_return result;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> extract_absolute_paths(std::string_view command) {
  const auto& p = patterns();
  std::vector<std::string> paths = p.windows_path.find_all(command, 0);
  for (auto& s : p.posix_path.find_all(command, 1)) paths.push_back(std::move(s));
  for (auto& s : p.home_path.find_all(command, 1)) paths.push_back(std::move(s));
  return paths;
}

bool path_within(const std::string& root, const std::string& path) {
  auto normal = [](const std::string& s) {
    fs::path p = fs::path(s).lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
    return p;
  };
  const fs::path r = normal(root);
  const fs::path p = normal(path);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace corvane::tools
