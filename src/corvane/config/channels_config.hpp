// Settings section "channels": progress flags and the per-channel settings objects.
#pragma once

#include "corvane/json/json.hpp"

namespace corvane::config {

struct ChannelsConfig {
  bool send_progress = true;
  bool send_tool_hints = false;
  // Every other key under "channels" (one settings object per chat channel), kept as given and
  // written back after the two flags.
  json::Object extra;

  bool operator==(const ChannelsConfig&) const = default;
};

}  // namespace corvane::config
