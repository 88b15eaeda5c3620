#pragma once

#include <string_view>

// The JavaScript of the script runtime, from src/script/js/*.js, built into
// the program.
namespace tovrin_mcp::script::js {

// globals.js: timers, URL and URLSearchParams on their host functions, whose
// globals it deletes.
extern const std::string_view kGlobalsBootstrap;
// sdk.js: builds the frozen `browser` SDK and `console` and deletes the
// host-call, log and internal-SDK globals; the settings families' lines go
// where its marker line stands.
extern const std::string_view kSdk;
// user_code_wrapper.js: the async wrapper around the agent's code, with the
// marker line where the code goes.
extern const std::string_view kUserCodeWrapper;

}  // namespace tovrin_mcp::script::js
