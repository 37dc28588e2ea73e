// Which channels exist: the built-in ones (compiled in, in alphabetical order) and plugins that
// registered themselves in the group "corvane.channels" at start-up.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/bus/queue.hpp"
#include "corvane/channels/base.hpp"
#include "corvane/json/json.hpp"

namespace corvane::channels {

inline constexpr const char* kPluginGroup = "corvane.channels";

// Builds a channel from its settings section; throws ChannelConfigError on invalid settings.
using ChannelFactory = std::function<std::unique_ptr<BaseChannel>(
    const json::Object& section, bus::MessageBus& bus, const ChannelEnvironment& env)>;

struct ChannelClass {
  std::string name;
  std::string display_name;
  ChannelFactory create;
  // The settings written by onboarding: the defaults of the channel's record, camelCase keys.
  std::function<json::Object()> default_config;
};

// A channel that cannot be loaded (no such channel, or its platform client is not part of this
// build).
class ChannelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in channel names, without loading any channel.
std::vector<std::string> discover_channel_names();
// The built-in channel `name`; throws ChannelLoadError when it is not available in this build.
ChannelClass load_channel_class(const std::string& name);

// Registers a plugin channel under `name` (group "corvane.channels"). A registration whose
// loader throws is skipped with a warning at discovery.
void register_channel_plugin(std::string name, std::function<ChannelClass()> loader);
// Removes every plugin registration (tests).
void clear_channel_plugins();
// The plugins that loaded, in registration order.
std::vector<ChannelClass> discover_plugins();

// Plugins overlaid by the built-in channels (a built-in wins a name; the shadowing is logged):
// plugin names in registration order, then the remaining built-in names alphabetically.
std::vector<ChannelClass> discover_all();

}  // namespace corvane::channels
