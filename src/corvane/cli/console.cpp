/*
 * Writes text to a stdio stream while keeping a transient status line below it, and animates that
 * line from a worker thread. Console output funnels into write(), which erases the status line,
 * emits the text and redraws the line under one lock. Spinner builds each frame with styled() and
 * hands it to set_status(). Locks nest one way, Spinner's mutex before Console's, and Console
 * never calls back into Spinner.
 */
#include "corvane/cli/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "corvane/cli/markdown_render.hpp"

namespace corvane::cli {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Console::Console(FILE* out, ConsoleOptions options) : out_(out), forced_width_(options.width) {
  // The null check comes first because fileno() needs a real stream; with no stream, tty_ is false
  // and fd() gives -1.
  tty_ = out_ != nullptr && ::isatty(::fileno(out_)) == 1;
  terminal_ = options.terminal.value_or(tty_);
  if (options.color.has_value()) {
    color_ = *options.color;
  } else {
    const char* term = std::getenv("TERM");
    color_ = !env_set("NO_COLOR") && !(term != nullptr && std::string_view(term) == "dumb");
  }
}

int Console::fd() const { return out_ ? ::fileno(out_) : -1; }

int Console::width() const {
  if (forced_width_ && *forced_width_ > 0) return *forced_width_;
  if (tty_) {
    struct winsize ws {};
    if (::ioctl(fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  // The whole variable must be a number from 1 to 99999: "120" gives 120, while "120x" or "0"
  // falls through to 80.
  if (const char* cols = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(cols, &end, 10);
    if (end != cols && *end == '\0' && v > 0 && v < 100000) return static_cast<int>(v);
  }
  return 80;
}

std::string Console::styled(std::string_view text, Style s) const {
  return cli::styled(text, color_ ? s : without_color(s), terminal_);
}

std::string Console::render_markdown(std::string_view markdown) const {
  MarkdownOptions o;
  o.ansi = terminal_;
  o.color = color_;
  o.width = width();
  o.wrap = terminal_;
  return cli::render_markdown(markdown, o);
}

void Console::print(std::string_view text, Style s) { write(styled(text, s)); }

void Console::print_line(std::string_view text, Style s) { write(styled(text, s) + "\n"); }

void Console::print_markdown(std::string_view markdown) {
  write(render_markdown(markdown));
  write("\n");
}

void Console::write(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  // The pieces pass through the stream's buffer and are flushed together: one flush, and a long
  // answer is not copied to put the status line around it.
  std::string_view clear;
  if (status_visible_) {
    clear = "\r\033[K";
    status_visible_ = false;
  }
  // A status line is drawn only at the start of a line. After "abc" it stays hidden though still
  // stored in status_; a following "def\n" brings it back.
  at_line_start_ = text.back() == '\n';
  std::string_view status;
  if (!status_.empty() && at_line_start_) {
    status = status_;
    status_visible_ = true;
  }
  if (!out_) return;
  for (std::string_view piece : {clear, text, status})
    if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), out_);
  std::fflush(out_);
}

void Console::set_status(std::string line) {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  status_ = std::move(line);
  // In the middle of a line the new status is only stored; write() draws it once a newline
  // arrives.
  if (!at_line_start_) return;
  if (status_.empty()) {
    if (status_visible_) put("\r\033[K");
    status_visible_ = false;
    return;
  }
  // Overwriting first and erasing to the end of the line afterwards removes the tail of a longer
  // previous status.
  put("\r" + status_ + "\033[K");
  status_visible_ = true;
}

void Console::clear_status() { set_status({}); }

void Console::put(std::string_view s) {
  if (!out_) return;
  std::fwrite(s.data(), 1, s.size(), out_);
  std::fflush(out_);
}

// ------------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kDots[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                      "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
}  // namespace

Spinner::Spinner(Console& console, std::string text, bool enabled)
    : console_(console), text_(std::move(text)), enabled_(enabled) {}

Spinner::~Spinner() { stop(); }

bool Spinner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

size_t Spinner::frames() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

void Spinner::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void Spinner::start() {
  if (!enabled_ || !console_.is_terminal()) return;
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  frame_ = 0;
  draw_locked();
  thread_ = std::thread([this] { loop(); });
}

void Spinner::stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    // The thread is joined outside the lock because loop() must reacquire the mutex to see
    // stopping_; joining under it would deadlock. running_ stays true meanwhile, so start() cannot
    // launch a second thread.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  console_.clear_status();
}

void Spinner::pause() {
  std::lock_guard lock(mutex_);
  // Only the outermost pause clears the line, and only the resume() that brings the count back to
  // 0 redraws it.
  if (paused_++ == 0 && running_) console_.clear_status();
}

void Spinner::resume() {
  std::lock_guard lock(mutex_);
  if (paused_ > 0 && --paused_ == 0 && running_ && !stopping_) draw_locked();
}

void Spinner::draw_locked() {
  if (paused_ > 0) return;
  // The ten glyphs repeat, so frame 12 shows index 2.
  std::string line = console_.styled(kDots[frame_ % std::size(kDots)], style::green);
  line += ' ';
  line += console_.styled(text_, style::dim);
  console_.set_status(std::move(line));
}

void Spinner::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Waiting releases the mutex, letting other threads change the text or pause; the predicate
    // ends the wait early on stop().
    cv_.wait_for(lock, kInterval, [this] { return stopping_; });
    if (stopping_) break;
    ++frame_;
    draw_locked();
  }
}

}  // namespace corvane::cli
