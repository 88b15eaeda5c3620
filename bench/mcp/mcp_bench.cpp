// Round trips through a real server on pipes: the client writes one request
// line and waits for the answer line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include "domain/json.hpp"

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace {

using nlohmann::json;
using namespace tovrin_mcp::mcp;

// Eighteen tools with schemas of a realistic size.
class BenchHandler : public Handler {
 public:
  BenchHandler() {
    tools_ = json::array();
    for (int i = 0; i < 18; ++i) {
      json properties = json::object();
      for (int p = 0; p < 8; ++p) {
        properties["field" + std::to_string(p)] = {
            {"type", "string"}, {"description", "A property that a tool of this size typically has."}};
      }
      tools_.push_back(
          {{"name", "tool" + std::to_string(i)},
           {"description", std::string(300, 'd')},
           {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", {"field0"}}}},
           {"annotations", {{"readOnlyHint", true}}}});
    }
  }
  [[nodiscard]] ServerInfo server_info() const override { return {"bench", "0"}; }
  [[nodiscard]] std::optional<std::string> instructions() const override { return std::nullopt; }
  // Built anew on every call, as the real handler does.
  [[nodiscard]] json list_tools() const override { return json(tools_); }
  [[nodiscard]] asio::awaitable<CallOutcome> call_tool(ToolCall call) override {
    co_return success_result("ok", std::move(call.arguments));
  }

 private:
  json tools_;
};

class PipeServer {
 public:
  PipeServer() {
    std::signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    to_server_ = in[1];
    from_server_ = out[0];
    auto handler = std::make_shared<BenchHandler>();
    asio::co_spawn(context_, serve(context_.get_executor(), handler, in[0], out[1], &ended_), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
    round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  }

  ~PipeServer() {
    ::close(to_server_);
    ended_.get_future().wait();
    for (auto& thread : threads_) thread.join();
    ::close(from_server_);
  }

  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Sends one line and returns the length of the answer line.
  std::size_t round_trip(const std::string& line) {
    std::string framed = line + "\n";
    std::string_view rest = framed;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_server_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      if (auto newline = pending_.find('\n'); newline != std::string::npos) {
        pending_.erase(0, newline + 1);
        return newline;
      }
      std::array<char, 65536> buffer{};
      const ssize_t n = ::read(from_server_, buffer.data(), buffer.size());
      if (n <= 0) throw std::runtime_error("read");
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  static asio::awaitable<void> serve(asio::any_io_executor executor, std::shared_ptr<Handler> handler,
                                     int input, int output, std::promise<void>* ended) {
    auto server = co_await Server::start(executor, std::move(handler), input, output);
    ::close(input);
    ::close(output);
    if (server) (void)co_await server->wait();
    ended->set_value();
  }

  asio::io_context context_{4};
  std::vector<std::thread> threads_;
  std::promise<void> ended_;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
};

void BM_Ping(benchmark::State& state) {
  PipeServer server;
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(line));
}
BENCHMARK(BM_Ping)->UseRealTime();

void BM_ToolsList(benchmark::State& state) {
  PipeServer server;
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  std::size_t bytes = 0;
  for (auto _ : state) bytes = server.round_trip(line);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsList)->UseRealTime();

void BM_ToolCall(benchmark::State& state) {
  PipeServer server;
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool0","arguments":{"field0":"x"}}})";
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(line));
}
BENCHMARK(BM_ToolCall)->UseRealTime();

// The server's own share of a tools/list answer: the handler's list and the
// one-line serialization, without pipes or thread hand-offs.
void BM_ToolsListEncode(benchmark::State& state) {
  BenchHandler handler;
  for (auto _ : state) {
    json result = json::object();
    result["tools"] = handler.list_tools();
    benchmark::DoNotOptimize(encode_result(1, std::move(result)));
  }
}
BENCHMARK(BM_ToolsListEncode);

// Reading one request line: a tools/call line is also scanned for repeated
// argument keys, any other request is not. Arguments of a script run's size.
std::string request_line(const char* method, std::size_t code_bytes) {
  json params = {{"name", "run"}, {"arguments", {{"code", std::string(code_bytes, 'x')}, {"timeout", 1000}}}};
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}.dump();
}

void BM_ParseToolCallLine(benchmark::State& state) {
  const std::string line = request_line("tools/call", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseToolCallLine)->Arg(64)->Arg(64 * 1024);

void BM_ParseOtherRequestLine(benchmark::State& state) {
  const std::string line = request_line("tools/other", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseOtherRequestLine)->Arg(64)->Arg(64 * 1024);

// A tool call whose arguments nest {"a":1,"a": ...} `levels` times: every
// object repeats a key, and the line nests far deeper than a message may.
std::string repeated_key_line(std::size_t levels) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool0","arguments":)";
  for (std::size_t i = 0; i < levels; ++i) line += R"({"a":1,"a":)";
  return line + "0" + std::string(levels, '}') + "}}";
}

// Reading the line: one pass that bounds the depth and notes repeated keys.
void BM_ParseRepeatedKeyNesting(benchmark::State& state) {
  const std::string line = repeated_key_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseRepeatedKeyNesting)->Arg(8000)->Unit(benchmark::kMillisecond);

// Floor: the JSON library's own parse of the same line into a value.
void BM_ParseRepeatedKeyNestingFloor(benchmark::State& state) {
  const std::string line = repeated_key_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseRepeatedKeyNestingFloor)->Arg(8000)->Unit(benchmark::kMillisecond);

// The whole server: the line in, its answer out (BM_Ping is the floor).
void BM_RepeatedKeyNestingAnswered(benchmark::State& state) {
  PipeServer server;
  const std::string line = repeated_key_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(line));
}
BENCHMARK(BM_RepeatedKeyNestingAnswered)->Arg(8000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
