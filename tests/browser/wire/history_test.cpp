/*
 * Tests the history wire operations: the canonical-URL rule, delete-by-URL requests with their
 * exact success reply, history queries with entry-list decoding, and search requests. It also
 * covers the range flow, in which a preview answer yields a token that the delete request sends
 * back. The encode_* functions return nothing when an argument is out of range. The decode_*
 * functions refuse any answer whose bytes stray from the expected layout or echo. The helpers
 * entry, count and preview_answer build answers with tranche::Writer in the decoders' field order.
 * Both deletions are checked to be prepared as mutations marked outcome-unknown.
 */
#include "browser/wire/history.hpp"
#include "browser/wire/operations.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::text_bytes;
using test::operator+;

// Forty hex digits, that is 20 zero bytes.
const std::string kZero20(40, '0');

// ---- The URL rule -------------------------------------------------------------------

TEST(CanonicalUrl, OnlyHttpUrlsWrittenAsTheParserWritesThem) {
  struct Case {
    const char* url;
    bool canonical;
  };
  // A URL is canonical only if it is http or https and already equals the form the parser writes
  // back, so each refused row names the change parsing would make.
  const Case cases[] = {
      {"https://example.com/", true},
      {"http://example.com/a/b?c=d#e", true},
      {"https://example.com/%20x", true},
      {"https://user:pw@example.com:8443/", true},
      {"https://xn--caf-dma.example/", true},
      {"https://example.com", false},           // the parser adds the root path
      {"HTTPS://example.com/", false},          // upper-case scheme
      {"https://Example.com/", false},          // upper-case host
      {"https://example.com:443/", false},      // the default port is dropped
      {"https://example.com/a/../b", false},    // dot segments are resolved
      {"https://example.com/a b", false},       // the space is escaped
      {"https://caf\xC3\xA9.example/", false},  // the host becomes punycode
      {" https://example.com/", false},         // surrounding space is stripped
      {"ftp://example.com/", false},
      {"file:///tmp/x", false},
      {"javascript:alert(1)", false},
      {"example.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_control::is_canonical_supported_url(c.url), c.canonical) << c.url;
  }
}

// ---- Delete by URL -----------------------------------------------------------------------

TEST(DeleteByUrl, GoldenRequestAndRefusals) {
  const auto encoded = history_control::encode_request(DeleteByUrl("https://a.test/"));
  ASSERT_TRUE(encoded);
  // Metadata is 24 bytes: 00 01, then the URL length 0x000f = 15 as 16 bits, then 20 zero bytes.
  // The URL itself travels as the body.
  EXPECT_EQ(encoded->metadata, hex("00 01 000f" + kZero20));
  EXPECT_EQ(encoded->body, text_bytes("https://a.test/"));

  // 15 + (16384 − 15) = 16384 bytes is the largest URL accepted, and its length 0x4000 puts 0x40
  // in metadata byte 2.
  const std::string at_limit = "https://a.test/" + std::string(16384 - 15, 'p');
  EXPECT_TRUE(history_control::encode_request(DeleteByUrl(at_limit)));
  EXPECT_EQ(history_control::encode_request(DeleteByUrl(at_limit))->metadata[2], 0x40);
  // Refused: an empty URL, 16385 bytes, an embedded NUL, and a URL missing its root path, which is
  // not canonical.
  for (const std::string& url :
       {std::string(), at_limit + "p", std::string("https://a.test/\0", 16), std::string("https://a.test")}) {
    EXPECT_FALSE(history_control::encode_request(DeleteByUrl(url))) << url.size();
  }
}

TEST(DeleteByUrl, OnlyTheExactSuccessReplySucceeds) {
  // The success reply is 24 bytes: 00 01 01 followed by 21 zero bytes.
  const Bytes success = hex("00 01 01" + std::string(42, '0'));
  EXPECT_TRUE(history_control::decode_success(success, {}));
  // A reply that is not the success reply never reads as a deletion done.
  EXPECT_FALSE(history_control::decode_success(hex("00 01 00" + std::string(42, '0')), {}));
  Bytes trailing_flag = success;
  trailing_flag.back() = 1;
  EXPECT_FALSE(history_control::decode_success(trailing_flag, {}));
  EXPECT_FALSE(history_control::decode_success(success, Bytes{0}));
  EXPECT_FALSE(history_control::decode_success(Bytes(success.begin(), success.end() - 1), {}));
  EXPECT_FALSE(history_control::decode_success({}, {}));

  // The deletion always changes history: it runs its dispatch callback and a
  // lost or refused answer leaves its outcome in doubt.
  for (const auto op : {PortOperation::HistoryDeleteUrl, PortOperation::HistoryDeleteUrlWithDispatch}) {
    // Both operations map to 0x810 with class 5 and a 5000 ms deadline, and a malformed answer
    // reports TransportOutcomeUnknown.
    const PreparedRequest request = prepare_request(op, success, {});
    EXPECT_EQ(request.operation, 0x810);
    EXPECT_EQ(request.operation_class, 5u);
    EXPECT_EQ(request.deadline_ms, 5000u);
    EXPECT_TRUE(request.outcome_unknown);
    EXPECT_TRUE(request.mutation);
    EXPECT_EQ(malformed_answer_error(op), BrowserError::TransportOutcomeUnknown);
  }
}

// ---- Entry lists ----------------------------------------------------------------------------

Bytes entry(const std::string& url, const std::string& title, std::int64_t visited, std::uint32_t visits,
            std::uint32_t typed) {
  // Entry layout: 32-bit URL and title lengths, a signed 64-bit visit time, and 32-bit visit and
  // typed counts. That makes a 24-byte head, followed by the URL and title text.
  tranche::Writer w;
  w.u32(static_cast<std::uint32_t>(url.size()))
      .u32(static_cast<std::uint32_t>(title.size()))
      .i64(visited)
      .u32(visits)
      .u32(typed)
      .text(url)
      .text(title);
  return std::move(w).take();
}

// 4-byte metadata carrying the entry count.
Bytes count(std::uint32_t n) {
  tranche::Writer w;
  w.u32(n);
  return std::move(w).take();
}

TEST(HistoryQuery, RequestLimits) {
  // The limit is written as 16 bits followed by two zero bytes, with 1000 = 0x03e8; 0 and 1001 are
  // refused.
  EXPECT_EQ(*history::encode_query_request(1000), hex("03e8 0000"));
  EXPECT_EQ(*history::encode_query_request(1), hex("0001 0000"));
  EXPECT_FALSE(history::encode_query_request(0));
  EXPECT_FALSE(history::encode_query_request(1001));
}

TEST(HistoryEntries, GoldenListDecodes) {
  // Laid out by hand: URL "u", title "T", visited -1, 2 visits, 0 typed.
  const Bytes body = hex("00000001 00000001 ffffffffffffffff 00000002 00000000 75 54");
  // Visit time -1 is written as eight ff bytes, so times are two's complement.
  const auto entries = history::decode_success(count(1), body);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0], (HistoryEntry{"u", "T", -1, 2, 0}));

  // Count 0 with an empty body yields an empty list.
  EXPECT_TRUE(history::decode_success(count(0), {})->empty());
  // Entries differing only in their typed count are both kept, in order.
  const auto both =
      history::decode_success(count(2), entry("https://a/", "", 5, 1, 0) + entry("https://a/", "", 5, 1, 1));
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[1].typed_count, 1u);
}

TEST(HistoryEntries, Refusals) {
  const Bytes one = entry("https://a/", "A", 5, 1, 0);
  struct Case {
    const char* what;
    Bytes metadata;
    Bytes body;
  };
  // Each row breaks one rule: the count must match the body exactly, visits must be at least 1,
  // identical entries are refused, and the head is 24 bytes. Text must be UTF-8, URLs may hold at
  // most 16384 bytes and titles 4096, a list holds at most 1000 entries, and metadata is exactly 4
  // bytes.
  const Case cases[] = {
      {"body without entries", count(0), one},
      {"zero visits", count(1), entry("https://a/", "A", 5, 0, 0)},
      {"same entry twice", count(2), one + one},
      {"trailing byte", count(1), one + Bytes{0}},
      {"cut short", count(1), Bytes(one.begin(), one.end() - 1)},
      {"head cut short", count(1), Bytes(23, 0)},
      {"URL not UTF-8", count(1), entry("https://a/\xFF", "", 5, 1, 0)},
      {"title not UTF-8", count(1), entry("https://a/", "\xE2\x82", 5, 1, 0)},
      {"URL over its limit", count(1), entry(std::string(16385, 'u'), "", 5, 1, 0)},
      {"title over its limit", count(1), entry("u", std::string(4097, 't'), 5, 1, 0)},
      {"1001 entries", count(1001), {}},
      {"5-byte metadata", count(1) + Bytes{0}, one},
  };
  for (const Case& c : cases) EXPECT_FALSE(history::decode_success(c.metadata, c.body)) << c.what;
  // Both text limits are inclusive: a 16384-byte URL with a 4096-byte title decodes.
  EXPECT_TRUE(
      history::decode_success(count(1), entry(std::string(16384, 'u'), std::string(4096, 't'), 5, 1, 0)));
}

// ---- Search --------------------------------------------------------------------------------

TEST(HistorySearch, GoldenRequests) {
  HistorySearchRequest only_end;
  only_end.query = "news";
  only_end.max_results = 20;
  only_end.end = 0x0102;
  const auto encoded = history_search::encode_request(only_end);
  ASSERT_TRUE(encoded);
  // max_results 20 is 0x0014. The third byte is 02 with only end set and 03 once start is set too.
  // An unset start is written as zero and -5 as two's complement.
  EXPECT_EQ(encoded->metadata, hex("0014 02 00 0000000000000000 0000000000000102"));
  EXPECT_EQ(encoded->body, text_bytes("news"));

  HistorySearchRequest both = only_end;
  both.start = -5;
  EXPECT_EQ(history_search::encode_request(both)->metadata,
            hex("0014 03 00 fffffffffffffffb 0000000000000102"));
}

TEST(HistorySearch, Refusals) {
  HistorySearchRequest base;
  base.query = std::string(1024, 'q');
  base.max_results = 1000;
  // A 1024-byte query and 1000 results are both at their limits and still encode.
  EXPECT_TRUE(history_search::encode_request(base));

  // Applies one change to the accepted base request and reports whether encoding then fails.
  const auto refused = [&](auto change) {
    HistorySearchRequest r = base;
    change(r);
    return !history_search::encode_request(r).has_value();
  };
  // A query over 1024 bytes, empty or holding a NUL is refused, as are 0 or 1001 results and a
  // start not before the end. A negative start before a positive end is allowed.
  EXPECT_TRUE(refused([](auto& r) { r.query += "q"; }));
  EXPECT_TRUE(refused([](auto& r) { r.query.clear(); }));
  EXPECT_TRUE(refused([](auto& r) { r.query = std::string("a\0b", 3); }));
  EXPECT_TRUE(refused([](auto& r) { r.max_results = 0; }));
  EXPECT_TRUE(refused([](auto& r) { r.max_results = 1001; }));
  EXPECT_TRUE(refused([](auto& r) {
    r.start = 10;
    r.end = 10;
  }));
  EXPECT_TRUE(refused([](auto& r) {
    r.start = 1;
    r.end = -1;
  }));
  EXPECT_FALSE(refused([](auto& r) {
    r.start = -1;
    r.end = 1;
  }));
}

// ---- Range preview and deletion ----------------------------------------------------------

TEST(HistoryRange, PreviewRequest) {
  // Fields are start, end and maximum entries. An end up to 8640000000000000 ms is accepted and
  // written as 64 bits after 100 = 0x0064. The start must be below the end and the count between 1
  // and 100.
  HistoryRangePreviewRequest r{0, 8640000000000000, 100};
  EXPECT_EQ(*history_range::encode_preview_delete_range_request(r),
            hex("00 01 0064 0000000000000000 001eb208c2dc0000 00000000"));
  r.end_ms = 8640000000000001;
  EXPECT_FALSE(history_range::encode_preview_delete_range_request(r));
  EXPECT_FALSE(history_range::encode_preview_delete_range_request({5, 5, 10}));
  EXPECT_FALSE(history_range::encode_preview_delete_range_request({5, 6, 0}));
  EXPECT_FALSE(history_range::encode_preview_delete_range_request({5, 6, 101}));
}

const PreviewToken kToken{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCD};

Bytes preview_answer(std::uint8_t truncated, std::uint64_t start, std::uint64_t end,
                     const PreviewToken& token, std::uint32_t lifetime, std::uint32_t entries) {
  tranche::Writer w;
  // Writes 56 bytes: four single bytes with the truncated flag third, then start, end, the 16-byte
  // token, a 32-bit lifetime, the entry count and 12 zero bytes ending at byte 55.
  w.u8(0).u8(1).u8(truncated).u8(0).u64(start).u64(end).bytes16(token).u32(lifetime).u32(entries).zeros(12);
  return std::move(w).take();
}

TEST(HistoryRange, PreviewAnswer) {
  const HistoryRangePreviewRequest r{100, 200, 2};
  const Bytes body = entry("https://a/", "A", 150, 1, 0) + entry("https://b/", "B", 160, 3, 1);
  // With 2 entries asked, a truncated answer must hold exactly 2, and its start and end must echo
  // the request.
  const auto preview = history_range::decode_preview_delete_range_success(
      preview_answer(1, 100, 200, kToken, 60000, 2), body, r);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->entries.size(), 2u);
  EXPECT_EQ(preview->token, kToken);
  EXPECT_EQ(preview->start_ms, 100u);
  EXPECT_EQ(preview->end_ms, 200u);
  EXPECT_EQ(preview->expires_in_ms, 60000u);
  EXPECT_TRUE(preview->truncated);

  const Bytes one = entry("https://a/", "A", 150, 1, 0);
  EXPECT_TRUE(history_range::decode_preview_delete_range_success(
      preview_answer(0, 100, 200, kToken, 60000, 1), one, r));
  struct Case {
    const char* what;
    Bytes metadata;
    Bytes body;
  };
  // Each row differs from an accepted one-entry answer in one field. For the lifetime, 59999 is
  // refused while 60000 is accepted.
  const Case cases[] = {
      {"start differs", preview_answer(0, 101, 200, kToken, 60000, 1), one},
      {"end differs", preview_answer(0, 100, 199, kToken, 60000, 1), one},
      {"lifetime 59999", preview_answer(0, 100, 200, kToken, 59999, 1), one},
      {"truncated but short", preview_answer(1, 100, 200, kToken, 60000, 1), one},
      {"more than asked", preview_answer(0, 100, 200, kToken, 60000, 3),
       body + entry("https://c/", "", 1, 1, 1)},
      {"zero token", preview_answer(0, 100, 200, PreviewToken{}, 60000, 1), one},
      {"count differs from body", preview_answer(0, 100, 200, kToken, 60000, 2), one},
      {"truncated flag 2", preview_answer(2, 100, 200, kToken, 60000, 2), body},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(history_range::decode_preview_delete_range_success(c.metadata, c.body, r)) << c.what;
  }
  Bytes reserved = preview_answer(0, 100, 200, kToken, 60000, 1);
  // Byte 55 is the last of the 12 trailing reserved bytes.
  reserved[55] = 1;
  EXPECT_FALSE(history_range::decode_preview_delete_range_success(reserved, one, r));
}

TEST(HistoryRange, TokenText) {
  // Tokens format as 32 lower-case hex digits. Parsing refuses the all-zero token, wrong lengths,
  // upper case and non-hex digits.
  const std::string text = history_range::format_preview_token(kToken);
  EXPECT_EQ(text, "ab0000000000000000000000000000cd");
  EXPECT_EQ(history_range::parse_preview_token(text), kToken);
  for (const std::string& bad : {std::string(32, '0'), text.substr(1), text + "0",
                                 std::string("AB") + text.substr(2), std::string("g") + text.substr(1)}) {
    EXPECT_FALSE(history_range::parse_preview_token(bad)) << bad;
  }
  EXPECT_TRUE(history_range::token_is_nonzero(kToken));
  EXPECT_FALSE(history_range::token_is_nonzero(PreviewToken{}));
}

TEST(HistoryRange, DeletionRequestAndExactSuccess) {
  const auto request = history_range::encode_delete_range_request(kToken);
  ASSERT_TRUE(request);
  // The request is 24 bytes: 00 02, six zero bytes and the token. A zero token cannot be sent.
  EXPECT_EQ(*request, hex("00 02 000000000000 ab0000000000000000000000000000cd"));
  EXPECT_FALSE(history_range::encode_delete_range_request(PreviewToken{}));

  // Success is the request with its third byte set to 01. It must carry the expected token, come
  // with an empty body and be full length, and a zero expected token is refused.
  EXPECT_TRUE(history_range::decode_delete_range_success(
      hex("00 02 010000000000 ab0000000000000000000000000000cd"), {}, kToken));
  // Echoing the request unchanged is not success.
  EXPECT_FALSE(history_range::decode_delete_range_success(*request, {}, kToken));
  PreviewToken other = kToken;
  other[1] = 1;
  EXPECT_FALSE(history_range::decode_delete_range_success(
      hex("00 02 010000000000 ab0000000000000000000000000000cd"), {}, other));
  EXPECT_FALSE(history_range::decode_delete_range_success(
      hex("00 02 010000000000 ab0000000000000000000000000000cd"), Bytes{0}, kToken));
  EXPECT_FALSE(history_range::decode_delete_range_success(hex("00 02 01"), {}, kToken));
  EXPECT_FALSE(history_range::decode_delete_range_success(
      hex("00 02 010000000000 ab0000000000000000000000000000cd"), {}, PreviewToken{}));

  // Range deletion is prepared from metadata alone and maps to 0x813 with a 30000 ms deadline.
  const PreparedRequest prepared = prepare_request(PortOperation::HistoryDeleteRangeWithDispatch, *request);
  EXPECT_EQ(prepared.operation, 0x813);
  EXPECT_EQ(prepared.deadline_ms, 30000u);
  EXPECT_TRUE(prepared.mutation);
  EXPECT_TRUE(prepared.outcome_unknown);
}

}  // namespace
}  // namespace tovrin_mcp::browser
