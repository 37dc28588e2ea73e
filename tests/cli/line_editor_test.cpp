// The chat prompt driven through a real pseudo-terminal, plain reads from pipes and files,
// and the terminal helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/async/async.hpp"
#include "corvane/cli/console.hpp"
#include "corvane/cli/line_editor.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds both the wait for text on the screen and the wait for a read to end, so a hang becomes a
// failed check.
constexpr auto kTimeout = 10s;

// A pseudo-terminal: the code under test uses the slave side like a user's terminal; the
// test types on the master side and records everything drawn.
class Pty {
 public:
  // A constructor cannot use ASSERT, hence the abort. Passing no attributes gives the terminal its
  // default modes, which later tests expect to find restored. At 80 columns the short lines used
  // here do not wrap, so drawn text can be searched as one piece.
  Pty() {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    // Started in the body, not in the initializer list: reader_ is declared before the flag, mutex
    // and buffer that the thread uses, and here they all exist.
    reader_ = std::thread([this] { read_loop(); });
  }
  // The thread is joined before the descriptors are closed, so it cannot poll a closed or reused
  // one. It sees the flag within about one 20 ms poll.
  ~Pty() {
    stop_ = true;
    reader_.join();
    ::close(master_);
    ::close(slave_);
  }

  // Borrowed: the descriptor is closed by this class. Anyone who needs to close it takes a
  // duplicate first.
  int slave() const { return slave_; }

  // Bytes written to the master arrive at the slave as keystrokes. A failed ASSERT here records
  // the failure and leaves this function, not the calling test.
  void type(std::string_view keys) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    ASSERT_EQ(n, static_cast<ssize_t>(keys.size()));
  }

  std::string transcript() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // Serves as a mark: taken before an action and passed to wait_for() as `from`, it keeps older
  // output from matching.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return out_.size();
  }

  // Waits, without holding up the event loop, until `text` appears at or after `from`; its
  // position, or npos when it has not appeared within the time limit.
  async::Awaitable<size_t> wait_for(std::string text, size_t from = 0) {
    // Runs on another thread, so it owns a copy of the text. If the time runs out, `at` still
    // holds the npos of the last search, and that is the result.
    auto appeared = [this, text, from] {
      std::unique_lock lock(mutex_);
      size_t at = std::string::npos;
      grew_.wait_for(lock, kTimeout, [&] {
        at = out_.find(text, from);
        return at != std::string::npos;
      });
      return at;
    };
    // The editor draws from the same event loop, so blocking here would hold back the very text
    // being waited for.
    size_t at = co_await async::run_blocking(std::move(appeared));
    co_return at;
  }

 private:
  void read_loop() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The short poll timeout is what lets the loop notice stop_ when nothing is being drawn.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // A pause, so that a descriptor that stays ready without giving data does not turn this
        // into a busy loop.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<size_t>(n));
      }
      grew_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_;
};

// An empty `line` means end of input only when both flags are false. Tests look at timed_out first
// for that reason.
struct Outcome {
  std::optional<std::string> line;
  bool interrupted = false;
  bool timed_out = false;
};

// One read, with its outcome as a value.
async::Awaitable<Outcome> read_outcome(LineEditor* ed, std::string prompt) {
  // Only the interrupt becomes a value. Other exceptions pass on through the task to whoever waits
  // for it.
  Outcome r;
  try {
    auto line = co_await ed->read_line(std::move(prompt));
    r.line = std::move(line);
  } catch (const InputInterrupted&) {
    r.interrupted = true;
  }
  co_return r;
}

using ReadTask = async::Task<Outcome>;

// Returns at once with the read under way as its own task, so the caller can type, print or cancel
// meanwhile. The editor must outlive the task.
ReadTask start_read(async::Executor ex, LineEditor* ed, std::string prompt = "You: ") {
  return ReadTask::spawn(std::move(ex), read_outcome(ed, std::move(prompt)));
}

// Awaits a spawned read within the time limit.
async::Awaitable<Outcome> finish(ReadTask task) {
  // On a timeout the read is cancelled and then joined, so no coroutine is left using the editor
  // or the terminal when the test goes on. join() only tells that the task ended, and wait() hands
  // over its result.
  bool finished = co_await async::with_timeout(task.join(), kTimeout);
  if (!finished) {
    task.cancel();
    co_await task.join();
    Outcome r;
    r.timed_out = true;
    co_return r;
  }
  auto r = co_await task.wait();
  co_return r;
}

// Starts a read, waits for the prompt, types `keys`, returns what the read gave.
async::Awaitable<Outcome> type_line(LineEditor* ed, Pty* pty, std::string keys,
                                    std::string prompt = "You: ") {
  auto ex = co_await asio::this_coro::executor;
  // Taken before the read starts, since the transcript still holds the prompts of earlier lines.
  size_t start = pty->size();
  auto task = start_read(ex, ed, prompt);
  // Looks for "You:" without the space, because a styled prompt may have an escape sequence
  // between the two. Any prompt passed in must contain that text.
  size_t at = co_await pty->wait_for("You:", start);
  EXPECT_NE(at, std::string::npos) << "no prompt: " << pty->transcript();
  // Typed only after the prompt is drawn, so that the editor and not the terminal's normal line
  // mode gets control bytes such as \x03. The check above is an EXPECT because ASSERT uses a plain
  // return, which a coroutine does not allow.
  pty->type(keys);
  auto r = co_await finish(task);
  co_return r;
}

// The io_context runs only inside run_until_complete(), so between two calls a test can look at
// the terminal and the files with no coroutine moving.
class LineEditorPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TERM", "xterm", 1);
    // A duplicate, because fclose() closes its descriptor and the original belongs to pty_.
    out_ = ::fdopen(::dup(pty_.slave()), "w");
    console_ = std::make_unique<Console>(out_);
    dir_ = home_.root();
  }
  void TearDown() override {
    // The editor refers to the console, and the console writes to the stream, so they go in that
    // order.
    editor_.reset();
    console_.reset();
    std::fclose(out_);
  }

  // The old editor is destroyed before the new one is built, so two never share the terminal or
  // the history file. The reference is valid until the next call.
  LineEditor& make_editor(fs::path history = {}) {
    editor_.reset();
    LineEditorOptions o;
    o.input_fd = pty_.slave();
    o.history_file = std::move(history);
    editor_ = std::make_unique<LineEditor>(io_.get_executor(), *console_, o);
    return *editor_;
  }

  // Needs an editor in editor_, from make_editor() or set directly.
  Outcome type(std::string keys, std::string prompt = "You: ") {
    return async::run_until_complete(
        io_, type_line(editor_.get(), &pty_, std::move(keys), std::move(prompt)));
  }

  struct termios attrs() const {
    struct termios t {};
    ::tcgetattr(pty_.slave(), &t);
    return t;
  }

  asio::io_context io_;
  Pty pty_;
  FILE* out_ = nullptr;
  std::unique_ptr<Console> console_;
  std::unique_ptr<LineEditor> editor_;
  testing::TempHome home_{"line-editor"};
  fs::path dir_;
};

TEST_F(LineEditorPty, ReturnsTheTypedLineWithEditing) {
  auto& ed = make_editor();
  ASSERT_TRUE(ed.editing());
  // Typing, moving left and inserting, deleting backwards: edited in the terminal.
  auto r = type("helo wrld\x1b[D\x1b[D\x1b[Do\x01\x1b[C\x1b[C\x1b[Cl\x05!\x7f\r");
  ASSERT_FALSE(r.timed_out) << pty_.transcript();
  EXPECT_FALSE(r.interrupted);
  // The keys in steps: three Lefts from the end of "helo wrld" put the cursor before "rld", where
  // "o" is inserted. \x01 jumps to the start, three Rights pass "hel" and "l" goes in. \x05 jumps
  // to the end, where "!" is typed and deleted again.
  EXPECT_EQ(r.line, "hello world");
  EXPECT_FALSE(ed.prompt_active());
  // The terminal is back in its normal mode after the line.
  auto t = attrs();
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ISIG);
}

TEST_F(LineEditorPty, StyledPromptAndUtf8Input) {
  auto& ed = make_editor();
  std::string prompt = LineEditor::prompt_text("You: ", style::bold | style::blue, true);
  auto r = type("h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd\x7f\xe5\xa5\xbd\r", prompt);
  ASSERT_FALSE(r.timed_out) << pty_.transcript();
  // The deleted character takes three bytes. One backspace has to remove all of them, or the
  // retyped character would follow a broken sequence.
  EXPECT_EQ(r.line, "h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd");
  // The echo of the typed text may still be on its way through the terminal.
  size_t drawn = async::run_until_complete(io_, pty_.wait_for("\033[1;34mYou:\033[0m h"));
  std::string shown = pty_.transcript();
  EXPECT_NE(drawn, std::string::npos) << shown;
  // The invisible markers never reach the terminal.
  EXPECT_EQ(shown.find('\001'), std::string::npos);
  EXPECT_EQ(shown.find('\002'), std::string::npos);
  (void)ed;
}

TEST_F(LineEditorPty, CtrlDOnAnEmptyLineIsEndOfInput) {
  make_editor();
  auto r = type("\x04");
  ASSERT_FALSE(r.timed_out) << pty_.transcript();
  EXPECT_FALSE(r.interrupted);
  // End of input is an empty optional, not an empty string, which would be a blank line.
  EXPECT_EQ(r.line, std::nullopt);
  EXPECT_TRUE(attrs().c_lflag & ICANON);
}

TEST_F(LineEditorPty, CtrlDWithTextDeletesInsteadOfEnding) {
  make_editor();
  // Left puts the cursor on "c", and Ctrl+D deletes the character under it. The Enter that follows
  // is what ends the line.
  auto r = type("abc\x1b[D\x04\r");
  ASSERT_FALSE(r.timed_out) << pty_.transcript();
  EXPECT_EQ(r.line, "ab");
}

TEST_F(LineEditorPty, CtrlCIsAnInterruptNotASignal) {
  auto& ed = make_editor();
  // Tried on an empty line and on one with text, since Ctrl+D treats those two differently and
  // Ctrl+C must not.
  for (const char* keys : {"\x03", "half typed\x03"}) {
    auto r = type(keys);
    ASSERT_FALSE(r.timed_out) << pty_.transcript();
    EXPECT_TRUE(r.interrupted) << keys;
    EXPECT_FALSE(ed.prompt_active());
    // Outside the prompt Ctrl+C is a signal again.
    EXPECT_TRUE(attrs().c_lflag & ISIG);
  }
  // The editor is usable after an interrupt and starts from an empty line.
  auto r = type("next\r");
  // Text left over from the interrupted line would show up here as "half typednext".
  EXPECT_EQ(r.line, "next");
}

// Counts its own turns on the event loop.
async::Awaitable<void> tick(int* counter) {
  auto ex = co_await asio::this_coro::executor;
  // Has no end of its own, so whoever starts it must cancel it. Each round goes through the event
  // loop's queue and so counts only while the loop is free.
  for (;;) {
    co_await asio::post(ex, asio::use_awaitable);
    ++*counter;
  }
}

async::Awaitable<Outcome> read_while_ticking(LineEditor* ed, Pty* pty, int* ticks_before_input) {
  auto ex = co_await asio::this_coro::executor;
  int ticks = 0;
  // The ticker writes to `ticks` in this coroutine's frame, so it has to be cancelled and joined
  // before this one returns.
  auto ticker = async::Task<void>::spawn(ex, tick(&ticks));
  auto task = start_read(ex, ed);
  size_t at = co_await pty->wait_for("You: ");
  EXPECT_NE(at, std::string::npos);
  // Counted from after the prompt appeared: if it stands at 40, the wait ends at 45. A read that
  // blocked the loop would stop the count.
  int start = ticks;
  std::function<bool()> ticked = [&ticks, start] { return ticks >= start + 5; };
  co_await testing::yield_until(ticked);
  EXPECT_FALSE(task.done());
  EXPECT_TRUE(ed->prompt_active());
  *ticks_before_input = ticks - start;
  pty->type("done\r");
  auto r = co_await finish(task);
  ticker.cancel();
  co_await ticker.join();
  co_return r;
}

TEST_F(LineEditorPty, OtherCoroutinesRunWhileWaitingForInput) {
  auto& ed = make_editor();
  int ticks = 0;
  auto r = async::run_until_complete(io_, read_while_ticking(&ed, &pty_, &ticks));
  EXPECT_EQ(r.line, "done");
  EXPECT_GE(ticks, 5);
}

async::Awaitable<Outcome> print_while_typing(LineEditor* ed, Pty* pty, size_t* note_at,
                                             size_t* redraw_at) {
  auto ex = co_await asio::this_coro::executor;
  auto task = start_read(ex, ed);
  size_t at = co_await pty->wait_for("You: ");
  EXPECT_NE(at, std::string::npos);
  pty->type("hello wor");
  // Waits for the echo, so the editor is known to hold the partial text when the message is
  // printed.
  at = co_await pty->wait_for("hello wor");
  EXPECT_NE(at, std::string::npos);
  EXPECT_TRUE(ed->prompt_active());
  // The first drawing already contains "You: hello wor". Searching from this mark finds only the
  // one made after the message.
  size_t mark = pty->size();
  ed->print_above("[bg] a message from elsewhere");
  *note_at = co_await pty->wait_for("[bg] a message from elsewhere\r\n", mark);
  *redraw_at = co_await pty->wait_for("You: hello wor", mark);
  // Finishing the word proves that the typed text itself survived, and not just its picture on the
  // screen.
  pty->type("ld\r");
  auto r = co_await finish(task);
  co_return r;
}

TEST_F(LineEditorPty, PrintAboveKeepsTheLineBeingTyped) {
  auto& ed = make_editor();
  size_t note_at = 0, redraw_at = 0;
  auto r = async::run_until_complete(io_, print_while_typing(&ed, &pty_, &note_at, &redraw_at));
  // Both positions count from the start of the transcript, so they index this copy directly. The
  // four characters before the message are a carriage return, ESC, "[" and "J", which return to
  // column one and clear to the end of the screen.
  std::string shown = pty_.transcript();
  ASSERT_NE(note_at, std::string::npos) << shown;
  ASSERT_NE(redraw_at, std::string::npos) << shown;
  // The prompt line was cleared, the message printed on it, and the prompt with the typed text
  // drawn again below.
  EXPECT_EQ(shown.substr(note_at - 4, 4), "\r\033[J") << shown;
  EXPECT_GT(redraw_at, note_at);
  EXPECT_EQ(r.line, "hello world");
}

TEST_F(LineEditorPty, PrintAboveWithoutPromptIsAPlainPrint) {
  auto& ed = make_editor();
  ed.print_above("just a line");
  // Position 0 means nothing was drawn before it, neither a prompt nor a clearing sequence. The
  // terminal turns the newline into "\r\n".
  EXPECT_EQ(async::run_until_complete(io_, pty_.wait_for("just a line\r\n")), 0u)
      << pty_.transcript();
}

TEST_F(LineEditorPty, HistoryIsKeptInAPrivateFileSharedByRuns) {
  fs::path file = dir_ / "history" / "cli_history";  // the directory does not exist yet
  {
    make_editor(file);
    EXPECT_EQ(type("first line\r").line, "first line");
    EXPECT_EQ(type("   \r").line, "   ");  // blank lines are not kept
    EXPECT_EQ(type("second\r").line, "second");
    EXPECT_EQ(type("second\r").line, "second");            // nor immediate repeats
    // Kept so far are "first line" and "second", so two Ups reach the older one. Entering it again
    // stores it a second time, as it does not repeat the latest entry.
    EXPECT_EQ(type("\x1b[A\x1b[A\r").line, "first line");  // this run's lines are recalled
  }
  // The block does not end the first editor, which lives in editor_ until the next make_editor().
  // Every line must therefore be on disk as soon as it has been read.
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto occurrences = [](const std::string& content, const std::string& entry) {
    size_t n = 0;
    // Moves on by one character, not by the entry's length, because a newline that ends one entry
    // may also begin the next match.
    for (size_t p = content.find(entry); p != std::string::npos; p = content.find(entry, p + 1))
      ++n;
    return n;
  };
  std::string content = util::read_file(file);
  EXPECT_EQ(occurrences(content, "\n+first line\n"), 2u) << content;
  EXPECT_EQ(occurrences(content, "\n+second\n"), 1u) << content;
  EXPECT_EQ(content.find("+   "), std::string::npos) << content;

  // The next run starts with those lines, newest first.
  make_editor(file);
  // The file now ends with "second", "first line", so the second Up lands on "second". That is no
  // immediate repeat either, and its count goes from 1 to 2.
  EXPECT_EQ(type("\x1b[A\x1b[A\r").line, "second");
  EXPECT_EQ(occurrences(util::read_file(file), "\n+second\n"), 2u);
}

TEST_F(LineEditorPty, HistoryFromAnEarlierFileIsLoaded) {
  fs::path file = dir_ / "hist";
  // An entry is a blank line, a "#" line with the time, and the text after a "+". The oldest comes
  // first.
  util::write_file_atomic(file,
                          "\n# 2024-01-01 10:00:00.000000\n+older\n"
                          "\n# 2024-01-01 10:00:01.000000\n+newer\n",
                          0600);
  make_editor(file);
  EXPECT_EQ(type("\x1b[A\r").line, "newer");
  // Holds whether or not entering "newer" again added an entry: with two entries the third Up
  // stays on the oldest, with three it just reaches it.
  EXPECT_EQ(type("\x1b[A\x1b[A\x1b[A\r").line, "older");
}

TEST_F(LineEditorPty, PlainModeOnATerminalReadsLines) {
  LineEditorOptions o;
  o.input_fd = pty_.slave();
  o.editing = false;
  o.history_file = dir_ / "h";
  // Built by hand because make_editor() leaves `editing` at its default.
  editor_ = std::make_unique<LineEditor>(io_.get_executor(), *console_, o);
  EXPECT_FALSE(editor_->editing());
  auto r = type("typed plainly\r");
  // In this mode the terminal does the line handling and turns the typed carriage return into the
  // newline that ends the line. History is written here too.
  EXPECT_EQ(r.line, "typed plainly");
  EXPECT_NE(util::read_file(dir_ / "h").find("+typed plainly\n"), std::string::npos);
}

// ------------------------------------------------------------------------------------------
// Input that is not a terminal.

class ConsoleFile {
 public:
  // A temporary file stands in for the console's output. It disappears when it is closed.
  ConsoleFile() : file_(std::tmpfile()) {}
  ~ConsoleFile() { std::fclose(file_); }
  FILE* file() const { return file_; }
  std::string content() const {
    // The flush brings out what the console has written through the stream's buffer. pread() then
    // uses its own offset, so the stream's position stays put and later output still goes to the
    // end.
    std::fflush(file_);
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fileno(file_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  FILE* file_;
};

async::Awaitable<std::vector<std::optional<std::string>>> read_all(LineEditor* ed, int n) {
  std::vector<std::optional<std::string>> out;
  // Goes on after end of input, which shows that a further read reports it again instead of
  // hanging or failing.
  for (int i = 0; i < n; ++i) {
    auto line = co_await ed->read_line("You: ");
    out.push_back(std::move(line));
  }
  co_return out;
}

TEST(LineEditorPlain, ReadsPipedLinesUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Covers a line ended by "\r\n", a blank line that must come back as "", and a last line ended
  // only by the closed pipe.
  std::string data = "one\r\ntwo\n\nthree";  // the last line has no newline
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  asio::io_context io;
  ConsoleFile out;
  Console console(out.file());
  LineEditorOptions o;
  o.input_fd = fds[0];
  LineEditor ed(io.get_executor(), console, o);
  EXPECT_FALSE(ed.editing());
  auto lines = async::run_until_complete(io, read_all(&ed, 6));
  std::vector<std::optional<std::string>> expected{"one",   "two",        "",
                                                   "three", std::nullopt, std::nullopt};
  EXPECT_EQ(lines, expected);
  // Six reads give six prompts. The four lines are not echoed, so their prompts run together, and
  // the two reads at end of input each finish with a newline.
  EXPECT_EQ(out.content(), "You: You: You: You: You: \nYou: \n");
  ::close(fds[0]);
}

TEST(LineEditorPlain, TerminalOutputShowsPipedLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hi\n", 3), 3);
  ::close(fds[1]);
  asio::io_context io;
  ConsoleFile out;
  // The output is treated as a terminal while the input is a pipe. No terminal echoes "hi" in that
  // case, so the editor has to print it.
  Console console(out.file(), {.terminal = true});
  LineEditorOptions o;
  o.input_fd = fds[0];
  LineEditor ed(io.get_executor(), console, o);
  std::string prompt = LineEditor::prompt_text("You: ", style::bold | style::blue, true);
  auto line = async::run_until_complete(io, ed.read_line(prompt));
  EXPECT_EQ(line, "hi");
  // The colours are written, but the \001 and \002 around them in the prompt string are not.
  EXPECT_EQ(out.content(), "\033[1;34mYou: \033[0mhi\n");
  ::close(fds[0]);
}

TEST(LineEditorPlain, ReadsARegularFile) {
  testing::TempHome home("le");
  fs::path file = home.root() / "input";
  util::write_file_atomic(file, "a\nb\n");
  // On Linux a regular file cannot be registered with epoll, so waiting for it the way a pipe is
  // waited for would fail.
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  asio::io_context io;
  ConsoleFile out;
  Console console(out.file());
  LineEditorOptions o;
  o.input_fd = fd;
  LineEditor ed(io.get_executor(), console, o);
  auto lines = async::run_until_complete(io, read_all(&ed, 3));
  std::vector<std::optional<std::string>> expected{"a", "b", std::nullopt};
  EXPECT_EQ(lines, expected);
  ::close(fd);
}

async::Awaitable<std::optional<std::string>> read_with_print(LineEditor* ed, int write_fd) {
  auto ex = co_await asio::this_coro::executor;
  auto reader = start_read(ex, ed);
  std::function<bool()> prompting = [ed] { return ed->prompt_active(); };
  // print_above() before this point would be a plain print with no prompt to draw again.
  co_await testing::yield_until(prompting);
  // The read waits for input without holding up the loop.
  EXPECT_FALSE(reader.done());
  ed->print_above("[bg] note");
  std::string text = "late line\n";
  // Written after the message is printed, so the order of the expected output is fixed.
  ssize_t n = ::write(write_fd, text.data(), text.size());
  EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
  auto r = co_await reader.wait();
  co_return r.line;
}

TEST(LineEditorPlain, WaitsForInputWithoutBlockingAndPrintsAboveThePrompt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  ConsoleFile out;
  Console console(out.file());
  LineEditorOptions o;
  o.input_fd = fds[0];
  LineEditor ed(io.get_executor(), console, o);
  auto line = async::run_until_complete(io, read_with_print(&ed, fds[1]));
  EXPECT_EQ(line, "late line");
  // A file cannot have its line cleared, so the open prompt is ended with a newline, the message
  // follows, and the prompt is written again. The line read does not appear.
  EXPECT_EQ(out.content(), "You: \n[bg] note\nYou: ");
  ::close(fds[0]);
  ::close(fds[1]);
}

async::Awaitable<void> cancel_pending_read(LineEditor* ed) {
  auto ex = co_await asio::this_coro::executor;
  auto reader = start_read(ex, ed);
  std::function<bool()> prompting = [ed] { return ed->prompt_active(); };
  co_await testing::yield_until(prompting);
  EXPECT_FALSE(reader.done());
  reader.cancel();
  // cancel() only asks. The checks below hold once join() has seen the read unwind, which must
  // also clear the prompt state.
  co_await reader.join();
  EXPECT_TRUE(reader.cancelled());
  EXPECT_FALSE(ed->prompt_active());
}

TEST(LineEditorPlain, APendingReadCanBeCancelled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  ConsoleFile out;
  Console console(out.file());
  LineEditorOptions o;
  o.input_fd = fds[0];
  LineEditor ed(io.get_executor(), console, o);
  // The write end stays open and empty, so the read is really pending and does not return with end
  // of input.
  async::run_until_complete(io, cancel_pending_read(&ed));
  // A new read works afterwards.
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  // The byte arrives after the cancellation, so a reader left over from the first call could have
  // taken it.
  EXPECT_EQ(async::run_until_complete(io, ed.read_line("You: ")), "x");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineEditor, PromptTextMarksEscapeSequencesInvisible) {
  // The markers enclose the escape sequences but not the visible text, so a line editor can leave
  // those bytes out of the width. Without colour, or with a plain style, the text comes back
  // untouched.
  EXPECT_EQ(LineEditor::prompt_text("You: ", style::bold | style::blue, true),
            "\001\033[1;34m\002You: \001\033[0m\002");
  EXPECT_EQ(LineEditor::prompt_text("You: ", style::bold | style::blue, false), "You: ");
  EXPECT_EQ(LineEditor::prompt_text("You: ", style::plain, true), "You: ");
}

// ------------------------------------------------------------------------------------------
// Terminal helpers.

bool readable(int fd) {
  // A timeout of zero asks for the state right now, which is what a check for "nothing left"
  // needs.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Typed keys may take a moment to cross the terminal, so this one waits up to five seconds for
// them.
bool eventually_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) > 0 && (p.revents & POLLIN);
}

TEST(TerminalHelpers, SaveAndRestoreAttributes) {
  Pty pty;
  auto saved = TerminalState::save(pty.slave());
  ASSERT_TRUE(saved.saved());
  struct termios t {};
  ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
  // Changes the modes the way an editor would, so that restore() has something to undo.
  t.c_lflag &= ~(ICANON | ECHO);
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &t), 0);
  saved.restore();
  ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe has no terminal attributes to save. That leaves the state empty, like a
  // default-constructed one, and restoring either must do nothing.
  auto none = TerminalState::save(fds[0]);
  EXPECT_FALSE(none.saved());
  none.restore();  // nothing to do, no error
  TerminalState().restore();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalHelpers, FlushDropsKeysTypedAhead) {
  Pty pty;
  // The newline matters: in its normal mode a terminal reports input as readable only when a whole
  // line is there.
  pty.type("typed during the answer\n");
  ASSERT_TRUE(eventually_readable(pty.slave()));
  // Comes after the wait above, because a flush that ran before the text arrived would leave it to
  // be read later.
  flush_pending_input(pty.slave());
  EXPECT_FALSE(readable(pty.slave()));
  pty.type("fresh\n");
  ASSERT_TRUE(eventually_readable(pty.slave()));
  char buf[64];
  ssize_t n = ::read(pty.slave(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "fresh\n");
}

TEST(TerminalHelpers, FlushLeavesOtherInputsAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
  flush_pending_input(fds[0]);
  // Lines piped in ahead of time are the real input, so the flush must not drop them.
  EXPECT_TRUE(readable(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalHelpers, DrainReadsEverythingImmediatelyAvailable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Longer than one ordinary read buffer, so a single read may not be enough, yet small enough for
  // a Linux pipe to take without a reader.
  std::string junk(10000, 'j');
  ASSERT_EQ(::write(fds[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  drain_input(fds[0]);  // returns although the pipe stays open
  EXPECT_FALSE(readable(fds[0]));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  char c = 0;
  // The descriptor still works normally after a drain and gives just the new byte.
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[1]);
  // With the write end closed each read returns zero at once, so the loop must take that as the
  // end and not as data.
  drain_input(fds[0]);  // end of file
  drain_input(-1);      // a bad descriptor
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::cli
