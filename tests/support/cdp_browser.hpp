#pragma once

// A FakeBrowser whose raw CDP commands answer like a small browser and are
// logged with their method, params, scope and target kind. The persistent
// scope's commands answer by default ("Target.attachToBrowserTarget" gives a
// session, "Target.getTargets" an empty list, "TovrinMcp.configureEvents"
// {}, "TovrinMcp.drainEvents" an empty batch, a release of a scope {});
// answers queued for a method come first, one per command.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "domain/json.hpp"

#include "support/fake_browser.hpp"

namespace tovrin_mcp::test {

class CdpBrowser : public FakeBrowser {
 public:
  struct Sent {
    std::string method;  // empty for the release of a scope
    nlohmann::json params;
    domain::Bytes16 scope{};
    std::string target;  // "browser", "page", "session" or "release"
  };

  // A result, or a protocol error with this message.
  struct Answer {
    nlohmann::json result;
    std::optional<std::string> error;
  };

  void queue(const std::string& method, Answer answer) {
    const std::lock_guard lock(mutex_);
    queued_[method].push_back(std::move(answer));
  }
  void queue_error(const std::string& method, std::string message) {
    queue(method, Answer{nullptr, std::move(message)});
  }

  // Runs inside every raw CDP command before it answers (not under the
  // fake's lock); may suspend.
  std::function<asio::awaitable<void>(const Sent&)> during;
  // What open_request_limit() answers.
  std::optional<std::size_t> open_limit;
  [[nodiscard]] std::optional<std::size_t> open_request_limit() const override { return open_limit; }

  [[nodiscard]] std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  // The methods sent since the last call.
  std::vector<std::string> take_methods() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = taken_; i < sent_.size(); ++i) out.push_back(sent_[i].method);
    taken_ = sent_.size();
    return out;
  }

  browser::BrowserTask<browser::CdpSuccess> raw_cdp(const browser::CallContext&,
                                                    browser::CdpRequest request) override {
    static const char* const kKinds[] = {"browser", "page", "session", "release"};
    Sent sent{request.method, request.params, request.scope_id, kKinds[request.target.index()]};
    std::optional<Answer> answer;
    {
      const std::lock_guard lock(mutex_);
      sent_.push_back(sent);
      auto& waiting = queued_[request.method];
      if (!waiting.empty()) {
        answer = std::move(waiting.front());
        waiting.pop_front();
      }
    }
    if (during) co_await during(sent);
    if (!answer) answer = builtin(request.method);
    browser::CdpSuccess success;
    if (answer->error) {
      success.result = browser::CdpProtocolError{-32000, *answer->error, std::nullopt};
    } else {
      success.result = browser::CdpCommandResult{std::move(answer->result)};
    }
    co_return success;
  }

 private:
  static Answer builtin(const std::string& method) {
    if (method == "Target.attachToBrowserTarget") {
      return {nlohmann::json{{"sessionId", "0123456789ABCDEF0123456789ABCDEF"}}, std::nullopt};
    }
    if (method == "Target.getTargets") return {nlohmann::json{{"targetInfos", nlohmann::json::array()}}, std::nullopt};
    if (method == "TovrinMcp.drainEvents") {
      return {nlohmann::json{{"dropped", 0}, {"events", nlohmann::json::array()}, {"remaining", 0}}, std::nullopt};
    }
    return {nlohmann::json::object(), std::nullopt};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::vector<Sent> sent_;
  std::size_t taken_ = 0;
};

}  // namespace tovrin_mcp::test
