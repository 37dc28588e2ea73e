#include "corvane/cli/app.hpp"

#include <CLI/CLI.hpp>

#include <clocale>
#include <iostream>

#include "corvane/util/build_info.hpp"

namespace corvane::cli {

int run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  CLI::App app{std::string(kLogo) + " Corvane - Personal AI Assistant"};
  app.name("corvane");
  app.set_help_flag("-h,--help", "Show this message and exit.");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "Show the version and exit.");
  app.require_subcommand(0, 1);
  // Commands join here as they are built; only working commands are listed.

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (show_version) {
    std::cout << kLogo << " Corvane v" << kVersion << "\n";
    return 0;
  }
  std::cout << app.help();
  return 0;
}

}  // namespace corvane::cli
