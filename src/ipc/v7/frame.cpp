#include "ipc/v7/frame.hpp"

#include "ipc/v7/byte_order.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc::v7 {
namespace {

using namespace byte_order;

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

std::expected<void, Error> check_body_len(bool terminal, std::uint64_t body_len) {
  if (body_len > kMaxBodyLen || terminal != (body_len == 0))
    return std::unexpected(Error::InvalidDeclaredBodyLen);
  return {};
}

std::expected<void, Error> check_request_id(std::uint32_t request_id) {
  if (request_id == 0) return std::unexpected(Error::InvalidRequestId);
  return {};
}

std::expected<void, Error> check_data(std::uint32_t request_id, const std::vector<std::uint8_t>& data) {
  if (auto r = check_request_id(request_id); !r) return r;
  if (data.empty() || data.size() > kMaxDataLen) return std::unexpected(Error::InvalidDataLen);
  return {};
}

// The per-kind checks of the encoder, in the order they are applied.
std::expected<void, Error> check(const Frame::Variant& body) {
  return std::visit(Overloaded{
                        [](const ConnectionReady& f) { return check_connection_ready(f); },
                        [](const RequestStart& f) -> std::expected<void, Error> {
                          if (auto r = check_request_id(f.request_id); !r) return r;
                          if (auto r = check_body_len(f.terminal, f.body_len); !r) return r;
                          if (f.metadata.size() > kMaxMetadataLen)
                            return std::unexpected(Error::InvalidMetadataLen);
                          return {};
                        },
                        [](const RequestData& f) { return check_data(f.request_id, f.data); },
                        [](const ResponseData& f) { return check_data(f.request_id, f.data); },
                        [](const RequestEnd& f) { return check_request_id(f.request_id); },
                        [](const Cancel& f) { return check_request_id(f.request_id); },
                        [](const ResponseStart& f) -> std::expected<void, Error> {
                          if (auto r = check_request_id(f.request_id); !r) return r;
                          if (!is_valid_status_error_code(f.status, f.error_code)) {
                            return std::unexpected(Error::InvalidStatusErrorCode);
                          }
                          if (f.status != 0 && (!f.terminal || !f.metadata.empty())) {
                            return std::unexpected(Error::InvalidResponseStartTerminality);
                          }
                          if (auto r = check_body_len(f.terminal, f.body_len); !r) return r;
                          if (f.metadata.size() > kMaxMetadataLen)
                            return std::unexpected(Error::InvalidMetadataLen);
                          return {};
                        },
                        [](const ResponseEnd& f) -> std::expected<void, Error> {
                          if (auto r = check_request_id(f.request_id); !r) return r;
                          if (!is_valid_status_error_code(f.status, f.error_code)) {
                            return std::unexpected(Error::InvalidStatusErrorCode);
                          }
                          return {};
                        },
                        [](const WindowUpdate& f) -> std::expected<void, Error> {
                          if (f.increment == 0 || f.increment > kMaxWindowIncrement) {
                            return std::unexpected(Error::InvalidWindowUpdateIncrement);
                          }
                          return {};
                        },
                        [](const auto&) -> std::expected<void, Error> { return {}; },
                    },
                    body);
}

// Payload length of a frame that passed its checks; always at most 65536.
std::uint32_t payload_len(const Frame::Variant& body) {
  const auto len = std::visit(Overloaded{
                                  [](const Hello&) -> std::size_t { return 80; },
                                  [](const ClientProof&) -> std::size_t { return 128; },
                                  [](const PairingPending&) -> std::size_t { return 16; },
                                  [](const ConnectionReady& f) { return 24 + 8 * f.catalog.size(); },
                                  [](const AuthenticationError&) -> std::size_t { return 4; },
                                  [](const RequestStart& f) { return 24 + f.metadata.size(); },
                                  [](const RequestData& f) { return 8 + f.data.size(); },
                                  [](const RequestEnd&) -> std::size_t { return 48; },
                                  [](const ResponseStart& f) { return 24 + f.metadata.size(); },
                                  [](const ResponseData& f) { return 8 + f.data.size(); },
                                  [](const ResponseEnd&) -> std::size_t { return 56; },
                                  [](const Cancel&) -> std::size_t { return 8; },
                                  [](const WindowUpdate&) -> std::size_t { return 8; },
                              },
                              body);
  return static_cast<std::uint32_t>(len);
}

void write_payload(std::vector<std::uint8_t>& out, const Frame::Variant& body) {
  std::visit(Overloaded{
                 [&](const Hello& f) {
                   append_bytes(out, f.hello_id);
                   append_bytes(out, f.profile_binding);
                   append_bytes(out, f.challenge);
                 },
                 [&](const ClientProof& f) {
                   append_bytes(out, f.pairing_id);
                   append_bytes(out, f.public_key);
                   append_bytes(out, f.client_nonce);
                   append_bytes(out, f.signature);
                 },
                 [&](const PairingPending& f) { append_bytes(out, f.pending_id); },
                 [&](const ConnectionReady& f) {
                   append_bytes(out, f.connection_id);
                   append_u32(out, f.feature_flags);
                   append_u16(out, f.max_concurrent_requests);
                   append_u16(out, static_cast<std::uint16_t>(f.catalog.size()));
                   for (const auto& e : f.catalog) {
                     append_u16(out, e.operation);
                     append_u16(out, e.version);
                     append_u32(out, e.operation_class);
                   }
                 },
                 [&](const AuthenticationError& f) { append_u32(out, f.code); },
                 [&](const RequestStart& f) {
                   append_u16(out, f.operation);
                   append_u16(out, f.version);
                   append_u16(out, f.terminal ? 1 : 0);
                   append_u16(out, 0);
                   append_u32(out, f.deadline_ms);
                   append_u32(out, static_cast<std::uint32_t>(f.metadata.size()));
                   append_u64(out, f.body_len);
                   append_bytes(out, f.metadata);
                 },
                 [&](const RequestData& f) {
                   append_u32(out, f.sequence);
                   append_u32(out, 0);
                   append_bytes(out, f.data);
                 },
                 [&](const RequestEnd& f) {
                   append_u32(out, f.chunk_count);
                   append_u32(out, 0);
                   append_u64(out, f.total_len);
                   append_bytes(out, f.digest);
                 },
                 [&](const ResponseStart& f) {
                   append_u16(out, f.status);
                   append_u16(out, f.terminal ? 1 : 0);
                   append_u16(out, f.operation);
                   append_u16(out, f.version);
                   append_u32(out, f.error_code);
                   append_u32(out, static_cast<std::uint32_t>(f.metadata.size()));
                   append_u64(out, f.body_len);
                   append_bytes(out, f.metadata);
                 },
                 [&](const ResponseData& f) {
                   append_u32(out, f.sequence);
                   append_u32(out, 0);
                   append_bytes(out, f.data);
                 },
                 [&](const ResponseEnd& f) {
                   append_u16(out, f.status);
                   append_u16(out, 0);
                   append_u32(out, f.error_code);
                   append_u32(out, f.chunk_count);
                   append_u32(out, 0);
                   append_u64(out, f.total_len);
                   append_bytes(out, f.digest);
                 },
                 [&](const Cancel& f) {
                   append_u16(out, f.reason);
                   append_u16(out, 0);
                   append_u32(out, 0);
                 },
                 [&](const WindowUpdate& f) {
                   append_u8(out, static_cast<std::uint8_t>(f.direction));
                   append_u8(out, 0);
                   append_u16(out, 0);
                   append_u32(out, f.increment);
                 },
             },
             body);
}

}  // namespace

std::expected<void, Error> check_connection_ready(const ConnectionReady& f) {
  const auto& c = f.catalog;
  bool ok = !all_zero(f.connection_id) && f.max_concurrent_requests >= 1 &&
            f.max_concurrent_requests <= kMaxConcurrentRequests && !c.empty() &&
            c.size() <= kMaxCatalogEntries && c.front().operation != 0 && c.front().version != 0;
  for (std::size_t i = 1; ok && i < c.size(); ++i) {
    ok = c[i].operation != 0 && c[i].operation > c[i - 1].operation && c[i].version != 0;
  }
  if (!ok) return std::unexpected(Error::InvalidConnectionReady);
  return {};
}

bool is_valid_status_error_code(std::uint16_t status, std::uint32_t error_code) {
  switch (status) {
    case 0:
      return error_code == 0;
    case 1:
      return (error_code >= 1 && error_code <= 9) || (error_code >= 12 && error_code <= 22);
    case 2:
      return error_code == 10;
    case 3:
      return error_code == 11;
    case 4:
      return error_code == 15;
    default:
      return false;
  }
}

std::uint32_t Frame::request_id() const {
  return std::visit(
      [](const auto& f) -> std::uint32_t {
        if constexpr (requires { f.request_id; }) {
          return f.request_id;
        } else {
          return 0;
        }
      },
      body_);
}

std::expected<std::vector<std::uint8_t>, Error> Frame::encode() const {
  if (auto r = check(body_); !r) return std::unexpected(r.error());
  const std::uint32_t len = payload_len(body_);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + len);
  append_bytes(out, kMagic);
  append_u16(out, kProtocolVersion);
  append_u16(out, static_cast<std::uint16_t>(kind()));
  append_u32(out, request_id());
  append_u32(out, len);
  write_payload(out, body_);
  return out;
}

}  // namespace tovrin_mcp::ipc::v7
