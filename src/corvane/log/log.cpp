/*
 * Keeps one spdlog logger for the whole process, writing to stderr, and lets captures record what
 * passes through it. Setting the level, logging and capturing all reach it through instance(), so
 * whichever comes first builds it at level info. A Capture adds its own sink to that logger and
 * removes it when destroyed, so it sees only messages the current level lets through.
 */
#include "corvane/log/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace corvane::log {
namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto lg = std::make_shared<spdlog::logger>("corvane", sink);
  lg->set_pattern("%Y-%m-%d %H:%M:%S.%e | %^%-7l%$ | %v");
  lg->set_level(spdlog::level::info);
  return lg;
}

std::shared_ptr<spdlog::logger>& instance() {
  static std::shared_ptr<spdlog::logger> lg = make_logger();
  return lg;
}

// Folds spdlog's levels into the four names a Capture reports: trace becomes "debug", and critical
// falls to the default, "error".
const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    default:
      return "error";
  }
}

}  // namespace

void init(Level level) { set_level(level); }

void set_level(Level level) { instance()->set_level(to_spd(level)); }

// Names match exactly, so "INFO" or an empty name gives the fallback.
Level parse_level(std::string_view name, Level fallback) {
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warning" || name == "warn") return Level::warning;
  if (name == "error") return Level::error;
  if (name == "off") return Level::off;
  return fallback;
}

spdlog::logger& logger() { return *instance(); }

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Entry> entries;
  // Readers do not take the base sink's own mutex, so the entries need this second one.
  mutable std::mutex data_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(data_mutex);
    // The payload is only a view into the message being logged, so the text is copied.
    entries.push_back({level_name(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

Capture::Capture() : impl_(std::make_shared<Impl>()) { instance()->sinks().push_back(impl_); }

Capture::~Capture() {
  auto& sinks = instance()->sinks();
  // Compares pointers, so other live captures keep their sinks.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_), sinks.end());
}

std::vector<Capture::Entry> Capture::entries() const {
  std::lock_guard lock(impl_->data_mutex);
  return impl_->entries;
}

bool Capture::contains(std::string_view level, std::string_view text) const {
  std::lock_guard lock(impl_->data_mutex);
  for (const auto& e : impl_->entries)
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(impl_->data_mutex);
  impl_->entries.clear();
}

}  // namespace corvane::log
