/*
 * Gathers the channel classes a manager can build from, out of two sources: a fixed list of
 * built-in names and plugins registered at run time. Plugins sit in one process-wide list and are
 * loaded afresh at each discovery, so a registration must come before discover_all() to show in
 * its result. A built-in that loads beats a plugin of the same name; a class whose loading throws
 * is logged and left out.
 */
#include "corvane/channels/registry.hpp"

#include <algorithm>
#include <mutex>

#include "corvane/channels/telegram.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::channels {

namespace {

// Every built-in channel name; those whose platform client is not part of this build fail to
// load and are skipped.
const std::vector<std::string>& builtin_names() {
  static const std::vector<std::string> names = {"dingtalk", "email",    "feishu", "mochat",
                                                 "qq",       "telegram", "wecom",  "whatsapp"};
  return names;
}

struct PluginEntry {
  std::string name;
  std::function<ChannelClass()> loader;
};

// Guards plugins(). Both are function-local statics, built on first use, so a registration made
// during static initialisation finds them ready.
std::mutex& plugin_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PluginEntry>& plugins() {
  static std::vector<PluginEntry> p;
  return p;
}

}  // namespace

std::vector<std::string> discover_channel_names() { return builtin_names(); }

ChannelClass load_channel_class(const std::string& name) {
  if (name == "telegram") return telegram_channel_class();
  const auto& names = builtin_names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw ChannelLoadError("No BaseChannel subclass in corvane.channels." + name);
  throw ChannelLoadError("the " + name + " platform client is not part of this build");
}

void register_channel_plugin(std::string name, std::function<ChannelClass()> loader) {
  std::lock_guard lock(plugin_mutex());
  plugins().push_back({std::move(name), std::move(loader)});
}

void clear_channel_plugins() {
  std::lock_guard lock(plugin_mutex());
  plugins().clear();
}

std::vector<ChannelClass> discover_plugins() {
  std::vector<PluginEntry> entries;
  {
    // Copied so that the loaders run without the lock; one that registers a plugin itself would
    // otherwise block on this non-recursive mutex.
    std::lock_guard lock(plugin_mutex());
    entries = plugins();
  }
  std::vector<ChannelClass> out;
  for (auto& entry : entries) {
    try {
      ChannelClass cls = entry.loader();
      if (!cls.create) throw ChannelLoadError("no channel factory");
      // The registered name wins over the one the loader filled in, so the manager looks for the
      // settings section under the registered name.
      cls.name = entry.name;
      out.push_back(std::move(cls));
    } catch (const std::exception& e) {
      log::warning("Failed to load channel plugin '{}': {}", entry.name, e.what());
    }
  }
  return out;
}

std::vector<ChannelClass> discover_all() {
  std::vector<ChannelClass> builtins;
  for (const auto& name : discover_channel_names()) {
    try {
      builtins.push_back(load_channel_class(name));
    } catch (const std::exception& e) {
      log::debug("Skipping built-in channel '{}': {}", name, e.what());
    }
  }
  std::vector<ChannelClass> result = discover_plugins();
  std::vector<std::string> shadowed;
  for (auto& plugin : result) {
    auto it = std::find_if(builtins.begin(), builtins.end(),
                           [&](const ChannelClass& b) { return b.name == plugin.name; });
    if (it != builtins.end()) {
      shadowed.push_back(plugin.name);
      // Replaced in place, so the plugins keep their order and the built-ins not yet present
      // follow. Plugins "telegram" and "custom" give the built-in "telegram" and then "custom".
      plugin = *it;
    }
  }
  if (!shadowed.empty())
    log::warning("Plugin(s) shadowed by built-in channels (ignored): {}",
                 util::join(shadowed, ", "));
  for (auto& b : builtins) {
    bool present = std::any_of(result.begin(), result.end(),
                               [&](const ChannelClass& c) { return c.name == b.name; });
    if (!present) result.push_back(std::move(b));
  }
  return result;
}

}  // namespace corvane::channels
