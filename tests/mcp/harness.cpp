/*
 * Runs an MCP server in-process for tests, connected through two pipes: the test writes requests
 * into one and reads the server's line-delimited JSON replies from the other. The constructor
 * spawns a coroutine that starts the server on the far pipe ends and reports its start and its end
 * through promises, then runs the io_context on several threads; started() and ended() wait on
 * those futures with time-outs. Destruction closes the test's pipe ends and joins the threads,
 * failing the test if they have not finished. Free helpers build JSON-RPC requests and
 * notifications, including initialize and tools/call.
 */
#include "mcp/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/loop_threads.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::mcp::test {

using nlohmann::json;

namespace {

// Setting fd to -1 makes a second call, such as close_input followed by the destructor, do
// nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

asio::awaitable<void> run_server(asio::any_io_executor executor, std::shared_ptr<Handler> handler, int input,
                                 int output, ServerOptions options,
                                 std::promise<std::expected<void, ServeError>>& start_promise,
                                 std::promise<std::expected<void, ServeError>>& end_promise) {
  // The server gets the read end of the input pipe and the write end of the output pipe.
  auto server = co_await Server::start(executor, std::move(handler), input, output, options);
  // The server has its own copies of the descriptors now.
  ::close(input);
  ::close(output);
  if (!server) {
    start_promise.set_value(std::unexpected(server.error()));
    co_return;
  }
  // end_promise is set only after a successful start; when start fails it stays unset.
  start_promise.set_value({});
  end_promise.set_value(co_await server->wait());
}

}  // namespace

Harness::Harness(std::shared_ptr<Handler> handler, ServerOptions options) {
  // Writing to a pipe nobody reads must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  // O_CLOEXEC keeps these pipe ends out of any child process a test starts.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // The test keeps the write end of the input pipe and the read end of the output pipe; the other
  // two ends go to the server.
  to_server_ = in[1];
  from_server_ = out[0];
  start_future_ = start_promise_.get_future();
  end_future_ = end_promise_.get_future();
  threads_done_future_ = threads_done_.get_future().share();

  asio::co_spawn(context_,
                 run_server(context_.get_executor(), std::move(handler), in[0], out[1], options,
                            start_promise_, end_promise_),
                 asio::detached);
  const int threads = tovrin_mcp::test::loop_threads(context_, 4);
  threads_left_ = threads;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      context_.run();
      // run returns once the context has no work left, so the last thread to return signals that
      // the server's work is done.
      if (--threads_left_ == 0) threads_done_.set_value();
    });
  }
}

Harness::~Harness() {
  close_fd(to_server_);
  close_fd(from_server_);
  // Closing both ends first lets the server see end of input and failing writes, so its work can
  // wind down before join waits.
  if (!joined_) join();
}

void Harness::join(std::chrono::milliseconds timeout) {
  if (joined_) return;
  joined_ = true;
  // After a time-out the context is stopped so that run returns and the joins below complete.
  if (threads_done_future_.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the server left work running on its threads";
    context_.stop();
  }
  for (auto& thread : threads_) thread.join();
}

void Harness::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the bytes; the loop sends the rest and retries when a signal
    // interrupts the call.
    const ssize_t n = ::write(to_server_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to server failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Harness::read_line(std::chrono::milliseconds timeout) {
  return tovrin_mcp::test::read_line_from(from_server_, pending_, timeout, "the server");
}

json Harness::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  // When no line arrives, returns JSON null; a line that is not JSON makes parse throw.
  if (!line) return nullptr;
  return json::parse(*line);
}

bool Harness::input_drained(std::chrono::milliseconds timeout) {
  return tovrin_mcp::test::eventually(
      [this] {
        // FIONREAD on the write end counts bytes still in the pipe; zero means the server has read
        // everything written so far.
        int unread = 0;
        return ::ioctl(to_server_, FIONREAD, &unread) == 0 && unread == 0;
      },
      timeout);
}

void Harness::initialize() {
  // Uses id 0; the answer must carry a result before the start outcome is checked.
  send(initialize_request(0));
  auto answer = read_json();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  ASSERT_TRUE(started().has_value());
}

std::expected<void, ServeError> Harness::started() {
  if (!start_result_) {
    // The result is cached after the first wait, so later calls return at once, since a future can
    // be read only once.
    if (start_future_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not finish starting";
      return std::unexpected(ServeError{ServeError::Kind::Setup, "time-out"});
    }
    start_result_ = start_future_.get();
  }
  return *start_result_;
}

std::expected<void, ServeError> Harness::ended(std::chrono::milliseconds timeout) {
  if (end_future_.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not end";
    return std::unexpected(ServeError{ServeError::Kind::Setup, "time-out"});
  }
  return end_future_.get();
}

void Harness::close_input() {
  close_fd(to_server_);
}

void Harness::close_output() {
  close_fd(from_server_);
}

json request(json id, std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}};
  // A null params leaves the member out entirely rather than sending "params": null.
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json notification(std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json initialize_request(json id, json protocol_version) {
  return request(std::move(id), "initialize",
                 {{"protocolVersion", std::move(protocol_version)},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "test-client"}, {"version", "1"}}}});
}

// The arguments member is added only when arguments is not null.
json call_request(json id, std::string_view tool, json arguments) {
  json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return request(std::move(id), "tools/call", std::move(params));
}

}  // namespace tovrin_mcp::mcp::test
