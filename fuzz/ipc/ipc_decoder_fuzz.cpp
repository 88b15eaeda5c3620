// Decoder fuzz target. The first input byte picks the decoder direction and
// seeds the split points; the rest is the byte stream. Besides not crashing,
// the decoder must agree with itself: the stream pushed whole and pushed in
// pieces gives the same frames or the same error, and re-encoding the frames
// reproduces exactly the bytes they were decoded from.

#include "check.hpp"

#include "ipc/v7/decoder.hpp"
#include "ipc/v7/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

using tovrin_mcp::ipc::v7::Decoder;
using tovrin_mcp::ipc::v7::Frame;
using tovrin_mcp::ipc::v7::FrameDirection;

using tovrin_mcp::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size - 1 > Decoder::kBufferLimit) return 0;
  const std::uint8_t control = data[0];
  const auto direction =
      (control & 1) != 0 ? FrameDirection::ClientToBrowser : FrameDirection::BrowserToClient;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  Decoder whole(direction);
  const auto all_at_once = whole.push(stream);

  Decoder pieces(direction);
  std::vector<Frame> frames;
  std::optional<tovrin_mcp::ipc::v7::Error> error;
  std::uint32_t rng = control * 2654435761u + 1;
  for (std::size_t at = 0; at < stream.size() && !error;) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + (rng >> 16) % 97);
    auto got = pieces.push(stream.subspan(at, piece));
    if (!got) {
      error = got.error();
    } else {
      for (auto& f : *got) frames.push_back(std::move(f));
    }
    at += piece;
  }

  if (!all_at_once) {
    check(error.has_value() && *error == all_at_once.error());
    return 0;
  }
  check(!error.has_value());
  check(*all_at_once == frames);
  check(whole.buffered() == pieces.buffered());

  std::vector<std::uint8_t> reencoded;
  for (const auto& f : frames) {
    const auto bytes = f.encode();
    check(bytes.has_value());
    reencoded.insert(reencoded.end(), bytes->begin(), bytes->end());
  }
  check(reencoded.size() + whole.buffered() == stream.size());
  check(std::equal(reencoded.begin(), reencoded.end(), stream.begin()));
  return 0;
}
