#include "corvane/cli/line_editor.hpp"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define CORVANE_HAS_LSAN 1
#else
#define CORVANE_HAS_LSAN 0
#endif

#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// Entries kept from the history file.
constexpr size_t kHistoryLimit = 10000;
// Keystrokes handled in a row before other coroutines get a turn (long pastes).
constexpr int kBurst = 64;

// History file: entries separated by "# <timestamp>" lines, every line of an entry prefixed
// with "+", so concurrent runs can append whole entries with single writes.
std::vector<std::string> load_history(const std::filesystem::path& path) {
  std::vector<std::string> entries;
  std::string content;
  try {
    content = util::read_file(path);
  } catch (const std::exception&) {
    return entries;
  }
  std::string entry;
  bool in_entry = false;
  auto finish = [&] {
    if (in_entry) entries.push_back(util::utf8_sanitize(entry));
    entry.clear();
    in_entry = false;
  };
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    std::string_view line(content.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '+') {
      if (in_entry) entry += '\n';
      entry.append(line.substr(1));
      in_entry = true;
    } else {
      finish();
    }
  }
  finish();
  if (entries.size() > kHistoryLimit)
    entries.erase(entries.begin(), entries.end() - static_cast<long>(kHistoryLimit));
  return entries;
}

std::string history_record(std::string_view line) {
  std::string out = "\n# " + util::local_timestamp() + "\n";
  for (const auto& part : util::split(line, "\n")) out += "+" + part + "\n";
  return out;
}

// The prompt as shown without line editing: markers removed, and the invisible parts too
// when the output takes no escape sequences.
std::string visible_prompt(std::string_view prompt, bool ansi) {
  std::string out;
  bool hidden = false;
  for (char c : prompt) {
    if (c == '\001') {
      hidden = true;
    } else if (c == '\002') {
      hidden = false;
    } else if (!hidden || ansi) {
      out += c;
    }
  }
  return out;
}

// libedit marks invisible prompt parts with one character at both ends, and drops such a part
// when it ends the prompt: that part moves in front of the last visible character (the
// trailing space of "You: ", which thus loses the style).
std::string libedit_prompt(std::string_view prompt) {
  std::string out(prompt);
  for (auto& c : out)
    if (c == '\002') c = '\001';
  if (out.size() < 2 || out.back() != '\001') return out;
  size_t open = out.rfind('\001', out.size() - 2);
  if (open == std::string::npos || open == 0 || out[open - 1] == '\001') return out;
  size_t last = open - 1;
  while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80) --last;
  return out.substr(0, last) + out.substr(open) + out.substr(last, open - last);
}

bool is_tty(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

// Leak checking is paused while it lives (sanitizer builds only).
struct LeakCheckPause {
#if CORVANE_HAS_LSAN
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};

FILE* dup_stream(int fd, const char* mode) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* f = ::fdopen(copy, mode);
  if (!f) ::close(copy);
  return f;
}

}  // namespace

struct LineEditor::Impl {
  enum class Ready { kData, kClosed };

  Impl(async::Executor ex, Console& c, LineEditorOptions o)
      : executor(std::move(ex)), console(c), options(std::move(o)) {}

  ~Impl() {
    if (el) {
      el_set(el, EL_UNBUFFERED, 0);
      el_end(el);
    }
    if (hist) history_end(hist);
    if (el_in) std::fclose(el_in);
    if (el_out) std::fclose(el_out);
  }

  void init() {
    input_tty = is_tty(options.input_fd);
    int copy = ::fcntl(options.input_fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      try {
        descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, copy);
      } catch (const std::exception& e) {
        ::close(copy);
        log::debug("input {} cannot be watched by the event loop: {}", options.input_fd, e.what());
      }
    }
    if (!options.history_file.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(options.history_file.parent_path(), ec);
      entries = load_history(options.history_file);
      if (!entries.empty()) last_entry = entries.back();
    }
    if (options.editing && input_tty && console.is_tty()) init_editing();
  }

  void init_editing() {
    // libedit decodes keystrokes by the locale; the program speaks UTF-8 throughout.
    if (std::strcmp(::nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    el_in = dup_stream(options.input_fd, "r");
    el_out = dup_stream(console.fd(), "w");
    if (!el_in || !el_out) return;
    {
      // The terminal database library keeps a few bytes per setup for good.
      LeakCheckPause pause;
      el = el_init_fd("corvane", el_in, el_out, stderr, ::fileno(el_in), ::fileno(el_out),
                      STDERR_FILENO);
    }
    if (!el) return;
    el_set(el, EL_CLIENTDATA, this);
    el_set(el, EL_SIGNAL, 0);
    el_set(el, EL_SAFEREAD, 1);
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_PROMPT_ESC, &Impl::prompt_callback, '\001');
    hist = history_init();
    HistEvent ev;
    ::history(hist, &ev, H_SETSIZE, static_cast<int>(kHistoryLimit));
    ::history(hist, &ev, H_SETUNIQUE, 1);
    for (const auto& h : entries) ::history(hist, &ev, H_ENTER, h.c_str());
    el_set(el, EL_HIST, ::history, hist);
    el_set(el, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_set(el, EL_BIND, "\033[1;5C", "em-next-word", nullptr);
    el_set(el, EL_BIND, "\033[1;5D", "ed-prev-word", nullptr);
    el_source(el, nullptr);  // the user's ~/.editrc
    // Ctrl+C reaches the editor as a key while the prompt is up (the terminal does not turn it
    // into SIGINT) and ends the read as an interrupt.
    el_set(el, EL_SETTY, "-d", "-isig", nullptr);
    // The wide form keeps the (static) names; the narrow one copies them and never frees them.
    el_wset(el, EL_ADDFN, L"corvane-interrupt", L"Interrupt the input", &Impl::interrupt_callback);
    el_set(el, EL_BIND, "^C", "corvane-interrupt", nullptr);
  }

  static char* prompt_callback(EditLine* e) {
    void* data = nullptr;
    el_get(e, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data)->el_prompt.data();
  }

  static unsigned char interrupt_callback(EditLine* e, int) {
    void* data = nullptr;
    el_get(e, EL_CLIENTDATA, &data);
    static_cast<Impl*>(data)->interrupted = true;
    return CC_NORM;
  }

  // Waits until the input has something to read (or is closed), without blocking the loop.
  async::Awaitable<Ready> wait_readable() {
    for (;;) {
      pollfd p{options.input_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        co_return Ready::kClosed;
      }
      if (r > 0) {
        if (p.revents & (POLLERR | POLLNVAL)) co_return Ready::kClosed;
        if (p.revents & POLLIN) {
          // A terminal that reports readable with nothing queued has hung up.
          int queued = 0;
          if (input_tty && ::ioctl(options.input_fd, FIONREAD, &queued) == 0 && queued == 0)
            co_return Ready::kClosed;
          co_return Ready::kData;
        }
        if (p.revents & POLLHUP) co_return Ready::kClosed;
      }
      if (descriptor) {
        boost::system::error_code ec;
        co_await descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) descriptor.reset();  // not pollable by the loop: fall back to polling
      } else {
        co_await async::sleep(std::chrono::milliseconds(20));
      }
    }
  }

  async::Awaitable<std::optional<std::string>> read_line(std::string prompt) {
    if (reading) throw std::logic_error("LineEditor: a read is already in progress");
    reading = true;
    struct Done {
      Impl* self;
      ~Done() {
        self->reading = false;
        self->prompt_active = false;
      }
    } done{this};
    std::optional<std::string> line;
    if (el) {
      line = co_await read_edited(std::move(prompt));
    } else {
      line = co_await read_plain(std::move(prompt));
    }
    if (line) {
      *line = util::utf8_sanitize(*line);
      remember(*line);
    }
    co_return line;
  }

  async::Awaitable<std::optional<std::string>> read_edited(std::string prompt) {
    el_prompt = libedit_prompt(prompt);
    shown_prompt = prompt;
    interrupted = false;
    el_set(el, EL_UNBUFFERED, 1);  // raw terminal, prompt drawn
    prompt_active = true;
    struct Finish {
      EditLine* el;
      ~Finish() { el_set(el, EL_UNBUFFERED, 0); }  // terminal back to normal
    } finish{el};

    int burst = 0;
    for (;;) {
      Ready ready = co_await wait_readable();
      if (ready == Ready::kClosed) break;
      el_resize(el);
      int n = 0;
      const char* buf = el_gets(el, &n);
      if (interrupted) {
        end_line();
        throw InputInterrupted();
      }
      if (buf != nullptr && n > 0) {
        if (buf[n - 1] == '\n') co_return std::string(buf, static_cast<size_t>(n - 1));
        if (n == 1 && buf[0] == '\x04') break;  // end of file on an empty line
      }
      if (++burst % kBurst == 0) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    end_line();
    co_return std::nullopt;
  }

  async::Awaitable<std::optional<std::string>> read_plain(std::string prompt) {
    shown_prompt = visible_prompt(prompt, console.is_terminal());
    console.write(shown_prompt);
    prompt_active = true;
    std::string line;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        break;
      }
      if (eof) {
        if (pending.empty()) {
          end_line();
          co_return std::nullopt;
        }
        line = std::move(pending);
        pending.clear();
        break;
      }
      Ready ready = co_await wait_readable();
      if (ready == Ready::kClosed) {
        eof = true;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(options.input_fd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Piped input is not echoed by a terminal: show it so the transcript reads right.
    if (!input_tty && console.is_terminal()) console.write(line + "\n");
    co_return line;
  }

  // Moves to a fresh line after the prompt ended without a line.
  void end_line() { console.write("\n"); }

  void remember(const std::string& line) {
    if (!input_tty || util::trim(line).empty() || line == last_entry) return;
    last_entry = line;
    if (hist) {
      HistEvent ev;
      ::history(hist, &ev, H_ENTER, line.c_str());
    }
    if (options.history_file.empty()) return;
    try {
      util::append_file(options.history_file, history_record(line), 0600);
    } catch (const std::exception& e) {
      log::warning("cannot write the prompt history {}: {}", options.history_file.string(),
                   e.what());
    }
  }

  void print_above(std::string_view text) {
    std::string body(text);
    body += '\n';
    if (!prompt_active) {
      console.write(body);
      return;
    }
    if (el) {
      // Back to the prompt's first row, clear it and everything below, print, redraw.
      const LineInfo* li = el_line(el);
      int typed = li ? display_width(std::string_view(li->buffer, li->cursor - li->buffer)) : 0;
      int cols = console.width();
      int rows_up = cols > 0 ? (display_width(shown_prompt) + typed) / cols : 0;
      std::string out = "\r";
      if (rows_up > 0) out += "\033[" + std::to_string(rows_up) + "A";
      out += "\033[J";
      out += body;
      console.write(out);
      el_set(el, EL_REFRESH);
      return;
    }
    if (console.is_terminal()) {
      console.write("\r\033[K" + body + shown_prompt);
    } else {
      console.write("\n" + body + shown_prompt);
    }
  }

  async::Executor executor;
  Console& console;
  LineEditorOptions options;
  bool input_tty = false;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;

  EditLine* el = nullptr;
  History* hist = nullptr;
  FILE* el_in = nullptr;
  FILE* el_out = nullptr;
  std::string el_prompt;
  bool interrupted = false;

  bool reading = false;
  bool prompt_active = false;
  std::string shown_prompt;
  std::string pending;  // plain reads: bytes after the last returned line
  bool eof = false;

  std::vector<std::string> entries;  // loaded from the history file
  std::string last_entry;
};

LineEditor::LineEditor(async::Executor executor, Console& console, LineEditorOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), console, std::move(options))) {
  impl_->init();
}

LineEditor::~LineEditor() = default;

bool LineEditor::editing() const { return impl_->el != nullptr; }

bool LineEditor::prompt_active() const { return impl_->prompt_active; }

async::Awaitable<std::optional<std::string>> LineEditor::read_line(std::string prompt) {
  return impl_->read_line(std::move(prompt));
}

void LineEditor::print_above(std::string_view text) { impl_->print_above(text); }

void LineEditor::discard_pending_input() {
  if (!impl_->input_tty) return;
  impl_->pending.clear();
  flush_pending_input(impl_->options.input_fd);
}

std::string LineEditor::prompt_text(std::string_view text, Style s, bool ansi) {
  if (!ansi || s.empty()) return std::string(text);
  return "\001\033[" + sgr_params(s) + "m\002" + std::string(text) + "\001\033[0m\002";
}

// ------------------------------------------------------------------------------------------

TerminalState TerminalState::save(int fd) noexcept {
  TerminalState t;
  if (fd >= 0 && ::isatty(fd) == 1 && ::tcgetattr(fd, &t.attrs_) == 0) {
    t.fd_ = fd;
    t.saved_ = true;
  }
  return t;
}

void TerminalState::restore() const noexcept {
  if (saved_) (void)::tcsetattr(fd_, TCSADRAIN, &attrs_);
}

void flush_pending_input(int fd) noexcept {
  if (fd < 0 || ::isatty(fd) != 1) return;
  if (::tcflush(fd, TCIFLUSH) == 0) return;
  drain_input(fd);
}

void drain_input(int fd) noexcept {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & POLLIN)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace corvane::cli
