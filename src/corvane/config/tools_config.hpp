// Settings section "tools": web, shell, uploads, knowledge, audit, workspace restriction and
// MCP servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config/config_map.hpp"

namespace corvane::config {

// The initialisers are the effective defaults: config_from_json starts from a default tree, so a
// key missing from the file leaves the value given here.
struct WebSearchConfig {
  std::string provider = "brave";
  std::string api_key;
  std::string base_url;
  std::int64_t max_results = 5;

  bool operator==(const WebSearchConfig&) const = default;
};

struct WebToolsConfig {
  std::optional<std::string> proxy;
  WebSearchConfig search;

  bool operator==(const WebToolsConfig&) const = default;
};

struct ExecToolConfig {
  std::int64_t timeout = 60;  // seconds
  std::string path_append;
  bool confirm_high_risk = true;
  // Seconds. On disk the key is "approvalTimeoutS", because camel_case treats the suffix as a word
  // of its own.
  std::int64_t approval_timeout_s = 300;

  bool operator==(const ExecToolConfig&) const = default;
};

// Whole numbers, read strictly: 50 and 50.0 are both accepted for max_file_mb, while the text "50"
// makes the file invalid.
struct UploadsConfig {
  std::int64_t max_file_mb = 50;
  std::int64_t max_total_mb = 1024;
  std::int64_t retention_days = 30;
  std::int64_t cleanup_interval_hours = 12;

  bool operator==(const UploadsConfig&) const = default;
};

struct KnowledgeConfig {
  std::string vector_backend = "qdrant";
  std::int64_t chunk_size = 900;
  std::int64_t chunk_overlap = 120;
  std::int64_t top_k = 6;
  std::string embedding_model;
  std::string embedding_api_key;
  std::optional<std::string> embedding_api_base;
  std::string rerank_model;
  std::string rerank_api_key;
  std::optional<std::string> rerank_api_base;
  std::int64_t rerank_top_n = 12;

  bool operator==(const KnowledgeConfig&) const = default;
};

// The server's name is not a member: it is the key of the entry in ToolsConfig::mcp_servers, kept
// exactly as the user wrote it.
struct MCPServerConfig {
  bool enabled = true;
  std::string notes;
  std::string icon;
  // "stdio", "sse" or "streamableHttp"; null: chosen from the other fields.
  std::optional<std::string> type;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  std::int64_t tool_timeout = 30;  // seconds
  // The default is a list with the one entry "*", which is a different value from an empty list.
  std::vector<std::string> enabled_tools{"*"};

  bool operator==(const MCPServerConfig&) const = default;
};

struct ToolsConfig {
  WebToolsConfig web;
  ExecToolConfig exec;
  UploadsConfig uploads;
  KnowledgeConfig knowledge;
  bool audit_enabled = true;
  // Older files hold this under tools.exec; migrate_config moves it here unless tools already has
  // its own.
  bool restrict_to_workspace = false;
  OrderedMap<MCPServerConfig> mcp_servers;

  bool operator==(const ToolsConfig&) const = default;
};

}  // namespace corvane::config
