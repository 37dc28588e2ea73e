// A session file (JSON lines) with arbitrary content, loaded by the session manager from a
// temporary workspace. Loading never crashes; a file that loads saves to a file that loads back
// to a session saving identically, and the history view of it can be built.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "corvane/agent/session_manager.hpp"
#include "corvane/log/log.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::agent::SessionManager;

const std::string kKey = "cli:fuzz";
fs::path g_root;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n--- first save:\n%s\n--- second save:\n%s\n", what, first.c_str(),
               second.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::init(corvane::log::Level::off);
  corvane::log::set_level(corvane::log::Level::off);
  std::string pattern = (fs::temp_directory_path() / "corvane-session-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_root = pattern;
  // The legacy session directory lives under the home directory: keep it inside the sandbox.
  setenv("HOME", g_root.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path workspace = g_root / "workspace";
  std::error_code ec;
  fs::remove_all(workspace, ec);
  SessionManager manager(workspace);
  const fs::path path = manager.session_path(kKey);
  write_all(path, std::string_view(reinterpret_cast<const char*>(data), size));

  auto session = manager.get_or_create(kKey);
  if (session->preserve_existing_file) return 0;  // unreadable: kept aside on the next save
  (void)session->get_history();
  (void)session->get_history(3);
  (void)manager.list_sessions();

  manager.save(session);
  const std::string first = read_all(path);
  manager.invalidate(kKey);
  auto reloaded = manager.get_or_create(kKey);
  if (reloaded->preserve_existing_file) fail("a saved session does not load", first, "");
  manager.save(reloaded);
  const std::string second = read_all(path);
  if (first != second) fail("a saved session does not reload identically", first, second);
  return 0;
}
