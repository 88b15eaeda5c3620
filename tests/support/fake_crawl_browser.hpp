#pragma once

// A background::CdpRoad that answers from a script: answers queued per method come
// first, one per command, then a default (an empty object). Every command,
// scope release and capture is logged.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background/cdp_road.hpp"

namespace tovrin_mcp::test {

class FakeCrawlBrowser : public background::CdpRoad {
 public:
  struct Sent {
    domain::Bytes16 scope{};
    std::optional<domain::Bytes16> session;
    std::string method;  // "close_scope" and "capture" for those calls
    nlohmann::json params;
  };

  // The next command of `method` answers this (a result or a failure text).
  void queue(const std::string& method, background::CdpOutcome outcome);
  void queue_capture(std::expected<std::string, std::string> outcome);

  [[nodiscard]] std::vector<Sent> sent() const;
  // The methods of the commands sent, in order.
  [[nodiscard]] std::vector<std::string> methods() const;
  // How many commands of `method` were sent.
  [[nodiscard]] std::size_t count(std::string_view method) const;

  // Answers a command that has nothing queued when it gives an outcome (not
  // under the fake's lock; may touch the test's state).
  std::function<std::optional<background::CdpOutcome>(const Sent&)> respond;
  // Awaited before every command is answered, when set: a test's model of
  // the connection (slots, answers that wait for other commands).
  std::function<asio::awaitable<void>(const Sent&)> hold;

  // A command to a session is logged with that session, one to the browser
  // without.
  asio::awaitable<background::CdpOutcome> raw(domain::Bytes16 scope, browser::CdpTarget target, std::string method,
                                         nlohmann::json params) override;
  // Crawls name no pages: "no page".
  asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(std::uint32_t page) override;
  asio::awaitable<void> close_scope(domain::Bytes16 scope) override;
  asio::awaitable<std::expected<std::string, std::string>> capture(domain::Bytes16 scope,
                                                                   domain::Bytes16 session,
                                                                   nlohmann::json layout_metrics,
                                                                   bool full_page) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<background::CdpOutcome>> queued_;
  std::deque<std::expected<std::string, std::string>> captures_;
  std::vector<Sent> sent_;
};

}  // namespace tovrin_mcp::test
