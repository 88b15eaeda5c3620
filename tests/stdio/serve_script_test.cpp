// scripts/serve with no arguments, in a mount and PID namespace of its own:
// the development endpoint's fixed folder lies in a private /tmp, and the
// stand-in it leaves running ends with the namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"

namespace tovrin_mcp::stdio {
namespace {

// Starts the server through the script twice. `sleep` is replaced by a
// command that records its use and fails, so a start that waits on the clock
// instead of on the stand-in fails visibly.
constexpr const char* kTwoStarts = R"sh(
set -u
# A checkout or build under /tmp is mounted back at its own path inside the
# private /tmp, where the binaries' built-in paths expect it.
mount -t tmpfs tmpfs /mnt && mkdir /mnt/outer && mount --bind /tmp /mnt/outer || exit 91
mount -t tmpfs tmpfs /tmp || exit 90
for dir in "$SOURCE" "$BUILD"; do
  case $dir in
    /tmp/*) mkdir -p "$dir" && mount --bind "/mnt/outer/${dir#/tmp/}" "$dir" || exit 92 ;;
  esac
done
stubs=$(mktemp -d)
printf '#!/bin/sh\necho "$*" >> %s/slept\nexit 1\n' "$stubs" > "$stubs/sleep"
chmod +x "$stubs/sleep"
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
for start in first second; do
  printf '%s\n' "$init" | PATH="$stubs:$PATH" "$SERVE" "$BUILD" > "$stubs/out" 2> "$stubs/err"
  echo "$start status $?"
  grep -c '"serverInfo"' "$stubs/out"
  cat "$stubs/err"
done
echo "slept: $(cat "$stubs/slept" 2>/dev/null)"
)sh";

TEST(ServeScriptTest, StartsTheStandInOnceAndASecondStartDoesNotWaitOnTheClock) {
  test::ProcessOptions options;
  options.env = {{"SERVE", TOVRIN_SOURCE_DIR "/scripts/serve"},
                 {"SOURCE", TOVRIN_SOURCE_DIR},
                 {"BUILD", TOVRIN_BUILD_DIR}};
  options.unset_env = {"TOVRIN_MCP_PAIRING_SEED_FILE", "TMPDIR"};
  const auto result =
      test::run_process({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", "-c", kTwoStarts}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            std::string("first status 0\n1\n") +
            "run: started the stand-in browser on the development endpoint (log: /tmp/tovrin-dev-peer-" +
                std::to_string(::geteuid()) + ".log)\n"
            "second status 0\n1\n"
            "slept: \n")
      << result.err;
}

}  // namespace
}  // namespace tovrin_mcp::stdio
