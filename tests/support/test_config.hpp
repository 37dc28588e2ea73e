// The settings file a test runs the binary with.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/json/json.hpp"

namespace corvane::testing {

// The "custom" provider with `api_key` at a fake model on 127.0.0.1:`llm_port` (its /v1), model
// "fake-model", and the workspace at `workspace`. Tests add or change members before writing.
json::Object fake_model_config(int llm_port, const std::filesystem::path& workspace,
                               const std::string& api_key = "test-key");

// Adds `extra` to `config`: an object merges into an object member by member, anything else
// replaces what was there.
void merge_config(json::Object& config, const json::Object& extra);

// Writes `config` to `home`/.corvane/config.json (making the directory).
void write_config(const std::filesystem::path& home, const json::Object& config);

}  // namespace corvane::testing
