/*
 * Keeps receive credit for each body stream and for the connection. consume debits both windows
 * and moves the bytes to owed; grant_owed turns owed bytes into grants held as pending until
 * commit_grant moves them into the window. finish_stream drops a stream and flushes the
 * connection's debt.
 */
#include "ipc/v7/credit/receiver_credit.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc::v7::credit {
namespace {

// Grants owed bytes back while at least `threshold` is owed and the window
// has room below the ceiling; each grant is at most the largest increment.
void grant_owed(ReceiverCredit::Window& w, std::uint32_t stream_id, std::uint32_t threshold,
                std::vector<Grant>& out) {
  // Example with threshold 0x8000: window 0x38000, pending 0, owed 0x9000 gives room 0x8000, one
  // grant of 0x8000, and owed 0x1000 then ends the loop.
  while (w.owed >= threshold && w.owed > 0) {
    const std::uint64_t used = std::uint64_t{w.window} + w.pending;
    // Pending counts against the ceiling, so uncommitted grants already use up room.
    if (used >= kWindowCeiling) break;
    const auto room = static_cast<std::uint32_t>(kWindowCeiling - used);
    const std::uint32_t g = std::min({w.owed, room, kLargestGrant});
    w.pending += g;
    w.owed -= g;
    out.push_back({stream_id, g});
  }
}

}  // namespace

bool ReceiverCredit::open_stream(std::uint32_t stream_id) {
  if (stream_id == 0) return false;
  return streams_.try_emplace(stream_id, Window{kInitialStreamWindow, 0, 0}).second;
}

std::expected<std::vector<Grant>, ReceiveError> ReceiverCredit::consume(std::uint32_t stream_id,
                                                                        std::uint32_t n) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::unexpected(ReceiveError::UnknownStream);
  Window& s = it->second;
  // Both windows are checked before any change, so a refusal leaves every amount as it was.
  if (s.window < n || connection_.window < n) return std::unexpected(ReceiveError::InsufficientCredit);
  s.window -= n;
  s.owed += n;
  connection_.window -= n;
  connection_.owed += n;
  std::vector<Grant> grants;
  // Stream grants are produced before the connection grant, giving the order the caller sends them
  // in.
  grant_owed(s, stream_id, kGrantThreshold, grants);
  grant_owed(connection_, 0, kGrantThreshold, grants);
  return grants;
}

bool ReceiverCredit::commit_grant(std::uint32_t stream_id, std::uint32_t increment) {
  Window* w = &connection_;
  if (stream_id != 0) {
    const auto it = streams_.find(stream_id);
    // The stream's window is already gone, so its late grant is accepted without changing
    // anything.
    if (it == streams_.end()) return true;
    w = &it->second;
  }
  if (w->pending < increment) return false;
  w->pending -= increment;
  w->window += increment;
  return true;
}

std::expected<std::vector<Grant>, ReceiveError> ReceiverCredit::finish_stream(std::uint32_t stream_id) {
  // Finishing a stream that is not open, or twice, returns UnknownStream.
  if (streams_.erase(stream_id) == 0) return std::unexpected(ReceiveError::UnknownStream);
  std::vector<Grant> grants;
  // At the end of a body every owed byte goes back, below the threshold too.
  grant_owed(connection_, 0, 1, grants);
  return grants;
}

const ReceiverCredit::Window* ReceiverCredit::stream(std::uint32_t stream_id) const {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace tovrin_mcp::ipc::v7::credit
