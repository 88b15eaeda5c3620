// The MCP server's reading of its input on arbitrary bytes. After initialize,
// the bytes arrive as whatever lines they make, followed by a ping on a line
// of its own; then the input ends. The server must not crash, must write only
// whole lines of JSON, and must still answer the ping: no line, however
// malformed, deep or repetitive, may stop it serving.

#include "check.hpp"

#include "mcp/handler.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_result.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include "domain/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::json;
namespace mcp = tovrin_mcp::mcp;

using tovrin_mcp::fuzz::check;

// One tool, "echo", whose result carries the arguments back.
class EchoHandler : public mcp::Handler {
 public:
  [[nodiscard]] mcp::ServerInfo server_info() const override { return {"fuzz", "0"}; }
  [[nodiscard]] std::optional<std::string> instructions() const override { return std::nullopt; }
  [[nodiscard]] json list_tools() const override {
    return json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}});
  }
  [[nodiscard]] asio::awaitable<mcp::CallOutcome> call_tool(mcp::ToolCall call) override {
    if (call.name != "echo") co_return std::unexpected(mcp::RpcError{mcp::kMethodNotFound, "tools/call"});
    co_return mcp::success_result("echo", std::move(call.arguments));
  }
};

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":"fuzz-ping","method":"ping"})";

// Stops early when the server no longer reads (the oracle then finds the
// ping unanswered).
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As in the server's process: a closed pipe is an error, not a signal.
  static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  int to_server[2];
  int from_server[2];
  check(::pipe2(to_server, O_CLOEXEC) == 0 && ::pipe2(from_server, O_CLOEXEC) == 0);

  asio::io_context io(1);
  auto handler = std::make_shared<EchoHandler>();
  bool started = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await mcp::Server::start(co_await asio::this_coro::executor, handler, to_server[0],
                                                  from_server[1]);
        // The server took copies of its ends.
        ::close(to_server[0]);
        ::close(from_server[1]);
        started = server.has_value();
        if (server) (void)co_await server->wait();
      },
      asio::detached);
  std::thread runner([&io] { io.run(); });

  std::string input(kInitialize);
  input.append(reinterpret_cast<const char*>(data), size);
  input.append("\n").append(kPing).append("\n");
  std::thread writer([fd = to_server[1], &input] {
    write_all(fd, input);
    ::close(fd);
  });

  std::string output;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(from_server[0], buffer.data(), buffer.size());
    // libFuzzer's timeout alarm interrupts whichever thread it lands on.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(from_server[0]);
  writer.join();
  runner.join();
  check(started);

  // Whole lines of JSON only, and the ping among the answers.
  check(output.empty() || output.back() == '\n');
  bool pinged = false;
  std::size_t begin = 0;
  while (begin < output.size()) {
    const std::size_t end = output.find('\n', begin);
    const json line = json::parse(std::string_view(output).substr(begin, end - begin), nullptr, false);
    check(!line.is_discarded() && line.is_object());
    if (line.contains("id") && line["id"] == "fuzz-ping") pinged = line.contains("result");
    begin = end + 1;
  }
  check(pinged);
  return 0;
}
