/*
 * Drives a headless Chromium of its own over its DevTools pipe, in one tab attached with a flat
 * session. The constructor opens the tab and blocks until its page has loaded. record() switches
 * the tab's Network domain on or off. Impl::on_event runs on the pipe's thread: it counts each
 * loadingFinished for the tab and, with bodies on, asks for that response's body, counting each
 * reply. wait_for_bodies polls both counts from the caller's thread, so record(true, true) has to
 * come first to reset them.
 */
#include "har/recorder_floor.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chromium/cdp_pipe.hpp"
#include "support/pipe_chromium.hpp"

namespace tovrin_bench {

namespace chromium = tovrin_mcp::dev_peer::chromium;
using chromium::CdpReply;
using chromium::Json;

struct RecorderFloor::Impl {
  std::string session;
  // Set by record() before the domain is on; the counts go up on the pipe's
  // thread and are read by the caller's.
  std::atomic<bool> bodies{false};
  // Network.loadingFinished events seen for this tab's session since record(true, ...).
  std::atomic<std::size_t> finished{0};
  // Replies to getResponseBody, error replies included, since the callback never looks at the
  // reply.
  std::atomic<std::size_t> bodies_in{0};
  // Last: its thread stops before the rest goes.
  PipeChromium browser{"recorder-floor", [this](const chromium::RawEvent& event) { on_event(event); }};

  void on_event(const chromium::RawEvent& event) {
    // Target-level events and other tabs' events carry a different session and are dropped here.
    if (event.method != "Network.loadingFinished" || event.session != session) return;
    finished.fetch_add(1, std::memory_order_relaxed);
    if (!bodies.load(std::memory_order_relaxed)) return;
    const Json params =
        event.params.empty() ? event.parse().params : Json::parse(event.params, nullptr, false);
    // Sent without waiting, so every body request is in flight at once; the reply callback runs on
    // the pipe's thread. Its release pairs with the acquire in wait_for_bodies.
    browser.pipe().send("Network.getResponseBody", Json{{"requestId", text_of(params, "requestId")}}, session,
                        [this](const CdpReply&) { bodies_in.fetch_add(1, std::memory_order_release); });
  }
};

RecorderFloor::RecorderFloor(const std::string& page_url) : impl_(std::make_unique<Impl>()) {
  PipeChromium& browser = impl_->browser;
  const CdpReply created = browser.call("Target.createTarget", Json{{"url", page_url}});
  const CdpReply attached =
      browser.call("Target.attachToTarget", Json{{"targetId", text_of(created.body, "targetId")}, {"flatten", true}});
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
  (void)browser.call("Runtime.evaluate", ready, impl_->session);
}

// Defaulted here, where Impl is a complete type, as unique_ptr<Impl> needs.
RecorderFloor::~RecorderFloor() = default;

pid_t RecorderFloor::chromium_pid() const {
  return impl_->browser.pid();
}

void RecorderFloor::record(bool on, bool bodies) {
  Impl& impl = *impl_;
  // Set before the domain is on, so that its first event sees them.
  if (on) {
    impl.bodies = bodies;
    impl.finished = 0;
    impl.bodies_in = 0;
  }
  (void)impl.browser.call(on ? "Network.enable" : "Network.disable", Json::object(), impl.session);
}

int RecorderFloor::evaluate(const std::string& expression) {
  const CdpReply reply = impl_->browser.call(
      "Runtime.evaluate", Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
      impl_->session);
  if (reply.error) return -1;
  const Json& result = reply.body.value("result", Json::object());
  return result.value("value", -1);
}

std::size_t RecorderFloor::wait_for_bodies(std::size_t requests) {
  const Impl& impl = *impl_;
  // 20000 polls of 500 µs each give the 10 s limit.
  for (int i = 0; i < 20000; ++i) {
    const std::size_t in = impl.bodies_in.load(std::memory_order_acquire);
    // bodies_in is read before finished, so a body cannot be counted for a request that does not
    // yet appear in finished. With bodies off, bodies_in stays 0, so this test passes only while
    // nothing has finished.
    if (impl.finished.load(std::memory_order_relaxed) >= requests && in == impl.finished.load()) return in;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // On timeout, the bodies counted so far.
  return impl.bodies_in.load();
}

}  // namespace tovrin_bench
