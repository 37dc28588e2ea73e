// The styled-text console of the command line: plain or styled output, Markdown rendering,
// and a status line (the thinking spinner) that other output never breaks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/cli/style.hpp"

namespace corvane::cli {

struct ConsoleOptions {
  // Terminal mode (styles, Markdown styling, spinner). Unset: whether the output is a terminal.
  std::optional<bool> terminal;
  // Columns. Unset: the terminal's width, else $COLUMNS, else 80.
  std::optional<int> width;
  // Colours in terminal mode. Unset: on unless $NO_COLOR is set or $TERM is "dumb".
  std::optional<bool> color;
};

// Writes to a stdio stream (standard output by default). Output methods may be called from any
// thread; each call writes whole.
class Console {
 public:
  explicit Console(FILE* out = stdout, ConsoleOptions options = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True in terminal mode (a terminal output or forced); false gives plain text.
  bool is_terminal() const { return terminal_; }
  // True when the output really is a terminal device.
  bool is_tty() const { return tty_; }
  bool color() const { return color_; }
  int width() const;
  FILE* stream() const { return out_; }
  int fd() const;

  // The text in `style` for this console: escape sequences in terminal mode, else the text.
  std::string styled(std::string_view text, Style style) const;
  // Markdown rendered for this console (no trailing newline).
  std::string render_markdown(std::string_view markdown) const;

  void print(std::string_view text, Style style = {});
  void print_line(std::string_view text = {}, Style style = {});
  void print_markdown(std::string_view markdown);
  // Writes already formatted text as is.
  void write(std::string_view text);

  // The status line shown below all other output (terminal mode only; used by Spinner).
  // Other output clears it first and draws it again after a complete line.
  void set_status(std::string line);
  void clear_status();

 private:
  void put(std::string_view s);

  FILE* out_;
  bool tty_;
  bool terminal_;
  bool color_;
  std::optional<int> forced_width_;

  std::mutex mutex_;
  std::string status_;
  bool status_visible_ = false;
  bool at_line_start_ = true;
};

// "⠋ Corvane is thinking..." animated on its own thread every 80 ms while running. Draws
// nothing when disabled or when the console is not in terminal mode.
class Spinner {
 public:
  static constexpr std::string_view kDefaultText = "Corvane is thinking...";
  static constexpr std::chrono::milliseconds kInterval{80};

  explicit Spinner(Console& console, std::string text = std::string(kDefaultText),
                   bool enabled = true);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  bool enabled() const { return enabled_; }
  bool running() const;
  // Animation steps taken since start(), paused ones included.
  size_t frames() const;
  void set_text(std::string text);

  void start();
  // Stops the animation and clears its line.
  void stop();
  // Hides the spinner (clearing its line) until the matching resume(); calls nest.
  void pause();
  void resume();

  // Pauses the spinner for its lifetime (around progress prints).
  class PauseGuard {
   public:
    explicit PauseGuard(Spinner& s) : s_(&s) { s_->pause(); }
    ~PauseGuard() { s_->resume(); }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

   private:
    Spinner* s_;
  };

 private:
  void loop();
  void draw_locked();

  Console& console_;
  std::string text_;
  const bool enabled_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  int paused_ = 0;
  size_t frame_ = 0;
};

}  // namespace corvane::cli
