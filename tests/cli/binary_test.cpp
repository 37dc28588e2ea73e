// Runs the built `corvane` executable as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "corvane/util/build_info.hpp"
#include "support/child_process.hpp"

namespace {

using Outcome = corvane::testing::ShellOutcome;

// Unlike the agent tests, this keeps the caller's environment. stderr is folded in, so exact
// comparisons also cover unexpected messages.
Outcome run(const std::string& args) {
  std::string cmd = std::string(CORVANE_BINARY) + " " + args + " 2>&1";
  return corvane::testing::run_shell(cmd);
}

}  // namespace

TEST(Binary, VersionPrintsLogoAndVersion) {
  const std::string expected =
      std::string(corvane::kLogo) + " Corvane v" + corvane::kVersion + "\n";
  for (const char* flag : {"--version", "-v"}) {
    auto r = run(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, expected) << flag;
  }
}

TEST(Binary, HelpListsTheProgramAndNoUnbuiltCommands) {
  // The empty string starts the program with no arguments, which has to behave like --help and
  // succeed.
  for (const char* args : {"--help", ""}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_NE(r.out.find("Corvane - Personal AI Assistant"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gateway"), std::string::npos) << r.out;
    // The search covers the whole help text, so these words may not appear in a description
    // either.
    for (const char* unbuilt : {"onboard", "channels", "plugins", "provider"})
      EXPECT_EQ(r.out.find(unbuilt), std::string::npos) << unbuilt;
  }
}

TEST(Binary, UnknownCommandFails) {
  auto r = run("frobnicate");
  // Just a non-zero status and some message are required, leaving the exact code and wording open.
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.out.empty());
}
