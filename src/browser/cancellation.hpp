#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/cancellation.hpp"
#include "browser/error.hpp"

namespace tovrin_mcp::browser {

// The cancel signal of one tool call or one script run: the cancellation
// token plus what it records about how browser operations ended because of
// it. The caller that created it cancels it, every browser operation of the
// call reads it, races its waits against it and records how it ended, so the
// caller can tell whether the browser may have acted.
class BrowserCancellation : public async::Cancellation {
 public:
  explicit BrowserCancellation(Private tag) : async::Cancellation(tag) {}

  [[nodiscard]] static std::shared_ptr<BrowserCancellation> create();

  // The most severe outcome recorded so far, or nothing.
  [[nodiscard]] std::optional<BrowserTerminal> terminal() const;

  // Raises the recorded outcome to at least `terminal`. Records nothing while
  // the flag is clear, so the record only describes operations that ended
  // while the cancellation was set.
  void record(BrowserTerminal terminal);

 private:
  std::atomic<std::uint64_t> state_{0};
};

// What every browser operation takes from its caller. Asio has no task-local
// values, so the cancellation of a tool call or script run travels here,
// explicitly; work spawned from a call does not inherit it unless handed a
// context. The caller keeps the context alive until the operation completes.
struct CallContext {
  // May be null: the call cannot be cancelled.
  std::shared_ptr<BrowserCancellation> cancellation;
};

// The failure of an operation whose cancellation won before any request was
// sent: records Cancelled on a set cancellation and always yields Cancelled.
[[nodiscard]] BrowserError cancelled_before_browser_request(const std::shared_ptr<BrowserCancellation>& c);

}  // namespace tovrin_mcp::browser
