#pragma once

// Builds the model's state from a JSON fixture (see fixtures/default.json
// for every key). Unknown keys are refused so that a misspelt key does not
// pass unnoticed.

#include "model/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tovrin_mcp::dev_peer::model {

// The state a fixture text describes, or a message naming what is wrong.
[[nodiscard]] std::expected<State, std::string> load_fixture(std::string_view json_text);
[[nodiscard]] std::expected<State, std::string> load_fixture_file(const std::string& path);

// Setting names in id order ("appearance.showHomeButton" is id 0).
[[nodiscard]] std::optional<std::size_t> setting_id(std::string_view name);

}  // namespace tovrin_mcp::dev_peer::model
