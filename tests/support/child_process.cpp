/*
 * Starts helper programs for tests, collects what they print and makes sure they are waited for.
 * The scripted model server reports its port on its first output line and is then left alone until
 * its destructor. The general child process has a reader thread that appends output under a mutex
 * and wakes whoever waits for a line; a second pipe lets the owner stop that thread. Ending it
 * runs in a fixed order: wait for the exit, reap the child, let the reader finish, then record the
 * status, after which further calls only return that status.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace corvane::testing {

// The line goes through the shell, so redirections and pipes in it work. A status of -1 also
// stands for a pipe that could not be opened.
ShellOutcome run_shell(const std::string& command_line) {
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // Called only after reading to the end, so a child with much output is not left stuck on a full
  // pipe.
  int raw = ::pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

namespace fs = std::filesystem;

// Returns once the server has printed its port, so a test can connect straight away. If the
// program cannot be run the child exits with 127, the pipe closes without a line and the
// constructor throws.
FakeLlmProcess::FakeLlmProcess(const fs::path& build_dir, const fs::path& dir,
                               const std::string& script) {
  fs::path script_path = dir / "script.json";
  record_path_ = dir / "requests.jsonl";
  std::ofstream(script_path) << script;
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::string exe = (build_dir / "tests" / "corvane-fake-llm").string();
  if (!fs::exists(exe)) exe = (build_dir / "corvane-fake-llm").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(exe.c_str(), exe.c_str(), script_path.c_str(), "--record", record_path_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads byte by byte up to the newline. The parent has closed its own write end by now,
  // otherwise a dead child would never show up as end of file.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("corvane-fake-llm did not start");
  port_ = std::stoi(line);
}

FakeLlmProcess::~FakeLlmProcess() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Reads the record file afresh on each call, so requests that came in since the last call are
// included.
std::vector<json::Object> FakeLlmProcess::requests() const {
  std::vector<json::Object> out;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  return out;
}

// Nothing is inherited from the test's own environment. Extras are appended and do not replace an
// entry of the same name.
std::vector<std::string> child_env(const fs::path& home, std::vector<std::string> extra) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

CommandProcess::CommandProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  // Close-on-exec keeps these descriptors out of the new program. The copies dup2() makes as
  // stdout and stderr do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe");
  }
  // Built before fork(): the child only execs (other threads may hold the allocator's locks).
  std::vector<char*> args;
  // These point into the strings of argv and env, which must not change until the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
  // Started last, when the descriptors it polls are in place.
  reader_ = std::thread([this] { read_output(); });
}

// By the time the wake pipe is closed, terminate() or an earlier wait_exit() has joined the reader
// that polls it.
CommandProcess::~CommandProcess() {
  if (!ended_) terminate();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void CommandProcess::read_output() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a process that keeps printing cannot delay the stop.
    if (fds[1].revents) break;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // Set however the loop ended, also after a stop or an error, so that nobody goes on waiting
    // for lines that will not come.
    eof_ = true;
  }
  changed_.notify_all();
}

// Lines are used up as they are scanned, matching or not: after finding "b" in "a\nb\n", a later
// search for "a" sees only newer output.
std::string CommandProcess::wait_for_line(const std::string& needle,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t eol;
    while ((eol = output_.find('\n', scanned_)) != std::string::npos) {
      std::string line = output_.substr(scanned_, eol - scanned_);
      scanned_ = eol + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (eof_) return "";
    // The deadline is fixed once, so a stream of other lines does not extend it. On a timeout a
    // complete line that arrived at the last moment is still examined.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        output_.find('\n', scanned_) == std::string::npos)
      return "";
  }
}

std::string CommandProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void CommandProcess::finish_reading(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return eof_; });
  }
  // A grandchild may still hold the pipe open: the reader stops all the same.
  char stop = 1;
  // A reader that has already ended simply leaves the byte in the pipe.
  if (::write(wake_[1], &stop, 1) < 0) {
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

int CommandProcess::reap(int raw) {
  ended_ = true;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return status_;
}

bool CommandProcess::exited_within(std::chrono::milliseconds limit) {
  // The pidfd becomes readable when the child ends: one bounded wait.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

int CommandProcess::terminate() {
  if (ended_) return status_;
  ::kill(pid_, SIGTERM);
  if (!exited_within(std::chrono::seconds(30))) {
    {
      std::lock_guard lock(mutex_);
      output_ += "\n[killed: did not end within 30 s of SIGTERM]\n";
    }
    ::kill(pid_, SIGKILL);
  }
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  finish_reading(std::chrono::seconds(5));
  return reap(raw);
}

int CommandProcess::wait_exit(std::chrono::milliseconds limit) {
  if (ended_) return status_;
  // Nothing has changed at this point, so the caller may wait again or terminate the child.
  if (!exited_within(limit)) return -1;
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) return -1;
  finish_reading(std::chrono::seconds(5));
  return reap(raw);
}

WebProcess::WebProcess(const fs::path& binary, const fs::path& home,
                       std::vector<std::string> extra_env, std::vector<std::string> extra_args)
    : CommandProcess(
          [&] {
            std::vector<std::string> argv = {binary.string(), "web", "--port", "0"};
            for (auto& a : extra_args) argv.push_back(std::move(a));
            return argv;
          }(),
          child_env(home, std::move(extra_env))) {
  // Without a matching line this is "", the pattern finds nothing and the port stays 0.
  std::string line = wait_for_line("Serving the API and WebSocket on http://127.0.0.1:");
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))")))
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
}

}  // namespace corvane::testing
