/*
 * Declares the command-line grammar with CLI11, parses the arguments and hands control to at most
 * one subcommand, whose return value becomes the process exit status. Each subcommand's options
 * are bound by reference to a struct local to run(), so parsing fills the struct and the matching
 * run function then reads it. Parse errors, the version flag, exceptions from a command and a call
 * without a subcommand each have their own return path.
 */
#include "corvane/cli/app.hpp"

#include <CLI/CLI.hpp>

#include <clocale>
#include <iostream>

#include "corvane/cli/agent_command.hpp"
#include "corvane/cli/gateway_command.hpp"
#include "corvane/cli/runtime_config.hpp"
#include "corvane/cli/web_command.hpp"
#include "corvane/util/build_info.hpp"

namespace corvane::cli {

int run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  CLI::App app{std::string(kLogo) + " Corvane - Personal AI Assistant"};
  app.name("corvane");
  app.set_help_flag("-h,--help", "Show this message and exit.");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "Show the version and exit.");
  // Zero is allowed so that a bare `corvane` reaches the help text at the end of run().
  app.require_subcommand(0, 1);
  // Commands join here as they are built; only working commands are listed.

  AgentCommandOptions agent_options;
  CLI::App* agent = app.add_subcommand("agent", "Interact with the agent directly.");
  agent->add_option("-m,--message", agent_options.message, "Message to send to the agent");
  agent->add_option("-s,--session", agent_options.session, "Session ID")->capture_default_str();
  agent->add_option("-w,--workspace", agent_options.workspace, "Workspace directory");
  agent->add_option("-c,--config", agent_options.config, "Config file path");
  agent->add_flag("--markdown,!--no-markdown", agent_options.markdown,
                  "Render assistant output as Markdown");
  agent->add_flag("--logs,!--no-logs", agent_options.logs, "Show Corvane runtime logs during chat");

  WebCommandOptions web_options;
  CLI::App* web = app.add_subcommand("web", "Start the Web UI server on 127.0.0.1.");
  web->add_option("-p,--port", web_options.port, "Web server port")->capture_default_str();
  web->add_option("-w,--workspace", web_options.workspace, "Workspace directory");
  web->add_option("-c,--config", web_options.config, "Config file path");
  web->add_flag("--verbose", web_options.verbose, "Verbose output");
  web->add_option("--allow-origin", web_options.allow_origins,
                  "Another origin allowed to use the API (e.g. http://127.0.0.1:5173)");
  GatewayCommandOptions gateway_options;
  CLI::App* gateway = app.add_subcommand("gateway", "Start the Corvane gateway.");
  gateway->add_option("-p,--port", gateway_options.port, "Gateway port");
  gateway->add_option("-w,--workspace", gateway_options.workspace, "Workspace directory");
  gateway->add_option("-c,--config", gateway_options.config, "Path to config file");
  // After `gateway`, -v means verbose; only before the subcommand is it the version flag.
  gateway->add_flag("-v,--verbose", gateway_options.verbose, "Verbose output");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 raises a ParseError for --help too: exit() prints the help or the error text and
    // returns the matching status, which is 0 for help.
    return app.exit(e);
  }
  // Tested before the subcommands, so `corvane -v agent` prints the version and starts nothing.
  if (show_version) {
    std::cout << kLogo << " Corvane v" << kVersion << "\n";
    return 0;
  }
  try {
    if (agent->parsed()) return run_agent_command(agent_options);
    if (web->parsed()) return run_web_command(web_options);
    if (gateway->parsed()) return run_gateway_command(gateway_options);
  } catch (const CommandExit& e) {
    // The command has chosen its own status, so no "Error:" line is added here.
    return e.status();
  } catch (const std::exception& e) {
    // File-system failures (unreadable files, a workspace that is a file or read-only, a full
    // disk) end the command with their cause; their texts name the path.
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  std::cout << app.help();
  return 0;
}

}  // namespace corvane::cli
