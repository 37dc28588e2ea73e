// Test programs run as child processes: corvane-fake-llm with a script, and a long-running
// corvane command whose output is collected while it runs. Each is ended by its own process id
// (SIGTERM, then waited for) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::testing {

#ifdef CORVANE_BINARY
// The corvane binary under test and the build directory that holds it (and the test programs).
inline std::filesystem::path build_dir() {
  return std::filesystem::path(CORVANE_BINARY).parent_path();
}
#endif

// A command line run to its end: its exit status (-1 when it did not exit normally) and what it
// wrote to standard output (add "2>&1" to the line for the errors too).
struct ShellOutcome {
  int status;
  std::string out;
};
ShellOutcome run_shell(const std::string& command_line);

class FakeLlmProcess {
 public:
  // `build_dir` holds the corvane binary; the fake is in tests/ below it or beside it.
  FakeLlmProcess(const std::filesystem::path& build_dir, const std::filesystem::path& dir,
                 const std::string& script);
  ~FakeLlmProcess();
  FakeLlmProcess(const FakeLlmProcess&) = delete;
  FakeLlmProcess& operator=(const FakeLlmProcess&) = delete;

  int port() const { return port_; }
  // The recorded chat requests, in arrival order.
  std::vector<json::Object> requests() const;

 private:
  std::filesystem::path record_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The environment a test runs the binary in: HOME, a plain PATH and TERM=dumb, then `extra`.
std::vector<std::string> child_env(const std::filesystem::path& home,
                                   std::vector<std::string> extra = {});

class CommandProcess {
 public:
  // Runs `argv` with exactly `env`; stdout and stderr are collected together by a reader thread,
  // so that a chatty child never blocks on a full pipe.
  CommandProcess(std::vector<std::string> argv, std::vector<std::string> env);
  ~CommandProcess();
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  // Waits for a line containing `needle` after the line found by the previous call; returns that
  // line ("" when the output ends or `limit` passes first).
  std::string wait_for_line(const std::string& needle,
                            std::chrono::milliseconds limit = std::chrono::seconds(120));
  // SIGTERM, then the rest of the output and the exit status (-1 when killed by a signal; a
  // child still running 30 s later is killed).
  int terminate();
  // Waits up to `limit` for the child to end by itself: its exit status, -1 when killed by a
  // signal or still running (the destructor then ends it).
  int wait_exit(std::chrono::milliseconds limit);
  // Everything the child printed so far.
  std::string output() const;

 private:
  void read_output();
  // Whether the child has ended within `limit` (not yet reaped).
  bool exited_within(std::chrono::milliseconds limit);
  // Waits until the reader saw the end of the output (or `limit` passed, then stops it).
  void finish_reading(std::chrono::milliseconds limit);
  int reap(int raw);

  pid_t pid_ = -1;
  int out_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the reader
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  size_t scanned_ = 0;
  int status_ = -1;
  bool ended_ = false;
};

// `corvane web --port 0` (and `extra_args`) for `home`, started when the constructor returns:
// port() is where it serves, 0 when it did not come up (output() tells why).
class WebProcess : public CommandProcess {
 public:
  WebProcess(const std::filesystem::path& binary, const std::filesystem::path& home,
             std::vector<std::string> extra_env = {}, std::vector<std::string> extra_args = {});
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

}  // namespace corvane::testing
