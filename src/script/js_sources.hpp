#pragma once

#include <string_view>

// The JavaScript of the script runtime, from src/script/js/*.js, built into
// the program.
namespace tovrin_mcp::script::js {

// sdk_bootstrap.js: builds the frozen `console` and deletes the log global.
extern const std::string_view kSdkBootstrap;
// user_code_wrapper.js: the async wrapper around the agent's code, with the
// marker line where the code goes.
extern const std::string_view kUserCodeWrapper;

}  // namespace tovrin_mcp::script::js
