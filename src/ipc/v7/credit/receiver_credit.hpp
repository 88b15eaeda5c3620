#pragma once

#include "ipc/v7/credit/limits.hpp"

#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

namespace tovrin_mcp::ipc::v7::credit {

enum class ReceiveError : std::uint8_t { UnknownStream, InsufficientCredit };

// The client's credit for the response bodies the browser sends. Consumed
// bytes are owed back to the browser and granted in WindowUpdate frames once
// enough has accumulated; a grant counts towards the window only when it is
// committed (once the browser may have received it). Every refusal leaves all
// amounts unchanged.
class ReceiverCredit {
 public:
  struct Window {
    std::uint32_t window = 0;   // bytes the browser may still send as far as committed grants go
    std::uint32_t pending = 0;  // granted but not yet committed
    std::uint32_t owed = 0;     // consumed and not yet granted back
    friend bool operator==(const Window&, const Window&) = default;
  };

  // Adds a body stream with the initial stream window; false when it is
  // already open or is stream 0 (the connection, which is never opened).
  [[nodiscard]] bool open_stream(std::uint32_t stream_id);

  // Accounts for `n` received data bytes on an open stream and returns the
  // grants now due, stream grants first, in the order they must be sent.
  [[nodiscard]] std::expected<std::vector<Grant>, ReceiveError> consume(std::uint32_t stream_id,
                                                                        std::uint32_t n);

  // Moves a sent grant from pending to window. False when the pending amount
  // is smaller than the increment; a stream no longer open is accepted as is.
  [[nodiscard]] bool commit_grant(std::uint32_t stream_id, std::uint32_t increment);

  // Removes a stream at the end of its body (dropping what it still owed) and
  // returns connection grants for everything the connection owes, room permitting.
  [[nodiscard]] std::expected<std::vector<Grant>, ReceiveError> finish_stream(std::uint32_t stream_id);

  [[nodiscard]] const Window& connection() const { return connection_; }
  // Nullptr when the stream is not open.
  [[nodiscard]] const Window* stream(std::uint32_t stream_id) const;

 private:
  Window connection_{kInitialConnectionWindow, 0, 0};
  std::unordered_map<std::uint32_t, Window> streams_;
};

}  // namespace tovrin_mcp::ipc::v7::credit
