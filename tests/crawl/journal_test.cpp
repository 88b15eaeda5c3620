#include "crawl/journal.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovrin_mcp::crawl {
namespace {

using rules::RouteKind;

Entry sample_entry() {
  return Entry{"https://a.test/p?x=1", 3, "https://a.test/", RouteKind::Detail, "a.test/p?x", 2};
}

TEST(QueueLines, WrittenCompactInDeclaredOrderAndReadBack) {
  std::string text;
  append_queue_line(text, 17, sample_entry());
  EXPECT_EQ(text,
            "{\"seq\":17,\"url\":\"https://a.test/p?x=1\",\"depth\":3,\"referer\":\"https://a.test/\","
            "\"kind\":\"detail\",\"template\":\"a.test/p?x\",\"attempts\":2}\n");
  text.pop_back();
  const auto line = parse_queue_line(text);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->sequence, 17u);
  EXPECT_EQ(line->entry, sample_entry());

  // Text that needs escapes round-trips too.
  Entry odd{"https://a.test/\"q\\é", 0, std::nullopt, RouteKind::Edit, "t\x01", 0};
  text.clear();
  append_queue_line(text, 1, odd);
  text.pop_back();
  ASSERT_TRUE(parse_queue_line(text));
  EXPECT_EQ(parse_queue_line(text)->entry, odd);
}

TEST(QueueLines, OtherSpellingsReadAsJsonAndFaultsAreRefused) {
  const struct {
    const char* line;
    std::optional<std::uint64_t> sequence;  // none: refused
    std::optional<std::string> referer = std::nullopt;
    std::uint32_t attempts = 0;
  } cases[] = {
      {R"({"seq":1,"url":"u","depth":0,"referer":null,"kind":"list","template":"t","attempts":0})", 1},
      {R"({ "seq": 2, "url": "u", "depth": 0, "kind": "list", "template": "t" })", 2},  // spaces; two keys left out
      {R"({"template":"t","kind":"list","depth":0,"url":"u","seq":3,"referer":"r","attempts":4})", 3, "r", 4},
      {R"({"seq":4,"url":"\u0075","depth":0,"kind":{"list":null},"template":"t","extra":[1]})", 4},
      {R"({"seq":5,"url":"u","depth":0,"kind":"list","template":"t","extra":1,"extra":2})", 5},  // unknown key twice
      {R"({"seq":6,"url":"u","url":"v","depth":0,"kind":"list","template":"t"})", std::nullopt},
      {R"({"seq":7,"url":"u","depth":0,"kind":"List","template":"t"})", std::nullopt},
      {R"({"seq":8,"url":"u","depth":4294967296,"kind":"list","template":"t"})", std::nullopt},
      {R"({"seq":09,"url":"u","depth":0,"kind":"list","template":"t"})", std::nullopt},
      {R"({"seq":-1,"url":"u","depth":0,"kind":"list","template":"t"})", std::nullopt},
      {R"({"seq":10,"url":"u","depth":0,"kind":"list"})", std::nullopt},
      {R"({"seq":11,"url":"u","depth":0,"referer":null,"kind":"list","template":"t","attempts":0}x)", std::nullopt},
      {R"({"seq":12,"url":"u","depth":0,"referer":null,"kind":"list","template":"t","att)", std::nullopt},
      {"{\"seq\":13,\"url\":\"\xff\",\"depth\":0,\"kind\":\"list\",\"template\":\"t\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = parse_queue_line(c.line);
    ASSERT_EQ(line.has_value(), c.sequence.has_value());
    if (!line) continue;
    EXPECT_EQ(line->sequence, *c.sequence);
    EXPECT_EQ(line->entry.referer, c.referer);
    EXPECT_EQ(line->entry.attempts, c.attempts);
    EXPECT_EQ(line->entry.url, "u");
  }
}

TEST(DoneLines, DecimalNumbersWithAPlusAndWhiteSpace) {
  const struct {
    const char* line;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"17", 17},     {"+17", 17},     {" 17 ", 17},       {"\t17\xc2\xa0", 17},
      {"17a", {}},    {"-17", {}},     {"+", {}},          {"", {}},
      {"1 7", {}},    {"++17", {}},    {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_done_line(c.line), c.number) << c.line;
  }
}

TEST(SavedStates, WrittenInDeclaredOrderAndReadBack) {
  SavedState state;
  state.digest = "abc";
  state.budget.accepted = 3;
  state.budget.kinds["list"] = 3;
  state.stats.requests = 4;
  state.stats.depth_max = 2;
  state.stats.status["200"] = 3;
  state.stats.skipped["offsite"] = 1;
  state.sequence = 9;
  const std::string text = write_saved_state(state);
  EXPECT_EQ(text,
            "{\"version\":2,\"digest\":\"abc\",\"budget\":{\"accepted\":3,\"templates\":{},\"kinds\":{\"list\":3}},"
            "\"stats\":{\"requests\":4,\"responses\":0,\"items\":0,\"retries\":0,\"errors\":0,\"blockedRequests\":0,"
            "\"duplicates\":0,\"robotsDisallowed\":0,\"robotsFetched\":0,\"sitemapsFetched\":0,\"bytes\":0,"
            "\"depthMax\":2,\"status\":{\"200\":3},\"skipped\":{\"offsite\":1}},\"sequence\":9}");
  EXPECT_EQ(read_saved_state(text), state);
  // Whether the seeding was done comes last; a state without it is one of
  // an earlier crawler, which reads this one as well (it ignores the key).
  for (const bool seeded : {false, true}) {
    state.seeded = seeded;
    const std::string marked = write_saved_state(state);
    EXPECT_EQ(marked, text.substr(0, text.size() - 1) + (seeded ? ",\"seeded\":true}" : ",\"seeded\":false}"));
    EXPECT_EQ(read_saved_state(marked), state);
  }
}

TEST(SavedStates, ReaderTexts) {
  const std::string budget = R"({"accepted":0,"templates":{},"kinds":{}})";
  const std::string stats =
      R"({"requests":0,"responses":0,"items":0,"retries":0,"errors":0,"blockedRequests":0,"duplicates":0,)"
      R"("robotsDisallowed":0,"robotsFetched":0,"sitemapsFetched":0,"bytes":0,"depthMax":0,"status":{},"skipped":{}})";
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"version":2,"digest":"d","budget":)" + budget + R"(,"stats":)" + stats + "}", ""},  // no sequence
      {R"({"version":2,"digest":"d","budget":)" + budget + R"(,"stats":)" + stats + R"(,"other":1})", ""},
      {R"({"version":2,"digest":"d","budget":)" + budget + "}", "missing field `stats`"},
      {R"({"version":2,"version":2,"digest":"d","budget":)" + budget + R"(,"stats":)" + stats + "}",
       "duplicate field `version`"},
      {R"({"version":2,"digest":"d","budget":)" + budget + R"(,"stats":{"errors":1,"errors":2}})",
       "duplicate field `errors`"},
      {R"(["2"])", "invalid type: string \"2\", expected u32"},
      {"[2,\"d\"," + budget + "," + stats + "]", ""},  // an array may leave the sequence out
      {"[2,\"d\"," + budget + "]", "invalid length 3, expected struct SavedState with 5 elements"},
      {"[2,\"d\",[0],[]]", "invalid length 1, expected struct BudgetState with 3 elements"},
      {"[2,\"d\"," + budget + ",[0]]", "invalid length 1, expected struct Stats with 14 elements"},
      {"7", "invalid type: integer `7`, expected struct SavedState"},
      {R"({"version":2,"digest":"d","budget":)" + budget + R"(,"stats":1})",
       "invalid type: integer `1`, expected struct Stats"},
      {R"({"version":2,"digest":"d","budget":)" + budget + R"(,"stats":)" + stats + R"(,"seeded":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_saved_state(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->sequence, 0u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  EXPECT_FALSE(read_saved_state("{").has_value());
}

TEST(SkipKeys, UrlAndReasonAsJsonTexts) {
  const auto key = [](const char* text) { return skip_key(nlohmann::json::parse(text)); };
  EXPECT_EQ(key(R"({"url":"u","reason":"r","kind":"link"})"), key(R"({"reason":"r","url":"u","source":"s"})"));
  EXPECT_EQ(key(R"({"url":"u","reason":"r"})"), fingerprint(R"("u"|"r")"));
  EXPECT_EQ(key(R"({"reason":"r"})"), fingerprint(R"(null|"r")"));
  EXPECT_EQ(key("[1]"), fingerprint("null|null"));
  EXPECT_NE(key(R"({"url":"u","reason":"r"})"), key(R"({"url":"u","reason":"s"})"));
}

TEST(Replay, PendingEntriesNumbersAndSeenRecords) {
  std::string queue;
  const auto queued = [&](std::uint64_t number, const char* url, std::uint32_t attempts) {
    append_queue_line(queue, number, Entry{url, 0, std::nullopt, RouteKind::List, "t", attempts});
  };
  queued(1, "https://a.test/1", 0);
  queued(2, "https://a.test/2", 0);
  queued(3, "https://a.test/2", 1);  // a retry whose old number was never released
  queued(4, "https://a.test/4", 0);
  queue += "not json\n";
  queued(4, "https://a.test/4b", 0);  // the later line of one number counts
  queued(5, "https://a.test/5", 0);
  const std::string done = "5\n+1\n 9 \n17a\n";
  const std::string seen(33, '\x07');  // two records and a short rest
  const std::string skipped = "{\"url\":\"u\",\"reason\":\"r\"}\r\nbroken\n[]";

  const Replay replay = replay_journals(queue, done, seen, skipped);
  ASSERT_EQ(replay.pending.size(), 2u);
  EXPECT_EQ(replay.pending[0].sequence, 3u);
  EXPECT_EQ(replay.pending[0].entry.attempts, 1u);
  EXPECT_EQ(replay.pending[1].sequence, 4u);
  EXPECT_EQ(replay.pending[1].entry.url, "https://a.test/4b");
  EXPECT_EQ(replay.largest_number, 9u);
  // One distinct seen record (both are 0x07...), and the URL of every queue line.
  EXPECT_EQ(replay.seen.size(), 1u + 5u);
  EXPECT_TRUE(replay.seen.contains(fingerprint("https://a.test/4")));
  EXPECT_EQ(replay.skip_keys.size(), 2u);
  EXPECT_TRUE(replay.skip_keys.contains(skip_key(nlohmann::json::parse(R"({"url":"u","reason":"r"})"))));
}

TEST(FingerprintSets, GrowAndKeepEveryMember) {
  FingerprintSet set;
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(set.insert(fingerprint(std::to_string(i))));
  EXPECT_FALSE(set.insert(fingerprint("17")));
  EXPECT_TRUE(set.insert(Fingerprint{}));
  EXPECT_FALSE(set.insert(Fingerprint{}));
  EXPECT_EQ(set.size(), 5001u);
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(set.contains(fingerprint(std::to_string(i))));
  EXPECT_FALSE(set.contains(fingerprint("5000")));
  EXPECT_EQ(fingerprint("abc")[0], 0xba);  // SHA-256("abc") begins ba7816bf
}

}  // namespace
}  // namespace tovrin_mcp::crawl
