#include "har/recording.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain/compact_json.hpp"
#include "har_events.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;
using test::file_text;
using test::make_recording;

TEST(HarRecording, NewRecordingStatus) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base(), "har-7", true);
  ASSERT_TRUE(recording);
  const json status = recording->snapshot();
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bodies", "dir", "droppedEvents", "entries", "error", "excluded",
                                            "finishReason", "gaps", "id", "incomplete", "mode", "name", "open",
                                            "scopeRebuilds", "spoolBytes", "startedAt", "state", "targets"}));
  json expected = json::parse(R"({"bodies":{"errors":0,"fetched":0,"skipped":0},"droppedEvents":0,"entries":0,)"
                              R"("error":null,"excluded":0,"finishReason":null,"gaps":[],"id":"har-7","incomplete":0,)"
                              R"("mode":"all","name":"run-a","open":0,"scopeRebuilds":0,"spoolBytes":0,)"
                              R"("state":"starting","targets":[]})");
  expected["dir"] = tree.base();
  expected["startedAt"] = recording->started_at();
  EXPECT_EQ(status, expected);
  EXPECT_EQ(recording->started_at().size(), 24U);
  tree.dir("pages");
  EXPECT_EQ(make_recording(tree.path("pages"))->snapshot()["mode"], "pages");
  EXPECT_EQ(file_text(tree.path("entries.jsonl")), "");

  const auto missing = Recording::create(RecordingSetup{.id = "har-8", .name = "x", .dir = tree.path("none")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot create the spool in " + tree.path("none") + ": No such file or directory");
}

// An entry whose compact text is exactly `length` bytes.
json entry_of_length(std::size_t length, std::string_view remarks = "") {
  json entry = remarks.empty() ? json::object() : json{{"_tovrin", json::parse(remarks)}};
  // {"p":""} alone, or ,"p":"" added to the other members.
  const std::size_t base = entry.empty() ? 8 : domain::compact_json(entry).size() + 7;
  entry["p"] = std::string(length - base, 'x');
  EXPECT_EQ(domain::compact_json(entry).size(), length);
  return entry;
}

TEST(HarRecording, SpoolLinesAndTheirIndex) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  const std::vector<json> entries = {entry_of_length(100, R"({"incomplete":true})"),
                                     entry_of_length(50, R"({"incomplete":false})"), entry_of_length(70)};
  recording->write(entries[0], 3.5);
  recording->write(entries[1], 1.0);
  recording->write(entries[2], 2.0);
  const json status = recording->snapshot();
  EXPECT_EQ(status["spoolBytes"], 223);
  EXPECT_EQ(status["entries"], 3);
  EXPECT_EQ(status["incomplete"], 1);
  {
    const auto inner = recording->lock();
    ASSERT_EQ(inner->index.size(), 3U);
    const std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> expected = {{3.5, 0, 100}, {1.0, 101, 50}, {2.0, 152, 70}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((std::tuple{inner->index[i].key, inner->index[i].offset, inner->index[i].length}), expected[i]) << i;
    }
  }
  EXPECT_EQ(file_text(tree.path("entries.jsonl")), domain::compact_json(entries[0]) + "\n" +
                                                       domain::compact_json(entries[1]) + "\n" +
                                                       domain::compact_json(entries[2]) + "\n");
}

using tovrin_mcp::test::FileSizeLimit;

TEST(HarRecording, AFailedWriteLeavesWholeLinesAndTrueOffsets) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  const json first = entry_of_length(100);
  const json cut = entry_of_length(50);   // would end at byte 152: 49 bytes fit
  const json small = entry_of_length(30);  // ends at byte 132
  const json big = entry_of_length(60);
  recording->write(first, 1.0);
  {
    const FileSizeLimit limit(150);
    recording->write(cut, 2.0);
    EXPECT_EQ(std::filesystem::file_size(tree.path("entries.jsonl")), 101U);
    recording->write(small, 3.0);
    recording->write(big, 4.0);
  }
  const json status = recording->snapshot();
  EXPECT_EQ(status["error"], "cannot write the spool: File too large");
  EXPECT_EQ(status["entries"], 2);
  EXPECT_EQ(status["spoolBytes"], 132);
  EXPECT_EQ(file_text(tree.path("entries.jsonl")),
            domain::compact_json(first) + "\n" + domain::compact_json(small) + "\n");
  {
    const auto inner = recording->lock();
    ASSERT_EQ(inner->index.size(), 2U);
    EXPECT_EQ(inner->index[1].offset, 101U);
    EXPECT_EQ(inner->index[1].length, 30U);
    inner->error = "an earlier failure";
  }
  // Only the first failure is kept; later entries are spooled as usual.
  {
    const FileSizeLimit limit(140);
    recording->write(big, 5.0);
  }
  recording->write(big, 6.0);
  const json after = recording->snapshot();
  EXPECT_EQ(after["error"], "an earlier failure");
  EXPECT_EQ(after["entries"], 3);
  EXPECT_EQ(after["spoolBytes"], 193);
}

TEST(HarRecording, GapsAreStampedMergedAndCapped) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  recording->gap("browser event buffer overflowed", json{{"droppedEvents", 5}});
  recording->gap("scope rebuilt; events in between may be missing", json("not an object"));
  recording->gap("replaced", json{{"reason", "given"}, {"at", "then"}});
  json gaps = recording->snapshot()["gaps"];
  ASSERT_EQ(gaps.size(), 3U);
  EXPECT_EQ(gaps[0]["droppedEvents"], 5);
  EXPECT_EQ(gaps[0]["reason"], "browser event buffer overflowed");
  EXPECT_EQ(gaps[0]["at"].get<std::string>().size(), 24U);
  EXPECT_EQ(gaps[0].size(), 3U);
  EXPECT_EQ(gaps[1].size(), 2U);
  EXPECT_EQ(gaps[2], json::parse(R"({"at":"then","reason":"given"})"));
  for (int i = 0; i < 1000; ++i) recording->gap("more", nullptr);
  gaps = recording->snapshot()["gaps"];
  EXPECT_EQ(gaps.size(), 1000U);
  EXPECT_EQ(gaps[999]["reason"], "more");
}

TEST(HarRecording, StopAndFinishFlagsWithTheirNotifications) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  EXPECT_FALSE(recording->stop_requested());
  EXPECT_FALSE(recording->stop_signal().is_set());
  recording->request_stop();
  EXPECT_TRUE(recording->stop_requested());
  EXPECT_TRUE(recording->stop_signal().is_set());
  EXPECT_FALSE(recording->finished());

  recording->lock()->state = RecordingState::Stopping;
  recording->finish("pages_closed");
  EXPECT_TRUE(recording->finished());
  EXPECT_TRUE(recording->done_signal().is_set());
  EXPECT_EQ(recording->snapshot()["state"], "stopped");
  EXPECT_EQ(recording->snapshot()["finishReason"], "pages_closed");

  tree.dir("second");
  const auto failed = make_recording(tree.path("second"));
  failed->finish("failed");
  EXPECT_EQ(failed->snapshot()["state"], "failed");
  EXPECT_EQ(failed->snapshot()["finishReason"], "failed");
}

TEST(HarRecording, TheAssemblerAndCountersShowInTheStatus) {
  const auto capture = test::load_capture("redirects");
  const tovrin_mcp::test::TempTree tree("har");
  auto made = Recording::create(RecordingSetup{.id = "har-1", .name = "n", .dir = tree.base(),
                                               .filter = [] {
                                                 Filter filter;
                                                 filter.resource_types.emplace();
                                                 filter.resource_types->insert("document");
                                                 return filter;
                                               }()});
  ASSERT_TRUE(made);
  const auto recording = *made;
  {
    const auto inner = recording->lock();
    inner->assembler.attach_root(capture.session_id, capture.target_id);
    // Up to the image request, which is outside the filter; the chain's last hop is still open.
    static_cast<void>(test::feed(inner->assembler, {capture.events.begin(), capture.events.begin() + 16}));
    inner->dropped_events = 4;
    inner->bodies_fetched = 2;
  }
  const json status = recording->snapshot();
  EXPECT_EQ(status["excluded"], 1);
  EXPECT_EQ(status["open"], 1);
  EXPECT_EQ(status["droppedEvents"], 4);
  EXPECT_EQ(status["bodies"]["fetched"], 2);
}

}  // namespace
}  // namespace tovrin_mcp::har
