// The audit log: one JSON line per high-signal action, appended to logs/audit.jsonl in the
// workspace. Several loggers may append to the same file at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"

namespace corvane::config {
class ConfigStore;
}

namespace corvane::records {

class AuditLogger {
 public:
  // `config` supplies the tools.auditEnabled switch; without one every event is recorded.
  explicit AuditLogger(std::filesystem::path workspace,
                       std::shared_ptr<config::ConfigStore> config = nullptr);

  // The log file path; creates the logs directory.
  std::filesystem::path log_path() const;
  // tools.auditEnabled, with the configuration file checked for changes on every call.
  bool is_enabled() const;
  // Appends one event; empty optional members are left out. Never throws.
  void record(std::string_view action, std::string_view outcome, std::string_view session_key = "",
              std::string_view channel = "", std::string_view chat_id = "",
              std::string_view actor = "", const json::Object& details = {});

 private:
  std::filesystem::path workspace_;
  std::shared_ptr<config::ConfigStore> config_;
  std::mutex mutex_;
};

}  // namespace corvane::records
