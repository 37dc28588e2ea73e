/*
 * Runs a function in a forked child and carries its result back through a pipe. The child writes
 * one status byte, '0' for a result or '1' for an error message, and then the text. The parent
 * collects both under a deadline and a size cap, reaps the child on either path, and turns the
 * answer into a return value or an IsolatedFailure.
 */
#include "corvane/proc/isolated.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::proc {

namespace {

// A write may take only part of the data, so this loops. Any error but EINTR ends it silently, as
// the child has no other way to report.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Never returns into the caller's code, which the parent is running too. _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void child_main(int fd, const std::function<std::string()>& work) {
  char status = '0';
  std::string out;
  try {
    out = work();
  } catch (const std::exception& e) {
    status = '1';
    out = e.what();
  } catch (...) {
    status = '1';
    out = "unknown failure";
  }
  write_all(fd, &status, 1);
  write_all(fd, out.data(), out.size());
  ::close(fd);
  ::_exit(0);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string run_isolated(const std::function<std::string()>& work,
                         std::chrono::milliseconds time_limit, size_t max_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_main(fds[1], work);
  }
  ::close(fds[1]);
  int fd = fds[0];
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string out;
  std::string failure;
  char buffer[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left.count() <= 0) {
      failure = "timed out after " + std::to_string(time_limit.count()) + " ms";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::string("read: ") + std::strerror(errno);
      break;
    }
    // End of the pipe: the parent closed its own write end after the fork, so the child's copy
    // does not compete with it.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // The extra one is the status byte: with a max_output of 10, 11 bytes pass and 12 fail.
    if (out.size() > max_output + 1) {
      failure = "output larger than " + std::to_string(max_output) + " bytes";
      break;
    }
  }
  ::close(fd);
  // The kill comes before reap, which would otherwise wait for a child that may still be working.
  if (!failure.empty()) {
    ::kill(pid, SIGKILL);
    reap(pid);
    throw IsolatedFailure(failure);
  }
  // The signal is checked before the text, because a child that died midway may have left a
  // partial answer.
  int status = reap(pid);
  if (WIFSIGNALED(status))
    throw IsolatedFailure("the extractor died by signal " + std::to_string(WTERMSIG(status)));
  if (out.empty()) throw IsolatedFailure("the extractor ended without an answer");
  char flag = out[0];
  out.erase(0, 1);
  if (flag != '0') throw IsolatedFailure(out);
  return out;
}

}  // namespace corvane::proc
