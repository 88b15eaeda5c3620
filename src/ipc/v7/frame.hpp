#pragma once

#include "ipc/v7/catalog.hpp"
#include "ipc/v7/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

// Protocol version 7: every frame is a 16-byte big-endian header
// (magic "TMCP", version, kind, request id, payload length) and a payload
// whose layout depends on the kind.
namespace tovrin_mcp::ipc::v7 {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'M', 'C', 'P'};
inline constexpr std::uint16_t kProtocolVersion = 7;
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::uint32_t kMaxPayloadLen = 0x10000;
inline constexpr std::uint32_t kMaxMetadataLen = 0x8000;
inline constexpr std::uint32_t kMaxDataLen = 0xF000;
inline constexpr std::uint64_t kMaxBodyLen = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxCatalogEntries = 256;
inline constexpr std::uint16_t kMaxConcurrentRequests = 32;
inline constexpr std::uint32_t kMaxWindowIncrement = 0x10000;

enum class FrameDirection : std::uint8_t {
  BrowserToClient = 0,
  ClientToBrowser = 1,
};

enum class FrameKind : std::uint16_t {
  Hello = 1,
  ClientProof = 2,
  PairingPending = 3,
  ConnectionReady = 4,
  AuthenticationError = 5,
  RequestStart = 6,
  RequestData = 7,
  RequestEnd = 8,
  ResponseStart = 9,
  ResponseData = 10,
  ResponseEnd = 11,
  Cancel = 12,
  WindowUpdate = 13,
};

using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// Kinds 1 to 5 belong to the handshake and carry no request id.

struct Hello {
  Id16 hello_id{};
  Bytes32 profile_binding{};  // refused by the decoder when all zero
  Bytes32 challenge{};
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct ClientProof {
  Id16 pairing_id{};
  Bytes32 public_key{};
  Id16 client_nonce{};
  Signature signature{};
  friend bool operator==(const ClientProof&, const ClientProof&) = default;
};

struct PairingPending {
  Id16 pending_id{};
  friend bool operator==(const PairingPending&, const PairingPending&) = default;
};

struct ConnectionReady {
  Id16 connection_id{};
  std::uint32_t feature_flags = 0;
  std::uint16_t max_concurrent_requests = 0;
  std::vector<OperationCatalogEntry> catalog;

  // The catalog acceptance test a ready frame must pass before the connection is used.
  [[nodiscard]] std::expected<void, Error> require_p60_catalog() const {
    return v7::require_p60_catalog(feature_flags, catalog);
  }
  friend bool operator==(const ConnectionReady&, const ConnectionReady&) = default;
};

struct AuthenticationError {
  std::uint32_t code = 0;  // 1..=5, meaning is the browser's
  friend bool operator==(const AuthenticationError&, const AuthenticationError&) = default;
};

struct RequestStart {
  std::uint32_t request_id = 0;
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  bool terminal = false;  // the start frame is the whole request
  std::uint32_t deadline_ms = 0;
  std::uint64_t body_len = 0;
  std::vector<std::uint8_t> metadata;
  friend bool operator==(const RequestStart&, const RequestStart&) = default;
};

struct RequestData {
  std::uint32_t request_id = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RequestData&, const RequestData&) = default;
};

struct RequestEnd {
  std::uint32_t request_id = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t total_len = 0;
  Digest digest{};
  friend bool operator==(const RequestEnd&, const RequestEnd&) = default;
};

struct ResponseStart {
  std::uint32_t request_id = 0;
  std::uint16_t status = 0;
  bool terminal = false;
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t error_code = 0;
  std::uint64_t body_len = 0;
  std::vector<std::uint8_t> metadata;
  friend bool operator==(const ResponseStart&, const ResponseStart&) = default;
};

struct ResponseData {
  std::uint32_t request_id = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const ResponseData&, const ResponseData&) = default;
};

struct ResponseEnd {
  std::uint32_t request_id = 0;
  std::uint16_t status = 0;
  std::uint32_t error_code = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t total_len = 0;
  Digest digest{};
  friend bool operator==(const ResponseEnd&, const ResponseEnd&) = default;
};

// Reasons the client sends: 1 caller gave up, 2 deadline passed, 4 body source failed.
struct Cancel {
  std::uint32_t request_id = 0;
  std::uint16_t reason = 0;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

struct WindowUpdate {
  std::uint32_t request_id = 0;  // the credited stream; 0 is the whole connection
  FrameDirection direction = FrameDirection::BrowserToClient;  // the sender's direction
  std::uint32_t increment = 0;
  friend bool operator==(const WindowUpdate&, const WindowUpdate&) = default;
};

// Status and error code pairs shared by ResponseStart and ResponseEnd.
[[nodiscard]] bool is_valid_status_error_code(std::uint16_t status, std::uint32_t error_code);

// The field rules of a ConnectionReady frame, shared by encoder and decoder:
// connection id not all zero, 1..=32 concurrent requests, 1..=256 entries with
// non-zero versions and non-zero, strictly increasing operations.
[[nodiscard]] std::expected<void, Error> check_connection_ready(const ConnectionReady& frame);

// One frame of any kind. The alternatives are in kind order, so the kind is
// the variant index plus one.
class Frame {
 public:
  using Variant =
      std::variant<Hello, ClientProof, PairingPending, ConnectionReady, AuthenticationError, RequestStart,
                   RequestData, RequestEnd, ResponseStart, ResponseData, ResponseEnd, Cancel, WindowUpdate>;

  template <typename Body>
  requires std::is_constructible_v<Variant, Body&&> &&
      (!std::is_same_v<std::remove_cvref_t<Body>, Frame>)Frame(Body&& body)
      : body_(std::forward<Body>(body)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] FrameKind kind() const { return static_cast<FrameKind>(body_.index() + 1); }

  // The request id field of the header: 0 for the handshake kinds.
  [[nodiscard]] std::uint32_t request_id() const;

  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&body_);
  }
  template <typename T>
  [[nodiscard]] T* get_if() {
    return std::get_if<T>(&body_);
  }

  [[nodiscard]] const Variant& variant() const& { return body_; }
  [[nodiscard]] Variant& variant() & { return body_; }
  [[nodiscard]] Variant&& variant() && { return std::move(body_); }

  // The whole frame, header and payload, in one buffer allocated with exactly
  // its final size; or the first per-kind rule the frame breaks.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode() const;

  friend bool operator==(const Frame&, const Frame&) = default;

 private:
  Variant body_;
};

}  // namespace tovrin_mcp::ipc::v7
