// The chat prompt: single-line input with editing and file-backed history (libedit) that
// waits for keystrokes on the event loop, so other coroutines run while the user types.
// Also the terminal helpers of the interactive chat (saving/restoring the terminal, dropping
// keystrokes typed ahead).
#pragma once

#include <termios.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/async/async.hpp"
#include "corvane/cli/console.hpp"

namespace corvane::cli {

// Ctrl+C at the prompt.
class InputInterrupted : public std::runtime_error {
 public:
  InputInterrupted() : std::runtime_error("input interrupted") {}
};

struct LineEditorOptions {
  int input_fd = 0;  // standard input
  // History shared by all runs: loaded at start, each entered line appended. Empty: none.
  std::filesystem::path history_file;
  // Line editing when both the input and the console's output are terminals; otherwise (or
  // when false) lines are read as they come, without editing.
  bool editing = true;
};

// Reads lines from `options.input_fd` and draws on `console`'s output. Use from the event
// loop's thread; the editor must outlive a pending read_line().
class LineEditor {
 public:
  LineEditor(async::Executor executor, Console& console, LineEditorOptions options = {});
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // True when lines are edited in the terminal (libedit); false for plain reads.
  bool editing() const;
  // True while read_line() is waiting for the user.
  bool prompt_active() const;

  // Shows `prompt` and waits for one line (returned without its newline). Returns nullopt at
  // end of input (Ctrl+D on an empty line, closed input); throws InputInterrupted on Ctrl+C.
  // Invisible prompt parts (escape sequences) must sit between \001 and \002; see
  // prompt_text(). One read at a time.
  async::Awaitable<std::optional<std::string>> read_line(std::string prompt);

  // Prints `text` and a newline above the active prompt, keeping what the user has typed
  // (the prompt is drawn again below); a plain print when no prompt is active.
  void print_above(std::string_view text);

  // Drops keystrokes typed ahead when the input is a terminal.
  void discard_pending_input();

  // `text` in `style` for a prompt, escape sequences wrapped in \001...\002 (plain text when
  // `ansi` is false).
  static std::string prompt_text(std::string_view text, Style style, bool ansi);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Terminal attributes saved once and put back later (the chat's restore step).
class TerminalState {
 public:
  TerminalState() = default;
  // Saves the attributes of `fd`; nothing is saved when it is not a terminal.
  static TerminalState save(int fd) noexcept;
  bool saved() const { return saved_; }
  // Sets the saved attributes back once pending output has drained (TCSADRAIN). Errors are
  // ignored; async-signal-safe.
  void restore() const noexcept;

 private:
  int fd_ = -1;
  bool saved_ = false;
  struct termios attrs_ {};
};

// Discards input typed ahead on a terminal `fd` (tcflush; when that fails, reads and drops
// what is immediately readable). Does nothing for other inputs; errors are ignored.
void flush_pending_input(int fd) noexcept;

// Reads and drops whatever `fd` has immediately readable, 4096 bytes at a time, until nothing
// is left or end of file. Errors end it quietly.
void drain_input(int fd) noexcept;

}  // namespace corvane::cli
