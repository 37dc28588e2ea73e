// Test programs run as child processes: corvane-fake-llm with a script, and a long-running
// corvane command whose start-up output is read until a line appears. Each is ended by its own
// process id (SIGTERM, then waited for) when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::testing {

class FakeLlmProcess {
 public:
  // `build_dir` holds the corvane binary; the fake is in tests/ below it or beside it.
  FakeLlmProcess(const std::filesystem::path& build_dir, const std::filesystem::path& dir,
                 const std::string& script);
  ~FakeLlmProcess();
  FakeLlmProcess(const FakeLlmProcess&) = delete;
  FakeLlmProcess& operator=(const FakeLlmProcess&) = delete;

  int port() const { return port_; }
  // The recorded chat requests, in arrival order.
  std::vector<json::Object> requests() const;

 private:
  std::filesystem::path record_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class CommandProcess {
 public:
  // Runs `argv` with exactly `env`, stdout and stderr into one pipe.
  CommandProcess(std::vector<std::string> argv, std::vector<std::string> env);
  ~CommandProcess();
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  // Reads output until a line containing `needle` arrives; returns that line ("" at EOF).
  std::string wait_for_line(const std::string& needle);
  // SIGTERM, then the rest of the output and the exit status (-1 when killed by a signal).
  int terminate();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  size_t scanned_ = 0;
  int status_ = -1;
  bool ended_ = false;
};

}  // namespace corvane::testing
