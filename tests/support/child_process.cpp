#include "support/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace corvane::testing {

namespace fs = std::filesystem;

FakeLlmProcess::FakeLlmProcess(const fs::path& build_dir, const fs::path& dir,
                               const std::string& script) {
  fs::path script_path = dir / "script.json";
  record_path_ = dir / "requests.jsonl";
  std::ofstream(script_path) << script;
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::string exe = (build_dir / "tests" / "corvane-fake-llm").string();
  if (!fs::exists(exe)) exe = (build_dir / "corvane-fake-llm").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(exe.c_str(), exe.c_str(), script_path.c_str(), "--record", record_path_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("corvane-fake-llm did not start");
  port_ = std::stoi(line);
}

FakeLlmProcess::~FakeLlmProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::vector<json::Object> FakeLlmProcess::requests() const {
  std::vector<json::Object> out;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  return out;
}

CommandProcess::CommandProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
}

CommandProcess::~CommandProcess() {
  if (!ended_) terminate();
}

std::string CommandProcess::wait_for_line(const std::string& needle) {
  for (;;) {
    size_t eol;
    while ((eol = output_.find('\n', scanned_)) != std::string::npos) {
      std::string line = output_.substr(scanned_, eol - scanned_);
      scanned_ = eol + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    output_.append(buf, static_cast<size_t>(n));
  }
}

int CommandProcess::terminate() {
  if (ended_) return status_;
  ended_ = true;
  ::kill(pid_, SIGTERM);
  char buf[4096];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) {  // a child that does not end is killed
      output_ += "\n[killed: did not end within 30 s of SIGTERM]\n";
      ::kill(pid_, SIGKILL);
      break;
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<size_t>(n));
  }
  ::close(out_);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return status_;
}

}  // namespace corvane::testing
