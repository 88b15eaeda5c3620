/*
 * Tests the command-line parser, which turns an argument list into either a `CliConfig` record or
 * one exact error message. The `parse` helper supplies the program name and hands `parse_config` a
 * list of views. One table-driven suite checks that each refused command line gives exactly its
 * message, including which check wins when several apply. Separate tests cover accepted forms: no
 * arguments, the longest allowed socket path, a value that looks like a flag, and a profile with a
 * data directory. A last test runs the built program to check how a refusal reaches the user.
 */
#include "stdio/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace tovrin_mcp::stdio {
namespace {

// The views point into `args`, which lives until `parse_config` has returned, so they stay valid
// for the whole call.
std::expected<CliConfig, std::string> parse(std::vector<std::string> args) {
  // The parser gets an argv-style list whose element 0 is the program name, so tests list only the
  // arguments after it.
  args.insert(args.begin(), "tovrin-mcp-stdio");
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse_config(views);
}

// Each is a slash plus a run of 's': `k103` is 1 + 102 = 103 bytes, the longest path accepted, and
// `k104` is one byte longer and is refused with the `sockaddr_un` capacity message.
const std::string k103 = "/" + std::string(102, 's');
const std::string k104 = "/" + std::string(103, 's');

// One table row: the arguments after the program name and the exact error text they must produce.
struct Refusal {
  std::vector<std::string> args;
  std::string message;
};

// Shown in test names and failure output instead of raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.message;
}

// Parameterized, so each row of the table runs and reports as its own test.
class CliRefusal : public ::testing::TestWithParam<Refusal> {};

// `ASSERT_FALSE` stops the test on a success result before `error()` is read.
TEST_P(CliRefusal, GivesExactMessage) {
  const auto result = parse(GetParam().args);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().message);
}

// The rows pin down the order of checks. A repeat of a flag is reported before a missing value.
// NUL bytes are found before relativity. Per-flag errors come before `--bogus`. Mutual exclusion
// and `--user-data-dir` without `--profile` are judged only after every argument has parsed
// cleanly. Flags are matched case-sensitively, and there is no `=value` form. Strings holding NUL
// bytes are built with explicit lengths so the byte survives construction.
INSTANTIATE_TEST_SUITE_P(
    Table, CliRefusal,
    ::testing::Values(
        Refusal{{"--help"}, "unknown argument: --help"}, Refusal{{"-p", "x"}, "unknown argument: -p"},
        Refusal{{"positional"}, "unknown argument: positional"},
        Refusal{{"--profile=work"}, "unknown argument: --profile=work"},
        Refusal{{"--Profile", "work"}, "unknown argument: --Profile"},
        Refusal{{"--browser-socket", "/a", "--browser-socket", "/b"},
                "--browser-socket may only be specified once"},
        Refusal{{"--browser-socket"}, "--browser-socket requires a path"},
        Refusal{{"--browser-socket", std::string("/a\0b", 4)}, "--browser-socket contains a NUL byte"},
        Refusal{{"--browser-socket", std::string("a\0b", 3)}, "--browser-socket contains a NUL byte"},
        Refusal{{"--browser-socket", "relative/sock"}, "--browser-socket must be absolute"},
        Refusal{{"--browser-socket", ""}, "--browser-socket must be absolute"},
        Refusal{{"--browser-socket", k104}, "--browser-socket exceeds sockaddr_un capacity"},
        Refusal{{"--profile", "a", "--profile", "b"}, "--profile may only be specified once"},
        Refusal{{"--profile", "a", "--profile"}, "--profile may only be specified once"},
        Refusal{{"--profile"}, "--profile requires a name"},
        Refusal{{"--profile", ""}, "--profile must be a nonempty name"},
        Refusal{{"--profile", std::string("a\0", 2)}, "--profile must be a nonempty name"},
        Refusal{{"--profile", "p", "--user-data-dir", "/a", "--user-data-dir", "/b"},
                "--user-data-dir may only be specified once"},
        Refusal{{"--profile", "p", "--user-data-dir"}, "--user-data-dir requires a path"},
        Refusal{{"--profile", "p", "--user-data-dir", "rel"}, "--user-data-dir must be absolute"},
        Refusal{{"--profile", "p", "--user-data-dir", ""}, "--user-data-dir must be absolute"},
        Refusal{{"--browser-socket", "/s", "--profile", "p"},
                "--browser-socket and --profile are mutually exclusive"},
        Refusal{{"--profile", "p", "--browser-socket", "/s"},
                "--browser-socket and --profile are mutually exclusive"},
        Refusal{{"--user-data-dir", "/data"}, "--user-data-dir requires --profile"},
        // The first error stops parsing: nothing after it is looked at.
        Refusal{{"--user-data-dir", "/data", "--bogus"}, "unknown argument: --bogus"},
        Refusal{{"--profile", "a", "--profile", "b", "--bogus"}, "--profile may only be specified once"},
        Refusal{{"--browser-socket", "/s", "--profile", "p", "--bogus"}, "unknown argument: --bogus"},
        Refusal{{"--browser-socket", "rel", "--profile", "p"}, "--browser-socket must be absolute"},
        Refusal{{"\xff"}, "argument is not valid UTF-8"},
        Refusal{{"--profile", "\xc0\x80"}, "argument is not valid UTF-8"}));

// With no arguments the parse succeeds, and every field equals a value-initialized `CliConfig`.
TEST(Cli, NoArgumentsGiveEmptyRecord) {
  const auto result = parse({});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, CliConfig{});
}

// This is the upper edge of the length rule: 103 bytes are accepted and stored unchanged.
TEST(Cli, AcceptsSocketPathOfExactly103Bytes) {
  const auto result = parse({"--browser-socket", k103});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->browser_socket, k103);
}

// The word after `--profile` is consumed as its value even when it starts with "--", so no user
// data directory is set here.
TEST(Cli, ValueIsTakenWhateverItLooksLike) {
  const auto result = parse({"--profile", "--user-data-dir"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->profile, "--user-data-dir");
  EXPECT_FALSE(result->user_data_dir.has_value());
}

// The order of flags does not matter, and a non-ASCII UTF-8 profile name is kept byte for byte.
TEST(Cli, ProfileWithUserDataDir) {
  const auto result = parse({"--user-data-dir", "/data", "--profile", "Work Ä"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->profile, "Work Ä");
  EXPECT_EQ(result->user_data_dir, "/data");
  EXPECT_FALSE(result->browser_socket.has_value());
}

// This runs the built binary as a child process. The parser's message appears on stderr with an
// "Error: " prefix and a newline, stdout stays empty, and the exit status is 1.
TEST(CliBinary, RefusedCommandLineReportsOnStderrAndExitsOne) {
  const auto result = test::run_process({TOVRIN_STDIO_BINARY, "--profile"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: --profile requires a name\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace tovrin_mcp::stdio
