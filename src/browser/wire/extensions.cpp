#include "browser/wire/extensions.hpp"

#include "domain/encoding.hpp"

#include <algorithm>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

namespace {

// A 24-byte request that is zero but for its first two bytes.
Bytes fixed_request(std::uint8_t byte0, std::uint8_t byte1) {
  tranche::Writer w(kDataRequestSize);
  w.u8(byte0).u8(byte1).zeros(kDataRequestSize - 2);
  return std::move(w).take();
}

// States 1 to 5 on the wire are held as 0 to 4.
std::optional<ExtensionState> state_from_wire(std::uint8_t value) {
  if (value < 1 || value > 5) return std::nullopt;
  return static_cast<ExtensionState>(value - 1);
}

}  // namespace

namespace extension_install {

bool is_extension_id(std::string_view bytes) {
  return bytes.size() == kExtensionIdSize &&
         std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

Decoded<tranche::EncodedRequest> encode_request(InstallKind kind, std::string_view path,
                                                const std::optional<std::string>& expected_sha256,
                                                const std::optional<std::string>& expected_id) {
  if (kind != InstallKind::Packed && kind != InstallKind::Unpacked) return refuse();
  if (path.empty() || path.size() > kMaxPathSize || path.front() != '/' ||
      path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  if (!expected_id || !is_extension_id(*expected_id)) return refuse();
  if (kind == InstallKind::Packed) {
    if (!expected_sha256 || expected_sha256->size() != kSha256HexSize ||
        !domain::is_lower_hex(*expected_sha256)) {
      return refuse();
    }
  } else if (expected_sha256) {
    return refuse();
  }
  const bool with_sha = expected_sha256.has_value();
  tranche::Writer meta(kDataRequestSize);
  meta.u8(static_cast<std::uint8_t>(kind))
      .u8(with_sha ? 1 : 0)
      .u8(1)
      .u8(0)
      .u16(static_cast<std::uint16_t>(path.size()))
      .zeros(kDataRequestSize - 6);
  tranche::Writer body(path.size() + kSha256HexSize + kExtensionIdSize);
  body.text(path);
  if (with_sha) body.text(*expected_sha256);
  body.text(*expected_id);
  return tranche::EncodedRequest{std::move(meta).take(), std::move(body).take()};
}

Decoded<tranche::EncodedRequest> encode_request(const InstallPackedRequest& request) {
  return encode_request(InstallKind::Packed, request.file, request.expected_sha256, request.expected_id);
}

Decoded<tranche::EncodedRequest> encode_request(const LoadUnpackedRequest& request) {
  return encode_request(InstallKind::Unpacked, request.folder, std::nullopt, request.expected_id);
}

Decoded<InstallResult> decode_success(ByteView metadata, ByteView body, InstallKind kind) {
  if (metadata.size() != 40 || !body.empty()) return refuse();
  const Fields f(metadata);
  const std::string_view id = tranche::as_text(f.slice(0, kExtensionIdSize));
  const auto state = state_from_wire(f.u8(32));
  const std::uint8_t changed = f.u8(35);
  if (!is_extension_id(id) || !state) return refuse();
  if (f.u8(33) != static_cast<std::uint8_t>(kind) || f.u8(34) != 0 || changed > 1 || !f.zero(36, 4)) {
    return refuse();
  }
  return InstallResult{std::string(id), kind == InstallKind::Unpacked, changed == 1, *state};
}

}  // namespace extension_install

namespace extensions {

Bytes encode_request() {
  return fixed_request(0, 1);
}

Decoded<ExtensionsSuccess> decode_success(ByteView metadata, ByteView body) {
  if (metadata.size() != kDataRequestSize) return refuse();
  const Fields f(metadata);
  const std::uint16_t count = f.u16(2);
  if (f.u8(0) != 0 || f.u8(1) != 1 || count > kMaxExtensions || !f.zero(8, 16)) return refuse();
  if (f.u32(4) != kExtensionRecordSize * count || body.size() != kExtensionRecordSize * count)
    return refuse();

  ExtensionsSuccess out;
  out.extensions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Fields r(body.subspan(i * kExtensionRecordSize, kExtensionRecordSize));
    const std::string_view id = tranche::as_text(r.slice(0, extension_install::kExtensionIdSize));
    const auto state = state_from_wire(r.u8(32));
    const std::uint8_t user_modifiable = r.u8(33);
    if (!extension_install::is_extension_id(id) || !state || user_modifiable > 1 || !r.zero(34, 6)) {
      return refuse();
    }
    // Strictly rising ids: none occurs twice.
    if (!out.extensions.empty() && !(out.extensions.back().id < id)) return refuse();
    out.extensions.push_back({std::string(id), user_modifiable == 1, *state});
  }
  return out;
}

}  // namespace extensions

namespace developer_mode {

Bytes encode_get_request() {
  return fixed_request(0, 0);
}

Bytes encode_set_request(bool enabled) {
  return fixed_request(enabled ? 1 : 0, 0);
}

Decoded<bool> decode_get_or_set_success(ByteView metadata, ByteView body) {
  if (metadata.size() != kDataRequestSize || !body.empty()) return refuse();
  const Fields f(metadata);
  if (f.u8(0) > 1 || !f.zero(1, kDataRequestSize - 1)) return refuse();
  return f.u8(0) == 1;
}

Decoded<tranche::EncodedRequest> encode_state_mutation_request(const ExtensionStateRequest& request) {
  if (!extension_install::is_extension_id(request.id)) return refuse();
  return tranche::EncodedRequest{fixed_request(request.enabled ? 1 : 0, 0),
                                 Bytes(request.id.begin(), request.id.end())};
}

Decoded<void> decode_state_mutation_success(ByteView metadata, ByteView body) {
  if (metadata.size() != kDataRequestSize || !body.empty() || !tranche::all_zero(metadata)) return refuse();
  return {};
}

}  // namespace developer_mode

namespace profiles {

Bytes encode_request() {
  return fixed_request(0, 1);
}

Decoded<std::vector<ProfileRecord>> decode_success(ByteView metadata, ByteView body) {
  if (metadata.size() != kDataRequestSize) return refuse();
  const Fields f(metadata);
  const std::uint16_t count = f.u16(2);
  if (f.u8(0) != 0 || f.u8(1) != 1 || count < 1 || count > kMaxProfiles || !f.zero(8, 16)) return refuse();
  if (f.u32(4) != kProfileRecordSize * count || body.size() != kProfileRecordSize * count) return refuse();

  std::vector<ProfileRecord> out;
  out.reserve(count);
  std::size_t bound = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Fields r(body.subspan(i * kProfileRecordSize, kProfileRecordSize));
    ProfileRecord record;
    record.id = r.bytes16(0);
    const std::uint8_t loaded = r.u8(16);
    const std::uint8_t is_bound = r.u8(17);
    if (tranche::all_zero(record.id) || loaded > 1 || is_bound > 1 || !r.zero(18, 2)) return refuse();
    // 128-bit big-endian numbers compare as their bytes do.
    if (!out.empty() && !(out.back().id < record.id)) return refuse();
    record.loaded = loaded == 1;
    record.bound = is_bound == 1;
    if (record.bound && !record.loaded) return refuse();
    bound += record.bound ? 1 : 0;
    out.push_back(record);
  }
  if (bound != 1) return refuse();
  return out;
}

}  // namespace profiles
}  // namespace tovrin_mcp::browser
