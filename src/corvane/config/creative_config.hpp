// Settings section "creative": image, music, speech and video capabilities.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/config/config_map.hpp"

namespace corvane::config {

struct CreativeCapabilityConfig {
  bool enabled = false;
  std::string provider;
  std::string api_key;
  std::optional<std::string> api_base;
  std::string model;
  std::optional<StringMap> extra_headers;

  bool operator==(const CreativeCapabilityConfig&) const = default;
};

struct CreativeConfig {
  CreativeCapabilityConfig image;
  CreativeCapabilityConfig music;
  CreativeCapabilityConfig music_cover;
  CreativeCapabilityConfig voice_clone;
  CreativeCapabilityConfig tts;
  CreativeCapabilityConfig voice_design;
  CreativeCapabilityConfig video;

  // The capability with this name in either spelling ("voice_clone" or "voiceClone"), or null.
  CreativeCapabilityConfig* find(std::string_view name);
  const CreativeCapabilityConfig* find(std::string_view name) const;

  bool operator==(const CreativeConfig&) const = default;
};

}  // namespace corvane::config
