// A private home directory for one test.
//
// Creates a fresh directory under the system temp directory, points HOME at root()/home for the
// fixture's lifetime and forgets any config path override, so config::get_config_path() is
// config_path() under that home. The destructor restores HOME and removes everything, including
// directories a test made read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::testing {

class TempHome {
 public:
  // `tag` names the directory (/tmp/corvane-<tag>-XXXXXX) so leftovers are recognisable.
  explicit TempHome(std::string_view tag = "test");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // $HOME while the fixture lives.
  const std::filesystem::path& home() const { return home_; }
  // root()/workspace, created on first use.
  const std::filesystem::path& workspace() const;
  // Where the configuration is read from by default (not created).
  std::filesystem::path config_path() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path workspace_;
  std::optional<std::string> saved_home_;
};

}  // namespace corvane::testing
