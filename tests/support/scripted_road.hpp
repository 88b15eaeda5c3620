#pragma once

// The background jobs' road to the browser as tests script it, in one of two
// styles. Every command, scope release and capture is logged with its scope
// and target; answers queued for a method come first, one per command (a
// result, a failure text, or an exception to throw).
//
// Plain (the crawler's tests): a command with nothing queued gets what
// `respond` gives, else {}; `before_answer`, when set, is awaited before the
// queue is looked at. A release is logged as "close_scope".
//
// Browser (the recorders' tests): commands answer like a small browser with
// pages, each letting the loop turn once before it answers, so concurrent
// callers interleave; the commands of a held method wait until it is
// released. Built-in answers: "Target.attachToBrowserTarget" gives
// kBrowserSession, "Target.getTargetInfo" on a page the page's target id
// "target-{page}", "Target.attachToTarget" the session session_of(page) for
// such a target, "TovrinMcp.drainEvents" an empty batch,
// "Browser.getVersion" a product and a user agent, "Network.getResponseBody"
// an empty body, and any other command {}. A release is logged as "".
//
// In both, pages 1 to 99 resolve (tab instance = page id) unless listed in
// `gone`; others fail with the registry's stale-page text. Captures answer
// what queue_capture gave, else "no capture scripted".

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/signal.hpp"
#include "background/cdp_road.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::test {

inline constexpr std::string_view kBrowserSession = "0000000000000000000000000000b00b";
inline constexpr std::string_view kStalePage = "page id is stale or unknown; call tabs list and use a current page id";

// The session the built-in "Target.attachToTarget" gives page `page`.
[[nodiscard]] std::string session_of(std::uint32_t page);

class ScriptedRoad final : public background::CdpRoad {
 public:
  enum class Style : std::uint8_t { Plain, Browser };
  explicit ScriptedRoad(Style style = Style::Plain) : style_(style) {}

  struct Sent {
    std::string method;  // see the style for a release; "capture" for a capture
    nlohmann::json params;
    domain::Bytes16 scope{};
    std::string target;  // "browser", "page 3", "session <id>" or "release"
    std::optional<domain::Bytes16> session;  // of a command in a session, or a capture
  };

  void queue(const std::string& method, nlohmann::json result);
  void queue(const std::string& method, background::CdpOutcome outcome);
  void queue_failure(const std::string& method, std::string text);
  void queue_throw(const std::string& method, std::string what);
  [[nodiscard]] std::size_t queued(const std::string& method) const;
  void queue_capture(std::expected<std::string, std::string> outcome);

  // Commands of `method` wait before they answer until release(method).
  void hold(const std::string& method);
  void release(const std::string& method);

  // Runs for every command as it is logged (not under the fake's lock).
  std::function<void(const Sent&)> on_send;
  // Plain: awaited before a command is answered, when set (a test's model of
  // the connection: slots, answers that wait for other commands).
  std::function<asio::awaitable<void>(const Sent&)> before_answer;
  // Plain: answers a command that has nothing queued when it gives an
  // outcome (not under the fake's lock; may touch the test's state).
  std::function<std::optional<background::CdpOutcome>(const Sent&)> respond;

  std::set<std::uint32_t> gone;
  // What open_request_limit() answers (the browser connection's announced
  // limit on open commands).
  std::optional<std::size_t> open_limit;

  [[nodiscard]] std::vector<Sent> sent() const;
  // The methods sent, in order.
  [[nodiscard]] std::vector<std::string> methods() const;
  [[nodiscard]] std::size_t count(std::string_view method) const;

  asio::awaitable<background::CdpOutcome> raw(domain::Bytes16 scope, browser::CdpTarget target, std::string method,
                                              nlohmann::json params) override;
  asio::awaitable<void> close_scope(domain::Bytes16 scope) override;
  [[nodiscard]] std::optional<std::size_t> open_request_limit() const override { return open_limit; }
  asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(std::uint32_t page) override;
  asio::awaitable<std::expected<std::string, std::string>> capture(domain::Bytes16 scope, domain::Bytes16 session,
                                                                   nlohmann::json layout_metrics,
                                                                   bool full_page) override;

 private:
  struct Answer {
    background::CdpOutcome outcome;
    bool throws = false;
  };
  void log(const Sent& sent);
  // The queued answer of the method, when there is one.
  std::optional<Answer> take_queued(const std::string& method);

  const Style style_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, std::shared_ptr<async::Signal>> held_;
  std::deque<std::expected<std::string, std::string>> captures_;
  std::vector<Sent> sent_;
};

}  // namespace tovrin_mcp::test
