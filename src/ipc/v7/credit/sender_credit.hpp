#pragma once

#include "ipc/v7/credit/limits.hpp"

#include <cstdint>
#include <expected>
#include <unordered_map>

namespace tovrin_mcp::ipc::v7::credit {

enum class SpendError : std::uint8_t { ZeroAmount, ExceedsFrameLimit, UnknownStream, InsufficientCredit };
enum class GrantError : std::uint8_t { InvalidIncrement, Overflow, ExceedsWindowLimit, UnknownStream };

// The browser's credit for the request bodies the client sends. Bytes of a
// data frame are reserved when the frame is produced and committed once the
// writer has written it. Every refusal leaves all amounts unchanged.
class SenderCredit {
 public:
  struct Window {
    std::uint32_t window = 0;    // bytes that may still be sent
    std::uint32_t reserved = 0;  // bytes produced but not yet acknowledged as written
    friend bool operator==(const Window&, const Window&) = default;
  };

  // Adds a body stream with the initial stream window; false when it is
  // already open or is stream 0 (the connection, which is never opened).
  [[nodiscard]] bool open_stream(std::uint32_t stream_id);
  // False when the stream is not open.
  bool close_stream(std::uint32_t stream_id);
  [[nodiscard]] bool is_open(std::uint32_t stream_id) const { return streams_.contains(stream_id); }

  // Takes `n` bytes of credit for one data frame on an open stream.
  [[nodiscard]] std::expected<void, SpendError> reserve(std::uint32_t stream_id, std::uint32_t n);
  // Releases `n` reserved bytes once the frame carrying them was written.
  void commit_reserved(std::uint32_t stream_id, std::uint32_t n);
  // Gives `n` reserved bytes back to the windows: the frame they were taken
  // for was never built (its body could not be read).
  void release_reserved(std::uint32_t stream_id, std::uint32_t n);
  // A WindowUpdate received from the browser; stream 0 credits the connection.
  [[nodiscard]] std::expected<void, GrantError> apply_grant(std::uint32_t stream_id, std::uint32_t increment);

  [[nodiscard]] const Window& connection() const { return connection_; }
  // Nullptr when the stream is not open.
  [[nodiscard]] const Window* stream(std::uint32_t stream_id) const;
  // The most that may be sent on the stream now: the smaller of its window
  // and the connection's; 0 when the stream is not open.
  [[nodiscard]] std::uint32_t sendable(std::uint32_t stream_id) const;

 private:
  Window connection_{kInitialConnectionWindow, 0};
  std::unordered_map<std::uint32_t, Window> streams_;
};

}  // namespace tovrin_mcp::ipc::v7::credit
