#pragma once

#include <string_view>

#include "domain/json.hpp"

// JSON Schemas (draft 2020-12) that the MCP tools advertise. Every function
// builds a fresh value on each call; nothing is cached or shared, so callers
// own what they get and any thread may call them.
namespace tovrin_mcp::tool {

// The meta-schema identifier carried under "$schema".
inline constexpr std::string_view kJsonSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Schemas derived from the argument records: each is assembled field by field
// the way a schema generator would emit it, then passed through
// normalize_schema.
[[nodiscard]] nlohmann::json tabs_schema();
[[nodiscard]] nlohmann::json tab_groups_schema();
[[nodiscard]] nlohmann::json history_schema();
[[nodiscard]] nlohmann::json navigate_schema();
// Shared by snapshot and diff.
[[nodiscard]] nlohmann::json page_only_schema();
[[nodiscard]] nlohmann::json download_schema();
[[nodiscard]] nlohmann::json upload_schema();
[[nodiscard]] nlohmann::json read_schema();
[[nodiscard]] nlohmann::json grep_schema();
[[nodiscard]] nlohmann::json wait_schema();
[[nodiscard]] nlohmann::json windows_schema();
[[nodiscard]] nlohmann::json evaluate_schema();
// The only derived schema without "$schema".
[[nodiscard]] nlohmann::json name_session_schema();
// Output schema of the run tool (its result envelope), derived like the input
// schemas.
[[nodiscard]] nlohmann::json run_output_schema();

// Written out by hand and not normalized: they keep boolean
// "additionalProperties" and boolean defaults.
[[nodiscard]] nlohmann::json pdf_schema();
[[nodiscard]] nlohmann::json run_schema();
[[nodiscard]] nlohmann::json screenshot_schema();
[[nodiscard]] nlohmann::json screenshot_output_schema();
// One "oneOf" branch per act shape; no "$schema", titles or descriptions.
[[nodiscard]] nlohmann::json act_schema();

// Rewrites a generated schema in place: true becomes {}, false becomes
// {"not": {}}, and an object member "default" holding a boolean is dropped.
// The walk visits every value, keyword values included.
void normalize_schema(nlohmann::json& schema);

}  // namespace tovrin_mcp::tool
