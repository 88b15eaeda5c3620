/*
 * Runs the built stdio server as a child process with scripted input and checks its exit status,
 * standard error and standard output. StartupTest::run puts the binary's path first and always
 * clears the pairing seed file variable, so a value set where the tests run cannot change the
 * outcome. Each fixture gets its own temporary directory for sockets and profile data. One test
 * calls test::run_process itself because it needs that variable set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "stdio/error_report.hpp"
#include "support/process.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::stdio {
namespace {

namespace fs = std::filesystem;

TEST(ErrorReport, FormatsTopMessageAndCauses) {
  // With no causes the report is a single line; one cause is indented four spaces with no index,
  // while two or more are numbered from 0.
  EXPECT_EQ(format_error_report({"top", {}}), "Error: top\n");
  EXPECT_EQ(format_error_report({"top", {"why"}}), "Error: top\n\nCaused by:\n    why\n");
  EXPECT_EQ(format_error_report({"top", {"first", "second"}}),
            "Error: top\n\nCaused by:\n    0: first\n    1: second\n");
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n";

class StartupTest : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args, test::ProcessOptions options = {}) {
    args.insert(args.begin(), TOVRIN_STDIO_BINARY);
    options.unset_env.push_back("TOVRIN_MCP_PAIRING_SEED_FILE");
    return test::run_process(args, options);
  }

  tovrin_mcp::test::TempTree tree_{"tovrin-startup-"};
  fs::path dir_{tree_.base()};
};

TEST_F(StartupTest, ExplicitSocketServesWithoutConnectingAndEndsWithInput) {
  // Nothing listens on this socket, yet the server still answers initialize and exits 0 when its
  // input ends, so naming a socket does not connect at startup.
  const auto result = run({"--browser-socket", (dir_ / "nobody-listens").string()}, {kInitialize, {}, {}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find(R"("serverInfo":{"name":"tovrin-mcp-stdio","version":"0.1.0"})"),
            std::string::npos)
      << result.out;
}

TEST_F(StartupTest, InputEndingBeforeInitializeFailsToStartServing) {
  // No input is given: the input closes before any initialize request arrives, and the program
  // exits 1 with that cause.
  const auto result = run({"--browser-socket", (dir_ / "nobody-listens").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(
      result.err,
      "Error: failed to start stdio MCP server\n\nCaused by:\n    connection closed: initialize request\n");
  EXPECT_EQ(result.out, "");
}

TEST_F(StartupTest, ProfileThatIsNotOpenNamesTheProfile) {
  // A profile directory with a locator but no browser behind it.
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "Profile 1");
  // Maps the directory "Profile 1" to the name "Work", which is the name passed to --profile
  // below.
  std::ofstream(data / "Local State") << R"({"profile":{"info_cache":{"Profile 1":{"name":"Work"}}}})";
  std::ofstream(data / "Profile 1" / ".tovrin-mcp-private-peer-locator-v7") << std::string(25, 'b') << "a\n";
  const auto result = run({"--profile", "Work", "--user-data-dir", data.string()}, {kInitialize, {}, {}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // rfind from position 0 matches only this prefix, since the cause text that follows is not
  // fixed.
  EXPECT_EQ(
      result.err.rfind("Error: browser connection failed before MCP serving; is profile \"Work\" open in "
                       "Tovrin?\n\nCaused by:\n    ",
                       0),
      0u)
      << result.err;
}

TEST_F(StartupTest, RefusedSeedFileSettingStopsStartUp) {
  const fs::path seed = dir_ / "seed";
  std::ofstream(seed) << std::string(64, 'a') << "\n";
  ::chmod(seed.c_str(), 0644);
  test::ProcessOptions options{kInitialize, {{"TOVRIN_MCP_PAIRING_SEED_FILE", seed.string()}}, {}};
  // run() would unset the variable set above, so this calls run_process directly.
  const auto result = test::run_process({TOVRIN_STDIO_BINARY, "--browser-socket", "/x"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: the pairing seed file must not be readable or writable by group or others\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace tovrin_mcp::stdio
