#include "corvane/tools/shell.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/proc/process.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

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
// Regular expressions (UTF + UCP, compiled once). Commands may hold invalid UTF-8.

using util::Regex;
constexpr util::RegexOptions kPatternOptions{.invalid_utf = true, .newline_lf = true};
constexpr util::RegexOptions kCaselessPatternOptions{
    .caseless = true, .invalid_utf = true, .newline_lf = true};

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
  Regex windows_path{R"([A-Za-z]:\\[^\s"'|><;]+)", kPatternOptions};
  Regex posix_path{R"((?:^|[\s|>'"])(/[^\s"'>;|<]+))", kPatternOptions};
  Regex home_path{R"((?:^|[\s|>'"])(~[^\s"'>;|<]*))", kPatternOptions};

  Patterns() {
    for (const char* p : kDenyPatterns)
      deny.push_back(std::make_unique<Regex>(p, kCaselessPatternOptions));
    for (const auto& rule : kRiskRules)
      risk.push_back(std::make_unique<Regex>(rule.pattern, kCaselessPatternOptions));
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

// The canonical form of `path`; nullopt when it cannot be had (a symbolic-link loop).
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  try {
    return security::canonical_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path process_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!util::is_unicode_space(util::utf8_next(text, pos))) return false;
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

// What the output readers and the control of one command share.
struct Run {
  explicit Run(proc::Process p) : process(std::move(p)) {}
  proc::Process process;
  bool timed_out = false;
  StreamCapture out_capture;
  StreamCapture err_capture;
  int open_streams = 2;
  async::OneShot<bool> drained;  // both streams reached their end
};

// Reads one output stream until its end, until control() closes it, or until cancelled. A
// cancelled reader just stops: control() reports the cancellation (two branches of `&&` that
// both throw would surface as multiple_exceptions instead).
Awaitable<void> pump(std::shared_ptr<Run> run, proc::Stream stream) {
  auto& capture = stream == proc::Stream::err ? run->err_capture : run->out_capture;
  for (;;) {
    std::string chunk;
    try {
      auto read = co_await run->process.read_some(stream);
      chunk = std::move(read);
    } catch (const async::Cancelled&) {
      break;
    }
    if (chunk.empty()) break;
    capture.append(chunk.data(), chunk.size());
  }
  if (--run->open_streams == 0) run->drained.set_value(true);
}

// Enforces the time limit and ends reading once the shell is gone.
Awaitable<void> control(std::shared_ptr<Run> run, async::Duration limit, async::TimeSource& clock) {
  const auto exited = co_await run->process.wait_for(limit, clock);
  if (!exited) {
    run->timed_out = true;
    run->process.signal_group(SIGKILL);
    const auto ended = co_await run->process.wait_for(kKillWait, clock);
    if (!ended) log::warning("exec: command did not end within 5 s after being killed");
  } else {
    auto drained = co_await run->drained.wait_for(kDrainAfterExit, clock);
    if (!drained) log::debug("exec: background processes still hold the output; not waiting");
  }
  run->process.close_stream(proc::Stream::out);
  run->process.close_stream(proc::Stream::err);
}

// Runs the command to completion or time-out and returns the result text. Throws
// proc::SpawnError when the shell cannot be started.
Awaitable<std::string> run_command(std::string command, std::string cwd, std::string path_append,
                                   std::int64_t limit_s, async::TimeSource& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  proc::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(command)};
  options.cwd = std::move(cwd);
  if (!path_append.empty()) {
    const char* old = std::getenv("PATH");
    options.env_add.emplace_back("PATH", std::string(old ? old : "") + ":" + path_append);
  }
  auto run = std::make_shared<Run>(proc::Process::spawn(ex, std::move(options)));

  struct KillOnExit {  // cancellation or failure: nothing of the command may stay behind
    std::shared_ptr<Run> run;
    bool armed = true;
    ~KillOnExit() {
      if (armed) run->process.signal_group(SIGKILL);
    }
  } kill_on_exit{run};

  auto readers = pump(run, proc::Stream::out) && pump(run, proc::Stream::err);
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
  const auto status = run->process.exit_status();
  const int exit_code = status ? status->code_or_signal() : 0;
  pieces.push_back({"\nExit code: " + std::to_string(exit_code), 0});
  co_return finish_text(pieces);
}

std::optional<std::string> string_param(const json::Object& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Keeps the guard alive in the coroutine frame for as long as the check runs.
Awaitable<bool> check_with_guard(std::shared_ptr<const security::NetworkGuard> guard,
                                 std::string command) {
  const bool internal = co_await guard->contains_internal_url(std::move(command));
  co_return internal;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ExecToolOptions ExecToolOptions::from_config(const config::ToolsConfig& tools,
                                             std::string workspace,
                                             std::shared_ptr<const security::NetworkGuard> guard) {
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
  const auto reference = canonical_or_none(workspace);
  if (!reference) co_return std::string(kBlockedOutside);

  fs::path cwd = *reference;
  if (call_working_dir && !call_working_dir->empty()) {
    const auto resolved = canonical_or_none(resolve_working_dir(call_working_dir));
    if (!resolved || !security::path_is_within(*resolved, *reference))
      co_return std::string(kBlockedOutside);
    cwd = *resolved;
  }

  for (const auto& raw : extract_absolute_paths(cmd)) {
    fs::path candidate(expand_home(expand_vars(raw)));
    // Only a drive path or an unknown "~user" stays relative; the shell sees it relative to
    // the directory the command runs in.
    if (candidate.is_relative()) candidate = cwd / candidate;
    const auto resolved = canonical_or_none(candidate);
    if (!resolved) continue;
    if (!security::path_is_within(*resolved, *reference)) co_return std::string(kBlockedOutside);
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
    std::string path_append = options_.path_append;
    auto text = co_await run_command(command, std::move(run_dir), std::move(path_append), limit,
                                     *options_.clock);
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

}  // namespace corvane::tools
