/*
 * Keeps send credit for each request stream and for the connection. reserve moves bytes from
 * window to reserved on both; afterwards commit_reserved drops them once sent or release_reserved
 * returns them to the window. apply_grant grows a window from a browser WindowUpdate, refusing one
 * that would take window plus reserved past kWindowCeiling.
 */
#include "ipc/v7/credit/sender_credit.hpp"

#include <algorithm>
#include <limits>

namespace tovrin_mcp::ipc::v7::credit {
namespace {

// Clamps at zero instead of wrapping when more is committed than was reserved.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}

std::expected<void, GrantError> grow(SenderCredit::Window& w, std::uint32_t increment) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t window = std::uint64_t{w.window} + increment;
  // Sums are taken in 64 bits so the check itself cannot wrap; overflow is tested first, so it
  // wins over the ceiling error.
  if (window > kU32Max || window + w.reserved > kU32Max) return std::unexpected(GrantError::Overflow);
  // Example: window 0x30000, reserved 0x8000, increment 0x10000 sums to 0x48000, above 0x40000,
  // and is refused with the window unchanged.
  if (window + w.reserved > kWindowCeiling) return std::unexpected(GrantError::ExceedsWindowLimit);
  w.window = static_cast<std::uint32_t>(window);
  return {};
}

}  // namespace

bool SenderCredit::open_stream(std::uint32_t stream_id) {
  if (stream_id == 0) return false;
  return streams_.try_emplace(stream_id, Window{kInitialStreamWindow, 0}).second;
}

bool SenderCredit::close_stream(std::uint32_t stream_id) {
  return streams_.erase(stream_id) == 1;
}

std::expected<void, SpendError> SenderCredit::reserve(std::uint32_t stream_id, std::uint32_t n) {
  if (n == 0) return std::unexpected(SpendError::ZeroAmount);
  // One reservation covers at most one data frame, 0xF000 bytes.
  if (n > kLargestSpend) return std::unexpected(SpendError::ExceedsFrameLimit);
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::unexpected(SpendError::UnknownStream);
  Window& s = it->second;
  // Both windows must cover n and are checked before any change, so a refusal alters nothing.
  if (n > s.window || connection_.window < n) return std::unexpected(SpendError::InsufficientCredit);
  connection_.window -= n;
  connection_.reserved += n;
  s.window -= n;
  s.reserved += n;
  return {};
}

void SenderCredit::commit_reserved(std::uint32_t stream_id, std::uint32_t n) {
  // The connection's reservation shrinks even when the stream has already been closed.
  connection_.reserved = saturating_sub(connection_.reserved, n);
  if (const auto it = streams_.find(stream_id); it != streams_.end()) {
    it->second.reserved = saturating_sub(it->second.reserved, n);
  }
}

void SenderCredit::release_reserved(std::uint32_t stream_id, std::uint32_t n) {
  const auto give_back = [n](Window& w) {
    // Never returns more than is reserved: reserved 100 and n 150 gives back 100.
    const std::uint32_t back = std::min(w.reserved, n);
    w.reserved -= back;
    w.window += back;
  };
  give_back(connection_);
  if (const auto it = streams_.find(stream_id); it != streams_.end()) give_back(it->second);
}

std::expected<void, GrantError> SenderCredit::apply_grant(std::uint32_t stream_id, std::uint32_t increment) {
  // Increments of 0 or above 0x10000 are refused before any lookup, for the connection too.
  if (increment == 0 || increment > kLargestGrant) return std::unexpected(GrantError::InvalidIncrement);
  if (stream_id == 0) return grow(connection_, increment);
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::unexpected(GrantError::UnknownStream);
  return grow(it->second, increment);
}

const SenderCredit::Window* SenderCredit::stream(std::uint32_t stream_id) const {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

std::uint32_t SenderCredit::sendable(std::uint32_t stream_id) const {
  const Window* s = stream(stream_id);
  // The smaller of stream and connection window, 0 for an unknown stream: 0x10000 and 0x2000 give
  // 0x2000.
  return s == nullptr ? 0 : std::min(s->window, connection_.window);
}

}  // namespace tovrin_mcp::ipc::v7::credit
