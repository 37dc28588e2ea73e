/*
 * Gives a test its own HOME by creating a unique directory and changing the process environment.
 * The constructor saves the old HOME before switching, and the destructor puts it back and deletes
 * the tree. HOME is shared by the whole process, so overlapping instances must be destroyed in
 * reverse order of creation.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corvane/config/loader.hpp"

namespace fs = std::filesystem;

namespace corvane::testing {

TempHome::TempHome(std::string_view tag) {
  std::string pattern = (fs::temp_directory_path() / ("corvane-" + std::string(tag) + "-XXXXXX"));
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  root_ = fs::path(buf.data());
  home_ = root_ / "home";
  workspace_ = root_ / "workspace";
  fs::create_directories(home_);
  if (const char* old = std::getenv("HOME")) saved_home_ = old;
  ::setenv("HOME", home_.c_str(), 1);
  config::reset_config_path();
}

TempHome::~TempHome() {
  config::reset_config_path();
  if (saved_home_)
    ::setenv("HOME", saved_home_->c_str(), 1);
  else
    ::unsetenv("HOME");
  // Give back write access to anything a test locked before removing it.
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its permissions back before the iterator descends into it. Symlinks are
    // skipped because fs::permissions follows them and could change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

const fs::path& TempHome::workspace() const {
  fs::create_directories(workspace_);
  return workspace_;
}

fs::path TempHome::config_path() const { return config::get_app_dir() / "config.json"; }

}  // namespace corvane::testing
