/*
 * Checks the capture operations' wire encoding from both sides. Each request encoder is run
 * against golden bytes and against a table of refused inputs. Each answer decoder gets metadata
 * built field by field with tranche::Writer and a body, and is checked against the request it
 * answers, so a case can change one field and expect refusal. The development screenshot, older
 * screenshot, PDF and download captures are covered in turn, and each section ends with the error
 * that a malformed answer maps to.
 */
#include "browser/wire/captures.hpp"
#include "browser/wire/development_screenshot.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

// Common request prefix: the hex of the tab token, then tab number 1 as eight bytes and generation
// 7 as four bytes, matching the tab_ref(1) and generation 7 of the golden requests below. Fields
// are big-endian, as 00000007 shows.
const std::string kCaptureStart = std::string(test::kTokenHex) + "0000000000000001 00000007";

// One refused-answer case. The name is streamed on failure, and the metadata and body go to the
// decoder exactly as given.
struct CaptureCase {
  std::string name;
  Bytes metadata;
  Bytes body;
};

// Small bodies that pass valid_magic for their format. FormatSignatures shows that the first eight
// bytes of kPng already suffice, while all twelve bytes of kWebp are needed.
const Bytes kPng = hex("89504e470d0a1a0a 0000000d");
const Bytes kJpeg = hex("ffd8ffe0");
const Bytes kWebp = text_bytes("RIFF") + hex("00000000") + text_bytes("WEBP");

// ---- Development screenshot --------------------------------------------------------------

DevelopmentScreenshotRequest jpeg_request() {
  // Baseline request that every development screenshot test edits: JPEG at quality 80, both flags
  // set, bounded to 1024 x 768.
  DevelopmentScreenshotRequest r;
  r.tab = tab_ref(1);
  r.generation = 7;
  r.width = 1024;
  r.height = 768;
  r.format = kImageJpeg;
  r.quality = 80;
  r.full_page = true;
  r.annotate = true;
  return r;
}

TEST(DevelopmentScreenshotRequest, GoldenMetadata) {
  // After the prefix come format 02, quality 0x50 = 80, flags 03 for both booleans set, a zero
  // byte, then width 0x400 = 1024 and height 0x300 = 768.
  EXPECT_EQ(*development_screenshot::encode_request(jpeg_request()),
            hex(kCaptureStart + "02 50 03 00 00000400 00000300"));
  DevelopmentScreenshotRequest png = jpeg_request();
  png.format = kImagePng;
  png.quality = 0;
  png.full_page = false;
  png.annotate = false;
  png.width = 4096;
  png.height = 2048;
  // PNG with both flags off encodes format 01, quality 0 and flags 00, followed by 0x1000 = 4096
  // and 0x800 = 2048.
  EXPECT_EQ(*development_screenshot::encode_request(png),
            hex(kCaptureStart + "01 00 00 00 00001000 00000800"));
}

TEST(DevelopmentScreenshotRequest, SizeQualityAndGenerationRules) {
  struct Rule {
    std::string name;
    std::function<void(DevelopmentScreenshotRequest&)> change;
    bool sent;
  };
  // Each rule edits the baseline and states whether encode_request still yields bytes. Each side
  // must be 1 to 4096, and generation 0 is refused. 4096 x 2048 passes in either orientation while
  // 4096 x 4096 does not, so the bound is on area as well as on each side. PNG quality must be 0,
  // JPEG and WEBP quality must be 0 to 100, and the format byte itself is not validated, so 9 with
  // quality 50 is sent.
  const std::vector<Rule> rules = {
      {"4096 x 2048", [](auto& r) { r.width = 4096, r.height = 2048; }, true},
      {"4096 x 4096 is 16777216 pixels", [](auto& r) { r.width = 4096, r.height = 4096; }, false},
      {"2048 x 4096", [](auto& r) { r.width = 2048, r.height = 4096; }, true},
      {"width 0", [](auto& r) { r.width = 0; }, false},
      {"height 0", [](auto& r) { r.height = 0; }, false},
      {"width 4097", [](auto& r) { r.width = 4097, r.height = 1; }, false},
      {"1 x 1", [](auto& r) { r.width = 1, r.height = 1; }, true},
      {"generation 0", [](auto& r) { r.generation = 0; }, false},
      {"PNG quality 1", [](auto& r) { r.format = kImagePng, r.quality = 1; }, false},
      {"PNG quality 0", [](auto& r) { r.format = kImagePng, r.quality = 0; }, true},
      {"JPEG quality 100", [](auto& r) { r.quality = 100; }, true},
      {"JPEG quality 101", [](auto& r) { r.quality = 101; }, false},
      {"WEBP quality 0", [](auto& r) { r.format = kImageWebp, r.quality = 0; }, true},
      {"WEBP quality 101", [](auto& r) { r.format = kImageWebp, r.quality = 101; }, false},
      {"format unchecked", [](auto& r) { r.format = 9, r.quality = 50; }, true},
  };
  for (const Rule& rule : rules) {
    DevelopmentScreenshotRequest r = jpeg_request();
    rule.change(r);
    EXPECT_EQ(development_screenshot::encode_request(r).has_value(), rule.sent) << rule.name;
  }
}

// Mirror of the 56-byte answer metadata in write order: four single bytes, five u32 values, a
// 16-byte snapshot id, two u32 values and a u64 length (4 + 20 + 16 + 8 + 8). The defaults form a
// valid answer to jpeg_request(): a 3840 x 2160 source output at 1024 x 576, which fits the
// requested 1024 x 768.
struct ShotSpec {
  std::uint8_t format = kImageJpeg;
  std::uint8_t quality = 80;
  std::uint8_t flags = 3;
  std::uint8_t reserved = 0;
  std::uint32_t generation = 7;
  std::uint32_t source_width = 3840;
  std::uint32_t source_height = 2160;
  std::uint32_t output_width = 1024;
  std::uint32_t output_height = 576;
  // Aggregate initialisation sets only the first byte to 0xAA and leaves the rest zero, which is
  // enough to make the id nonzero as an annotated answer needs.
  domain::Bytes16 snapshot_id = domain::Bytes16{0xAA};
  std::uint32_t annotation_count = 12;
  // Bytes 44 to 47 of the metadata, which the decoder requires to be zero.
  std::uint32_t reserved_tail = 0;
  std::optional<std::uint64_t> image_length;  // the body's length when absent
};

// Writes the spec in field order. An unset image_length takes body_size, so the declared length
// matches the body unless a case overrides it.
Bytes shot_meta(const ShotSpec& s, std::size_t body_size) {
  tranche::Writer w;
  w.u8(s.format)
      .u8(s.quality)
      .u8(s.flags)
      .u8(s.reserved)
      .u32(s.generation)
      .u32(s.source_width)
      .u32(s.source_height)
      .u32(s.output_width)
      .u32(s.output_height)
      .bytes16(s.snapshot_id)
      .u32(s.annotation_count)
      .u32(s.reserved_tail)
      .u64(s.image_length.value_or(body_size));
  return std::move(w).take();
}

TEST(DevelopmentScreenshotAnswer, GoldenAnswerDecodes) {
  // Spelled out: generation 7, 0xf00 = 3840, 0x870 = 2160, 0x400 = 1024, 0x240 = 576, a snapshot
  // id of aa followed by zeros, a count of 0x0c = 12, and length 4 for the four-byte kJpeg body.
  const Bytes meta =
      hex("02 50 03 00 00000007 00000f00 00000870 00000400 00000240 "
          "aa000000000000000000000000000000 0000000c 00000000 0000000000000004");
  // Ties shot_meta to the golden layout, so the refused cases built with it below change only the
  // field they name.
  ASSERT_EQ(meta, shot_meta({}, 4));
  const auto ok = development_screenshot::decode_success(meta, kJpeg, jpeg_request());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->image, kJpeg);
  EXPECT_EQ(ok->format, kImageJpeg);
  EXPECT_EQ(ok->quality, 80);
  EXPECT_TRUE(ok->full_page);
  EXPECT_TRUE(ok->annotate);
  EXPECT_EQ(ok->generation, 7u);
  EXPECT_EQ(ok->source_width, 3840u);
  EXPECT_EQ(ok->source_height, 2160u);
  EXPECT_EQ(ok->output_width, 1024u);
  EXPECT_EQ(ok->output_height, 576u);
  EXPECT_EQ(ok->snapshot_id[0], 0xAA);
  EXPECT_EQ(ok->annotation_count, 12u);
}

// valid_magic looks only at the leading bytes for the given format. Eight PNG bytes pass and seven
// fail, and two bytes are too short for JPEG. WEBP needs all twelve bytes with both text tags
// exact. An unknown format code such as 4 is refused, and so is an empty body.
TEST(DevelopmentScreenshotAnswer, FormatSignatures) {
  EXPECT_TRUE(development_screenshot::valid_magic(kImagePng, kPng));
  EXPECT_TRUE(development_screenshot::valid_magic(kImageJpeg, kJpeg));
  EXPECT_TRUE(development_screenshot::valid_magic(kImageWebp, kWebp));
  EXPECT_TRUE(development_screenshot::valid_magic(kImagePng, Bytes(kPng.begin(), kPng.begin() + 8)));
  EXPECT_FALSE(development_screenshot::valid_magic(kImagePng, Bytes(kPng.begin(), kPng.begin() + 7)));
  EXPECT_FALSE(development_screenshot::valid_magic(kImagePng, kJpeg));
  EXPECT_FALSE(development_screenshot::valid_magic(kImageJpeg, hex("ffd8")));
  EXPECT_FALSE(development_screenshot::valid_magic(kImageWebp, Bytes(kWebp.begin(), kWebp.end() - 1)));
  EXPECT_FALSE(development_screenshot::valid_magic(kImageWebp, text_bytes("RIFF0000WEBX")));
  EXPECT_FALSE(development_screenshot::valid_magic(kImageWebp, text_bytes("RIFX0000WEBP")));
  EXPECT_FALSE(development_screenshot::valid_magic(4, kPng));
  EXPECT_FALSE(development_screenshot::valid_magic(kImagePng, {}));
}

TEST(DevelopmentScreenshotAnswer, MalformedAnswersAreRefused) {
  // Builds metadata from the default spec with one change applied; body_size fills the length
  // field when image_length is unset.
  auto meta = [](const std::function<void(ShotSpec&)>& change, std::size_t body_size) {
    ShotSpec s;
    change(s);
    return shot_meta(s, body_size);
  };
  const std::size_t n = kJpeg.size();
  // One byte too many and one too few around the fixed 56-byte layout; the decoder accepts no
  // other size.
  Bytes long_meta = meta([](ShotSpec&) {}, n) + hex("00");
  Bytes short_meta = meta([](ShotSpec&) {}, n);
  short_meta.pop_back();
  // Every case must be refused against jpeg_request(). Format and quality must echo the request,
  // and flag bit 2 and the reserved bytes must be zero. The generation must match, all four sizes
  // must be nonzero, and the output may not exceed the requested 1024 x 768. An annotated answer
  // needs a nonzero snapshot id. The declared length must equal the body size, and the body must
  // be nonempty and start with the requested format's signature.
  const std::vector<CaptureCase> cases = {
      {"format 0", meta([](ShotSpec& s) { s.format = 0; }, n), kJpeg},
      {"format 4", meta([](ShotSpec& s) { s.format = 4; }, n), kJpeg},
      {"another format", meta([](ShotSpec& s) { s.format = kImageWebp; }, n), kJpeg},
      {"another quality", meta([](ShotSpec& s) { s.quality = 81; }, n), kJpeg},
      {"flag bit 2", meta([](ShotSpec& s) { s.flags = 7; }, n), kJpeg},
      {"full page bit differs", meta([](ShotSpec& s) { s.flags = 2; }, n), kJpeg},
      {"annotate bit differs", meta([](ShotSpec& s) { s.flags = 1; }, n), kJpeg},
      {"reserved byte 3", meta([](ShotSpec& s) { s.reserved = 1; }, n), kJpeg},
      {"reserved bytes 44 to 47", meta([](ShotSpec& s) { s.reserved_tail = 1; }, n), kJpeg},
      {"another generation", meta([](ShotSpec& s) { s.generation = 8; }, n), kJpeg},
      {"source width 0", meta([](ShotSpec& s) { s.source_width = 0; }, n), kJpeg},
      {"source height 0", meta([](ShotSpec& s) { s.source_height = 0; }, n), kJpeg},
      {"output width 0", meta([](ShotSpec& s) { s.output_width = 0; }, n), kJpeg},
      {"output height 0", meta([](ShotSpec& s) { s.output_height = 0; }, n), kJpeg},
      {"wider than asked", meta([](ShotSpec& s) { s.output_width = 1025; }, n), kJpeg},
      {"taller than asked", meta([](ShotSpec& s) { s.output_height = 769; }, n), kJpeg},
      {"annotated without a snapshot", meta([](ShotSpec& s) { s.snapshot_id = {}; }, n), kJpeg},
      {"image length differs", meta([](ShotSpec& s) { s.image_length = 5; }, n), kJpeg},
      {"empty image", meta([](ShotSpec&) {}, 0), {}},
      {"PNG signature for JPEG", meta([](ShotSpec&) {}, kPng.size()), kPng},
      {"metadata of 57 bytes", long_meta, kJpeg},
      {"metadata of 55 bytes", short_meta, kJpeg},
  };
  for (const CaptureCase& c : cases) {
    EXPECT_FALSE(development_screenshot::decode_success(c.metadata, c.body, jpeg_request())) << c.name;
  }

  // Without annotations there is no snapshot and no count.
  DevelopmentScreenshotRequest plain = jpeg_request();
  plain.annotate = false;
  plain.full_page = false;
  // The spec must carry flags 0 to match the plain request; one nonzero snapshot byte or a count
  // of 1 is then enough to refuse it.
  auto plain_meta = [&](const std::function<void(ShotSpec&)>& change) {
    ShotSpec s;
    s.flags = 0;
    s.snapshot_id = {};
    s.annotation_count = 0;
    change(s);
    return shot_meta(s, n);
  };
  EXPECT_TRUE(development_screenshot::decode_success(plain_meta([](ShotSpec&) {}), kJpeg, plain));
  EXPECT_FALSE(development_screenshot::decode_success(
      plain_meta([](ShotSpec& s) { s.snapshot_id = domain::Bytes16{1}; }), kJpeg, plain));
  EXPECT_FALSE(development_screenshot::decode_success(plain_meta([](ShotSpec& s) { s.annotation_count = 1; }),
                                                      kJpeg, plain));

  // A WEBP answer of 11 bytes; a PNG answer with quality.
  DevelopmentScreenshotRequest webp = plain;
  webp.format = kImageWebp;
  auto webp_meta = [&](std::size_t size) {
    ShotSpec s;
    s.format = kImageWebp;
    s.flags = 0;
    s.snapshot_id = {};
    s.annotation_count = 0;
    return shot_meta(s, size);
  };
  // The full 12-byte kWebp body decodes. Trimming one byte fails the signature check even though
  // the declared length of 11 still matches the body.
  EXPECT_TRUE(development_screenshot::decode_success(webp_meta(12), kWebp, webp));
  EXPECT_FALSE(
      development_screenshot::decode_success(webp_meta(11), Bytes(kWebp.begin(), kWebp.end() - 1), webp));
  DevelopmentScreenshotRequest png = plain;
  png.format = kImagePng;
  png.quality = 1;  // a request the encoder refuses; its answer cannot be valid either
  ShotSpec png_spec;
  png_spec.format = kImagePng;
  png_spec.quality = 1;
  png_spec.flags = 0;
  png_spec.snapshot_id = {};
  png_spec.annotation_count = 0;
  // Format, quality, flags, generation and sizes all echo this request, so the refusal comes from
  // the PNG quality rule alone.
  EXPECT_FALSE(development_screenshot::decode_success(shot_meta(png_spec, kPng.size()), kPng, png));

  // A malformed screenshot answer maps to BrowserError::Operation with eviction. DownloadCapture,
  // further down, reports an unknown outcome instead.
  EXPECT_EQ(malformed_answer_error(PortOperation::DevelopmentScreenshot), BrowserError::Operation);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::DevelopmentScreenshot));
}

TEST(DevelopmentScreenshotAnswer, ImageSizeLimits) {
  // The decoder holds the answer to the request's bounds and the area limit.
  DevelopmentScreenshotRequest big = jpeg_request();
  // 4096 x 4096 is past the encoder's area bound, but it is handed straight to the decoder, so the
  // request's sides never limit the cases below and only the decoder's own area check does.
  big.width = 4096;
  big.height = 4096;
  auto answer = [&](std::uint32_t w, std::uint32_t h, std::size_t image_bytes) {
    ShotSpec s;
    s.output_width = w;
    s.output_height = h;
    Bytes image = kJpeg;
    image.resize(image_bytes, 0);
    return development_screenshot::decode_success(shot_meta(s, image.size()), image, big);
  };
  // 4096 x 2048 = 8388608 pixels passes. One more row, 4096 x 2049 = 8392704 pixels, is refused
  // even though it fits inside the request.
  EXPECT_TRUE(answer(4096, 2048, 4));
  EXPECT_FALSE(answer(4096, 2049, 4));
  // The body is kJpeg padded with zeros, so only its size changes: kImageBytesMax bytes pass and
  // one more is refused.
  EXPECT_TRUE(answer(4096, 2048, tranche::kImageBytesMax));
  EXPECT_FALSE(answer(4096, 2048, tranche::kImageBytesMax + 1));
}

// ---- Older screenshot ---------------------------------------------------------------------

TEST(ScreenshotCapture, RequestGoldenAndRules) {
  // After the prefix come 01, the PNG code from the golden above, three zero bytes, then 1024 and
  // 768. Generation 0, a zero side, a side over 4096 and a 4096 x 4096 area are refused, matching
  // the development screenshot rules.
  EXPECT_EQ(*tranche::encode_screenshot_capture(tab_ref(1), 7, 1024, 768),
            hex(kCaptureStart + "01 000000 00000400 00000300"));
  EXPECT_FALSE(tranche::encode_screenshot_capture(tab_ref(1), 0, 1024, 768));
  EXPECT_FALSE(tranche::encode_screenshot_capture(tab_ref(1), 7, 0, 768));
  EXPECT_FALSE(tranche::encode_screenshot_capture(tab_ref(1), 7, 4097, 1));
  EXPECT_FALSE(tranche::encode_screenshot_capture(tab_ref(1), 7, 4096, 4096));
  EXPECT_TRUE(tranche::encode_screenshot_capture(tab_ref(1), 7, 4096, 2048));
}

// fitted_size scales the first size to fit inside the second, keeps its aspect ratio, never
// enlarges a source that already fits, and rounds down.
TEST(ScreenshotCapture, FittedSize) {
  using tranche::fitted_size;
  using tranche::ImageSize;
  EXPECT_EQ(fitted_size({800, 600}, {1024, 768}), (ImageSize{800, 600}));
  EXPECT_EQ(fitted_size({1024, 768}, {1024, 768}), (ImageSize{1024, 768}));
  // Worked example: 2048 x 1024 into 1024 x 768 has width scale 0.5 and height scale 0.75, so the
  // width limits and the result is 1024 x 512. For 1024 x 2048 the height limits at 768/2048 =
  // 0.375, giving 384 x 768.
  EXPECT_EQ(fitted_size({2048, 1024}, {1024, 768}), (ImageSize{1024, 512}));
  EXPECT_EQ(fitted_size({1024, 2048}, {1024, 768}), (ImageSize{384, 768}));
  // 1000 x 3 shrunk by 0.1 has height 0.3, which rounds to 0, so a zero side is a possible result.
  EXPECT_EQ(fitted_size({1000, 3}, {100, 100}), (ImageSize{100, 0}));
  // Equal overshoot pins the height.
  EXPECT_EQ(fitted_size({2000, 1500}, {1000, 750}), (ImageSize{1000, 750}));
  // Rounded down, never up.
  EXPECT_EQ(fitted_size({3, 2}, {2, 2}), (ImageSize{2, 1}));
  // 3000 x 2 into 1000 x 1000 scales by 1/3, giving height 0.67, rounded down to 0. The decoder
  // cases below rely on this.
  EXPECT_EQ(fitted_size({3000, 2}, {1000, 1000}), (ImageSize{1000, 0}));
  // Sides near 2^32: the width pins to 4096, and the height, 4096 x 0xFFFFFFFE / 0xFFFFFFFF
  // rounded down, is 4095, whose product needs more than 32 bits.
  EXPECT_EQ(fitted_size({0xFFFFFFFF, 0xFFFFFFFE}, {4096, 4096}), (ImageSize{4096, 4095}));
}

// Older answer metadata, 32 bytes: four head bytes, then generation, output width and height,
// source width and height, and a u64 image length. The head defaults to the PNG code followed by
// three zero bytes.
Bytes screenshot_meta(std::uint32_t generation, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t src_w,
                      std::uint32_t src_h, std::uint64_t length, std::string_view head = "01000000") {
  tranche::Writer w;
  w.bytes(hex(head)).u32(generation).u32(out_w).u32(out_h).u32(src_w).u32(src_h).u64(length);
  return std::move(w).take();
}

TEST(ScreenshotCapture, AnswerDecodesAndRefuses) {
  const Bytes image = hex("000102");
  // Generation 7, output 1024 x 512, source 2048 x 1024 and length 3. The output is exactly
  // fitted_size of that source into the requested 1024 x 768.
  const Bytes golden = hex("01 00 0000 00000007 00000400 00000200 00000800 00000400 0000000000000003");
  ASSERT_EQ(golden, screenshot_meta(7, 1024, 512, 2048, 1024, 3));
  // This decoder takes the generation and bounds as plain arguments, and it accepts a three-byte
  // body that carries no image signature.
  const auto ok = tranche::decode_screenshot_capture(golden, image, 7, 1024, 768);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->image, image);
  EXPECT_EQ(ok->format, kImagePng);
  EXPECT_EQ(ok->output_width, 1024u);
  EXPECT_EQ(ok->output_height, 512u);
  EXPECT_EQ(ok->source_width, 2048u);
  EXPECT_EQ(ok->source_height, 1024u);

  // The output must equal the fitted size exactly, so neither one row less nor the unscaled source
  // passes. The head must be 01 followed by zeros. A matching generation, a nonzero source, a
  // length equal to a nonempty body and exactly 32 bytes of metadata are all required.
  const std::vector<CaptureCase> cases = {
      {"fitted height differs", screenshot_meta(7, 1024, 511, 2048, 1024, 3), image},
      {"source size where it must be fitted", screenshot_meta(7, 2048, 1024, 2048, 1024, 3), image},
      {"format 2", screenshot_meta(7, 1024, 512, 2048, 1024, 3, "02000000"), image},
      {"byte 1", screenshot_meta(7, 1024, 512, 2048, 1024, 3, "01010000"), image},
      {"byte 3", screenshot_meta(7, 1024, 512, 2048, 1024, 3, "01000001"), image},
      {"another generation", screenshot_meta(6, 1024, 512, 2048, 1024, 3), image},
      {"source width 0", screenshot_meta(7, 1024, 512, 0, 1024, 3), image},
      {"length differs", screenshot_meta(7, 1024, 512, 2048, 1024, 4), image},
      {"empty image", screenshot_meta(7, 1024, 512, 2048, 1024, 0), {}},
      {"metadata of 33 bytes", golden + hex("00"), image},
  };
  for (const CaptureCase& c : cases) {
    EXPECT_FALSE(tranche::decode_screenshot_capture(c.metadata, c.body, 7, 1024, 768)) << c.name;
  }
  // A source that fits is reported as it is.
  EXPECT_TRUE(
      tranche::decode_screenshot_capture(screenshot_meta(7, 800, 600, 800, 600, 3), image, 7, 1024, 768));
  // 3000 x 2 into 1000 x 1000 fits to a height of 0, which no answer can carry.
  EXPECT_FALSE(
      tranche::decode_screenshot_capture(screenshot_meta(7, 1000, 0, 3000, 2, 3), image, 7, 1000, 1000));
  // Reporting a height of 1 instead is refused too, because the output must equal the fitted size.
  EXPECT_FALSE(
      tranche::decode_screenshot_capture(screenshot_meta(7, 1000, 1, 3000, 2, 3), image, 7, 1000, 1000));
  EXPECT_EQ(malformed_answer_error(PortOperation::ScreenshotCapture), BrowserError::Operation);
}

// ---- PDF -----------------------------------------------------------------------------------

TEST(PdfCapture, RequestGoldenAndRules) {
  // The PDF request adds one flag byte and three zeros. The three booleans are bits 0, 1 and 2, so
  // true, false, true gives 1 + 4 = 05 and false, true, false gives 02. Generation 0 is refused.
  EXPECT_EQ(*tranche::encode_pdf_capture(tab_ref(1), 7, true, false, true), hex(kCaptureStart + "05 000000"));
  EXPECT_EQ(*tranche::encode_pdf_capture(tab_ref(1), 7, false, true, false),
            hex(kCaptureStart + "02 000000"));
  EXPECT_FALSE(tranche::encode_pdf_capture(tab_ref(1), 0, false, false, false));
}

TEST(PdfCapture, AnswerDecodesAndRefuses) {
  const Bytes signature = text_bytes("%PDF-");
  // 16-byte answer metadata: generation 7, flag byte 05 with three zero bytes, and a u64 length of
  // 5 for the five-byte signature body.
  const Bytes golden = hex("00000007 05 000000 0000000000000005");
  const auto ok = tranche::decode_pdf_capture(golden, signature, 7, true, false, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pdf, signature);
  EXPECT_EQ(ok->generation, 7u);
  EXPECT_TRUE(ok->landscape);
  EXPECT_FALSE(ok->print_background);
  EXPECT_TRUE(ok->prefer_css_page_size);

  // Builds metadata from a generation, four flag bytes written as hex, and a declared length.
  auto meta = [](std::uint32_t generation, std::string_view flags, std::uint64_t length) {
    tranche::Writer w;
    w.u32(generation).bytes(hex(flags)).u64(length);
    return std::move(w).take();
  };
  const Bytes document = text_bytes("%PDF-1.7\n%%EOF\n");
  // Refused cases: a body shorter than five bytes or not starting with the exact signature, a
  // generation or flags that differ from the request, bit 3 set (0x0d is 0x05 plus 8), a nonzero
  // reserved byte, a declared length off by one, and metadata of any size other than 16.
  const std::vector<CaptureCase> cases = {
      {"four bytes", meta(7, "05000000", 4), text_bytes("%PDF")},
      {"fifth byte not a dash", meta(7, "05000000", 5), text_bytes("%PDF1")},
      {"not a PDF", meta(7, "05000000", 5), text_bytes("<html")},
      {"another generation", meta(8, "05000000", document.size()), document},
      {"flags differ", meta(7, "04000000", document.size()), document},
      {"flag 8", meta(7, "0d000000", document.size()), document},
      {"reserved byte", meta(7, "05000100", document.size()), document},
      {"length differs", meta(7, "05000000", document.size() + 1), document},
      {"metadata of 17 bytes", meta(7, "05000000", document.size()) + hex("00"), document},
      {"metadata of 15 bytes", Bytes(golden.begin(), golden.end() - 1), document},
  };
  for (const CaptureCase& c : cases) {
    EXPECT_FALSE(tranche::decode_pdf_capture(c.metadata, c.body, 7, true, false, true)) << c.name;
  }
  // The document padded with spaces to kPdfBytesMax is accepted, and one more byte is refused.
  Bytes largest = document;
  largest.resize(tranche::kPdfBytesMax, ' ');
  EXPECT_TRUE(
      tranche::decode_pdf_capture(meta(7, "05000000", largest.size()), largest, 7, true, false, true));
  largest.push_back(' ');
  EXPECT_FALSE(
      tranche::decode_pdf_capture(meta(7, "05000000", largest.size()), largest, 7, true, false, true));
  EXPECT_EQ(malformed_answer_error(PortOperation::PdfCapture), BrowserError::Operation);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::PdfCapture));
}

// ---- Download ------------------------------------------------------------------------------

TEST(DownloadCapture, RequestGoldenAndRules) {
  domain::Bytes16 snapshot{};
  snapshot.fill(0x11);
  // After the prefix come the 16-byte snapshot id, all 0x11 here, and the last argument as a u32,
  // 0x1000 = 4096. That argument must be 1 to 4096, the generation nonzero and the snapshot id not
  // all zero, and a refused request maps to BrowserError::Operation.
  EXPECT_EQ(*tranche::encode_download_capture(tab_ref(1), 7, snapshot, 4096),
            hex(kCaptureStart + "11111111111111111111111111111111 00001000"));
  EXPECT_TRUE(tranche::encode_download_capture(tab_ref(1), 7, snapshot, 1));
  EXPECT_FALSE(tranche::encode_download_capture(tab_ref(1), 7, snapshot, 0));
  EXPECT_FALSE(tranche::encode_download_capture(tab_ref(1), 7, snapshot, 4097));
  EXPECT_FALSE(tranche::encode_download_capture(tab_ref(1), 0, snapshot, 1));
  EXPECT_FALSE(tranche::encode_download_capture(tab_ref(1), 7, domain::Bytes16{}, 1));
  EXPECT_EQ(operation_info(PortOperation::DownloadCapture).refused_request, BrowserError::Operation);
}

// Download answer metadata is a 16-byte head followed by both texts with no separator. The head
// holds the generation, the u64 data length, and the u16 byte lengths of the name and the MIME
// type.
Bytes download_meta(std::uint32_t generation, std::uint64_t length, std::string_view name,
                    std::string_view mime) {
  tranche::Writer w;
  w.u32(generation)
      .u64(length)
      .u16(static_cast<std::uint16_t>(name.size()))
      .u16(static_cast<std::uint16_t>(mime.size()))
      .text(name)
      .text(mime);
  return std::move(w).take();
}

TEST(DownloadCapture, AnswerDecodes) {
  // 0x000a = 10 bytes for report.pdf, 0x000f = 15 bytes for application/pdf, and length 3 for the
  // body abc.
  const Bytes golden = hex("00000007 0000000000000003 000a 000f") + text_bytes("report.pdfapplication/pdf");
  ASSERT_EQ(golden, download_meta(7, 3, "report.pdf", "application/pdf"));
  const auto ok = tranche::decode_download_capture(golden, text_bytes("abc"), 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->file_name, "report.pdf");
  EXPECT_EQ(ok->mime_type, "application/pdf");
  EXPECT_EQ(ok->data, text_bytes("abc"));
  EXPECT_EQ(ok->generation, 7u);

  // Zero-length data and an empty MIME type are both accepted, and a space inside a name is
  // allowed.
  const auto spaced = tranche::decode_download_capture(download_meta(7, 0, "my file.txt", ""), {}, 7);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->file_name, "my file.txt");
  EXPECT_EQ(spaced->mime_type, "");
  EXPECT_TRUE(spaced->data.empty());
}

TEST(DownloadCapture, FileNameRules) {
  struct Name {
    std::string name;
    bool accepted;
  };
  // valid_file_name accepts 1 to 255 bytes of valid UTF-8. It refuses the names . and .., though
  // three dots or a leading dot are fine. It also refuses any slash or backslash, bytes below 0x20
  // such as tab and NUL, DEL, a truncated sequence and an encoded surrogate.
  const std::vector<Name> names = {
      {"a", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"a..b", true},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"\x1f", false},
      {"r\xC3\xA9sum\xC3\xA9.pdf", true},
      {"bad\xC3", false},
      {"\xED\xA0\x80", false},  // an encoded surrogate
  };
  for (const Name& n : names) {
    EXPECT_EQ(tranche::valid_file_name(n.name), n.accepted) << n.name;
    // download_meta stores the name length as a u16, so only names that fit can be sent. For
    // those, the decoder must agree with valid_file_name.
    if (n.name.size() <= 0xFFFF) {
      EXPECT_EQ(tranche::decode_download_capture(download_meta(7, 0, n.name, ""), {}, 7).has_value(),
                n.accepted)
          << n.name;
    }
  }
}

TEST(DownloadCapture, MalformedAnswersAreRefused) {
  const Bytes data = text_bytes("abc");
  const Bytes good = download_meta(7, 3, "f.bin", "application/octet-stream");
  // Refused cases: a generation or length that does not match, and a MIME type with a byte outside
  // printable ASCII or longer than 127 bytes. Also refused: texts running past or short of the
  // declared lengths, and a head cut to 15 bytes.
  const std::vector<CaptureCase> cases = {
      {"another generation", download_meta(8, 3, "f.bin", ""), data},
      {"length differs", download_meta(7, 4, "f.bin", ""), data},
      {"MIME type with a line feed", download_meta(7, 3, "f.bin", "text/plain\n"), data},
      {"MIME type with DEL", download_meta(7, 3, "f.bin", "text/\x7f"), data},
      {"MIME type not ASCII", download_meta(7, 3, "f.bin", "text/\xC3\xA9"), data},
      {"MIME type of 128 bytes", download_meta(7, 3, "f.bin", std::string(128, 'm')), data},
      {"texts longer than declared", good + hex("00"), data},
      {"texts shorter than declared", Bytes(good.begin(), good.end() - 1), data},
      {"head of 15 bytes", Bytes(good.begin(), good.begin() + 15), data},
  };
  for (const CaptureCase& c : cases)
    EXPECT_FALSE(tranche::decode_download_capture(c.metadata, c.body, 7)) << c.name;
  // 127 bytes is the longest MIME type accepted.
  EXPECT_TRUE(tranche::decode_download_capture(download_meta(7, 3, "f.bin", std::string(127, 'm')), data, 7));

  // kDownloadBytesMax bytes of data pass, and one more byte is refused even though the declared
  // length matches.
  Bytes largest(tranche::kDownloadBytesMax, 0);
  EXPECT_TRUE(tranche::decode_download_capture(download_meta(7, largest.size(), "f", ""), largest, 7));
  largest.push_back(0);
  EXPECT_FALSE(tranche::decode_download_capture(download_meta(7, largest.size(), "f", ""), largest, 7));

  // The download may have happened: a refused answer leaves its outcome unknown.
  EXPECT_EQ(malformed_answer_error(PortOperation::DownloadCapture), BrowserError::TransportOutcomeUnknown);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::DownloadCapture));
}

}  // namespace
}  // namespace tovrin_mcp::browser
