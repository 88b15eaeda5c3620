#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "domain/json.hpp"

#include "visual/visual_state.hpp"

// Comparing two captures this connection saved, pixel by pixel, with the
// diff image saved as a new capture.
namespace tovrin_mcp::visual {

// Reads the tolerance (absent or null: 0; a finite number 0 to 255, cut
// toward zero) and the two captures, compares them and, when some pixel of
// two images of one size mismatched and "diff" is not false, saves the diff
// image (automatic name for absent, null or true; the given capture file
// name for a text) and adds its path as "diffPath". Adds "tolerance".
//
// A reference without "/" is a file name in the capture folder; one with
// "/" is a path, absolute or relative to the working directory. Either way
// the file, after every link is followed, must lie directly in the capture
// folder; it is then opened relative to the folder without following a link
// and must be a regular file of at most 96 MiB holding a PNG.
//
// Runs on the caller's thread with blocking file calls; takes the files
// mutex only inside the capture-folder calls.
[[nodiscard]] std::expected<nlohmann::json, std::string> visual_compare(VisualState& state,
                                                                        std::string_view first,
                                                                        std::string_view second,
                                                                        const nlohmann::json& options);

}  // namespace tovrin_mcp::visual
