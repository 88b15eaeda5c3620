#include "ipc/v7/decoder.hpp"

#include "ipc/profile_binding.hpp"
#include "ipc/v7/byte_order.hpp"

#include <algorithm>
#include <cstring>

namespace tovrin_mcp::ipc::v7 {
namespace {

using namespace byte_order;

enum class Sender : std::uint8_t { Browser, Client, Either };
enum class IdRule : std::uint8_t { Zero, NonZero, Any };

struct KindRule {
  Sender sender;
  IdRule id;
  std::uint32_t min_len;
  std::uint32_t max_len;
  std::uint32_t fixed_len;  // the part of the payload before any variable bytes
};

// Indexed by kind - 1.
constexpr std::array<KindRule, 13> kKindRules = {{
    {Sender::Browser, IdRule::Zero, 80, 80, 80},        // Hello
    {Sender::Client, IdRule::Zero, 128, 128, 128},      // ClientProof
    {Sender::Browser, IdRule::Zero, 16, 16, 16},        // PairingPending
    {Sender::Browser, IdRule::Zero, 32, 2072, 24},      // ConnectionReady
    {Sender::Browser, IdRule::Zero, 4, 4, 4},           // AuthenticationError
    {Sender::Client, IdRule::NonZero, 24, 32792, 24},   // RequestStart
    {Sender::Client, IdRule::NonZero, 9, 61448, 8},     // RequestData
    {Sender::Client, IdRule::NonZero, 48, 48, 48},      // RequestEnd
    {Sender::Browser, IdRule::NonZero, 24, 32792, 24},  // ResponseStart
    {Sender::Browser, IdRule::NonZero, 9, 61448, 8},    // ResponseData
    {Sender::Browser, IdRule::NonZero, 56, 56, 56},     // ResponseEnd
    {Sender::Either, IdRule::NonZero, 8, 8, 8},         // Cancel
    {Sender::Either, IdRule::Any, 8, 8, 8},             // WindowUpdate
}};

const KindRule& rule_of(FrameKind kind) {
  return kKindRules[static_cast<std::size_t>(kind) - 1];
}

template <std::size_t N>
std::array<std::uint8_t, N> load_array(const std::uint8_t* p) {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), p, N);
  return out;
}

std::expected<void, Error> check_declared_body_len(bool terminal, std::uint64_t body_len) {
  if (terminal != (body_len == 0) || body_len > kMaxBodyLen)
    return std::unexpected(Error::InvalidDeclaredBodyLen);
  return {};
}

}  // namespace

std::expected<std::vector<Frame>, Error> Decoder::push(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(*failed_);
  auto frames = decode(bytes);
  if (!frames) failed_ = frames.error();
  return frames;
}

std::expected<std::vector<Frame>, Error> Decoder::decode(std::span<const std::uint8_t> bytes) {
  if (buffered() + bytes.size() > kBufferLimit) return std::unexpected(Error::BufferLimitExceeded);
  std::vector<Frame> frames;
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
  for (;;) {
    if (head_len_ < head_need_) {
      const std::size_t take = std::min(head_need_ - head_len_, left);
      if (take > 0) std::memcpy(head_.data() + head_len_, in, take);
      head_len_ += take;
      in += take;
      left -= take;
      if (head_len_ < head_need_) break;
    }
    if (!header_checked_) {
      // Header checks run as soon as the 16 header bytes are here, before the payload.
      if (auto r = check_header(); !r) return std::unexpected(r.error());
      header_checked_ = true;
      const std::uint32_t fixed = rule_of(kind_).fixed_len;
      head_need_ = kHeaderLen + fixed;
      tail_need_ = payload_len_ - fixed;
      if (tail_need_ > 0) tail_.reserve(tail_need_);
      continue;
    }
    if (tail_.size() < tail_need_) {
      const std::size_t take = std::min(tail_need_ - tail_.size(), left);
      tail_.insert(tail_.end(), in, in + take);
      in += take;
      left -= take;
      if (tail_.size() < tail_need_) break;
    }
    auto frame = decode_payload();
    if (!frame) return std::unexpected(frame.error());
    // A read usually completes a few frames at once (an answer's start, data
    // and end): room for them is made once.
    if (frames.empty()) frames.reserve(4);
    frames.push_back(std::move(*frame));
    start_next_frame();
  }
  return frames;
}

void Decoder::start_next_frame() {
  head_len_ = 0;
  head_need_ = kHeaderLen;
  header_checked_ = false;
  tail_ = {};
  tail_need_ = 0;
}

std::expected<void, Error> Decoder::check_header() {
  const std::uint8_t* h = head_.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), h)) return std::unexpected(Error::BadMagic);
  if (load_u16(h + 4) != kProtocolVersion) return std::unexpected(Error::UnsupportedVersion);
  const std::uint16_t kind = load_u16(h + 6);
  if (kind < 1 || kind > 13) return std::unexpected(Error::InvalidKind);
  kind_ = static_cast<FrameKind>(kind);
  request_id_ = load_u32(h + 8);
  payload_len_ = load_u32(h + 12);
  if (payload_len_ > kMaxPayloadLen) return std::unexpected(Error::PayloadTooLarge);
  const KindRule& rule = rule_of(kind_);
  const Sender own = direction_ == FrameDirection::BrowserToClient ? Sender::Browser : Sender::Client;
  if (rule.sender != Sender::Either && rule.sender != own) return std::unexpected(Error::InvalidDirection);
  if (payload_len_ < rule.min_len || payload_len_ > rule.max_len) {
    return std::unexpected(Error::InvalidPayloadLength);
  }
  if ((rule.id == IdRule::Zero && request_id_ != 0) || (rule.id == IdRule::NonZero && request_id_ == 0)) {
    return std::unexpected(Error::InvalidRequestId);
  }
  return {};
}

// Runs the payload checks of the complete frame in their fixed order. The
// variable bytes are moved into the frame only once every check has passed.
std::expected<Frame, Error> Decoder::decode_payload() {
  const std::uint8_t* p = head_.data() + kHeaderLen;
  const std::uint32_t id = request_id_;
  switch (kind_) {
    case FrameKind::Hello: {
      Hello f{load_array<16>(p), load_array<32>(p + 16), load_array<32>(p + 48)};
      if (!ProfileBinding::create(f.profile_binding)) return std::unexpected(Error::InvalidProfileBinding);
      return f;
    }
    case FrameKind::ClientProof:
      return ClientProof{load_array<16>(p), load_array<32>(p + 16), load_array<16>(p + 48),
                         load_array<64>(p + 64)};
    case FrameKind::PairingPending:
      return PairingPending{load_array<16>(p)};
    case FrameKind::ConnectionReady: {
      const std::uint16_t count = load_u16(p + 22);
      if (payload_len_ != 24 + 8 * std::uint32_t{count}) return std::unexpected(Error::InvalidPayloadLength);
      ConnectionReady f{load_array<16>(p), load_u32(p + 16), load_u16(p + 20), {}};
      f.catalog.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = tail_.data() + 8 * i;
        f.catalog.push_back({load_u16(e), load_u16(e + 2), load_u32(e + 4)});
      }
      if (auto r = check_connection_ready(f); !r) return std::unexpected(r.error());
      return f;
    }
    case FrameKind::AuthenticationError: {
      const std::uint32_t code = load_u32(p);
      if (code < 1 || code > 5) return std::unexpected(Error::InvalidAuthenticationErrorCode);
      return AuthenticationError{code};
    }
    case FrameKind::RequestStart: {
      const std::uint16_t flags = load_u16(p + 4);
      if (flags > 1) return std::unexpected(Error::InvalidFlags);
      if (load_u16(p + 6) != 0) return std::unexpected(Error::InvalidReservedBits);
      if (std::uint64_t{load_u32(p + 12)} + 24 != payload_len_)
        return std::unexpected(Error::InvalidPayloadLength);
      const std::uint64_t body_len = load_u64(p + 16);
      if (auto r = check_declared_body_len(flags == 1, body_len); !r) return std::unexpected(r.error());
      return RequestStart{id,       load_u16(p),     load_u16(p + 2), flags == 1, load_u32(p + 8),
                          body_len, std::move(tail_)};
    }
    case FrameKind::RequestData:
    case FrameKind::ResponseData: {
      if (load_u32(p + 4) != 0) return std::unexpected(Error::InvalidReservedBits);
      if (kind_ == FrameKind::RequestData) return RequestData{id, load_u32(p), std::move(tail_)};
      return ResponseData{id, load_u32(p), std::move(tail_)};
    }
    case FrameKind::RequestEnd: {
      if (load_u32(p + 4) != 0) return std::unexpected(Error::InvalidReservedBits);
      return RequestEnd{id, load_u32(p), load_u64(p + 8), load_array<32>(p + 16)};
    }
    case FrameKind::ResponseStart: {
      const std::uint16_t status = load_u16(p);
      if (status > 4) return std::unexpected(Error::InvalidStatus);
      const std::uint16_t flags = load_u16(p + 2);
      if (flags > 1) return std::unexpected(Error::InvalidFlags);
      const std::uint32_t error_code = load_u32(p + 8);
      if (!is_valid_status_error_code(status, error_code))
        return std::unexpected(Error::InvalidStatusErrorCode);
      const std::uint32_t metadata_len = load_u32(p + 12);
      if (std::uint64_t{metadata_len} + 24 != payload_len_)
        return std::unexpected(Error::InvalidPayloadLength);
      const bool terminal = flags == 1;
      if (status != 0 && (!terminal || metadata_len != 0)) {
        return std::unexpected(Error::InvalidResponseStartTerminality);
      }
      const std::uint64_t body_len = load_u64(p + 16);
      if (auto r = check_declared_body_len(terminal, body_len); !r) return std::unexpected(r.error());
      return ResponseStart{id,         status,   terminal,        load_u16(p + 4), load_u16(p + 6),
                           error_code, body_len, std::move(tail_)};
    }
    case FrameKind::ResponseEnd: {
      const std::uint16_t status = load_u16(p);
      if (status > 4) return std::unexpected(Error::InvalidStatus);
      if (load_u16(p + 2) != 0) return std::unexpected(Error::InvalidReservedBits);
      const std::uint32_t error_code = load_u32(p + 4);
      if (!is_valid_status_error_code(status, error_code))
        return std::unexpected(Error::InvalidStatusErrorCode);
      if (load_u32(p + 12) != 0) return std::unexpected(Error::InvalidReservedBits);
      return ResponseEnd{id, status, error_code, load_u32(p + 8), load_u64(p + 16), load_array<32>(p + 24)};
    }
    case FrameKind::Cancel: {
      const std::uint16_t reason = load_u16(p);
      if (reason < 1 || reason > 4) return std::unexpected(Error::InvalidCancelReason);
      if (load_u16(p + 2) != 0 || load_u32(p + 4) != 0) return std::unexpected(Error::InvalidReservedBits);
      return Cancel{id, reason};
    }
    case FrameKind::WindowUpdate: {
      if (p[1] != 0 || p[2] != 0 || p[3] != 0) return std::unexpected(Error::InvalidReservedBits);
      if (p[0] > 1) return std::unexpected(Error::InvalidWindowUpdateDirection);
      const std::uint32_t increment = load_u32(p + 4);
      if (increment < 1 || increment > kMaxWindowIncrement) {
        return std::unexpected(Error::InvalidWindowUpdateIncrement);
      }
      const auto direction = static_cast<FrameDirection>(p[0]);
      if (direction != direction_) return std::unexpected(Error::InvalidDirection);
      return WindowUpdate{id, direction, increment};
    }
  }
  return std::unexpected(Error::InvalidKind);  // unreachable: the header check admits kinds 1..=13 only
}

}  // namespace tovrin_mcp::ipc::v7
