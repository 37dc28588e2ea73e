// The `agent` command: one message with -m, or an interactive chat in the terminal.
#include "corvane/cli/agent_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/cli/console.hpp"
#include "corvane/cli/line_editor.hpp"
#include "corvane/cli/runtime_config.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"
#include "corvane/mcp/connector.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// How to get a working provider, shown when none is usable.
void explain_provider_setup(Console& console) {
  std::string path = config::get_config_path().string();
  console.print_line();
  console.print_line("To configure a model provider, do one of:", style::bold);
  console.print_line("  - edit " + path +
                     " and set an API key, e.g. \"providers\": {\"openai\": {\"apiKey\": "
                     "\"sk-...\"}}, and \"agents\": {\"defaults\": {\"model\": \"gpt-4o\"}};");
  // Double underscores in the variable names separate the levels of the configuration:
  // PROVIDERS__OPENAI__API_KEY corresponds to providers, openai, apiKey in the file.
  console.print_line(
      "  - or give the settings as environment variables, e.g. "
      "ORL_AGENT_PROVIDERS__OPENAI__API_KEY=sk-... and ORL_AGENT_AGENTS__DEFAULTS__MODEL=gpt-4o "
      "(they fill in the defaults only while no configuration file exists: move " +
      path + " away to use them);");
  console.print_line(
      "  - or use a local OpenAI-compatible server: \"agents\": {\"defaults\": {\"provider\": "
      "\"custom\", \"model\": \"<model>\"}}, \"providers\": {\"custom\": {\"apiKey\": \"none\", "
      "\"apiBase\": \"http://localhost:8000/v1\"}}.");
}

// The terminal's progress filter: hints hidden unless send_tool_hints, other progress shown
// unless send_progress is off.
bool progress_passes(const std::optional<config::ChannelsConfig>& channels, bool tool_hint) {
  // Without a channels section nothing is filtered, so tool hints are shown as well.
  if (!channels) return true;
  if (tool_hint) return channels->send_tool_hints;
  return channels->send_progress;
}

std::string progress_line(Console& console, std::string_view text) {
  return console.styled("  ↳ " + std::string(text), style::dim);
}

void print_answer(Console& console, std::string_view answer, bool markdown) {
  console.print_line();
  console.print_line(std::string(kLogo) + " Corvane", style::cyan);
  if (markdown)
    console.print_markdown(answer);
  else
    console.print_line(answer);
  console.print_line();
}

// The answer layout as one text, for printing above an active prompt.
std::string answer_text(Console& console, std::string_view answer, bool markdown) {
  std::string out = "\n" + console.styled(std::string(kLogo) + " Corvane", style::cyan) + "\n";
  out += markdown ? console.render_markdown(answer) : std::string(answer);
  out += "\n";
  return out;
}

// Compares the whole line after trimming and lower-casing: "  EXIT " ends the chat, while "exit
// now" goes to the agent as a message.
bool is_exit_command(std::string_view line) {
  std::string word = util::to_lower(util::trim(line));
  return word == ":q" || word == "/exit" || word == "/quit" || word == "exit" || word == "quit";
}

// State that the prompt side shares with the progress callback and the outbound consumer. They
// hold it by raw pointer, so it must outlive both; run_agent_command keeps it on its stack until
// the event loop has finished.
struct Shared {
  Console* console;
  Spinner* spinner;
  // Null in one-shot mode, where nothing reads it. In interactive mode it points to a local of
  // run_interactive, valid while the consumer runs.
  LineEditor* editor = nullptr;
  std::optional<config::ChannelsConfig> channels;
  bool markdown = true;
  // True from just before a message is submitted until its first non-progress reply. It tells the
  // consumer whether a reply belongs to the waiting prompt or is to be printed above it.
  bool turn_open = false;
  std::vector<std::string> answers;
  // Fires once per turn, so run_interactive puts in a new one before each submit.
  async::OneShot<bool> turn_done;
};

async::Awaitable<void> one_shot_progress(Shared* shared, agent::ProgressEvent ev) {
  if (!progress_passes(shared->channels, ev.tool_hint)) co_return;
  // The guard lives to the end of the coroutine, so the spinner stays paused while the line is
  // printed.
  Spinner::PauseGuard pause(*shared->spinner);
  shared->console->print_line(progress_line(*shared->console, ev.text));
}

async::Awaitable<int> run_one_shot(agent::AgentLoop& loop, Shared& shared, std::string message,
                                   std::string session) {
  Shared* s = &shared;
  // The lambda hands the pointer and the event to a separate coroutine as parameters. They live in
  // that coroutine's own frame, so it does not depend on the lambda object while suspended.
  agent::ProgressCallback progress = [s](agent::ProgressEvent ev) {
    return one_shot_progress(s, std::move(ev));
  };
  shared.spinner->start();
  std::string answer;
  agent::DirectOutcome outcome;
  try {
    auto pending = loop.process_direct(message, session, "cli", "direct", progress, &outcome);
    answer = co_await std::move(pending);
  } catch (...) {
    // The spinner stops before the exception travels on, so that it is not still running when the
    // error is reported.
    shared.spinner->stop();
    throw;
  }
  shared.spinner->stop();
  print_answer(*shared.console, answer, shared.markdown);
  co_await loop.close_mcp();
  // The answer has already been printed, so a failed save costs the user no output; it shows in
  // the message and in exit code 1.
  if (outcome.save_error) {
    shared.console->print_line("Error: the session could not be saved: " + *outcome.save_error,
                               style::red);
    co_return 1;
  }
  // A turn that ended on a failed model call is a failure of the command.
  co_return outcome.model_failed ? 1 : 0;
}

// The only reader of the outbound queue in interactive mode.
async::Awaitable<void> consume_outbound(bus::MessageBus* bus, Shared* shared) {
  while (true) {
    // An empty result after a second without messages just starts the next wait. The loop has no
    // exit of its own: run_interactive ends it with consumer.cancel().
    auto pending = bus->consume_outbound_for(std::chrono::seconds(1));
    auto next = co_await std::move(pending);
    if (!next) continue;
    const auto& meta = next->metadata;
    // An absent key or a value that is not a boolean counts as false.
    auto flag = [&](std::string_view key) {
      auto it = meta.find(key);
      return it != meta.end() && it->value().is_bool() && it->value().get_bool();
    };
    // Progress is handled before turn_open is looked at; otherwise the first progress line would
    // be taken as the answer and release the prompt. Filtered progress is dropped here too.
    if (flag("_progress")) {
      if (progress_passes(shared->channels, flag("_tool_hint"))) {
        Spinner::PauseGuard pause(*shared->spinner);
        shared->editor->print_above(progress_line(*shared->console, next->content));
      }
      continue;
    }
    // The first non-progress message closes the turn, even with empty content, because the prompt
    // is blocked until turn_done fires. Clearing turn_open first sends later messages down the
    // path below, which prints them above the prompt.
    if (shared->turn_open) {
      if (!next->content.empty()) shared->answers.push_back(next->content);
      shared->turn_open = false;
      shared->turn_done.set_value(true);
      continue;
    }
    if (!next->content.empty()) {
      std::string text = answer_text(*shared->console, next->content, shared->markdown);
      shared->editor->print_above(text);
    }
  }
}

async::Awaitable<int> run_interactive(agent::AgentLoop& loop, bus::MessageBus& bus, Shared& shared,
                                      std::string session, std::filesystem::path history_file) {
  auto ex = co_await asio::this_coro::executor;
  Console& console = *shared.console;
  // Saved before the line editor exists, so a restore brings back the settings the terminal had
  // when the chat began.
  TerminalState terminal = TerminalState::save(STDIN_FILENO);

  LineEditorOptions editor_options;
  editor_options.history_file = history_file;
  LineEditor editor(ex, console, editor_options);
  // Must be set before the consumer is spawned, as the consumer uses the pointer without a null
  // check.
  shared.editor = &editor;

  console.print_line(std::string(kLogo) + " Interactive mode (type " +
                     console.styled("exit", style::bold) + " or " +
                     console.styled("Ctrl+C", style::bold) + " to quit)");
  console.print_line();

  std::string channel = "cli";
  std::string chat_id = session;
  // Splits at the first colon: "telegram:42" gives channel "telegram" and chat "42", and "a:b:c"
  // gives "a" and "b:c". Without a colon the whole name is the chat on channel "cli".
  if (auto colon = session.find(':'); colon != std::string::npos) {
    channel = session.substr(0, colon);
    chat_id = session.substr(colon + 1);
  }

  // Signals end the chat at once with the terminal restored.
  asio::signal_set signals(ex, SIGINT, SIGTERM, SIGHUP);
  ::signal(SIGPIPE, SIG_IGN);
  // Runs as an ordinary handler of the event loop, not inside the raw signal context, so printing
  // is allowed here. A set error code means the wait was cancelled at the normal end. The handler
  // refers to locals of this function, which is why signals.cancel() comes before they go away.
  signals.async_wait([&terminal, &console](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    terminal.restore();
    console.print_line();
    const char* name = signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP";
    console.print_line(std::string("Received ") + name + ", goodbye!");
    // _Exit runs no destructors and need not flush stdio buffers, so the farewell is flushed by
    // hand.
    std::fflush(stdout);
    std::_Exit(0);
  });

  // Both tasks run alongside the prompt on the same executor and use loop, bus and shared by
  // reference or pointer. They are joined below before this function returns.
  auto engine = async::Task<void>::spawn(ex, loop.run());
  auto consumer = async::Task<void>::spawn(ex, consume_outbound(&bus, &shared));

  std::string prompt =
      LineEditor::prompt_text("You: ", style::bold | style::blue, console.is_terminal());
  while (true) {
    editor.discard_pending_input();
    std::optional<std::string> line;
    bool interrupted = false;
    try {
      auto pending = editor.read_line(prompt);
      line = co_await std::move(pending);
    } catch (const InputInterrupted&) {
      interrupted = true;
    }
    // An interruption and a read without a line end the chat the same way, through the shutdown
    // steps after the loop.
    if (interrupted || !line) {
      terminal.restore();
      console.print_line();
      console.print_line("Goodbye!");
      break;
    }
    // Blank input starts no turn and simply prompts again.
    if (util::trim(*line).empty()) continue;
    if (is_exit_command(*line)) {
      terminal.restore();
      console.print_line();
      console.print_line("Goodbye!");
      break;
    }
    // All three resets come before submit. The old turn_done has already fired and would let the
    // wait below return at once; turn_open must be true when the reply arrives, or it would be
    // printed above the prompt and the wait would never end.
    shared.turn_done = async::OneShot<bool>();
    shared.turn_open = true;
    shared.answers.clear();
    bus::InboundMessage msg;
    msg.channel = channel;
    msg.sender_id = "user";
    msg.chat_id = chat_id;
    msg.content = *line;
    msg.capabilities.reply_always = true;  // the prompt waits for every turn's answer
    loop.submit(std::move(msg));
    shared.spinner->start();
    // Suspends until consume_outbound sees the reply; the engine and the consumer keep running
    // meanwhile.
    bool done = co_await shared.turn_done.wait();
    (void)done;
    shared.spinner->stop();
    // One entry is the most there can be, since the consumer closes the turn with the first reply.
    // An empty reply leaves the list empty and nothing is printed.
    if (!shared.answers.empty()) print_answer(console, shared.answers.front(), shared.markdown);
  }

  // Shutdown order matters: the signal handler is disarmed first, then the engine is told to stop
  // and the consumer is cancelled. Both are joined before the MCP connections close, so no running
  // turn loses its tools, and the editor pointer is cleared last, once its reader is gone.
  signals.cancel();
  loop.stop();
  consumer.cancel();
  co_await engine.join();
  co_await consumer.join();
  co_await loop.close_mcp();
  shared.editor = nullptr;
  co_return 0;
}

}  // namespace

int run_agent_command(const AgentCommandOptions& options) {
  config::Config cfg = load_runtime_config(options.config, options.workspace);
  std::filesystem::path workspace = config::get_workspace_path(cfg.agents.defaults.workspace);
  Console console;
  for (const auto& created : agent::sync_workspace_templates(workspace))
    console.print_line("  Created " + created, style::dim);
  // Edits of the file between turns reach the engine through the store; the workspace option
  // stays in memory only.
  std::optional<std::string> workspace_option = options.workspace;
  // The callback owns a copy of the option and overrides the workspace when one was given; without
  // it, the value from the configuration stands.
  auto store = std::make_shared<config::ConfigStore>(
      config::get_config_path(), cfg, [workspace_option](config::Config& c) {
        if (workspace_option) c.agents.defaults.workspace = *workspace_option;
      });

  // Declared before the bus, provider and loop, and so destroyed after them; the provider and the
  // loop are built on its executor.
  asio::io_context io;
  bus::MessageBus bus;
  std::shared_ptr<providers::LLMProvider> provider;
  try {
    provider = providers::make_provider(cfg, io.get_executor());
  } catch (const providers::ProviderSetupError& e) {
    // A setup failure ends the command with code 1 before the engine is built: first the
    // provider's own error lines, then the general instructions.
    for (const auto& line : e.lines()) console.print_line(line, style::red);
    explain_provider_setup(console);
    return 1;
  }
  if (options.logs) {
    log::init(log::Level::info);
  } else {
    log::set_level(log::Level::off);
  }

  agent::AgentServices services;
  services.config = store;
  services.mcp_connector = std::make_shared<mcp::Connector>(io.get_executor());
  agent::AgentLoop loop(io.get_executor(), bus, provider, engine_options(cfg), std::move(services));
  // What the user must know about their session files goes to stderr even with logs off.
  loop.sessions().set_notice_sink(
      [](const std::string& text) { std::cerr << "Warning: " << text << std::endl; });
  Spinner spinner(console, std::string(Spinner::kDefaultText), !options.logs);
  Shared shared{.console = &console, .spinner = &spinner};
  // Copied once at start, so the terminal's progress filter keeps these settings for the whole
  // run, even if the file is edited meanwhile.
  shared.channels = cfg.channels;
  shared.markdown = options.markdown;

  // A message on the command line selects one-shot mode, whose exit code reports a failed save or
  // model call; the interactive chat returns 0 when it ends normally.
  if (options.message) {
    return async::run_until_complete(io,
                                     run_one_shot(loop, shared, *options.message, options.session));
  }
  return async::run_until_complete(
      io, run_interactive(loop, bus, shared, options.session, config::get_cli_history_path()));
}

}  // namespace corvane::cli
