#pragma once

// The stand-in browser with a real engine: a headless Chromium answers the
// tab, page, capture, act, evaluate and raw-CDP operations; everything the
// engine has no notion of (tab groups, windows, history, bookmarks,
// settings, extensions, profiles, grants) stays with the in-memory model.
//
//   model::BrowserModel model(std::move(state));
//   auto browser = ChromiumBrowser::start("", model);   // Chromium is up and attached
//   browser.value()->install(peer);                        // after model.install(peer)

#include "dev_peer.hpp"
#include "model/model.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_mcp::dev_peer::chromium {

// What crossed the pipe to Chromium, counted by method: every command, the
// commands that raw-CDP callers had passed on, and the events by whose
// session they came on (a raw-CDP scope's, the stand-in's own tab sessions,
// or the browser connection itself). `requests` counts the raw-CDP requests
// of the callers, those the stand-in answers itself (TovrinMcp.*) included.
struct CdpCounts {
  using ByMethod = std::map<std::string, std::uint64_t, std::less<>>;
  ByMethod commands;
  ByMethod caller_commands;
  ByMethod caller_events;
  ByMethod own_events;
  ByMethod browser_events;
  ByMethod requests;
};

// One step of a traced exchange: a caller's raw-CDP request arriving ('>')
// and answered ('<'), a command sent to Chromium ('c') and its answer ('a'),
// an event from Chromium ('e'). `session` is the flat session it names.
struct CdpTraceEntry {
  std::chrono::steady_clock::time_point at;
  char kind = 0;
  std::string method;
  std::string session;
};

class ChromiumBrowser {
 public:
  struct Impl;

  // Starts Chromium (`program` as for --chromium=PATH; empty looks up
  // "chromium") and waits until it answers and its first tab is attached.
  // `model` serves what Chromium does not and must outlive the browser.
  [[nodiscard]] static std::expected<std::unique_ptr<ChromiumBrowser>, std::string> start(
      const std::string& program, model::BrowserModel& model);

  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // Takes over the operations Chromium serves (install the model first).
  void install(DevPeer& peer);

  // Runs once, on the browser's own thread, when Chromium goes away.
  void on_exit(std::function<void()> callback);

  [[nodiscard]] pid_t chromium_pid() const;
  [[nodiscard]] std::string profile_dir() const;

  // Sends one command on the CDP pipe and waits for its answer, bypassing
  // the protocol (benchmarks compare the two roads). The answer's JSON text.
  [[nodiscard]] std::string call_direct(const std::string& method, const std::string& params_json,
                                        const std::string& session = {});
  // Tests of raw CDP: the methods of the raw CDP commands received so far,
  // in order (an empty text for each scope closed), and answers that replace
  // Chromium's for one method: `reply` is {"result": ...} or {"error":
  // {"code", "message"}}; with a `count` it answers that many commands, then
  // Chromium answers again. Another script for the method replaces it.
  [[nodiscard]] std::vector<std::string> cdp_log();
  void clear_cdp_log();
  void script_cdp(const std::string& method, const std::string& reply_json, std::uint32_t count = 0);
  void clear_cdp_script();

  // Tests of the stand-in's failure paths: its own next `count` commands of
  // `method` fail with a protocol error instead of reaching Chromium.
  void fail_own_commands(const std::string& method, std::uint32_t count);
  // Tests of callers that outlive a stand-in: every raw-CDP scope ends, as
  // when the stand-in starts again, and callers hold sessions it never gave.
  void forget_scopes();

  // Benchmarks: the counts so far, and a trace of every exchange from
  // trace(true) on (at most a million steps; trace(false) stops and clears).
  [[nodiscard]] CdpCounts cdp_counts();
  void trace(bool on);
  [[nodiscard]] std::vector<CdpTraceEntry> cdp_trace();

  // The stand-in's own session on a tab's page (for call_direct); empty for an unknown tab.
  [[nodiscard]] std::string page_session(const std::array<std::uint8_t, 16>& token, std::uint64_t number);

 private:
  explicit ChromiumBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin_mcp::dev_peer::chromium
