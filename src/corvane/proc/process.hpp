// Child processes on the event loop.
//
// Process::spawn starts a program with its arguments, an environment (ours, a full replacement,
// and additions on top), a working directory, and standard input on /dev/null or on a pipe. The
// child runs in a session (and so a process group) of its own with every signal at its default
// disposition and nothing blocked; it inherits no descriptor but 0, 1 and 2 (everything we open
// is close-on-exec).
//
// Standard output and error are pipes read on the event loop: a line, whatever is there, or
// everything up to the end with a cap. Standard input is written on the loop as well, so one
// coroutine can write requests while others read replies from both output streams without
// either side blocking the other. One reader per stream and one write at a time are the rule;
// concurrent write() calls are queued, never interleaved.
//
// Ending: wait() for the exit status, signal_group() to signal the whole group, terminate() for
// SIGTERM and then SIGKILL after a grace period. Cancelling an awaiting coroutine throws
// async::Cancelled; cancelling wait() also kills the group, since nobody waits for the child any
// more. Destroying a Process whose child has not been collected kills the group and collects
// the child without blocking the loop, so no zombie is left behind. A child that has already
// ended is collected, and whatever it left running in its group is left alone.
//
// Everything here belongs to the one event-loop thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/async/clock.hpp"

namespace corvane::proc {

enum class Input { null, pipe };
enum class Stream { out, err };

struct Options {
  std::string program;            // a path, or a name looked up in the child's PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // "NAME=value" entries that replace the whole environment; nullopt: ours.
  std::optional<std::vector<std::string>> env;
  // Set on top of the environment above, replacing entries of the same name.
  std::vector<std::pair<std::string, std::string>> env_add;
  std::string cwd;  // empty: ours
  Input input = Input::null;
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal or when the status is unknown
  int signal = 0;  // the signal that ended the child, 0 otherwise
  // The exit code, or minus the signal number.
  int code_or_signal() const { return signal != 0 ? -signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

// The child could not be started: a NUL byte in an argument, a working directory that is not
// one, a program that cannot be executed. what() says which, e.g. "cannot start x: ...".
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A line or a whole stream was longer than the caller's cap. The bytes stay buffered.
class LimitExceeded : public std::length_error {
 public:
  using std::length_error::length_error;
};

inline constexpr size_t kDefaultLineLimit = 16 * 1024 * 1024;

class Process {
 public:
  // Starts the child. Throws SpawnError when it cannot be started and std::invalid_argument for
  // an environment addition whose name is empty or holds '='.
  static Process spawn(async::Executor ex, Options options);

  Process() = default;
  Process(Process&&) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;  // also the id of its process group and session

  // The next line without its '\n'; the last line even if it has none; nullopt at the end.
  // Throws LimitExceeded when a line runs past `max_bytes`.
  async::Awaitable<std::optional<std::string>> read_line(Stream stream,
                                                         size_t max_bytes = kDefaultLineLimit);
  // Whatever can be read now (waiting for at least one byte); "" at the end.
  async::Awaitable<std::string> read_some(Stream stream);
  // Everything up to the end. Throws LimitExceeded when more than `max_bytes` arrive.
  async::Awaitable<std::string> read_to_end(Stream stream, size_t max_bytes);
  // Stops reading the stream: a pending read and every later one see the end.
  void close_stream(Stream stream);

  // Writes all of `data` to standard input. Throws std::logic_error when input is not a pipe
  // and std::system_error (EPIPE) when the child or close_stdin() closed it.
  async::Awaitable<void> write(std::string data);
  void close_stdin();

  // The exit status once the child has been collected.
  std::optional<ExitStatus> exit_status() const;
  async::Awaitable<ExitStatus> wait();
  // nullopt when the child is still running after `limit` on `clock`.
  async::Awaitable<std::optional<ExitStatus>> wait_for(
      async::Duration limit, async::TimeSource& clock = async::real_time());
  // Sends `sig` to the whole process group (also after the child itself has ended).
  void signal_group(int sig);
  // SIGTERM to the group; after `grace`, SIGKILL to whatever of the group is left.
  async::Awaitable<ExitStatus> terminate(async::Duration grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::proc
