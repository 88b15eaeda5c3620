#pragma once

// Payloads of the extension and profile operations: the extension list
// (0x820), developer mode read and change (0x821, 0x822), enabling or
// disabling one extension (0x823), packed installs and unpacked loads (0x824,
// 0x825), and the profile list (0x830). Every request is 24 bytes of
// metadata; the state change and the installs add a body.

#include "browser/records/extensions.hpp"
#include "browser/wire/tranche.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser {

inline constexpr std::size_t kDataRequestSize = 24;

namespace extension_install {

inline constexpr std::size_t kExtensionIdSize = 32;
inline constexpr std::size_t kMaxPathSize = 4096;
inline constexpr std::size_t kSha256HexSize = 64;

enum class InstallKind : std::uint8_t { Packed = 1, Unpacked = 2 };

// Exactly 32 bytes, each a lower-case letter a to p.
[[nodiscard]] bool is_extension_id(std::string_view bytes);

// The request of either install kind: an absolute path of 1 to 4096 bytes
// without NUL, the expected extension id (required), and for a packed install
// exactly 64 lower-case hexadecimal digits of the file's SHA-256, which an
// unpacked load never sends.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(
    InstallKind kind, std::string_view path, const std::optional<std::string>& expected_sha256,
    const std::optional<std::string>& expected_id);
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const InstallPackedRequest& request);
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const LoadUnpackedRequest& request);

// The 40-byte answer; its install kind must be the request's. The answered id
// is not compared with the expected one.
[[nodiscard]] tranche::Decoded<InstallResult> decode_success(tranche::ByteView metadata,
                                                             tranche::ByteView body, InstallKind kind);

}  // namespace extension_install

namespace extensions {

inline constexpr std::size_t kMaxExtensions = 512;
inline constexpr std::size_t kExtensionRecordSize = 40;

// The list request: byte 1 is 1.
[[nodiscard]] tranche::Bytes encode_request();
// The extensions in strictly ascending byte order of their ids.
[[nodiscard]] tranche::Decoded<ExtensionsSuccess> decode_success(tranche::ByteView metadata,
                                                                 tranche::ByteView body);

}  // namespace extensions

namespace developer_mode {

// Reading sends 24 zero bytes; changing sends byte 0 = 1 to enable.
[[nodiscard]] tranche::Bytes encode_get_request();
[[nodiscard]] tranche::Bytes encode_set_request(bool enabled);
// Developer mode as the browser reports it (after a change, the new state).
[[nodiscard]] tranche::Decoded<bool> decode_get_or_set_success(tranche::ByteView metadata,
                                                               tranche::ByteView body);

// Byte 0 = 1 to enable, 0 to disable; the body is the 32-byte id, which must
// be an extension id.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_state_mutation_request(
    const ExtensionStateRequest& request);
[[nodiscard]] tranche::Decoded<void> decode_state_mutation_success(tranche::ByteView metadata,
                                                                   tranche::ByteView body);

}  // namespace developer_mode

namespace profiles {

inline constexpr std::size_t kMaxProfiles = 256;
inline constexpr std::size_t kProfileRecordSize = 20;

// The list request: byte 1 is 1.
[[nodiscard]] tranche::Bytes encode_request();
// 1 to 256 profiles, ids strictly ascending and not zero, exactly one bound
// and every bound profile loaded.
[[nodiscard]] tranche::Decoded<std::vector<ProfileRecord>> decode_success(tranche::ByteView metadata,
                                                                          tranche::ByteView body);

}  // namespace profiles

}  // namespace tovrin_mcp::browser
