// scripts/serve with no arguments, each case in a mount and PID namespace of
// its own (tests/support/private_tmp.sh): the development endpoint's fixed
// folder lies in a private /tmp, and the stand-ins left running end with the
// namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace tovrin_mcp::stdio {
namespace {

// The shell functions of the cases. `serve LABEL MODE` starts the server
// through the script once with TOVRIN_DEV_PEER=MODE (unset when MODE is
// empty) and prints its exit status, whether it answered the handshake, and
// what it wrote to standard error, with the process id of the running
// stand-in written as PID. The script starts with SIGPIPE at its default, as
// from a shell or a host (the test program ignores it). `sleep` is replaced
// by a command that records its use and fails, so a start that waits on the
// clock instead of on the stand-in fails visibly.
constexpr const char* kPrelude = R"sh(
set -u
stubs=$(mktemp -d)
printf '#!/bin/sh\necho "$*" >> %s/slept\nexit 1\n' "$stubs" > "$stubs/sleep"
chmod +x "$stubs/sleep"
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
# The process ids of the stand-ins running in this namespace.
stand_ins() {
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = tovrin-dev-peer ] && echo "${p#/proc/}"
  done
}
serve() {
  printf '%s\n' "$init" | env --default-signal=PIPE ${2:+TOVRIN_DEV_PEER=$2} PATH="$stubs:$PATH" "$SERVE" "$BUILD" > "$stubs/out" 2> "$stubs/err"
  echo "$1 status $?"
  grep -c '"serverInfo"' "$stubs/out"
  peer=$(stand_ins)
  sed "${peer:+s/\b$peer\b/PID/g}" "$stubs/err"
}
)sh";

test::ProcessResult run_in_private_tmp(const std::string& script, std::vector<std::pair<std::string, std::string>> env) {
  test::ProcessOptions options;
  options.env = std::move(env);
  options.env.insert(options.env.end(), {{"SERVE", TOVRIN_SOURCE_DIR "/scripts/serve"}, {"BUILD", TOVRIN_BUILD_DIR}});
  options.unset_env = {"TOVRIN_MCP_PAIRING_SEED_FILE", "TMPDIR", "TOVRIN_DEV_PEER"};
  return test::run_process({TOVRIN_SOURCE_DIR "/tests/support/private_tmp.sh", TOVRIN_SOURCE_DIR, TOVRIN_BUILD_DIR,
                            "--", "bash", "-c", std::string(kPrelude) + script},
                           options);
}

std::string log_path() {
  return "/tmp/tovrin-dev-peer-" + std::to_string(::geteuid()) + ".log";
}

// A start in either mode names the stand-in it leaves running for the next
// start, which uses it without waiting on the clock; a start asking for the
// other mode is refused and names the stand-in to stop.
TEST(ServeScriptTest, StartsTheStandInOnceInEachModeAndRefusesTheOtherMode) {
  struct Case {
    std::string first;                // TOVRIN_DEV_PEER of the two starts ("" leaves it unset)
    std::vector<std::string> others;  // values asking for the other mode
    std::string started;              // the first start's report
    std::string refusal;              // the report of the other mode's start
    std::string running;              // the stand-in's arguments
  };
  const std::vector<Case> cases = {
      {"", {"chromium"},
       "run: started the stand-in browser on the development endpoint (process PID, left running for later runs: "
       "stop it with \"kill PID\"; log: " +
           log_path() + ")\n",
       "run: the stand-in browser on the development endpoint (process PID) runs the model, not headless Chromium "
       "that TOVRIN_DEV_PEER asks for; stop it with \"kill PID\", or set TOVRIN_DEV_PEER=model to use it\n",
       "--dev-endpoint --ready-fd 3"},
      {"chromium", {"", "model"},
       "run: started the stand-in browser with headless Chromium on the development endpoint (process PID, left "
       "running for later runs: stop it with \"kill PID\"; log: " +
           log_path() + ")\n",
       "run: the stand-in browser on the development endpoint (process PID) runs headless Chromium, not the model "
       "that TOVRIN_DEV_PEER asks for; stop it with \"kill PID\", or set TOVRIN_DEV_PEER=chromium to use it\n",
       "--dev-endpoint --ready-fd 3 --chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TOVRIN_DEV_PEER=" + c.first);
    std::string script = R"sh(
serve first "$FIRST"
serve second "$FIRST"
)sh";
    std::string expected = "first status 0\n1\n" + c.started + "second status 0\n1\n";
    for (const auto& other : c.others) {
      script += "serve other '" + other + "'\n";
      expected += "other status 1\n0\n" + c.refusal;
    }
    script += R"sh(
for peer in $(stand_ins); do echo "running: $(tr '\0' ' ' < /proc/$peer/cmdline | cut -d' ' -f2-)"; done
echo "slept: $(cat "$stubs/slept" 2>/dev/null)"
)sh";
    expected += "running: " + c.running + " \nslept: \n";
    const auto result = run_in_private_tmp(script, {{"FIRST", c.first}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, expected) << result.err;
  }
}

// A mode that does not exist, and a stand-in that cannot start (a Chromium
// that answers the first command, stops reading the next ones and stays
// until it is killed, so the stand-in's next command always meets a pipe
// without reader): each is reported and nothing is served.
TEST(ServeScriptTest, AnUnknownModeAndAStandInThatCannotStartAreReported) {
  const auto result = run_in_private_tmp(R"sh(
serve unknown firefox
cat > "$stubs/chromium" <<'STUB'
#!/bin/bash
read -r -d '' command <&3
exec 3<&-
id=${command#*\"id\":}
printf '{"id":%s,"result":{}}\0' "${id%%[,\}]*}" >&4
exec /bin/sleep infinity
STUB
chmod +x "$stubs/chromium"
serve broken chromium
echo "running: $(stand_ins)"
)sh",
                                         {});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, testing::StartsWith("unknown status 2\n0\n"
                                              "run: TOVRIN_DEV_PEER must be \"model\" or \"chromium\", not \"firefox\"\n"
                                              "broken status 1\n0\n"
                                              "run: the stand-in browser did not start on the development endpoint; "
                                              "it said:\n  Error: Chromium"))
      << result.err;
  EXPECT_THAT(result.out, testing::EndsWith("\nrunning: \n")) << result.err;
}

}  // namespace
}  // namespace tovrin_mcp::stdio
