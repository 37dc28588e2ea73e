/*
 * Turns an action into one JSON object and appends it as a line to a log file. The recording
 * method first asks the switch, which rereads the configuration if it changed, then builds the
 * event, serialises it and writes it. Failures while serialising or writing end in the ordinary
 * log, so the audited action goes on without its audit line.
 */
#include "corvane/records/audit.hpp"

#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/time.hpp"

namespace corvane::records {

AuditLogger::AuditLogger(std::filesystem::path workspace,
                         std::shared_ptr<config::ConfigStore> config)
    : workspace_(std::move(workspace)), config_(std::move(config)) {}

std::filesystem::path AuditLogger::log_path() const {
  std::filesystem::path dir = workspace_ / "logs";
  std::filesystem::create_directories(dir);
  return dir / "audit.jsonl";
}

bool AuditLogger::is_enabled() const {
  if (!config_) return true;
  try {
    config_->reload_if_changed();
    return config_->current()->tools.audit_enabled;
  } catch (const std::exception&) {
    // An unreadable setting counts as enabled, so a broken configuration cannot silently stop the
    // audit trail.
    log::warning("Failed to load audit setting, defaulting to enabled");
    return true;
  }
}

void AuditLogger::record(std::string_view action, std::string_view outcome,
                         std::string_view session_key, std::string_view channel,
                         std::string_view chat_id, std::string_view actor,
                         const json::Object& details) {
  if (!is_enabled()) return;
  json::Object event;
  event["timestamp"] = util::local_timestamp();
  event["action"] = action;
  event["outcome"] = outcome;
  if (!session_key.empty()) event["session_key"] = session_key;
  if (!channel.empty()) event["channel"] = channel;
  if (!chat_id.empty()) event["chat_id"] = chat_id;
  if (!actor.empty()) event["actor"] = actor;
  if (!details.empty()) event["details"] = details;
  try {
    std::string line = json::dump_spaced(event, /*ensure_ascii=*/false) + "\n";
    // The mutex orders threads sharing this logger. log_path() runs inside the try as well, so a
    // directory that cannot be created costs only this event.
    std::lock_guard lock(mutex_);
    // One write on an O_APPEND descriptor: lines of different loggers never interleave.
    util::append_file(log_path(), line, 0600);
  } catch (const std::exception& e) {
    log::warning("Failed to write audit event: {}", action);
    log::debug("audit write failure: {}", e.what());
  }
}

}  // namespace corvane::records
