// The process-wide logger. Messages use "{}" placeholders filled in order.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::log {

enum class Level { debug, info, warning, error, off };

// Sets up the process logger once (stderr, "{time} | {level} | {message}"); safe to call again.
void init(Level level = Level::info);
void set_level(Level level);
Level parse_level(std::string_view name, Level fallback = Level::info);

spdlog::logger& logger();

template <class... A>
void debug(spdlog::format_string_t<A...> fmt, A&&... args) {
  logger().debug(fmt, std::forward<A>(args)...);
}
template <class... A>
void info(spdlog::format_string_t<A...> fmt, A&&... args) {
  logger().info(fmt, std::forward<A>(args)...);
}
template <class... A>
void warning(spdlog::format_string_t<A...> fmt, A&&... args) {
  logger().warn(fmt, std::forward<A>(args)...);
}
template <class... A>
void error(spdlog::format_string_t<A...> fmt, A&&... args) {
  logger().error(fmt, std::forward<A>(args)...);
}

// Records every message logged while it lives (for tests): level names are
// "debug", "info", "warning", "error".
class Capture {
 public:
  struct Entry {
    std::string level;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  bool contains(std::string_view level, std::string_view text) const;  // substring match
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::log
