#include "corvane/util/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

namespace corvane::util {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(12, '0');
  for (auto& c : s) c = kHex[rng() % 16];
  return s;
}

}  // namespace

namespace {

// Our named temporaries: "<target name>.tmp-<pid>-<random>". The pid tells whether the writer
// still runs; a temporary of a process that is gone is a leftover of a crash.
constexpr std::string_view kTempMarker = ".tmp-";

fs::path temp_name_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTempMarker) + std::to_string(::getpid()) + "-" + random_suffix();
  return tmp;
}

// The writer's pid of one of our temporaries, or 0 when the name is not one of them.
pid_t temp_owner(std::string_view name) {
  size_t at = name.rfind(kTempMarker);
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view rest = name.substr(at + kTempMarker.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return 0;
  std::string_view digits = rest.substr(0, dash), random = rest.substr(dash + 1);
  if (random.size() != 12) return 0;
  long long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  return pid > 0 && pid < (1LL << 31) ? static_cast<pid_t>(pid) : 0;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporaries in `dir` left by writers that no longer run. Done once per directory
// and process: a crash of this process cannot leave any that a later start would not see.
void remove_stale_temporaries(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<std::string> done;
  {
    std::lock_guard lock(mutex);
    if (!done.insert(dir.string()).second) return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t owner = temp_owner(name);
    if (owner == 0 || owner == ::getpid() || !process_gone(owner)) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

// An unnamed file in `dir` (O_TMPFILE): nothing is left if the process dies before it is named.
// -1 when the file system does not support it.
int open_unnamed(const fs::path& dir, unsigned mode) {
#ifdef O_TMPFILE
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
#endif
  // Not supported here (EOPNOTSUPP, EISDIR on old kernels) or failing: the named temporary
  // reports a real failure with the same errors as ever.
  return -1;
}

void fill(int fd, std::string_view content, unsigned mode, const fs::path& shown) {
  // The umask may have narrowed the mode; set it exactly before any byte lands.
  if (::fchmod(fd, mode) != 0) throw_errno("chmod", shown);
  write_all(fd, content, shown);
  if (::fsync(fd) != 0) throw_errno("fsync", shown);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  remove_stale_temporaries(dir);
  fs::path tmp = temp_name_for(path);

  bool named = false;
  if (int fd = open_unnamed(dir, mode); fd >= 0) {
    try {
      fill(fd, content, mode, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Give the finished file a name, then move it over the target. Only a crash between these
    // two calls leaves a named temporary, which the next start removes. Without /proc the
    // named temporary below is used.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    named = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    ::close(fd);
  }
  if (!named) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw_errno("open", tmp);
    try {
      fill(fd, content, mode, tmp);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      throw_errno("close", tmp);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("rename", path);
  }
  if (!dir.empty()) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

void append_file(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("open", path);
  try {
    write_all(fd, content, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path move_aside_corrupt(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  fs::path target = path;
  target += std::string(".corrupt-") + stamp;
  for (int i = 1; fs::exists(target); ++i) {
    target = path;
    target += std::string(".corrupt-") + stamp + "-" + std::to_string(i);
  }
  fs::rename(path, target);
  return target;
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path expand_user(std::string_view text) {
  if (text == "~") return home_dir();
  if (text.size() >= 2 && text[0] == '~' && text[1] == '/') return home_dir() / text.substr(2);
  return fs::path(std::string(text));
}

}  // namespace corvane::util
