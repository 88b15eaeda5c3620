/*
 * Checks how charset labels are read from Content-Type values and meta tags, which labels count as
 * Latin-family, how bodies are decoded to UTF-8 and encoded back, and how the response body limit
 * is read from a JSON object. Each test passes fixed inputs through one or two functions and
 * compares exact byte strings, so a change to the byte table or a label rule fails on the first
 * case that differs.
 */
#include "background/body_limit.hpp"
#include "crawl/document_charset.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;

TEST(CrawlCharset, LabelsFromContentTypesAndDocuments) {
  // Quotes are stripped and the label is lowercased. Spaces around '=' give no label at all, while
  // an empty value gives an empty label rather than nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"text/html; charset='ISO-8859-1'", "iso-8859-1"},
      {"text/html; CHARSET=\"\"Windows-1252\"; x=y", "windows-1252"},
      {"text/html; charset = utf-8", std::nullopt},
      {"text/html; charset=;", ""},
      {"text/html", std::nullopt},
      {"<meta charset=\"shift_jis\">", "shift_jis"},
      {"<meta http-equiv=x content=\"text/html; charset=koi8-r\">", "koi8-r"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(charset(text), expected) << text;

  // Only these exact lowercase spellings count as Latin-family; mixed case, 'l1', 'iso_8859-1' and
  // ISO-8859-15 are refused below.
  for (const char* label : {"ascii", "latin1", "cp1252", "latin-1", "us-ascii", "iso8859-1", "iso-8859-1",
                            "windows-1252"}) {
    EXPECT_TRUE(latin_family(label)) << label;
  }
  for (const char* label : {"l1", "iso_8859-1", "iso-8859-15", "utf-8", "Latin1", ""}) {
    EXPECT_FALSE(latin_family(label)) << label;
  }
}

TEST(CrawlCharset, DecodesLatinBodiesThroughTheWindows1252Table) {
  // Every byte of the table at once: 0x80 is the euro sign, the five unassigned
  // bytes stay C1 controls, 0xA0..0xFF are themselves.
  std::string all;
  // Builds the 128 high bytes in order so that one decode covers the whole table.
  for (int byte = 0x80; byte <= 0xFF; ++byte) all.push_back(static_cast<char>(byte));
  const std::string decoded = decode_document(all, "text/html; charset=windows-1252");
  EXPECT_TRUE(decoded.starts_with("\xE2\x82\xAC\xC2\x81\xE2\x80\x9A\xC6\x92"));  // U+20AC U+0081 U+201A U+0192
  EXPECT_NE(decoded.find("\xC2\x8D\xC5\xBD\xC2\x8F\xC2\x90"), std::string::npos);   // U+008D U+017D U+008F U+0090
  EXPECT_TRUE(decoded.ends_with("\xC3\xBE\xC3\xBF"));  // U+00FE U+00FF
  // Encoding under the cp1252 alias gives back the original 128 bytes, so the table round-trips,
  // including the five C1 controls.
  EXPECT_EQ(encode_document(decoded, "text/html; charset=cp1252"), all);

  // An iso-8859-1 label still goes through the Windows-1252 table, so 0x80 becomes the euro sign
  // and not U+0080.
  EXPECT_EQ(decode_document("\x80", "text/html; charset=iso-8859-1"), "\xE2\x82\xAC");
  // ISO-8859-15 also decodes 0x80 to the euro sign, even though latin_family refuses that label.
  EXPECT_EQ(decode_document("\x80", "text/plain; charset=ISO-8859-15"), "\xE2\x82\xAC");
  // Input that is already valid UTF-8 comes back unchanged here, even under a Latin label.
  EXPECT_EQ(decode_document("caf\xC3\xA9", "text/html; charset=latin1"), "caf\xC3\xA9");
  // With no label and nothing sniffed, the body is read as UTF-8, and the lone 0xE9 becomes
  // U+FFFD.
  EXPECT_EQ(decode_document("caf\xE9", ""), "caf\xEF\xBF\xBD");
  // A non-Latin label such as shift_jis gets no table, so the body is read as UTF-8 with
  // replacement.
  EXPECT_EQ(decode_document("caf\xE9", "text/html; charset=shift_jis"), "caf\xEF\xBF\xBD");
  // A header without a charset lets a meta charset in the body decide, and it applies to the whole
  // body, the tag included.
  EXPECT_EQ(decode_document("<meta charset=windows-1252>caf\xE9", "text/html"),
            "<meta charset=windows-1252>caf\xC3\xA9");
  // The sniff stops after 2048 bytes.
  EXPECT_EQ(decode_document(std::string(2048, ' ') + "charset=latin1 \xE9", ""),
            std::string(2048, ' ') + "charset=latin1 \xEF\xBF\xBD");
}

TEST(CrawlCharset, EncodesOnlyWhatComesBackExactly) {
  EXPECT_EQ(encode_document("\xC2\x80", "text/html; charset=latin1"), "\x80");
  EXPECT_EQ(decode_document("\x80", "text/html; charset=latin1"), "\xE2\x82\xAC");
  EXPECT_EQ(encode_document("\xE2\x82\xAC", "text/html; charset=windows-1252"), "\x80");
  EXPECT_EQ(encode_document("\xE2\x82\xAC", "text/html; charset=shift_jis"), std::nullopt);
  EXPECT_EQ(encode_document("caf\xC3\xA9", "text/html; charset=iso-8859-15"), std::nullopt);
  EXPECT_EQ(encode_document("\xE4\xB8\xAD", "text/html; charset=us-ascii"), std::nullopt);
  EXPECT_EQ(encode_document("caf\xC3\xA9", "text/html"), "caf\xC3\xA9");
  EXPECT_EQ(encode_document("caf\xC3\xA9", "text/html; charset=UTF8"), "caf\xC3\xA9");
  EXPECT_EQ(encode_document("<meta charset='latin-1'>caf\xC3\xA9", ""), "<meta charset='latin-1'>caf\xE9");
  // The sniff counts characters, not bytes: 1100 two-byte characters put
  // the label past byte 2048 but well within 2048 characters.
  std::string wide;
  for (int i = 0; i < 1100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(encode_document(wide + "charset=latin1", ""), std::string(1100, '\xE9') + "charset=latin1");
  std::string wider;
  for (int i = 0; i < 2048; ++i) wider += "\xC3\xA9";
  EXPECT_EQ(encode_document(wider + "charset=latin1", ""), wider + "charset=latin1");
}

TEST(CrawlBodyLimit, FollowsTheBrowsersLimitAboveTheFloor) {
  // Values up to 2940469 give the floor of 1400000, and larger values raise the limit. A fraction
  // rounds up (4000000 gives 2184053, 4000000.9 gives 2184054), negative values give the floor,
  // and 1e300 saturates at UINT64_MAX.
  const std::vector<std::pair<json, std::uint64_t>> cases = {
      {2000000, 1400000},
      {2940469, 1400000},
      {2940470, 1400001},
      {4000000, 2184053},
      {16777216, 11639193},
      {4000000.9, 2184054},
      {-5, 1400000},
      {0, 1400000},
      {1e300, UINT64_MAX},
      {std::numeric_limits<std::int64_t>::min(), 1400000},
      {std::numeric_limits<std::uint64_t>::max(), 13650590614544291840ull},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(background::response_body_limit(json{{"maxResponseBodyBytes", value}}), expected) << value;
  }
  // Only a numeric maxResponseBodyBytes gives a limit. A missing key, a string, a null or a
  // non-object input all give nullopt.
  EXPECT_EQ(background::response_body_limit(json::object()), std::nullopt);
  EXPECT_EQ(background::response_body_limit(json{{"maxResponseBodyBytes", "4000000"}}), std::nullopt);
  EXPECT_EQ(background::response_body_limit(json{{"maxResponseBodyBytes", nullptr}}), std::nullopt);
  EXPECT_EQ(background::response_body_limit(json::array()), std::nullopt);
}

}  // namespace
}  // namespace tovrin_mcp::crawl
