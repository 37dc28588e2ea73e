// corvane-fake-llm: the scriptable chat-completions fake as a process, for end-to-end tests of
// the corvane binary.
//
//   corvane-fake-llm SCRIPT.json [--port N] [--record FILE]
//
// Prints the port alone on the first line of stdout once it listens on 127.0.0.1, appends every
// request to FILE as one JSON line when asked, and exits cleanly on SIGTERM or SIGINT.
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "support/fake_openai.hpp"

namespace {

namespace asio = boost::asio;
using corvane::testing::FakeOpenAIServer;
using corvane::testing::RecordedRequest;

// Returns 2 so that main can report a bad command line or script and end in one statement; a
// server that cannot start exits with 1 instead.
int usage(const std::string& problem) {
  std::cerr << "corvane-fake-llm: " << problem << "\n"
            << "usage: corvane-fake-llm SCRIPT.json [--port N] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  uint16_t port = 0;
  std::optional<std::string> record_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" || arg == "--record") {
      // This test comes before ++i, so a trailing option never takes the null after the last
      // argument as its value.
      if (i + 1 >= argc) return usage(arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--record") {
        record_path = value;
        continue;
      }
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // For empty text strtol leaves end at the terminator, which would pass as port 0, hence the
      // separate test. "80x" stops at the x, and a number too large for long comes back as
      // LONG_MAX and fails the range.
      if (value.empty() || *end != '\0' || n < 0 || n > 65535)
        return usage("bad port '" + value + "'");
      port = static_cast<uint16_t>(n);
    } else if (arg == "-h" || arg == "--help") {
      // The returned 2 is dropped because asking for help is a success.
      usage("a scriptable chat-completions server for tests");
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown option " + arg);
    } else if (script_path.empty()) {
      script_path = arg;
    } else {
      return usage("more than one script given");
    }
  }
  if (script_path.empty()) return usage("no script given");

  corvane::json::Array script;
  try {
    corvane::json::Value parsed = corvane::json::parse(corvane::util::read_file(script_path));
    if (!parsed.is_array()) return usage(script_path + " must hold a JSON array of steps");
    script = std::move(parsed.as_array());
  } catch (const std::exception& e) {
    return usage("cannot load " + script_path + ": " + e.what());
  }

  // ctx is declared before the server and the signal set, so it is destroyed after both.
  asio::io_context ctx;
  FakeOpenAIServer fake(ctx.get_executor(), port);
  fake.set_script(std::move(script));
  if (record_path) {
    std::string path = *record_path;
    // A failed append is reported and swallowed here, so it never travels as an exception into the
    // server that made the call.
    fake.on_request([path](const RecordedRequest& request) {
      try {
        corvane::util::append_file(path,
                                   corvane::json::dump(corvane::testing::to_json(request)) + "\n");
      } catch (const std::exception& e) {
        std::cerr << "corvane-fake-llm: cannot record to " << path << ": " << e.what() << "\n";
      }
    });
  }
  try {
    fake.start();
  } catch (const std::exception& e) {
    std::cerr << "corvane-fake-llm: " << e.what() << "\n";
    return 1;
  }
  // endl flushes, so a parent process reading through a pipe gets the port while this one keeps
  // running.
  std::cout << fake.port() << std::endl;

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // The wait fires once, and while pending it gives ctx.run() work to stay for. ec is set when the
  // wait is cancelled, and then there is nothing to stop.
  signals.async_wait([&fake, &ctx](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(ctx, fake.stop(), asio::detached);
  });
  ctx.run();
  return 0;
}
