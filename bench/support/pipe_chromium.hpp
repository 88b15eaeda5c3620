#pragma once

// A headless Chromium of this process's own (started like the stand-in's)
// and its DevTools pipe, driven from one thread of its own: what the
// benchmarks' floors, which have nothing between them and the browser,
// share. Every event goes to the handler on that thread.
#include <pthread.h>
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "chromium/cdp_pipe.hpp"
#include "chromium/process.hpp"

namespace tovrin_bench {

class PipeChromium {
 public:
  using Json = tovrin_mcp::dev_peer::chromium::Json;
  using CdpReply = tovrin_mcp::dev_peer::chromium::CdpReply;

  // Starts Chromium and the thread named `thread_name`; aborts when
  // Chromium does not start or answer.
  PipeChromium(const char* thread_name, tovrin_mcp::dev_peer::chromium::CdpPipe::EventHandler on_event) {
    namespace chromium = tovrin_mcp::dev_peer::chromium;
    auto process = chromium::ChromiumProcess::start("");
    if (!process) {
      std::fprintf(stderr, "%s\n", process.error().c_str());
      std::abort();
    }
    process_ = std::move(*process);
    pipe_ = std::make_shared<chromium::CdpPipe>(io_.get_executor(), process_->take_command_fd(),
                                                process_->take_event_fd());
    pipe_->start(std::move(on_event), [] {});
    thread_ = std::thread([this, thread_name] {
      ::pthread_setname_np(::pthread_self(), thread_name);
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
    const CdpReply version = run(pipe_->call("Browser.getVersion", Json::object()));
    if (version.error) {
      std::fprintf(stderr, "the floor's Chromium did not answer: %s\n", version.message().c_str());
      std::abort();
    }
  }
  ~PipeChromium() {
    run([](tovrin_mcp::dev_peer::chromium::CdpPipe& pipe) -> asio::awaitable<void> {
      pipe.close();
      co_return;
    }(*pipe_));
    io_.stop();
    thread_.join();
    process_.reset();
  }
  PipeChromium(const PipeChromium&) = delete;
  PipeChromium& operator=(const PipeChromium&) = delete;

  // Runs `task` on the pipe's thread and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // One command, from a thread other than the pipe's, waited for.
  CdpReply call(std::string method, Json params, std::string session = {}) {
    return run(pipe_->call(std::move(method), std::move(params), std::move(session)));
  }

  asio::io_context& io() { return io_; }
  tovrin_mcp::dev_peer::chromium::CdpPipe& pipe() { return *pipe_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

 private:
  asio::io_context io_{1};
  std::unique_ptr<tovrin_mcp::dev_peer::chromium::ChromiumProcess> process_;
  std::shared_ptr<tovrin_mcp::dev_peer::chromium::CdpPipe> pipe_;
  std::thread thread_;
};

// The text at `key` of a JSON object, or the empty text.
inline std::string text_of(const PipeChromium::Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tovrin_bench
