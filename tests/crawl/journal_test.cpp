/*
 * Tests of the crawl journals. Queue lines are written as compact JSON and parsed back, done lines
 * are read as decimal numbers, and saved states are written in field order and read from object or
 * array form with exact error texts. replay_journals folds the queue, done, seen and skipped texts
 * into pending entries, the largest number, seen fingerprints, skip keys and record counts.
 * take_journal_counts and earlier_records then merge those counts into a saved state, so that a
 * resumed crawl takes each count the journals hold over the one a state saved earlier.
 */
#include "crawl/journal.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrin_mcp::crawl {
namespace {

using rules::RouteKind;

// One entry with every field set (a referer, a non-list kind and two attempts), so a round trip
// checks each field; several tests compare against it by value.
Entry sample_entry() {
  return Entry{"https://a.test/p?x=1", 3, "https://a.test/", RouteKind::Detail, "a.test/p?x", 2};
}

TEST(QueueLines, WrittenCompactInDeclaredOrderAndReadBack) {
  std::string text;
  append_queue_line(text, 17, sample_entry());
  // The expected text pins down the key order and the spacing: no spaces, the kind as its
  // lower-case name and one trailing newline.
  EXPECT_EQ(text,
            "{\"seq\":17,\"url\":\"https://a.test/p?x=1\",\"depth\":3,\"referer\":\"https://a.test/\","
            "\"kind\":\"detail\",\"template\":\"a.test/p?x\",\"attempts\":2}\n");
  // The parser is given the line without its trailing newline.
  text.pop_back();
  const auto line = parse_queue_line(text);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->sequence, 17u);
  EXPECT_EQ(line->entry, sample_entry());

  // Text that needs escapes round-trips too.
  Entry odd{"https://a.test/\"q\\é", 0, std::nullopt, RouteKind::Edit, "t\x01", 0};
  // A quote, a backslash and a non-ASCII letter in the URL and a control byte in the template must
  // all survive escaping; the null referer and zero attempts cover the optional and defaulted
  // fields.
  text.clear();
  append_queue_line(text, 1, odd);
  text.pop_back();
  ASSERT_TRUE(parse_queue_line(text));
  EXPECT_EQ(parse_queue_line(text)->entry, odd);
}

TEST(QueueLines, OtherSpellingsReadAsJsonAndFaultsAreRefused) {
  // A case with no sequence must be refused. referer and attempts default to what an omitted key
  // reads as: null and 0.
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
  // Accepted lines all carry url "u" (one of them as a JSON escape). A repeated unknown key and a
  // kind given as a one-key object are read. A repeated known key, a kind in the wrong case, a
  // depth one past the 32-bit range, a leading zero, a negative number, a missing template,
  // trailing text, a cut-off line, an invalid UTF-8 byte and an empty text are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = parse_queue_line(c.line);
    // ASSERT ends the case when acceptance is wrong, so the value checks below run only on lines
    // that should parse.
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
  // A single leading plus and surrounding white space, ASCII or not, are accepted. Inner space, a
  // minus, two pluses, a trailing letter, an empty text and a value one past UINT64_MAX are
  // refused.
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
  // Every stats counter is written even at zero, and an empty map such as templates is written as
  // {}.
  const std::string text = write_saved_state(state);
  EXPECT_EQ(text,
            "{\"version\":2,\"digest\":\"abc\",\"budget\":{\"accepted\":3,\"templates\":{},\"kinds\":{\"list\":3}},"
            "\"stats\":{\"requests\":4,\"responses\":0,\"items\":0,\"retries\":0,\"errors\":0,\"blockedRequests\":0,"
            "\"duplicates\":0,\"robotsDisallowed\":0,\"robotsFetched\":0,\"sitemapsFetched\":0,\"bytes\":0,"
            "\"depthMax\":2,\"status\":{\"200\":3},\"skipped\":{\"offsite\":1}},\"sequence\":9}");
  // Reading it back gives an equal state, so the text holds every field SavedState compares.
  EXPECT_EQ(read_saved_state(text), state);
  // Whether the seeding was done comes last; a state without it is one of
  // an earlier crawler, which reads this one as well (it ignores the key).
  for (const bool seeded : {false, true}) {
    state.seeded = seeded;
    const std::string marked = write_saved_state(state);
    // A state whose seeded flag was never set writes no key, while false and true are both
    // written. The expected text is therefore the unseeded one with its closing brace replaced by
    // the key.
    EXPECT_EQ(marked, text.substr(0, text.size() - 1) + (seeded ? ",\"seeded\":true}" : ",\"seeded\":false}"));
    EXPECT_EQ(read_saved_state(marked), state);
  }
}

TEST(SavedStates, ReaderTexts) {
  const std::string budget = R"({"accepted":0,"templates":{},"kinds":{}})";
  const std::string stats =
      R"({"requests":0,"responses":0,"items":0,"retries":0,"errors":0,"blockedRequests":0,"duplicates":0,)"
      R"("robotsDisallowed":0,"robotsFetched":0,"sitemapsFetched":0,"bytes":0,"depthMax":0,"status":{},"skipped":{}})";
  // A case with an empty error must read. No readable case gives a sequence, so each must read it
  // as 0.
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
  // In the array form the fields come in declared order: version, digest, budget, stats and an
  // optional sequence. BudgetState takes 3 elements and Stats 14, and a shorter array names its
  // length in the error.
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
  // A cut-off text is refused; its error text is not checked.
  EXPECT_FALSE(read_saved_state("{").has_value());
}

TEST(SkipKeys, UrlAndReasonAsJsonTexts) {
  // skip_key fingerprints the url and the reason as JSON texts joined by '|'. Key order and other
  // fields do not change it, a missing field counts as null, and a non-object gives null|null.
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
  // The done numbers are 5, 1 and 9: the plus and the spaces are allowed, and "17a" is ignored.
  const std::string done = "5\n+1\n 9 \n17a\n";
  const std::string seen(33, '\x07');  // two records and a short rest
  const std::string skipped = "{\"url\":\"u\",\"reason\":\"r\"}\r\nbroken\n[]";

  // Numbers 1 and 5 are done, and 9 matches no queue line. Number 2 gives way to its retry 3, and
  // 4 takes its later line, "4b". The largest number also counts done lines, so it is 9, not 5.
  // The "not json" line is skipped.
  const Replay replay = replay_journals(queue, done, seen, skipped);
  ASSERT_EQ(replay.pending.size(), 2u);
  EXPECT_EQ(replay.pending[0].sequence, 3u);
  EXPECT_EQ(replay.pending[0].entry.attempts, 1u);
  EXPECT_EQ(replay.pending[1].sequence, 4u);
  EXPECT_EQ(replay.pending[1].entry.url, "https://a.test/4b");
  EXPECT_EQ(replay.largest_number, 9u);
  // One distinct seen record (both are 0x07...), and the URL of every queue line.
  EXPECT_EQ(replay.seen.size(), 1u + 5u);
  // The six queue lines carry five distinct URLs (/2 twice). /4 counts as seen even though a later
  // line replaced it. Of the skipped lines, the object keys one entry, "[]" keys null|null and
  // "broken" keys none, which makes two.
  EXPECT_TRUE(replay.seen.contains(fingerprint("https://a.test/4")));
  EXPECT_EQ(replay.skip_keys.size(), 2u);
  EXPECT_TRUE(replay.skip_keys.contains(skip_key(nlohmann::json::parse(R"({"url":"u","reason":"r"})"))));
}

TEST(DoneJournal, DropsAndMarksRoundTripAndReadersOfNumbersTakeOnlyTheNumber) {
  std::string text;
  append_dropped_lines(text, 17, "robots_txt");
  // A drop writes the bare number first, so readers of done numbers count it as done. A JSON line
  // with the reason follows, and the loop shows it yields no number.
  EXPECT_EQ(text, "17\n{\"seq\":17,\"dropped\":\"robots_txt\"}\n");
  std::vector<std::uint64_t> numbers;
  for_each_line(text, [&](std::string_view line) {
    if (const auto number = parse_done_line(line)) numbers.push_back(*number);
  });
  EXPECT_EQ(numbers, std::vector<std::uint64_t>{17});

  const PageMark page{.sequence = 4, .offset = 120, .length = 60, .depth = 2, .status = 404, .bytes = 900};
  text.clear();
  append_page_mark(text, page);
  // The offset is written under the key "page": the record's byte position in pages.jsonl. length
  // is its byte count.
  EXPECT_EQ(text, "{\"seq\":4,\"page\":120,\"length\":60,\"depth\":2,\"status\":404,\"bytes\":900}\n");
  // An earlier-records line covers a span of pages.jsonl that was written with no marks, together
  // with the totals for that span.
  const EarlierRecords earlier{
      .offset = 0, .length = 120, .records = 3, .bytes = 10, .depth_max = 1, .status = {{"200", 2}, {"503", 1}}};
  text.clear();
  append_earlier_records(text, earlier);
  EXPECT_EQ(text, "{\"page\":0,\"length\":120,\"records\":3,\"bytes\":10,\"depthMax\":1,\"status\":{\"200\":2,\"503\":1}}\n");
}

// Builds one queue line with depth 0 and no referer. The defaults give the list kind, template "t"
// and no attempts.
std::string queued(std::uint64_t number, const char* url, const char* route_template = "t",
                   RouteKind kind = RouteKind::List, std::uint32_t attempts = 0) {
  std::string line;
  append_queue_line(line, number, Entry{url, 0, std::nullopt, kind, route_template, attempts});
  return line;
}

// The parameters put status before depth, while the PageMark braces take depth first, matching the
// designated order used above.
std::string marked(std::uint64_t number, std::uint64_t offset, std::uint64_t length, std::uint64_t status = 200,
                   std::uint32_t depth = 0, std::uint64_t bytes = 10) {
  std::string line;
  append_page_mark(line, PageMark{number, offset, length, depth, status, bytes});
  return line;
}

// The pending sequence numbers, in the order the replay gives them.
std::vector<std::uint64_t> pending_numbers(const Replay& replay) {
  std::vector<std::uint64_t> out;
  for (const QueueLine& line : replay.pending) out.push_back(line.sequence);
  return out;
}

// A page's record is done once it is in pages.jsonl, done line or not; a
// mark whose record is not there (cut off, or its append failed and a later
// page took its place) leaves its entry pending.
TEST(Replay, APageWhoseMarkedRecordIsThereIsDone) {
  const std::string queue = queued(1, "https://a.test/1") + queued(2, "https://a.test/2") +
                            queued(3, "https://a.test/3") + queued(4, "https://a.test/4") +
                            queued(5, "https://a.test/5");
  // A mark makes its page done only when its span ends within pages_size and no later mark starts
  // in the same place. Marks 1 at [0,50) and 2 at [50,90) with a size of 89 leave 2 pending. Two
  // marks at offset 0 count only the later one, and a zero-length mark counts as no record.
  const struct {
    const char* name;
    std::string done;
    std::uint64_t pages_size;
    std::vector<std::uint64_t> pending;
    std::uint64_t records;
  } cases[] = {
      {"done lines only", "1\n2\n", 0, {3, 4, 5}, 0},
      {"recorded, the done line cut off", marked(1, 0, 50) + "1\n" + marked(2, 50, 40), 90, {3, 4, 5}, 2},
      {"marked, the record cut off", marked(1, 0, 50) + "1\n" + marked(2, 50, 40), 89, {2, 3, 4, 5}, 1},
      {"an append that failed, then another page in its place",
       marked(1, 0, 50) + marked(2, 0, 30) + "2\n", 30, {1, 3, 4, 5}, 1},
      {"the old place again after a resume cut the file", marked(3, 0, 50) + marked(4, 0, 50), 50, {1, 2, 3, 5}, 1},
      {"a mark of nothing", marked(5, 0, 0), 10, {1, 2, 3, 4, 5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Replay replay = replay_journals(queue, c.done, "", "", c.pages_size);
    EXPECT_EQ(pending_numbers(replay), c.pending);
    // Each counted mark is one response and one item, so the two counts match the records.
    EXPECT_EQ(replay.records.responses, c.records);
    EXPECT_EQ(replay.records.items, c.records);
  }
}

TEST(Replay, TheBudgetAndTheCountersAreTheJournals) {
  // Five URLs admitted (2 retried: one more line), 3 recorded, 4 refused
  // by robots.txt, 5 failed for good; skip lines of three reasons, one key
  // twice.
  const std::string queue = queued(1, "https://a.test/1", "a.test/", RouteKind::List) +
                            queued(2, "https://a.test/2", "a.test/{id}", RouteKind::Detail) +
                            queued(3, "https://a.test/3", "a.test/{id}", RouteKind::Detail) +
                            queued(4, "https://a.test/4", "a.test/{id}", RouteKind::Detail) +
                            queued(5, "https://a.test/5", "a.test/{id}", RouteKind::Detail) +
                            queued(6, "https://a.test/2", "a.test/{id}", RouteKind::Detail, 1);
  // Mark 1 is a 200 with 100 bytes at depth 0, and mark 3 a 404 with 7 bytes at depth 1. Number 2
  // has a done line but no mark, so it is not a record.
  std::string done = marked(1, 0, 10, 200, 0, 100) + "1\n" + "2\n" + marked(3, 10, 10, 404, 1, 7) + "3\n";
  append_dropped_lines(done, 4, "robots_txt");
  append_dropped_lines(done, 5, "error");
  append_dropped_lines(done, 5, "error");  // once is enough
  done += marked(6, 20, 10, 200, 1, 5);     // the retry recorded, its done line cut off
  const std::string skipped = R"({"reason":"robots_txt","url":"u4"})" "\n" R"({"reason":"error","url":"u5"})" "\n"
                              R"({"reason":"offsite","url":"x"})" "\n" R"({"reason":"offsite","url":"x"})" "\n";
  // A size of 30 covers all three marks: [0,10), [10,20) and [20,30).
  const Replay replay = replay_journals(queue, done, "", skipped, 30);
  EXPECT_EQ(pending_numbers(replay), std::vector<std::uint64_t>{});
  // Six queue lines but five distinct URLs; the retry of /2 is not admitted twice. Of the five,
  // four use the {id} template and are detail pages.
  EXPECT_EQ(replay.admitted.accepted, 5u);
  EXPECT_EQ(replay.admitted.templates, (std::map<std::string, std::uint32_t>{{"a.test/", 1}, {"a.test/{id}", 4}}));
  EXPECT_EQ(replay.admitted.kinds, (std::map<std::string, std::uint32_t>{{"detail", 4}, {"list", 1}}));
  // Numbers 4 and 5 are dropped, and the second drop line for 5 is not counted again.
  EXPECT_EQ(replay.dropped, 2u);
  EXPECT_EQ(replay.robots_dropped, 1u);

  // A state saved before most of it: every count the journals hold wins.
  SavedState saved;
  saved.budget.accepted = 2;
  saved.budget.kinds = {{"list", 1}, {"detail", 1}};
  saved.stats.requests = 2;
  saved.stats.responses = 1;
  saved.stats.items = 1;
  saved.stats.retries = 1;
  saved.stats.duplicates = 9;
  saved.stats.status = {{"200", 1}};
  // The worked numbers follow. accepted is admitted minus dropped, 5 - 2 = 3. responses and items
  // count the three marks. bytes is 100 + 7 + 5 = 112. skipped counts each distinct skip key once,
  // so offsite is 1. requests is raised to the record count, while retries and duplicates keep the
  // saved values.
  take_journal_counts(saved, replay);
  EXPECT_EQ(saved.budget.accepted, 3u);
  EXPECT_EQ(saved.budget.kinds, replay.admitted.kinds);
  EXPECT_EQ(saved.budget.templates, replay.admitted.templates);
  EXPECT_EQ(saved.stats.responses, 3u);
  EXPECT_EQ(saved.stats.items, 3u);
  EXPECT_EQ(saved.stats.bytes, 112u);
  EXPECT_EQ(saved.stats.depth_max, 1u);
  EXPECT_EQ(saved.stats.status, (std::map<std::string, std::uint64_t>{{"200", 2}, {"404", 1}}));
  EXPECT_EQ(saved.stats.skipped,
            (std::map<std::string, std::uint64_t>{{"error", 1}, {"offsite", 1}, {"robots_txt", 1}}));
  EXPECT_EQ(saved.stats.errors, 1u);
  EXPECT_EQ(saved.stats.robots_disallowed, 1u);
  EXPECT_EQ(saved.stats.requests, 3u);  // at least one per record
  EXPECT_EQ(saved.stats.retries, 1u);   // as saved
  EXPECT_EQ(saved.stats.duplicates, 9u);
}

// A directory of a crawler that wrote no marks or drops: its records count
// as its state counted them (once marked, as the first mark), and its drops
// are those its state implies.
TEST(Replay, ADirectoryWithoutMarksCountsAsItsStateDid) {
  const std::string queue = queued(1, "https://a.test/1") + queued(2, "https://a.test/2") +
                            queued(3, "https://a.test/3") + queued(4, "https://a.test/4");
  SavedState saved;
  saved.budget.accepted = 2;  // 3 admitted then, one of them dropped
  saved.budget.kinds = {{"list", 3}};
  saved.stats.responses = 2;
  saved.stats.items = 2;
  saved.stats.bytes = 50;
  saved.stats.depth_max = 1;
  saved.stats.status = {{"200", 2}};
  // With done lines but no marks, the journals cannot count records themselves, so
  // marked_from_start is false.
  Replay replay = replay_journals(queue, "1\n2\n3\n", "", "", 40);
  EXPECT_FALSE(replay.marked_from_start);
  // earlier_records assigns the state's counts to the whole 40 bytes of pages.jsonl from offset 0:
  // two records with the state's status map.
  const auto earlier = earlier_records(replay, saved, 40);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->offset, 0u);
  EXPECT_EQ(earlier->length, 40u);
  EXPECT_EQ(earlier->records, 2u);
  EXPECT_EQ(earlier->status, saved.stats.status);

  // Marked once, a later resume reads it like any mark.
  std::string done = "1\n2\n3\n";
  // Once written to the done journal ahead of later marks, this line makes the file marked from
  // the start, so earlier_records gives nothing the next time.
  append_earlier_records(done, *earlier);
  done += marked(4, 40, 20);
  replay = replay_journals(queue, done, "", "", 60);
  EXPECT_TRUE(replay.marked_from_start);
  EXPECT_EQ(earlier_records(replay, saved, 60), std::nullopt);
  EXPECT_EQ(pending_numbers(replay), std::vector<std::uint64_t>{});
  // The earlier span gives 2 responses and the mark of number 4 gives 1, so 3 in all. The bytes
  // are 50 + 10 = 60.
  EXPECT_EQ(replay.records.responses, 3u);
  EXPECT_EQ(replay.records.bytes, 60u);
  // With no drop lines, the drops are those the state implies: its kinds add up to 3 admitted
  // against 2 accepted, which is one drop.
  take_journal_counts(saved, replay);
  EXPECT_EQ(saved.budget.accepted, 3u);  // four admitted, the one drop the state knew of
  EXPECT_EQ(saved.stats.status, (std::map<std::string, std::uint64_t>{{"200", 3}}));

  EXPECT_EQ(earlier_records(replay_journals(queue, "", "", "", 0), saved, 0), std::nullopt);  // nothing to count
}

// Inserting 5000 fingerprints checks that the set keeps every member as it grows. insert returns
// whether the member was new, and a default Fingerprint is stored like any other.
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
