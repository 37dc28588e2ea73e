// The MCP client against a real child process (tests/support/fake_mcp_server_main.cpp): the
// handshake, paged tool lists, wrapped tool calls and their texts, time limits, cancellation,
// closing, and connecting/inspecting configured servers with their enabledTools rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/mcp/client.hpp"
#include "corvane/mcp/transports.hpp"
#include "corvane/tools/registry.hpp"
#include "support/manual_clock.hpp"

namespace corvane::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Awaitable;

// Exercises the client in layers over a child process: a bare session first, then wrappers that
// turn calls into text, then connecting and inspecting whole configuration maps. start() hands
// back a session whose handshake is done and leaves a borrowed pointer to its transport in the
// fixture. The time limit and cancellation tests replace the clock and count request ids, so an
// extra request ahead of the slow call would change what they expect. This list is in the order
// the server reports its tools, which the registration tests rely on as well.
const std::vector<std::string> kAllTools = {"echo", "slow",   "error",  "mixed",         "empty",
                                            "env",  "cancel", "pinged", "last_cancelled"};

// The default "*" enables every tool. An empty list enables none, which is not the same as leaving
// the argument out.
config::MCPServerConfig fake_server(std::vector<std::string> enabled = {"*"}) {
  config::MCPServerConfig s;
  s.command = FAKE_MCP_SERVER;
  s.enabled_tools = std::move(enabled);
  return s;
}

class StdioClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Awaitable<T> aw) {
    return async::run_until_complete(io_, std::move(aw));
  }

  // A session on the fake server whose transport we can look at.
  std::shared_ptr<Session> start(SessionOptions options = {}, StdioOptions stdio = {}) {
    // Overwrites whatever command the caller set; the other options, such as the environment, pass
    // through.
    stdio.command = FAKE_MCP_SERVER;
    auto transport = std::make_unique<StdioTransport>(io_.get_executor(), stdio);
    // Borrowed: the session owns the transport after the move below, and a second start() makes
    // this point at the newer one.
    transport_ = transport.get();
    auto session = Session::create(io_.get_executor(), std::move(transport), options);
    // Completes the handshake here, so request id 1 is already used when a test receives the
    // session.
    run(session->initialize());
    return session;
  }

  std::string call(MCPToolWrapper& tool, json::Object args = {}) {
    return run(tool.execute(std::move(args), tools::ToolContext{}));
  }

  asio::io_context io_;
  StdioTransport* transport_ = nullptr;
};

// Returns a copy. A missing name records a failure and gives an empty ToolInfo, so the test goes
// on and reports its other checks instead of stopping.
ToolInfo info(const std::vector<ToolInfo>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

TEST_F(StdioClientTest, HandshakeAndToolsFromBothPages) {
  auto session = start();
  EXPECT_EQ(session->protocol_version(), kProtocolVersion);
  EXPECT_EQ(json::get_string(session->server_info(), "name"), "fake");

  // The first page comes after a line that is not JSON and a log notification.
  auto tools = run(session->list_tools());
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  // Compares order as well as content: the second page has to be appended to the first.
  EXPECT_EQ(names, kAllTools);

  auto echo = info(tools, "echo");
  EXPECT_EQ(echo.description, "Echoes the message");
  EXPECT_EQ(json::dump(echo.input_schema.at("required")), R"(["message"])");

  // A tool without description or schema gets its name and an empty object schema.
  MCPToolWrapper slow(session, "fake", info(tools, "slow"), 30);
  EXPECT_EQ(slow.name(), "mcp_fake_slow");
  EXPECT_EQ(slow.description(), "slow");
  EXPECT_EQ(json::dump(slow.parameters()), R"({"type":"object","properties":{}})");
  run(session->close());
}

TEST_F(StdioClientTest, WrappedCallsTurnResultsIntoText) {
  StdioOptions stdio;
  stdio.env = {{"FAKE_MCP_VALUE", "42"}};
  ::setenv("OPENAI_API_KEY", "sk-test-secret", 1);
  // The child is spawned within this call, so a variable set just before it and removed just after
  // is in the parent's environment at that moment. The "env" case then shows it was not inherited.
  auto session = start({}, stdio);
  ::unsetenv("OPENAI_API_KEY");
  auto tools = run(session->list_tools());
  struct Case {
    std::string tool;
    json::Object args;
    std::string expected;
  };
  // The parts of "mixed" are joined by newlines, with the image reduced to its type and size.
  // "pinged" comes after "cancel" on the same session, so it also shows that a cancelled call
  // leaves the session usable.
  const std::vector<Case> cases = {
      {"echo", {{"message", "hi"}}, "Echo: hi"},
      // The server's error flag is not consulted: its text goes back as the result.
      {"error", {}, "boom"},
      {"mixed", {}, "first\n[image: image/png, 8 bytes]\nlast"},
      {"empty", {}, "(no output)"},
      // The server gets the basic variables and its configured ones, never our secrets.
      {"env", {}, "FAKE_MCP_VALUE=42; PATH=set; OPENAI_API_KEY=unset"},
      {"cancel", {}, "(MCP tool call was cancelled)"},
      // The server pinged us after the handshake and we answered.
      {"pinged", {}, "yes"},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    MCPToolWrapper tool(session, "fake", info(tools, c.tool), 30);
    EXPECT_EQ(call(tool, c.args), c.expected) << c.tool;
  }
  EXPECT_TRUE(
      capture.contains("warning", "MCP tool 'mcp_fake_cancel' was cancelled by server/SDK"));
  run(session->close());
}

TEST_F(StdioClientTest, CallOutlivingItsLimitGivesTimeOutTextAndCancelsOnTheServer) {
  testing::ManualClock clock;
  SessionOptions options;
  // The session keeps a pointer to the clock, so the clock is declared first and outlives it.
  options.clock = &clock;
  auto session = start(options);
  auto tools = run(session->list_tools());
  MCPToolWrapper slow(session, "fake", info(tools, "slow"), 5);
  MCPToolWrapper last(session, "fake", info(tools, "last_cancelled"), 5);

  log::Capture capture;
  // Spawned rather than run to its end, because the test has to move the clock while the call is
  // still waiting.
  auto task = async::Task<std::string>::spawn(io_.get_executor(),
                                              slow.execute(json::Object{}, tools::ToolContext{}));
  // Waits until the call has set its timer. Advancing the clock earlier would use up the five
  // seconds before there was a limit to hit.
  run(clock.until_pending(1));
  // The wrapper's own 5 has to reach the clock as exactly 5 seconds.
  EXPECT_EQ(clock.next_timeout(), std::optional<async::Duration>(5s));
  clock.advance(5s);
  EXPECT_EQ(run(task.wait()), "(MCP tool call timed out after 5s)");
  EXPECT_TRUE(capture.contains("warning", "MCP tool 'mcp_fake_slow' timed out after 5s"));
  // initialize = 1, the two pages = 2 and 3, the slow call = 4; the session goes on working.
  EXPECT_EQ(call(last), "4");
  run(session->close());
}

TEST_F(StdioClientTest, StoppingTheCallerPassesTheCancellationOnAndTellsTheServer) {
  testing::ManualClock clock;
  SessionOptions options;
  options.clock = &clock;
  auto session = start(options);
  auto tools = run(session->list_tools());
  MCPToolWrapper slow(session, "fake", info(tools, "slow"), 30);
  MCPToolWrapper last(session, "fake", info(tools, "last_cancelled"), 30);

  auto task = async::Task<std::string>::spawn(io_.get_executor(),
                                              slow.execute(json::Object{}, tools::ToolContext{}));
  run(clock.until_pending(1));  // the call is waiting for its answer
  task.cancel();
  // A caller's cancellation has to come out as an exception. Turning it into text, as happens when
  // the server cancels, would let the stopped caller carry on.
  try {
    run(task.wait());
    ADD_FAILURE() << "the call was not cancelled";
  } catch (const std::exception& e) {
    EXPECT_TRUE(async::is_cancelled(e)) << e.what();
  }
  // The count is the same as in the time limit test: handshake 1, tool pages 2 and 3, slow call 4.
  EXPECT_EQ(call(last), "4");
  run(session->close());
}

TEST_F(StdioClientTest, CloseEndsTheChildAndLaterCallsFail) {
  auto session = start();
  auto tools = run(session->list_tools());
  int pid = transport_->pid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  run(session->close());
  // Cleared so that an old value can't satisfy the check below. ESRCH asks for more than an exited
  // child: an unreaped one would still be found, so close() has to have collected it.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  MCPToolWrapper echo(session, "fake", info(tools, "echo"), 30);
  log::Capture capture;
  // The result carries only the kind of error; the detail after the colon goes to the log, which
  // the next line matches up to that point.
  EXPECT_EQ(call(echo, {{"message", "x"}}), "(MCP tool call failed: ConnectionClosed)");
  EXPECT_TRUE(capture.contains("error", "MCP tool 'mcp_fake_echo' failed: ConnectionClosed: "));
}

TEST_F(StdioClientTest, EnabledToolsDecideWhatIsRegistered) {
  struct Case {
    std::vector<std::string> enabled;
    std::vector<std::string> registered;
    std::string warning;  // empty: none expected
  };
  // The tail of the warning, listing raw and wrapped names in the server's order. It is appended
  // to the one case below that expects a warning.
  const std::string available =
      ". Available raw names: echo, slow, error, mixed, empty, env, cancel, pinged, "
      "last_cancelled. Available wrapped names: mcp_files_echo, mcp_files_slow, mcp_files_error, "
      "mcp_files_mixed, mcp_files_empty, mcp_files_env, mcp_files_cancel, mcp_files_pinged, "
      "mcp_files_last_cancelled";
  // Entries may be raw or wrapped names. Unknown ones are reported sorted, so "nope" before
  // "also_missing" comes out reversed, while the known "echo" is still registered. Next to "*" an
  // unknown entry causes no warning, and neither does an empty list.
  const std::vector<Case> cases = {
      {{"echo", "mcp_files_error"}, {"mcp_files_echo", "mcp_files_error"}, ""},
      {{"nope", "echo", "also_missing"},
       {"mcp_files_echo"},
       "MCP server 'files': enabledTools entries not found: also_missing, nope" + available},
      {{}, {}, ""},
      {{"*", "nope"},
       {"mcp_files_echo", "mcp_files_slow", "mcp_files_error", "mcp_files_mixed", "mcp_files_empty",
        "mcp_files_env", "mcp_files_cancel", "mcp_files_pinged", "mcp_files_last_cancelled"},
       ""},
  };
  for (const auto& c : cases) {
    config::OrderedMap<config::MCPServerConfig> servers;
    servers.insert_or_assign("files", fake_server(c.enabled));
    tools::ToolRegistry registry;
    ConnectionScope scope;
    log::Capture capture;
    run(connect_mcp_servers(io_.get_executor(), servers, registry, scope));
    EXPECT_EQ(registry.tool_names(), c.registered);
    // The flag catches a warning that never came, and the comparison in the loop catches a wrong
    // one. When none is expected, any warning fails both checks.
    bool warned = false;
    for (const auto& e : capture.entries()) {
      if (e.level != "warning") continue;
      warned = true;
      EXPECT_EQ(e.message, c.warning);
    }
    EXPECT_EQ(warned, !c.warning.empty());
    // The wording does not change with the count, so a single tool reads "1 tools registered".
    EXPECT_TRUE(capture.contains("info", "MCP server 'files': connected, " +
                                             std::to_string(c.registered.size()) +
                                             " tools registered"));
    run(scope.close());
  }
}

// The entries fail at different stages: "off" is skipped, "nothing" gives no transport to choose,
// "missing" fails at spawning, "old" at the version check and "odd" at its type. The working
// server is inserted last, so its tool shows that the earlier failures did not end the run.
TEST_F(StdioClientTest, ConnectSkipsDisabledAndBrokenServersAndGoesOn) {
  config::OrderedMap<config::MCPServerConfig> servers;
  auto off = fake_server();
  off.enabled = false;
  servers.insert_or_assign("off", off);
  servers.insert_or_assign("nothing", config::MCPServerConfig{});
  auto missing = fake_server();
  missing.command = "/nonexistent/mcp-server";
  servers.insert_or_assign("missing", missing);
  auto old = fake_server();
  // These arguments make the server answer the handshake with that version, which the client has
  // to refuse.
  old.args = {"--version", "1999-01-01"};
  servers.insert_or_assign("old", old);
  auto odd = fake_server();
  // The command is still set, so this shows that an unknown type is an error and does not fall
  // back to stdio.
  odd.type = "carrier-pigeon";
  servers.insert_or_assign("odd", odd);
  servers.insert_or_assign("good", fake_server({"echo"}));

  tools::ToolRegistry registry;
  ConnectionScope scope;
  log::Capture capture;
  run(connect_mcp_servers(io_.get_executor(), servers, registry, scope));
  EXPECT_EQ(registry.tool_names(), std::vector<std::string>{"mcp_good_echo"});
  EXPECT_TRUE(capture.contains("info", "MCP: skipping disabled server 'off'"));
  EXPECT_TRUE(
      capture.contains("warning", "MCP server 'nothing': no command or url configured, skipping"));
  EXPECT_TRUE(capture.contains("error", "MCP server 'missing': failed to connect: SpawnError: "));
  EXPECT_TRUE(capture.contains(
      "error",
      "MCP server 'old': failed to connect: ProtocolError: server answered with unsupported "
      "protocol version '1999-01-01'"));
  EXPECT_TRUE(capture.contains(
      "error",
      "MCP server 'odd': failed to connect: InvalidArgument: unknown transport type "
      "'carrier-pigeon'"));

  auto result = run(registry.execute("mcp_good_echo", json::Object{{"message", "yo"}}, {}));
  EXPECT_EQ(result, "Echo: yo");
  run(scope.close());
}

TEST_F(StdioClientTest, InspectionListsEveryServerAndClosesAgain) {
  config::OrderedMap<config::MCPServerConfig> servers;
  // One wrapped and one raw name, on a server that is switched off. Inspection connects to it all
  // the same and reports which tools the list would enable.
  auto off = fake_server({"mcp_off_slow", "echo"});
  off.enabled = false;
  servers.insert_or_assign("off", off);
  servers.insert_or_assign("none", config::MCPServerConfig{});
  auto old = fake_server();
  old.args = {"--version", "1999-01-01"};
  servers.insert_or_assign("old", old);

  log::Capture capture;
  json::Object result = run(inspect_mcp_servers(io_.get_executor(), servers));
  ASSERT_EQ(result.size(), 3u);

  const json::Object& o = result.at("off").as_object();
  EXPECT_EQ(o.at("status"), "connected");
  EXPECT_EQ(o.at("transport_type"), "stdio");
  // All nine tools are counted, but only "slow" and "echo" match the list, which gives the 2
  // below.
  EXPECT_EQ(o.at("tool_count"), 9);
  EXPECT_EQ(o.at("enabled_count"), 2);
  EXPECT_TRUE(o.at("error").is_null());
  std::vector<std::string> order;
  for (const auto& t : o.at("tools").as_array()) order.push_back(json::get_string(t, "name"));
  // Enabled tools come first and the other seven follow by name. The server's own order differs:
  // there "error" and "mixed" come before "cancel".
  EXPECT_EQ(order, (std::vector<std::string>{"echo", "slow", "cancel", "empty", "env", "error",
                                             "last_cancelled", "mixed", "pinged"}));
  // The description stays empty here, while the wrapper for the same tool falls back to its name.
  EXPECT_EQ(json::dump(o.at("tools").as_array()[1]),
            R"({"name":"slow","wrapped_name":"mcp_off_slow","description":"","enabled":true})");

  const json::Object& n = result.at("none").as_object();
  // Connecting only warns about an entry with nothing configured; inspection reports it as an
  // error, with a null transport type because none could be chosen.
  EXPECT_EQ(n.at("status"), "error");
  EXPECT_TRUE(n.at("transport_type").is_null());
  EXPECT_EQ(n.at("error"), "InvalidArgument: no command or url configured");

  // The failure appears both in the result and in the log, and it does not keep the other servers
  // out of the result.
  EXPECT_EQ(result.at("old").at("error"),
            "ProtocolError: server answered with unsupported protocol version '1999-01-01'");
  EXPECT_TRUE(capture.contains("error", "MCP server 'old': failed to inspect tools: "));
}

}  // namespace
}  // namespace corvane::mcp
