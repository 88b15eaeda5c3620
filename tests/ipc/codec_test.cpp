#include "bytes.hpp"
#include "golden_frames.hpp"
#include "ipc/v7/decoder.hpp"
#include "ipc/v7/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin_mcp::ipc::v7 {

// Readable failure output for expected<..., Error>.
inline void PrintTo(Error e, std::ostream* os) {
  *os << to_string(e);
}

namespace {

using test::concat;
using test::golden_frames;
using test::hex;
using test::seq;

constexpr auto B2C = FrameDirection::BrowserToClient;
constexpr auto C2B = FrameDirection::ClientToBrowser;

std::vector<std::uint8_t> golden_bytes(std::string_view name) {
  for (const auto& g : golden_frames()) {
    if (g.name == name) return hex(g.hex);
  }
  throw std::invalid_argument(std::string(name));
}

struct Patch {
  std::size_t offset;
  std::string_view hex;
};

std::vector<std::uint8_t> patched(std::string_view golden, std::initializer_list<Patch> patches) {
  auto bytes = golden_bytes(golden);
  for (const auto& p : patches) {
    const auto b = hex(p.hex);
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }
  return bytes;
}

std::vector<Frame> decode_all(FrameDirection dir, const std::vector<std::uint8_t>& bytes) {
  Decoder decoder(dir);
  auto frames = decoder.push(bytes);
  EXPECT_TRUE(frames.has_value()) << (frames ? "" : to_string(frames.error()));
  EXPECT_EQ(decoder.buffered(), 0u);
  return frames ? std::move(*frames) : std::vector<Frame>{};
}

TEST(Golden, EveryKindDecodesFromAndEncodesToItsHandWrittenBytes) {
  for (const auto& g : golden_frames()) {
    SCOPED_TRACE(g.name);
    const auto bytes = hex(g.hex);
    const auto frames = decode_all(g.direction, bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], g.frame);
    const auto encoded = g.frame.encode();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, bytes);
    EXPECT_EQ(encoded->capacity(), encoded->size()) << "one allocation of exactly the frame's size";
  }
}

TEST(Golden, KindAndRequestIdAccessors) {
  const auto golden = golden_frames();
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(static_cast<std::size_t>(golden[i].frame.kind()), i + 1);
  EXPECT_EQ(golden[0].frame.request_id(), 0u);
  EXPECT_EQ(golden[5].frame.request_id(), 7u);
  EXPECT_EQ(golden[13].frame.request_id(), 7u);
}

struct Malformed {
  std::string_view name;
  FrameDirection direction;
  std::vector<std::uint8_t> bytes;
  Error expected;
};

// Payload offsets below are 16 + the offset in the payload table.
std::vector<Malformed> malformed_inputs() {
  const std::string zeros16 = "00000000000000000000000000000000";
  const std::string zeros32 = zeros16 + zeros16;
  return {
      // Header checks, in their fixed order.
      {"bad magic", B2C, patched("Hello", {{0, "58"}}), Error::BadMagic},
      {"bad magic before bad version", B2C, patched("Hello", {{3, "00"}, {4, "0008"}}), Error::BadMagic},
      {"version 8", B2C, patched("Hello", {{4, "0008"}}), Error::UnsupportedVersion},
      {"version 8 before kind 0", B2C, patched("Hello", {{4, "0008"}, {6, "0000"}}),
       Error::UnsupportedVersion},
      {"kind 0", B2C, patched("Hello", {{6, "0000"}}), Error::InvalidKind},
      {"kind 14 before payload size", B2C, patched("Hello", {{6, "000e"}, {12, "00010001"}}),
       Error::InvalidKind},
      {"payload 65537", B2C, patched("ResponseData", {{12, "00010001"}}), Error::PayloadTooLarge},
      {"payload size before direction", B2C, patched("RequestData", {{12, "00010001"}}),
       Error::PayloadTooLarge},
      {"RequestData of 65536", C2B, patched("RequestData", {{12, "00010000"}}), Error::InvalidPayloadLength},
      {"RequestStart to the client, direction first", B2C,
       patched("RequestStart", {{8, "00000000"}, {12, "00000010"}}), Error::InvalidDirection},
      {"ClientProof to the client", B2C, golden_bytes("ClientProof"), Error::InvalidDirection},
      {"Hello to the browser", C2B, golden_bytes("Hello"), Error::InvalidDirection},
      {"ResponseEnd to the browser", C2B, golden_bytes("ResponseEnd"), Error::InvalidDirection},
      {"Hello with a request id", B2C, patched("Hello", {{8, "00000001"}}), Error::InvalidRequestId},
      {"Hello of 81 bytes with a request id: length first", B2C,
       concat({patched("Hello", {{8, "00000001"}, {12, "00000051"}}), hex("00")}),
       Error::InvalidPayloadLength},
      {"ResponseData without data", B2C, patched("ResponseData", {{12, "00000008"}}),
       Error::InvalidPayloadLength},
      {"ResponseStart of 32793", B2C, patched("ResponseStart", {{12, "00008019"}}),
       Error::InvalidPayloadLength},
      {"Cancel with request id 0", B2C, patched("Cancel", {{8, "00000000"}}), Error::InvalidRequestId},
      {"ResponseStart with request id 0", B2C, patched("ResponseStart", {{8, "00000000"}}),
       Error::InvalidRequestId},
      {"ConnectionReady without entries", B2C,
       hex("544d4350 0007 0004 00000000 00000018 | 505152535455565758595a5b5c5d5e5f 0000003f 0020 0000"),
       Error::InvalidPayloadLength},
      // Payload checks of each kind, in their fixed order.
      {"Hello with an all-zero profile binding", B2C, patched("Hello", {{32, zeros32}}),
       Error::InvalidProfileBinding},
      {"ConnectionReady count disagrees with length", B2C, patched("ConnectionReady", {{38, "0002"}}),
       Error::InvalidPayloadLength},
      {"ConnectionReady count disagrees, zero connection id", B2C,
       patched("ConnectionReady", {{16, zeros16}, {38, "0004"}}), Error::InvalidPayloadLength},
      {"ConnectionReady entry of version 0", B2C, patched("ConnectionReady", {{42, "0000"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady operations 5 then 5", B2C, patched("ConnectionReady", {{40, "0005"}, {48, "0005"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady operations decreasing", B2C, patched("ConnectionReady", {{40, "0002"}, {48, "0001"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady first operation 0", B2C, patched("ConnectionReady", {{40, "0000"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady later version 0", B2C, patched("ConnectionReady", {{58, "0000"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady zero connection id", B2C, patched("ConnectionReady", {{16, zeros16}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady 33 concurrent requests", B2C, patched("ConnectionReady", {{36, "0021"}}),
       Error::InvalidConnectionReady},
      {"ConnectionReady 0 concurrent requests", B2C, patched("ConnectionReady", {{36, "0000"}}),
       Error::InvalidConnectionReady},
      {"AuthenticationError code 0", B2C, patched("AuthenticationError", {{16, "00000000"}}),
       Error::InvalidAuthenticationErrorCode},
      {"AuthenticationError code 6", B2C, patched("AuthenticationError", {{16, "00000006"}}),
       Error::InvalidAuthenticationErrorCode},
      {"RequestStart flags 2", C2B, patched("RequestStart", {{20, "0002"}}), Error::InvalidFlags},
      {"RequestStart flags 2 before reserved", C2B, patched("RequestStart", {{20, "0002"}, {22, "0001"}}),
       Error::InvalidFlags},
      {"RequestStart reserved", C2B, patched("RequestStart", {{22, "0001"}}), Error::InvalidReservedBits},
      {"RequestStart reserved before metadata length", C2B,
       patched("RequestStart", {{22, "8000"}, {28, "00000004"}}), Error::InvalidReservedBits},
      {"RequestStart metadata length off", C2B, patched("RequestStart", {{28, "00000004"}}),
       Error::InvalidPayloadLength},
      {"RequestStart metadata length before body length", C2B,
       patched("RequestStart", {{28, "00000002"}, {32, "0000000000000000"}}), Error::InvalidPayloadLength},
      {"RequestStart TERMINAL clear, body 0", C2B, patched("RequestStart", {{32, "0000000000000000"}}),
       Error::InvalidDeclaredBodyLen},
      {"RequestStart TERMINAL set, body 1", C2B,
       patched("RequestStart", {{20, "0001"}, {32, "0000000000000001"}}), Error::InvalidDeclaredBodyLen},
      {"RequestStart body 2^30 + 1", C2B, patched("RequestStart", {{32, "0000000040000001"}}),
       Error::InvalidDeclaredBodyLen},
      {"ResponseStart status 5", B2C, patched("ResponseStart", {{16, "0005"}}), Error::InvalidStatus},
      {"ResponseStart status 5 before flags 2", B2C, patched("ResponseStart", {{16, "0005"}, {18, "0002"}}),
       Error::InvalidStatus},
      {"ResponseStart flags 2 before the pair", B2C,
       patched("ResponseStart", {{18, "0002"}, {24, "00000001"}}), Error::InvalidFlags},
      {"ResponseStart status 1 code 10", B2C, patched("ResponseStart", {{16, "0001"}, {24, "0000000a"}}),
       Error::InvalidStatusErrorCode},
      {"ResponseStart status 0 code 1", B2C, patched("ResponseStart", {{24, "00000001"}}),
       Error::InvalidStatusErrorCode},
      {"ResponseStart pair before metadata length", B2C,
       patched("ResponseStart", {{16, "0003"}, {24, "0000000a"}, {28, "00000005"}}),
       Error::InvalidStatusErrorCode},
      {"ResponseStart metadata length before terminality", B2C,
       patched("ResponseStart", {{16, "0002"}, {24, "0000000a"}, {28, "00000005"}}),
       Error::InvalidPayloadLength},
      {"ResponseStart status 1 code 12, TERMINAL, 3 metadata bytes", B2C,
       hex("544d4350 0007 0009 00000009 0000001b | 0001 0001 0201 0001 0000000c 00000003 0000000000000000 | "
           "616263"),
       Error::InvalidResponseStartTerminality},
      {"ResponseStart status 4 without TERMINAL", B2C,
       hex("544d4350 0007 0009 00000009 00000018 | 0004 0000 0201 0001 0000000f 00000000 0000000000000010"),
       Error::InvalidResponseStartTerminality},
      {"ResponseStart success, TERMINAL clear, body 0", B2C,
       hex("544d4350 0007 0009 00000009 00000018 | 0000 0000 0201 0001 00000000 00000000 0000000000000000"),
       Error::InvalidDeclaredBodyLen},
      {"ResponseEnd status 5", B2C, patched("ResponseEnd", {{16, "0005"}}), Error::InvalidStatus},
      {"ResponseEnd status 5 before reserved", B2C, patched("ResponseEnd", {{16, "0005"}, {18, "0001"}}),
       Error::InvalidStatus},
      {"ResponseEnd reserved u16", B2C, patched("ResponseEnd", {{18, "0001"}}), Error::InvalidReservedBits},
      {"ResponseEnd reserved u16 before the pair", B2C,
       patched("ResponseEnd", {{18, "0001"}, {20, "00000000"}}), Error::InvalidReservedBits},
      {"ResponseEnd status 1 code 0", B2C, patched("ResponseEnd", {{20, "00000000"}}),
       Error::InvalidStatusErrorCode},
      {"ResponseEnd pair before reserved u32", B2C,
       patched("ResponseEnd", {{20, "0000000b"}, {28, "00000001"}}), Error::InvalidStatusErrorCode},
      {"ResponseEnd reserved u32", B2C, patched("ResponseEnd", {{28, "00000001"}}),
       Error::InvalidReservedBits},
      {"ResponseData reserved", B2C, patched("ResponseData", {{20, "00000001"}}), Error::InvalidReservedBits},
      {"RequestData reserved", C2B, patched("RequestData", {{20, "80000000"}}), Error::InvalidReservedBits},
      {"RequestEnd reserved", C2B, patched("RequestEnd", {{20, "00000001"}}), Error::InvalidReservedBits},
      {"Cancel reason 0", B2C, patched("Cancel", {{16, "0000"}}), Error::InvalidCancelReason},
      {"Cancel reason 5", B2C, patched("Cancel", {{16, "0005"}}), Error::InvalidCancelReason},
      {"Cancel reason before reserved", B2C, patched("Cancel", {{16, "0000"}, {18, "0001"}}),
       Error::InvalidCancelReason},
      {"Cancel reserved u16", B2C, patched("Cancel", {{18, "0001"}}), Error::InvalidReservedBits},
      {"Cancel reserved u32", B2C, patched("Cancel", {{20, "00000001"}}), Error::InvalidReservedBits},
      {"WindowUpdate from the browser with direction 1", B2C, patched("WindowUpdate", {{16, "01"}}),
       Error::InvalidDirection},
      {"WindowUpdate direction 2", B2C, patched("WindowUpdate", {{16, "02"}}),
       Error::InvalidWindowUpdateDirection},
      {"WindowUpdate increment 0", B2C, patched("WindowUpdate", {{20, "00000000"}}),
       Error::InvalidWindowUpdateIncrement},
      {"WindowUpdate increment 65537", B2C, patched("WindowUpdate", {{20, "00010001"}}),
       Error::InvalidWindowUpdateIncrement},
      {"WindowUpdate reserved byte", B2C, patched("WindowUpdate", {{18, "01"}}), Error::InvalidReservedBits},
      {"WindowUpdate reserved before direction", B2C, patched("WindowUpdate", {{16, "02"}, {19, "01"}}),
       Error::InvalidReservedBits},
      {"WindowUpdate direction byte before increment", B2C,
       patched("WindowUpdate", {{16, "02"}, {20, "00000000"}}), Error::InvalidWindowUpdateDirection},
      {"WindowUpdate increment before own direction", B2C,
       patched("WindowUpdate", {{16, "01"}, {20, "00000000"}}), Error::InvalidWindowUpdateIncrement},
      {"client WindowUpdate at the browser with direction 0", C2B,
       patched("ClientWindowUpdate", {{16, "00"}}), Error::InvalidDirection},
      // Frame boundaries.
      {"a good frame, then a bad one: only the error", B2C,
       concat({golden_bytes("Hello"), patched("Cancel", {{0, "00"}})}), Error::BadMagic},
      {"bad magic with only the header here", B2C, hex("00000000 0007 0001 00000000 00000050"),
       Error::BadMagic},
      {"bad request id with only the header here", B2C, hex("544d4350 0007 0001 00000005 00000050"),
       Error::InvalidRequestId},
  };
}

TEST(Decoder, EachMalformedInputGivesItsExactError) {
  for (const auto& c : malformed_inputs()) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.direction);
    const auto result = decoder.push(c.bytes);
    ASSERT_FALSE(result.has_value()) << "decoded " << result->size() << " frames";
    EXPECT_EQ(result.error(), c.expected);
    // A refused stream stays refused, also for bytes that would be fine.
    const auto again = decoder.push(golden_bytes("Cancel"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), c.expected);
  }
}

std::vector<std::uint8_t> browser_stream() {
  std::vector<std::uint8_t> stream;
  for (const auto& g : golden_frames()) {
    if (g.direction == B2C) {
      const auto b = hex(g.hex);
      stream.insert(stream.end(), b.begin(), b.end());
    }
  }
  return stream;
}

std::vector<Frame> browser_frames() {
  std::vector<Frame> frames;
  for (const auto& g : golden_frames()) {
    if (g.direction == B2C) frames.push_back(g.frame);
  }
  return frames;
}

TEST(Decoder, ConcatenatedFramesSplitAtEveryPointGiveTheSameFrames) {
  const auto stream = browser_stream();
  const auto expected = browser_frames();
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Decoder decoder(B2C);
    const std::span<const std::uint8_t> all(stream);
    auto first = decoder.push(all.first(cut));
    ASSERT_TRUE(first.has_value()) << cut;
    auto second = decoder.push(all.subspan(cut));
    ASSERT_TRUE(second.has_value()) << cut;
    first->insert(first->end(), second->begin(), second->end());
    ASSERT_EQ(*first, expected) << "cut at " << cut;
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(Decoder, OneByteAtATime) {
  const auto stream = browser_stream();
  Decoder decoder(B2C);
  std::vector<Frame> got;
  for (std::uint8_t b : stream) {
    auto frames = decoder.push(std::span(&b, 1));
    ASSERT_TRUE(frames.has_value());
    got.insert(got.end(), frames->begin(), frames->end());
  }
  EXPECT_EQ(got, browser_frames());
}

TEST(Decoder, FewerThanAHeaderIsKeptUntilTheRestArrives) {
  const auto hello = golden_bytes("Hello");
  Decoder decoder(B2C);
  auto none = decoder.push(std::span(hello).first(10));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(decoder.buffered(), 10u);
  auto one = decoder.push(std::span(hello).subspan(10));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].kind(), FrameKind::Hello);
}

TEST(Decoder, TwoFramesAndHalfAThirdReturnTwoAndKeepTheHalf) {
  const auto third = golden_bytes("ResponseEnd");
  const auto half = third.size() / 2;
  auto bytes = concat({golden_bytes("Hello"), golden_bytes("Cancel")});
  bytes.insert(bytes.end(), third.begin(), third.begin() + static_cast<std::ptrdiff_t>(half));
  Decoder decoder(B2C);
  auto frames = decoder.push(bytes);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[1].kind(), FrameKind::Cancel);
  EXPECT_EQ(decoder.buffered(), half);
  auto rest = decoder.push(std::span(third).subspan(half));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].kind(), FrameKind::ResponseEnd);
}

// A ResponseData frame with the largest payload, whose bytes identify it.
Frame big_data_frame(std::uint32_t n) {
  std::vector<std::uint8_t> data(kMaxDataLen);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + n);
  return ResponseData{n + 1, n, std::move(data)};
}

TEST(Decoder, BufferCapAtItsLimitAndOneBytePast) {
  constexpr std::size_t kFrameLen = kHeaderLen + 8 + kMaxDataLen;  // 61464
  std::vector<std::uint8_t> stream;
  std::vector<Frame> expected;
  for (std::uint32_t n = 0; n < 10; ++n) {
    expected.push_back(big_data_frame(n));
    const auto bytes = expected.back().encode();
    ASSERT_TRUE(bytes.has_value());
    stream.insert(stream.end(), bytes->begin(), bytes->end());
  }
  const std::span<const std::uint8_t> all(stream);

  {
    Decoder decoder(B2C);
    std::vector<std::uint8_t> too_much(Decoder::kBufferLimit + 1);
    const auto refused = decoder.push(too_much);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::BufferLimitExceeded);
    EXPECT_EQ(decoder.buffered(), 0u) << "nothing is appended";
  }

  Decoder decoder(B2C);
  std::vector<Frame> got;
  auto first = decoder.push(all.first(Decoder::kBufferLimit));  // exactly at the limit
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 4u);
  const std::size_t held = Decoder::kBufferLimit - 4 * kFrameLen;
  EXPECT_EQ(decoder.buffered(), held);
  got.insert(got.end(), first->begin(), first->end());

  // The held bytes count against the limit: one byte past it is refused,
  // appending nothing (a refused decoder stays refused, so probe a copy)...
  std::size_t offset = Decoder::kBufferLimit;
  Decoder probe = decoder;
  const auto refused = probe.push(all.subspan(offset, Decoder::kBufferLimit - held + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::BufferLimitExceeded);
  EXPECT_EQ(probe.buffered(), held);
  EXPECT_EQ(probe.push({}).error(), Error::BufferLimitExceeded);

  // ...and exactly at it is accepted.
  auto second = decoder.push(all.subspan(offset, Decoder::kBufferLimit - held));
  ASSERT_TRUE(second.has_value());
  got.insert(got.end(), second->begin(), second->end());
  offset += Decoder::kBufferLimit - held;
  auto third = decoder.push(all.subspan(offset));
  ASSERT_TRUE(third.has_value());
  got.insert(got.end(), third->begin(), third->end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(Decoder, DataPayloadBecomesTheFrameBufferWithoutSlack) {
  const auto bytes = big_data_frame(3).encode();
  ASSERT_TRUE(bytes.has_value());
  Decoder decoder(B2C);
  // Arrive in reads of 8192 bytes, as the reader delivers them.
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < bytes->size(); at += 8192) {
    auto got = decoder.push(std::span(*bytes).subspan(at, std::min<std::size_t>(8192, bytes->size() - at)));
    ASSERT_TRUE(got.has_value());
    frames.insert(frames.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], big_data_frame(3));
  const auto* data = frames[0].get_if<ResponseData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->data.capacity(), kMaxDataLen);
}

struct EncodeRefusal {
  std::string_view name;
  Frame frame;
  Error expected;
};

std::vector<EncodeRefusal> encode_refusals() {
  const std::vector<std::uint8_t> too_much_metadata(kMaxMetadataLen + 1);
  const std::vector<std::uint8_t> too_much_data(kMaxDataLen + 1);
  const ConnectionReady ready{seq<16>(1), 0x3f, 4, {{1, 1, 4}, {2, 1, 4}, {3, 1, 2}}};
  auto with = [&](auto change) {
    ConnectionReady r = ready;
    change(r);
    return r;
  };
  return {
      {"RequestStart request id 0", RequestStart{0, 1, 1, true, 0, 0, {}}, Error::InvalidRequestId},
      {"RequestStart id before body length", RequestStart{0, 1, 1, false, 0, 0, {}}, Error::InvalidRequestId},
      {"RequestStart TERMINAL clear, body 0", RequestStart{1, 1, 1, false, 0, 0, {}},
       Error::InvalidDeclaredBodyLen},
      {"RequestStart TERMINAL set, body 1", RequestStart{1, 1, 1, true, 0, 1, {}},
       Error::InvalidDeclaredBodyLen},
      {"RequestStart body 2^30 + 1", RequestStart{1, 1, 1, false, 0, kMaxBodyLen + 1, {}},
       Error::InvalidDeclaredBodyLen},
      {"RequestStart body length before metadata", RequestStart{1, 1, 1, false, 0, 0, too_much_metadata},
       Error::InvalidDeclaredBodyLen},
      {"RequestStart metadata 32769", RequestStart{1, 1, 1, true, 0, 0, too_much_metadata},
       Error::InvalidMetadataLen},
      {"RequestData request id 0", RequestData{0, 0, {1}}, Error::InvalidRequestId},
      {"RequestData without data", RequestData{1, 0, {}}, Error::InvalidDataLen},
      {"RequestData 61441 bytes", RequestData{1, 0, too_much_data}, Error::InvalidDataLen},
      {"ResponseData without data", ResponseData{1, 0, {}}, Error::InvalidDataLen},
      {"RequestEnd request id 0", RequestEnd{0, 0, 0, {}}, Error::InvalidRequestId},
      {"Cancel request id 0", Cancel{0, 1}, Error::InvalidRequestId},
      {"ResponseStart request id 0", ResponseStart{0, 0, true, 1, 1, 0, 0, {}}, Error::InvalidRequestId},
      {"ResponseStart status 1 code 10", ResponseStart{1, 1, true, 1, 1, 10, 0, {}},
       Error::InvalidStatusErrorCode},
      {"ResponseStart status 5", ResponseStart{1, 5, true, 1, 1, 15, 0, {}}, Error::InvalidStatusErrorCode},
      {"ResponseStart failure with metadata", ResponseStart{1, 1, true, 1, 1, 12, 0, {1, 2, 3}},
       Error::InvalidResponseStartTerminality},
      {"ResponseStart failure without TERMINAL", ResponseStart{1, 3, false, 1, 1, 11, 5, {}},
       Error::InvalidResponseStartTerminality},
      {"ResponseStart success, TERMINAL with body", ResponseStart{1, 0, true, 1, 1, 0, 5, {}},
       Error::InvalidDeclaredBodyLen},
      {"ResponseStart metadata 32769", ResponseStart{1, 0, true, 1, 1, 0, 0, too_much_metadata},
       Error::InvalidMetadataLen},
      {"ResponseEnd request id 0", ResponseEnd{0, 0, 0, 0, 0, {}}, Error::InvalidRequestId},
      {"ResponseEnd status 4 code 14", ResponseEnd{1, 4, 14, 0, 0, {}}, Error::InvalidStatusErrorCode},
      {"WindowUpdate increment 0", WindowUpdate{0, C2B, 0}, Error::InvalidWindowUpdateIncrement},
      {"WindowUpdate increment 65537", WindowUpdate{0, C2B, 0x10001}, Error::InvalidWindowUpdateIncrement},
      {"ConnectionReady zero id", with([](auto& r) { r.connection_id = {}; }), Error::InvalidConnectionReady},
      {"ConnectionReady 0 concurrent", with([](auto& r) { r.max_concurrent_requests = 0; }),
       Error::InvalidConnectionReady},
      {"ConnectionReady 33 concurrent", with([](auto& r) { r.max_concurrent_requests = 33; }),
       Error::InvalidConnectionReady},
      {"ConnectionReady no entries", with([](auto& r) { r.catalog.clear(); }), Error::InvalidConnectionReady},
      {"ConnectionReady 257 entries", with([](auto& r) {
         r.catalog.clear();
         for (std::uint16_t op = 1; op <= 257; ++op) r.catalog.push_back({op, 1, 0});
       }),
       Error::InvalidConnectionReady},
      {"ConnectionReady repeated operation", with([](auto& r) { r.catalog[2].operation = 2; }),
       Error::InvalidConnectionReady},
      {"ConnectionReady version 0", with([](auto& r) { r.catalog[1].version = 0; }),
       Error::InvalidConnectionReady},
  };
}

TEST(Encode, RefusesEachBrokenRuleWithItsError) {
  for (const auto& c : encode_refusals()) {
    SCOPED_TRACE(c.name);
    const auto result = c.frame.encode();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(Encode, LargestDataFrameAndRoundTripsAtTheLimits) {
  const std::vector<std::uint8_t> data(kMaxDataLen, 0x5a);
  const auto bytes = Frame(RequestData{1, 0, data}).encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kHeaderLen + 8 + kMaxDataLen);

  std::vector<OperationCatalogEntry> full;
  for (std::uint16_t op = 1; op <= 256; ++op) full.push_back({op, 0xffff, 0xffffffff});
  const std::vector<std::uint8_t> metadata(kMaxMetadataLen, 0xa5);
  const std::vector<std::pair<FrameDirection, Frame>> frames = {
      {C2B, RequestData{0xffffffff, 0xffffffff, data}},
      {C2B, RequestStart{1, 0xffff, 0xffff, false, 0xffffffff, kMaxBodyLen, metadata}},
      {B2C, ResponseStart{2, 0, false, 1, 2, 0, kMaxBodyLen, metadata}},
      {B2C, ResponseStart{3, 4, true, 1, 2, 15, 0, {}}},
      {B2C, ConnectionReady{seq<16>(9), 0xffffffff, 32, full}},
      {B2C, WindowUpdate{0xffffffff, B2C, 1}},
      {C2B, Cancel{5, 4}},
  };
  for (const auto& [dir, frame] : frames) {
    const auto encoded = frame.encode();
    ASSERT_TRUE(encoded.has_value());
    const auto decoded = decode_all(dir, *encoded);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], frame);
  }
}

TEST(Error, TextIsTheVariantNameAndNumbersAreFixed) {
  EXPECT_EQ(to_string(Error::BadMagic), "BadMagic");
  EXPECT_EQ(to_string(Error::InvalidResponseStartTerminality), "InvalidResponseStartTerminality");
  EXPECT_EQ(to_string(Error::TruncatedFrame), "TruncatedFrame");
  EXPECT_EQ(static_cast<int>(Error::BufferLimitExceeded), 4);
  EXPECT_EQ(static_cast<int>(Error::InvalidDeclaredBodyLen), 20);
  EXPECT_EQ(static_cast<int>(Error::TruncatedFrame), 26);
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7
