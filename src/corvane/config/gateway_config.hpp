// Settings section "gateway": the gateway's address and its heartbeat.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::config {

struct HeartbeatConfig {
  bool enabled = true;
  std::int64_t interval_s = 1800;

  bool operator==(const HeartbeatConfig&) const = default;
};

struct GatewayConfig {
  std::string host = "0.0.0.0";
  std::int64_t port = 18790;
  HeartbeatConfig heartbeat;

  bool operator==(const GatewayConfig&) const = default;
};

}  // namespace corvane::config
