#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include "domain/json.hpp"

#include "mcp/handler.hpp"
#include "mcp/server.hpp"

namespace tovrin_mcp::mcp::test {

using namespace std::chrono_literals;

// The client's side of a server running on a pair of pipes, with the server's
// io_context run by four threads (one, marked so, when
// TOVRIN_TEST_ONE_THREAD_LOOP is set). The threads must all have ended when the
// harness is done: the server leaves nothing running once its input has ended
// and its calls have answered.
class Harness {
 public:
  explicit Harness(std::shared_ptr<Handler> handler, ServerOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Writes raw bytes / one line (a line feed is appended) to the server.
  void write_raw(std::string_view bytes);
  void send_line(std::string_view line) { write_raw(std::string(line) + "\n"); }
  void send(const nlohmann::json& message) { send_line(message.dump()); }

  // The next line from the server; nullopt at end of output. Fails the test
  // (and returns nullopt) when nothing arrives within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // The next line parsed as JSON; null at end of output or on time-out.
  nlohmann::json read_json(std::chrono::milliseconds timeout = 10s);
  // Waits until the server has read every byte written so far; false after
  // `timeout`.
  [[nodiscard]] bool input_drained(std::chrono::milliseconds timeout);

  // Sends initialize and checks the answer.
  void initialize();

  // The outcome of Server::start (blocks until it is known).
  std::expected<void, ServeError> started();
  // The outcome of Server::wait (blocks until it is known).
  std::expected<void, ServeError> ended(std::chrono::milliseconds timeout = 10s);

  // Ends the server's input (the client closes its end).
  void close_input();
  // The client stops reading: later writes by the server fail.
  void close_output();

  // Waits until the io_context has no work left and its threads have ended.
  // Fails the test (and stops the io_context) when that takes too long.
  void join(std::chrono::milliseconds timeout = 10s);

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_{4};
  int to_server_ = -1;    // client writes here
  int from_server_ = -1;  // client reads here
  std::string pending_;   // bytes read past the last line
  std::promise<std::expected<void, ServeError>> start_promise_;
  std::promise<std::expected<void, ServeError>> end_promise_;
  std::future<std::expected<void, ServeError>> start_future_;
  std::future<std::expected<void, ServeError>> end_future_;
  std::optional<std::expected<void, ServeError>> start_result_;
  std::vector<std::thread> threads_;
  std::promise<void> threads_done_;
  std::shared_future<void> threads_done_future_;
  std::atomic<int> threads_left_{0};
  bool joined_ = false;
};

// JSON-RPC request / notification builders.
nlohmann::json request(nlohmann::json id, std::string_view method, nlohmann::json params = nullptr);
nlohmann::json notification(std::string_view method, nlohmann::json params = nullptr);
nlohmann::json initialize_request(nlohmann::json id, nlohmann::json protocol_version = "2025-06-18");
nlohmann::json call_request(nlohmann::json id, std::string_view tool, nlohmann::json arguments = nullptr);

}  // namespace tovrin_mcp::mcp::test
