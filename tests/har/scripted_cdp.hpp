#pragma once

// A browser for recorders: raw CDP commands answer like a small browser
// with pages, and are logged with their scope and target. Answers queued for
// a method come first, one per command; a queued answer can be a failure
// text or an exception. Every command and page look-up lets the loop turn
// once before it answers, so concurrent callers interleave; the commands of
// a held method wait until it is released.
//
// Built-in answers: "Target.attachToBrowserTarget" gives kBrowserSession,
// "Target.getTargetInfo" on a page the page's target id "target-{page}",
// "Target.attachToTarget" the session session_of(page) for such a target,
// "TovrinMcp.drainEvents" an empty batch, "Browser.getVersion" a product
// and a user agent, "Network.getResponseBody" an empty body, and any other
// command {}. Pages 1 to 99 resolve (tab instance = page id) unless listed
// in `gone`; others fail with the registry's stale-page text.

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
#include <vector>

#include "async/signal.hpp"
#include "domain/json.hpp"
#include "background/cdp_road.hpp"

namespace tovrin_mcp::har::test {

inline constexpr std::string_view kBrowserSession = "0000000000000000000000000000b00b";
inline constexpr std::string_view kStalePage = "page id is stale or unknown; call tabs list and use a current page id";

// The session the built-in "Target.attachToTarget" gives page `page`.
[[nodiscard]] std::string session_of(std::uint32_t page);

class ScriptedCdp final : public background::CdpRoad {
 public:
  struct Sent {
    std::string method;  // empty for the release of a scope
    nlohmann::json params;
    domain::Bytes16 scope{};
    std::string target;  // "browser", "page 3", "session <id>" or "release"
  };

  struct Answer {
    nlohmann::json result;
    std::optional<std::string> failure;
    bool throws = false;
  };

  void queue(const std::string& method, nlohmann::json result);
  void queue_failure(const std::string& method, std::string text);
  void queue_throw(const std::string& method, std::string what);
  [[nodiscard]] std::size_t queued(const std::string& method) const;

  // Commands of `method` wait before they answer until release(method).
  void hold(const std::string& method);
  void release(const std::string& method);

  // Runs for every command before it answers.
  std::function<void(const Sent&)> on_send;

  std::set<std::uint32_t> gone;

  [[nodiscard]] std::vector<Sent> sent() const;
  // The methods sent, in order; "" for a release.
  [[nodiscard]] std::vector<std::string> methods() const;
  [[nodiscard]] std::size_t count(std::string_view method) const;

  asio::awaitable<std::expected<nlohmann::json, std::string>> raw(domain::Bytes16 scope,
                                                                  browser::CdpTarget target, std::string method,
                                                                  nlohmann::json params) override;
  asio::awaitable<void> close_scope(domain::Bytes16 scope) override;
  asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(std::uint32_t page) override;
  // Recordings take no captures: "no capture".
  asio::awaitable<std::expected<std::string, std::string>> capture(domain::Bytes16 scope, domain::Bytes16 session,
                                                                   nlohmann::json layout_metrics,
                                                                   bool full_page) override;

 private:
  Answer answer_of(const Sent& sent);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, std::shared_ptr<async::Signal>> held_;
  std::vector<Sent> sent_;
};

}  // namespace tovrin_mcp::har::test
