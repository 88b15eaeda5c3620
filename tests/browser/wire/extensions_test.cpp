/*
 * Tests the wire codecs for the extension operations: validation of extension IDs, fixed 24-byte
 * requests for the extension list, profile list and developer mode, and install requests and
 * answers. It also tests decoding of the extension and profile lists, which checks record layout,
 * value ranges, strict ID order and reserved bytes. Small builders assemble the 24-byte list
 * metadata and the fixed-size records, so each refused case changes one field from a valid input.
 * The last tests check which error a malformed answer maps to for each operation.
 */
#include "browser/wire/extensions.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::browser {
namespace {

using extension_install::InstallKind;
using test::Bytes;
using test::hex;
using test::set_u16;
using test::set_u32;
using test::text_bytes;
using test::operator+;

// kIdB ends in 'p', the highest letter allowed, so it sorts after kIdA. kZero23 is 46 hex digits,
// which spell 23 zero bytes after a leading byte.
const std::string kIdA(32, 'a');
const std::string kIdB = std::string(31, 'a') + "p";
const std::string kSha(64, 'f');
const std::string kZero23(46, '0');  // 23 zero bytes

TEST(ExtensionId, ThirtyTwoLettersAToP) {
  EXPECT_TRUE(extension_install::is_extension_id(kIdA));
  EXPECT_TRUE(extension_install::is_extension_id("abcdefghijklmnopabcdefghijklmnop"));
  // An ID must be exactly 32 characters, each from 'a' through 'p'. Upper case, 'q', non-ASCII
  // bytes and the empty string are refused.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "q",
                                 std::string(31, 'a') + "A", std::string(31, 'a') + "\xC3", std::string()}) {
    EXPECT_FALSE(extension_install::is_extension_id(bad)) << bad;
  }
}

TEST(ExtensionRequests, GoldenFixedMetadata) {
  // The extension and profile list requests share the same 24 bytes, with 01 in the second byte.
  // Getting developer mode sends all zeros, and setting it puts the flag in the first byte.
  const Bytes list = hex("00 01" + std::string(44, '0'));
  EXPECT_EQ(extensions::encode_request(), list);
  EXPECT_EQ(profiles::encode_request(), list);
  EXPECT_EQ(developer_mode::encode_get_request(), Bytes(24, 0));
  EXPECT_EQ(developer_mode::encode_set_request(true), hex("01" + kZero23));
  EXPECT_EQ(developer_mode::encode_set_request(false), Bytes(24, 0));

  // Enabling or disabling sets only the first metadata byte, and the body is the 32-character ID.
  const auto enable = developer_mode::encode_state_mutation_request({kIdB, true});
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->metadata, hex("01" + kZero23));
  EXPECT_EQ(enable->body, text_bytes(kIdB));
  const auto disable = developer_mode::encode_state_mutation_request({kIdB, false});
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->metadata, Bytes(24, 0));
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(31, 'a') + "q", std::string(31, 'a') + "B"}) {
    EXPECT_FALSE(developer_mode::encode_state_mutation_request({bad, true})) << bad;
  }
}

TEST(ExtensionInstall, GoldenRequests) {
  const auto packed = extension_install::encode_request(InstallPackedRequest{"/x.crx", kSha, kIdA});
  ASSERT_TRUE(packed);
  // The packed and unpacked metadata differ in the kind byte (01 or 02) and the second byte. That
  // second byte is 1 for packed, whose body includes a SHA-256, and 0 for unpacked, whose body has
  // none. 0006 and 0004 match the path lengths. The body joins the path, hash and ID with no
  // separators.
  EXPECT_EQ(packed->metadata, hex("01 01 01 00 0006" + std::string(36, '0')));
  EXPECT_EQ(packed->body, text_bytes("/x.crx" + kSha + kIdA));

  const auto unpacked = extension_install::encode_request(LoadUnpackedRequest{"/ext", kIdB});
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->metadata, hex("02 00 01 00 0004" + std::string(36, '0')));
  EXPECT_EQ(unpacked->body, text_bytes("/ext" + kIdB));
}

TEST(ExtensionInstall, RefusedRequests) {
  // A 4096-byte absolute path is accepted, and one more byte is refused. The SHA-256 must be 64
  // lower-case hex digits. The path must be absolute, non-empty and free of NUL bytes. The ID must
  // be present and valid.
  const std::string long_path = "/" + std::string(4095, 'p');
  EXPECT_TRUE(extension_install::encode_request(InstallPackedRequest{long_path, kSha, kIdA}));
  const InstallPackedRequest refused[] = {
      {"/x.crx", std::nullopt, kIdA},
      {"/x.crx", std::string(64, 'F'), kIdA},
      {"/x.crx", std::string(63, 'f'), kIdA},
      {"/x.crx", std::string(65, 'f'), kIdA},
      {"/x.crx", std::string(63, 'f') + "g", kIdA},
      {"x.crx", kSha, kIdA},
      {"", kSha, kIdA},
      {long_path + "p", kSha, kIdA},
      {std::string("/x\0y", 4), kSha, kIdA},
      {"/x.crx", kSha, std::nullopt},
      {"/x.crx", kSha, std::string(32, 'z')},
  };
  for (const InstallPackedRequest& r : refused) {
    EXPECT_FALSE(extension_install::encode_request(r)) << r.file.size();
  }
  // An unpacked load never sends a SHA-256.
  EXPECT_FALSE(extension_install::encode_request(InstallKind::Unpacked, "/ext", kSha, kIdA));
  EXPECT_FALSE(extension_install::encode_request(LoadUnpackedRequest{"/ext", std::nullopt}));
}

Bytes install_answer(const std::string& id, std::uint8_t state, std::uint8_t kind, std::uint8_t changed) {
  // Each install answer is the 32-character ID followed by 8 bytes: state, kind, a zero, the
  // changed flag and four zeros, for 40 bytes in total.
  return text_bytes(id) + Bytes{state, kind, 0, changed, 0, 0, 0, 0};
}

TEST(ExtensionInstall, Answers) {
  const auto packed =
      extension_install::decode_success(install_answer(kIdB, 2, 1, 1), {}, InstallKind::Packed);
  ASSERT_TRUE(packed);
  // State 1 maps to Enabled and state 2 to Disabled. The second InstallResult field follows kind
  // 2, and the third follows the changed byte.
  EXPECT_EQ(*packed, (InstallResult{kIdB, false, true, ExtensionState::Disabled}));
  const auto unpacked =
      extension_install::decode_success(install_answer(kIdA, 1, 2, 0), {}, InstallKind::Unpacked);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, (InstallResult{kIdA, true, false, ExtensionState::Enabled}));

  // An answer is refused if its kind differs from the kind requested, its state is outside 1 to 5,
  // its changed flag is not 0 or 1, or its ID is invalid. It is also refused for a nonzero
  // reserved byte 39 or any body.
  EXPECT_FALSE(extension_install::decode_success(install_answer(kIdA, 1, 2, 0), {}, InstallKind::Packed));
  EXPECT_FALSE(extension_install::decode_success(install_answer(kIdA, 0, 1, 0), {}, InstallKind::Packed));
  EXPECT_FALSE(extension_install::decode_success(install_answer(kIdA, 6, 1, 0), {}, InstallKind::Packed));
  EXPECT_FALSE(extension_install::decode_success(install_answer(kIdA, 1, 1, 2), {}, InstallKind::Packed));
  EXPECT_FALSE(extension_install::decode_success(install_answer(std::string(32, 'z'), 1, 1, 0), {},
                                                 InstallKind::Packed));
  Bytes reserved = install_answer(kIdA, 1, 1, 0);
  reserved[39] = 1;
  EXPECT_FALSE(extension_install::decode_success(reserved, {}, InstallKind::Packed));
  EXPECT_FALSE(
      extension_install::decode_success(install_answer(kIdA, 1, 1, 0), Bytes{0}, InstallKind::Packed));
}

// ---- Lists -------------------------------------------------------------------------

Bytes list_meta(std::uint16_t count, std::uint32_t body_length) {
  // The list metadata is 24 bytes: byte 1 is 1, bytes 2 and 3 hold the u16 record count, and bytes
  // 4 to 7 hold the u32 body length. Every other byte is zero.
  Bytes meta(24, 0);
  meta[1] = 1;
  set_u16(meta, 2, count);
  set_u32(meta, 4, body_length);
  return meta;
}

Bytes extension_record(const std::string& id, std::uint8_t state, std::uint8_t user_modifiable) {
  // Each extension record is 40 bytes: the ID, the state, the user-modifiable flag and six zero
  // bytes.
  return text_bytes(id) + Bytes{state, user_modifiable, 0, 0, 0, 0, 0, 0};
}

std::string numbered_id(std::size_t n) {
  std::string id(32, 'a');
  // Writes the low 16 bits of n as four letters 'a' to 'p', least significant last. The IDs stay
  // valid and strictly increase with n.
  for (std::size_t i = 0; i < 4; ++i) id[31 - i] = static_cast<char>('a' + ((n >> (4 * i)) & 0xF));
  return id;
}

TEST(ExtensionsList, Decodes) {
  const Bytes body = extension_record(kIdA, 1, 1) + extension_record(kIdB, 5, 0);
  const auto decoded = extensions::decode_success(list_meta(2, 80), body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->extensions, (std::vector<ExtensionRecord>{{kIdA, true, ExtensionState::Enabled},
                                                               {kIdB, false, ExtensionState::Blocked}}));
  EXPECT_TRUE(extensions::decode_success(list_meta(0, 0), {})->extensions.empty());

  Bytes most;
  // 513 records are built, but only the first 512 are sent in the accepted case, because 512 is
  // the largest count allowed.
  for (std::size_t i = 0; i < 513; ++i) most = most + extension_record(numbered_id(i), 1, 0);
  EXPECT_TRUE(
      extensions::decode_success(list_meta(512, 512 * 40), Bytes(most.begin(), most.begin() + 512 * 40)));
  EXPECT_FALSE(extensions::decode_success(list_meta(513, 513 * 40), most));
}

TEST(ExtensionsList, Refused) {
  const Bytes a = extension_record(kIdA, 1, 1);
  const Bytes b = extension_record(kIdB, 1, 1);
  // The body length must match both the body and 40 bytes per record. IDs must strictly increase,
  // so duplicates and descending order are refused.
  EXPECT_FALSE(extensions::decode_success(list_meta(2, 81), a + b));
  EXPECT_FALSE(extensions::decode_success(list_meta(2, 80), a + b + Bytes{0}));
  EXPECT_FALSE(extensions::decode_success(list_meta(2, 80), a + a));
  EXPECT_FALSE(extensions::decode_success(list_meta(2, 80), b + a));
  for (const Bytes& record :
       {extension_record(kIdA, 0, 0), extension_record(kIdA, 6, 0), extension_record(kIdA, 1, 2),
        extension_record(std::string(31, 'a') + "q", 1, 0),
        extension_record(std::string(31, 'a') + "A", 1, 0)}) {
    EXPECT_FALSE(extensions::decode_success(list_meta(1, 40), record));
  }
  // The last metadata byte is reserved and must be zero.
  Bytes reserved = list_meta(1, 40);
  reserved[23] = 1;
  EXPECT_FALSE(extensions::decode_success(reserved, a));
}

TEST(DeveloperMode, Answers) {
  // Get and set answers carry the mode in the first byte as 0 or 1, with no body. A state-mutation
  // answer must be exactly 24 zero bytes.
  EXPECT_EQ(developer_mode::decode_get_or_set_success(Bytes(24, 0), {}), false);
  EXPECT_EQ(developer_mode::decode_get_or_set_success(hex("01" + kZero23), {}), true);
  EXPECT_FALSE(developer_mode::decode_get_or_set_success(hex("02" + kZero23), {}));
  Bytes reserved(24, 0);
  reserved[23] = 1;
  EXPECT_FALSE(developer_mode::decode_get_or_set_success(reserved, {}));
  EXPECT_FALSE(developer_mode::decode_get_or_set_success(Bytes(24, 0), Bytes{1}));
  EXPECT_TRUE(developer_mode::decode_state_mutation_success(Bytes(24, 0), {}));
  EXPECT_FALSE(developer_mode::decode_state_mutation_success(hex("01" + kZero23), {}));
  EXPECT_FALSE(developer_mode::decode_state_mutation_success(Bytes(25, 0), {}));
  // A refused developer-mode answer costs the connection and reads as a failure.
  EXPECT_EQ(malformed_answer_error(PortOperation::DeveloperModeGet), BrowserError::Operation);
  EXPECT_EQ(malformed_answer_error(PortOperation::InstallPacked), BrowserError::TransportOutcomeUnknown);
}

Bytes profile_record(std::uint8_t id_byte, std::uint8_t loaded, std::uint8_t bound) {
  // Each profile record is 20 bytes: a 16-byte ID whose last byte is set here, then the loaded and
  // bound flags and two zero bytes.
  domain::Bytes16 id{};
  id[15] = id_byte;
  return Bytes(id.begin(), id.end()) + Bytes{loaded, bound, 0, 0};
}

TEST(ProfilesList, ExactlyOneBoundLoadedProfile) {
  const auto decoded =
      profiles::decode_success(list_meta(2, 40), profile_record(1, 1, 0) + profile_record(2, 1, 1));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_FALSE((*decoded)[0].bound);
  EXPECT_TRUE((*decoded)[1].bound);
  EXPECT_EQ((*decoded)[1].id[15], 2);

  // A profile list must be non-empty, with exactly one bound profile, and that profile must be
  // loaded. The last two rows refuse descending and repeated IDs, and the final row refuses a
  // trailing byte, since records are exactly 20 bytes.
  EXPECT_FALSE(profiles::decode_success(list_meta(0, 0), {}));
  EXPECT_FALSE(profiles::decode_success(list_meta(2, 40), profile_record(1, 1, 1) + profile_record(2, 1, 1)));
  EXPECT_FALSE(profiles::decode_success(list_meta(2, 40), profile_record(1, 1, 0) + profile_record(2, 1, 0)));
  EXPECT_FALSE(profiles::decode_success(list_meta(1, 20), profile_record(1, 0, 1)));
  EXPECT_FALSE(profiles::decode_success(list_meta(1, 20), profile_record(0, 1, 1)));
  EXPECT_FALSE(profiles::decode_success(list_meta(2, 40), profile_record(2, 1, 1) + profile_record(1, 1, 0)));
  EXPECT_FALSE(profiles::decode_success(list_meta(2, 40), profile_record(1, 1, 1) + profile_record(1, 1, 0)));
  EXPECT_FALSE(profiles::decode_success(list_meta(1, 21), profile_record(1, 1, 1) + Bytes{0}));
}

}  // namespace
}  // namespace tovrin_mcp::browser
