/*
 * Keeps a cancellation's recorded outcome in one atomic that only rises. Zero means nothing is
 * recorded, and 1 to 3 read back as Cancelled, DeadlineExceeded and TransportOutcomeUnknown.
 */
#include "browser/cancellation.hpp"

namespace tovrin_mcp::browser {

std::shared_ptr<BrowserCancellation> BrowserCancellation::create() {
  return std::make_shared<BrowserCancellation>(Private{});
}

std::optional<BrowserTerminal> BrowserCancellation::terminal() const {
  switch (state_.load(std::memory_order_acquire)) {
    case 1:
      return BrowserTerminal::Cancelled;
    case 2:
      return BrowserTerminal::DeadlineExceeded;
    case 3:
      return BrowserTerminal::TransportOutcomeUnknown;
    default:
      return std::nullopt;
  }
}

void BrowserCancellation::record(BrowserTerminal terminal) {
  if (!is_cancelled()) return;
  const auto value = static_cast<std::uint64_t>(terminal);
  std::uint64_t seen = state_.load(std::memory_order_acquire);
  // A value not above the stored one leaves it untouched. A failed weak exchange reloads seen and
  // retries, so concurrent recorders end at the highest value.
  while (seen < value && !state_.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
}

BrowserError cancelled_before_browser_request(const std::shared_ptr<BrowserCancellation>& c) {
  // A null cancellation still yields Cancelled; only the record is skipped.
  if (c) c->record(BrowserTerminal::Cancelled);
  return BrowserError::Cancelled;
}

}  // namespace tovrin_mcp::browser
