#pragma once

// Absolute paths into the source and build trees, for the tests that run a
// program of the build or read a file of the source tree. They are defined in
// one file that the build generates (tests/support/CMakeLists.txt), not as
// definitions on the test files: a test file then holds no path, compiles in
// its program's batch and hits the compiler cache in a clone of the project
// in another folder.

namespace tovrin_mcp::test::paths {

extern const char source_dir[];
extern const char build_dir[];
// The MCP server and the stand-in browser programs.
extern const char stdio_binary[];
extern const char dev_peer_binary[];
// The fixture the stand-in loads when none is named.
extern const char dev_peer_default_fixture[];
// The tool table's golden files and the HAR recorder's event fixtures.
extern const char tool_golden_dir[];
extern const char har_fixtures_dir[];

}  // namespace tovrin_mcp::test::paths
