#include "har/recorder_floor.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "chromium/cdp_pipe.hpp"
#include "chromium/process.hpp"

namespace tovrin_bench {

namespace chromium = tovrin_mcp::dev_peer::chromium;
using chromium::CdpReply;
using Json = nlohmann::json;

namespace {

std::string text_of(const Json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

struct RecorderFloor::Impl {
  asio::io_context io{1};
  std::unique_ptr<chromium::ChromiumProcess> process;
  std::shared_ptr<chromium::CdpPipe> pipe;
  std::thread thread;
  std::string session;
  // Written on the pipe's thread only; read by the caller's.
  std::atomic<bool> bodies{false};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> bodies_in{0};

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  CdpReply call(std::string method, Json params, std::string on_session) {
    return run(pipe->call(std::move(method), std::move(params), std::move(on_session)));
  }

  void on_event(const chromium::RawEvent& event) {
    if (event.method != "Network.loadingFinished" || event.session != session) return;
    finished.fetch_add(1, std::memory_order_relaxed);
    if (!bodies.load(std::memory_order_relaxed)) return;
    const Json params =
        event.params.empty() ? event.parse().params : Json::parse(event.params, nullptr, false);
    pipe->send("Network.getResponseBody", Json{{"requestId", text_of(params, "requestId")}}, session,
               [this](const CdpReply&) { bodies_in.fetch_add(1, std::memory_order_release); });
  }
};

RecorderFloor::RecorderFloor(const std::string& page_url) : impl_(std::make_unique<Impl>()) {
  auto process = chromium::ChromiumProcess::start("");
  if (!process) {
    std::fprintf(stderr, "%s\n", process.error().c_str());
    std::abort();
  }
  impl_->process = std::move(*process);
  impl_->pipe = std::make_shared<chromium::CdpPipe>(
      impl_->io.get_executor(), impl_->process->take_command_fd(), impl_->process->take_event_fd());
  Impl* impl = impl_.get();
  impl_->pipe->start([impl](const chromium::RawEvent& event) { impl->on_event(event); }, [] {});
  impl_->thread = std::thread([impl] {
    ::pthread_setname_np(::pthread_self(), "recorder-floor");
    auto work = asio::make_work_guard(impl->io);
    impl->io.run();
  });
  const CdpReply created = impl_->call("Target.createTarget", Json{{"url", page_url}}, {});
  const CdpReply attached = impl_->call(
      "Target.attachToTarget", Json{{"targetId", text_of(created.body, "targetId")}, {"flatten", true}}, {});
  impl_->session = text_of(attached.body, "sessionId");
  if (created.error || attached.error || impl_->session.empty()) {
    std::fprintf(stderr, "the floor's Chromium did not open its tab: %s%s\n", created.message().c_str(),
                 attached.message().c_str());
    std::abort();
  }
  // The page is there before the first load.
  const Json ready{{"expression",
                    "new Promise((r) => document.readyState === 'complete' ? r(1) :"
                    " addEventListener('load', () => r(1)))"},
                   {"awaitPromise", true},
                   {"returnByValue", true}};
  (void)impl_->call("Runtime.evaluate", ready, impl_->session);
}

RecorderFloor::~RecorderFloor() {
  asio::co_spawn(
      impl_->io,
      [impl = impl_.get()]() -> asio::awaitable<void> {
        impl->pipe->close();
        co_return;
      },
      asio::use_future)
      .get();
  impl_->io.stop();
  impl_->thread.join();
  impl_->process.reset();
}

pid_t RecorderFloor::chromium_pid() const {
  return impl_->process->pid();
}

void RecorderFloor::record(bool on, bool bodies) {
  Impl& impl = *impl_;
  // Set before the domain is on, so that its first event sees them.
  if (on) {
    impl.bodies = bodies;
    impl.finished = 0;
    impl.bodies_in = 0;
  }
  (void)impl.call(on ? "Network.enable" : "Network.disable", Json::object(), impl.session);
}

int RecorderFloor::evaluate(const std::string& expression) {
  const CdpReply reply = impl_->call(
      "Runtime.evaluate", Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
      impl_->session);
  if (reply.error) return -1;
  const Json& result = reply.body.value("result", Json::object());
  return result.value("value", -1);
}

std::size_t RecorderFloor::wait_for_bodies(std::size_t requests) {
  const Impl& impl = *impl_;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t in = impl.bodies_in.load(std::memory_order_acquire);
    if (impl.finished.load(std::memory_order_relaxed) >= requests && in == impl.finished.load()) return in;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return impl.bodies_in.load();
}

}  // namespace tovrin_bench
