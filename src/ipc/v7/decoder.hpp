#pragma once

#include "ipc/v7/error.hpp"
#include "ipc/v7/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace tovrin_mcp::ipc::v7 {

// Incremental decoder of one direction of a connection's byte stream.
//
// Incoming bytes are copied once, straight to where the decoded frame keeps
// them: the header and the fixed part of the payload into a small array, the
// variable part (metadata, data, catalog) into a vector reserved at its exact
// size once the header is known, which then becomes the frame's own buffer.
// Nothing is ever erased from the front of a buffer; between calls the decoder
// holds only the bytes of the frame not yet complete.
class Decoder {
 public:
  // Bytes already held plus the bytes of one push may not exceed this.
  static constexpr std::size_t kBufferLimit = 0x40000;

  explicit Decoder(FrameDirection direction) : direction_(direction) {}

  // Takes the next received bytes and returns every frame they complete, in
  // arrival order (possibly none), or the first error. On an error the frames
  // completed earlier in the same call are discarded and the stream is dead:
  // every later push reports the same error again.
  [[nodiscard]] std::expected<std::vector<Frame>, Error> push(std::span<const std::uint8_t> bytes);

  // Bytes of the incomplete frame held between calls.
  [[nodiscard]] std::size_t buffered() const { return head_len_ + tail_.size(); }

  [[nodiscard]] FrameDirection direction() const { return direction_; }

 private:
  // The largest fixed payload part of any kind (ClientProof).
  static constexpr std::size_t kMaxFixedLen = 128;

  [[nodiscard]] std::expected<std::vector<Frame>, Error> decode(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, Error> check_header();
  [[nodiscard]] std::expected<Frame, Error> decode_payload();
  void start_next_frame();

  FrameDirection direction_;
  std::optional<Error> failed_;
  std::array<std::uint8_t, kHeaderLen + kMaxFixedLen> head_{};  // header, then the fixed payload part
  std::size_t head_len_ = 0;
  std::size_t head_need_ = kHeaderLen;
  bool header_checked_ = false;
  FrameKind kind_ = FrameKind::Hello;
  std::uint32_t request_id_ = 0;
  std::uint32_t payload_len_ = 0;
  std::vector<std::uint8_t> tail_;  // the variable payload part
  std::size_t tail_need_ = 0;
};

}  // namespace tovrin_mcp::ipc::v7
