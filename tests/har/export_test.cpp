/*
 * Tests export of a recording's spooled entries as a HAR document, either inline or written to a
 * file. Each test builds a recording in a temporary tree with make_recording, writes entries with
 * sort keys, then calls export_inline, export_to_file, write_har, create_new_file or partial_path.
 * It checks the document text, the returned "bytes", "entries" and "path" members, and what is
 * left on disk. File exports are checked for refusing links, non-regular targets and malformed
 * paths, for leaving nothing behind on failure, for private modes, and for not mixing concurrent
 * exports. empty_the_spool truncates entries.jsonl so that any later read of the spool fails.
 */
#include "har/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/compact_json.hpp"
#include "domain/private_dir.hpp"
#include "har_events.hpp"
#include "support/failing_renames.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;
using test::file_text;
using test::make_recording;
namespace fs = std::filesystem;

// The document with its two clock readings replaced by "T".
std::string without_times(const std::string& document) {
  // Matches either member followed by a 24-character clock text such as
  // "2023-11-14T22:13:20.002Z", so two exports taken at different moments compare equal.
  static const std::regex kTimes(R"re("(exportedAt|startedAt)":"[0-9T:.Z-]{24}")re");
  return std::regex_replace(document, kTimes, R"("$1":"T")");
}

// On a failed export this records a non-fatal failure and returns an empty string, so the calling
// test keeps running.
std::string inline_document(Recording& recording) {
  auto exported = export_inline(recording);
  EXPECT_TRUE(exported.has_value()) << (exported ? "" : exported.error());
  return exported ? (*exported)["har"].get<std::string>() : std::string();
}

// Cuts the spool file to nothing behind the recording's back: whatever is
// read from it afterwards fails.
void empty_the_spool(const Recording& recording) {
  // No O_CREAT here, so the spool must already exist; the ASSERT only returns from this helper,
  // not from the test.
  const int fd = ::open((recording.dir() / "entries.jsonl").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// The expected text pins the raw member order and spacing of an empty log, and "bytes" must match
// the string's own length.
TEST(HarExport, AnEmptyRecordingMemberByMember) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  auto exported = export_inline(*recording);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  const std::string document = (*exported)["har"].get<std::string>();
  EXPECT_EQ(without_times(document),
            R"({"log":{"_tovrin":{"droppedEvents":0,"excluded":0,"exportedAt":"T","gaps":[],"open":0,)"
            R"("recording":"har-3","startedAt":"T","state":"starting"},"browser":{"name":"Tovrin","version":""},)"
            R"("creator":{"name":"Tovrin MCP","version":"0.1.0"},"pages":[],"version":"1.2","entries":[]}})");
  EXPECT_EQ((*exported)["bytes"], document.size());
  EXPECT_EQ((*exported)["entries"], 0);
  EXPECT_EQ(json::parse(document)["log"]["_tovrin"]["startedAt"], recording->started_at());
}

TEST(HarExport, EntriesInStartOrderWithPagesAndState) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  // The keys include two equal values and both signed zeros, so the sort's tie rule and its zero
  // rule are both visible in the order.
  const std::vector<double> keys = {3000.5, 1000.0, 2000.25, 1000.0, 0.0, -0.0};
  for (std::size_t i = 0; i < keys.size(); ++i) recording->write(json{{"n", i}}, keys[i]);
  {
    // The braces release the lock before gap() and the export run; inside them the assembler and
    // state fields are set directly.
    const auto inner = recording->lock();
    const auto page = test::parse_capture(
        R"({"attach":{"sessionId":"S","targetId":"T"}})"
        "\n"
        R"({"method":"Network.requestWillBeSent","sessionId":"S","params":{"requestId":"1","type":"Document","frameId":"T","timestamp":9,"wallTime":1700000000.0016,"request":{"url":"http://a.test/"}}})");
    inner->assembler.attach_root(page.session_id, page.target_id);
    static_cast<void>(test::feed(inner->assembler, page.events));
    inner->state = RecordingState::Recording;
    inner->dropped_events = 2;
    inner->browser = json{{"name", "Tovrin"}, {"version", "0.3.1"}, {"comment", "UA"}};
  }
  recording->gap("scope rebuilt; events in between may be missing");
  // Parsing through nlohmann::json's default object sorts keys, so the member list below is
  // alphabetical whatever the raw text order.
  const json log = json::parse(inline_document(*recording))["log"];
  std::vector<std::string> members;
  for (auto it = log.begin(); it != log.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"_tovrin", "browser", "creator", "entries", "pages", "version"}));
  std::vector<int> order;
  for (const json& entry : log["entries"]) order.push_back(entry["n"].get<int>());
  // By key in IEEE total order (-0.0 before +0.0); equal keys keep their spool order.
  EXPECT_EQ(order, (std::vector<int>{5, 4, 1, 3, 2, 0}));
  // The page title falls back to the request URL, wallTime's fraction 0.0016 s shows as .002 in
  // milliseconds, and both page timings are -1.0.
  EXPECT_EQ(log["pages"], json::parse(R"([{"id":"page_1","pageTimings":{"onContentLoad":-1.0,"onLoad":-1.0},)"
                                      R"("startedDateTime":"2023-11-14T22:13:20.002Z","title":"http://a.test/"}])"));
  // The compact text must keep -1.0 as a float rather than printing -1.
  EXPECT_EQ(domain::compact_json(log["pages"][0]["pageTimings"]), R"({"onContentLoad":-1.0,"onLoad":-1.0})");
  EXPECT_EQ(log["browser"]["version"], "0.3.1");
  EXPECT_EQ(log["_tovrin"]["state"], "recording");
  EXPECT_EQ(log["_tovrin"]["droppedEvents"], 2);
  // The Document request was sent but never answered, so it is the one counted as open.
  EXPECT_EQ(log["_tovrin"]["open"], 1);
  EXPECT_EQ(log["_tovrin"]["gaps"].size(), 1U);
  // "entries" closes the log: the raw text puts it after "version".
  const std::string document = inline_document(*recording);
  EXPECT_LT(document.find(R"("version":"1.2")"), document.find(R"("entries":[)"));
}

TEST(HarExport, InlineBoundIsExactAndCheckedBeforeTheSpoolIsRead) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto empty = make_recording(tree.path("base"));
  // The empty document's length is the fixed overhead; it assumes each fresh recording's empty
  // document has the same length.
  const std::size_t base = inline_document(*empty).size();
  const auto entry_filling = [&](std::uint64_t document_size) {
    // One entry fills the empty "[]" with no comma, so the entry alone must take document_size
    // minus base bytes; the eight characters of {"p":""} are then taken off the x count.
    const std::size_t length = document_size - base;  // one entry, no comma
    return json{{"p", std::string(length - std::string_view(R"({"p":""})").size(), 'x')}};
  };

  const auto exact = make_recording(tree.path("exact"));
  // kMostInlineHarBytes is 1,800,000 here, so this document lands exactly on the bound and must
  // still be accepted.
  exact->write(entry_filling(kMostInlineHarBytes), 1.0);
  auto accepted = export_inline(*exact);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["bytes"], 1'800'000);
  EXPECT_EQ((*accepted)["har"].get<std::string>().size(), 1'800'000U);
  EXPECT_EQ((*accepted)["entries"], 1);

  const auto over = make_recording(tree.path("over"));
  over->write(entry_filling(kMostInlineHarBytes + 1), 1.0);
  // With the spool emptied, reaching the size refusal instead of an I/O error shows that the size
  // was judged without reading the spool.
  empty_the_spool(*over);
  auto refused = export_inline(*over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the HAR is 1800001 bytes, more than a run can return; export it to a file (path) instead");

  // Within the bound the spool is read, and a spool cut short is reported.
  const auto cut = make_recording(tree.path("cut"));
  cut->write(json{{"n", 1}}, 1.0);
  empty_the_spool(*cut);
  auto unreadable = export_inline(*cut);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "cannot write the HAR: Input/output error");
}

TEST(HarExport, ToAFileThroughItsPartialSibling) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 2}}, 2.0);
  recording->write(json{{"n", 1}}, 1.0);

  // The target sits under two missing directories and ends in .json, whose partial sibling is
  // copy.har.partial, checked gone afterwards.
  const fs::path target = fs::path(tree.path("out/deeper")) / "copy.json";
  auto written = export_to_file(*recording, target);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string document = file_text(target);
  EXPECT_EQ((*written)["path"], target.string());
  EXPECT_EQ((*written)["entries"], 2);
  EXPECT_EQ((*written)["bytes"], document.size());
  EXPECT_EQ(json::parse(document)["log"]["entries"], json::parse(R"([{"n":1},{"n":2}])"));
  EXPECT_FALSE(fs::exists(tree.path("out/deeper/copy.har.partial")));

  // Writing beside the spool in the recording's own directory must give the same document, apart
  // from the two clock readings.
  const fs::path beside = recording->dir() / "recording.har";
  ASSERT_TRUE(export_to_file(*recording, beside).has_value());
  EXPECT_EQ(without_times(file_text(beside)), without_times(document));

  // A parent that is a regular file.
  tree.file("plain", "x");
  // The error names the parent that could not be made a directory.
  auto refused = export_to_file(*recording, fs::path(tree.path("plain")) / "out.har");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("cannot create " + tree.path("plain") + ": ")) << refused.error();

  // A failed export leaves the old file alone and no partial file behind.
  tree.file("old.har", "old");
  // Emptying the spool makes the export fail after it has started writing, which tests the cleanup
  // of the partial file.
  empty_the_spool(*recording);
  auto failed = export_to_file(*recording, tree.path("old.har"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot write the HAR: Input/output error");
  EXPECT_EQ(file_text(tree.path("old.har")), "old");
  EXPECT_FALSE(fs::exists(tree.path("old.har.partial")));
}

// lstat reports a link itself rather than what it points at; on failure the stat stays zeroed and
// the test carries on.
struct stat lstat_of(const std::string& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta;
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HarExport, NeverWritesThroughALinkPlantedAtThePartialName) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 1}}, 1.0);
  tree.file("victim", "keep");
  // Links to the victim sit at both targets' plain partial names, so an export that opened those
  // names would overwrite the victim.
  tree.symlink(tree.path("victim"), "out.har.partial");
  tree.symlink(tree.path("victim"), "rec/recording.har.partial");
  for (const std::string& target : {tree.path("out.har"), tree.path("rec/recording.har")}) {
    auto written = export_to_file(*recording, target);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_TRUE(S_ISREG(lstat_of(target).st_mode)) << target;
    EXPECT_EQ(json::parse(file_text(target))["log"]["entries"], json::parse(R"([{"n":1}])"));
  }
  EXPECT_EQ(file_text(tree.path("victim")), "keep");
  // The planted link is left as it was; the export wrote through some other temporary name.
  EXPECT_TRUE(S_ISLNK(lstat_of(tree.path("out.har.partial")).st_mode));
  EXPECT_EQ(names_in(tree.base()), (std::vector<std::string>{"out.har", "out.har.partial", "rec", "victim"}));

  // The temporary file is always a new one: where every name is taken by a
  // link, nothing is created and the link is not followed.
  auto taken = domain::create_new_file([&](std::string_view) { return fs::path(tree.path("out.har.partial")); });
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(file_text(tree.path("victim")), "keep");
}

TEST(HarExport, OnlyARegularFileIsReplaced) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 1}}, 1.0);
  tree.dir("out");
  tree.file("out/victim", "keep");
  tree.symlink(tree.path("out/victim"), "out/link.har");
  tree.fifo("out/fifo.har");
  tree.dir("out/dir.har");
  std::vector<std::string> refused = {"link.har", "fifo.har", "dir.har"};
  // mknod of a character device needs privilege, so that case is only added when running as root.
  if (tovrin_mcp::test::running_as_root()) {
    // A character device of its own, as /dev/null is one.
    ASSERT_EQ(::mknod(tree.path("out/null.har").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    refused.push_back("null.har");
  }
  const std::vector<std::string> before = names_in(tree.path("out"));
  for (const std::string& name : refused) {
    const std::string target = tree.path("out/" + name);
    const mode_t type = lstat_of(target).st_mode & S_IFMT;
    auto written = export_to_file(*recording, target);
    ASSERT_FALSE(written.has_value()) << name;
    // Each non-regular target is refused with the same message and keeps its file type; it is
    // neither removed nor replaced.
    EXPECT_EQ(written.error(), "cannot write " + target + ": it exists and is not a regular file");
    EXPECT_EQ(lstat_of(target).st_mode & S_IFMT, type) << name;
  }
  EXPECT_EQ(names_in(tree.path("out")), before);  // no partial file either
  EXPECT_EQ(file_text(tree.path("out/victim")), "keep");

  // A regular file is replaced, not written into: a hard link to it keeps
  // the old text.
  tree.file("out/old.har", "old");
  tree.hardlink("out/old.har", "out/other-name");
  ASSERT_TRUE(export_to_file(*recording, tree.path("out/old.har")).has_value());
  EXPECT_EQ(file_text(tree.path("out/other-name")), "old");
  EXPECT_EQ(json::parse(file_text(tree.path("out/old.har")))["log"]["entries"].size(), 1U);
}

// Every path below the directory, sorted.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(HarExport, ARefusedPathCreatesNothing) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 1}}, 1.0);
  tree.dir("out");
  tree.file("plain", "x");
  const std::string base = tree.base();
  // At 300 bytes this component is longer than the usual 255-byte name limit, so only the system
  // rejects it.
  const std::string long_name(300, 'n');
  const struct {
    std::string path;  // below the tree
    std::string refusal;
  } cases[] = {
      {"new/", "path must be an absolute file path"},
      {"new/deeper/", "path must be an absolute file path"},
      {"out/", "path must be an absolute file path"},
      {"new/.", "path must be an absolute file path"},
      {"new/deeper/..", "path must be an absolute file path"},
      {"out/..", "path must be an absolute file path"},
      // Directories that a later ".." leaves, on the way to a file in the way.
      {"new/deeper/../../plain/o.har", "cannot create " + base + "/new/deeper/../../plain: Not a directory"},
      {"new/../plain/../o.har", "cannot create " + base + "/new/../plain/..: Not a directory"},
      // What only the system refuses, once a directory is made.
      {"new/" + long_name + "/o.har", "cannot create " + base + "/new/" + long_name + ": File name too long"},
      {"new/deeper/" + long_name + ".har",
       "cannot write " + base + "/new/deeper/" + long_name + ".har: File name too long"},
  };
  // Every case must leave the tree exactly as it was, including any directories made on the way
  // before the failure.
  const std::vector<std::string> before = tree_of(base);
  for (const auto& c : cases) {
    auto written = export_to_file(*recording, base + "/" + c.path);
    ASSERT_FALSE(written.has_value()) << c.path;
    EXPECT_EQ(written.error(), c.refusal) << c.path;
    EXPECT_EQ(tree_of(base), before) << c.path;
  }

  // A directory that a ".." leaves again is not made; the file lands where
  // the path leads.
  const std::string through = base + "/out/new/deeper/../../o.har";
  auto written = export_to_file(*recording, through);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ((*written)["path"], through);
  EXPECT_EQ(json::parse(file_text(tree.path("out/o.har")))["log"]["entries"], json::parse(R"([{"n":1}])"));
  EXPECT_EQ(names_in(tree.path("out")), std::vector<std::string>{"o.har"});
  // Beside directories that exist, and below missing ones that stay.
  ASSERT_TRUE(export_to_file(*recording, base + "/out/../out/made/../kept/o.har").has_value());
  EXPECT_EQ(names_in(tree.path("out")), (std::vector<std::string>{"kept", "o.har"}));
  EXPECT_EQ(names_in(tree.path("out/kept")), std::vector<std::string>{"o.har"});
}

// An export whose last step, the rename into place, fails (as on a disk
// that fails then) leaves nothing behind: neither its partial file nor the
// directories it made for its target; an old file at the target stays.
TEST(HarExport, AFailedRenameLeavesNoPartialFileNorDirectory) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 1}}, 1.0);
  tree.dir("out");
  tree.file("out/old.har", "old");
  const std::string base = tree.base();
  // One case replaces an existing file; the other would need the directories new and new/deeper
  // created first.
  for (const std::string path : {"out/old.har", "out/new/deeper/o.har"}) {
    SCOPED_TRACE(path);
    const std::vector<std::string> before = tree_of(base);
    // A default-constructed expected holds a value; the lambda overwrites it with the export's
    // result.
    std::expected<json, std::string> written;
    tovrin_mcp::test::with_failing_renames(EIO, [&] { written = export_to_file(*recording, base + "/" + path); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "cannot write " + base + "/" + path + ": Input/output error");
    EXPECT_EQ(tree_of(base), before);
  }
  EXPECT_EQ(file_text(tree.path("out/old.har")), "old");
}

TEST(HarExport, PrivateWhateverTheUmask) {
  const tovrin_mcp::test::TempTree tree("har");
  // With umask 0, any mode not set explicitly would show up in full, so the 0600 and 0700 checks
  // test modes chosen by the code.
  const mode_t old_mask = ::umask(0);
  const auto recording = make_recording(tree.path("rec"));
  recording->write(json{{"n", 1}}, 1.0);
  const auto written = export_to_file(*recording, tree.path("new/deeper/copy.har"));
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(lstat_of(tree.path("rec/entries.jsonl")).st_mode & 07777, 0600U);
  EXPECT_EQ(lstat_of(tree.path("new")).st_mode & 07777, 0700U);
  EXPECT_EQ(lstat_of(tree.path("new/deeper")).st_mode & 07777, 0700U);
  EXPECT_EQ(lstat_of(tree.path("new/deeper/copy.har")).st_mode & 07777, 0600U);
}

TEST(HarExport, PartialPaths) {
  // The last extension of the file name is replaced by .har.partial; a leading-dot name like
  // .hidden is kept whole; a dot in a directory name never counts.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/d/recording.har", "/d/recording.har.partial"},
      {"/d/out.json", "/d/out.har.partial"},
      {"/d/out", "/d/out.har.partial"},
      {"/d/a.b.c", "/d/a.b.har.partial"},
      {"/d/.hidden", "/d/.hidden.har.partial"},
      {"/d.x/out", "/d.x/out.har.partial"},
  };
  for (const auto& [target, partial] : cases) EXPECT_EQ(partial_path(target).string(), partial) << target;
  // The token is inserted before .har, giving each caller its own partial name next to the target.
  EXPECT_EQ(partial_path("/d/recording.har", "0a1b2c").string(), "/d/recording.0a1b2c.har.partial");
  EXPECT_EQ(partial_path("/d/out", "0a1b2c").string(), "/d/out.0a1b2c.har.partial");
}

// Accepts writes while their total stays within the allowance, then fails with disk-full text;
// flush always fails.
class FailingWriter final : public HarWriter {
 public:
  explicit FailingWriter(std::size_t allowed) : allowed_(allowed) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (bytes.size() > allowed_) return std::unexpected(std::string("No space left on device"));
    allowed_ -= bytes.size();
    return {};
  }
  std::expected<void, std::string> flush() override { return std::unexpected(std::string("flush refused")); }

 private:
  std::size_t allowed_;
};

TEST(HarExport, WriterFailures) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto recording = make_recording(tree.base());
  recording->write(json{{"n", 1}}, 1.0);
  // An allowance of zero fails the first write; one MiB lets every write pass, so only flush
  // fails.
  FailingWriter at_once(0);
  EXPECT_EQ(write_har(*recording, at_once).error(), "cannot write the HAR: No space left on device");
  FailingWriter at_flush(1 << 20);
  EXPECT_EQ(write_har(*recording, at_flush).error(), "cannot write the HAR: flush refused");
}

TEST(HarExport, ASupersededSpoolStillExportsItsOwnEntries) {
  const tovrin_mcp::test::TempTree tree("har");
  const auto first = make_recording(tree.base(), "har-1");
  first->write(json{{"from", "first"}, {"n", 1}}, 1.0);
  first->write(json{{"from", "first"}, {"n", 2}}, 2.0);
  first->finish("stopped");
  const auto second = make_recording(tree.base(), "har-2");
  // Both recordings share one directory, so the second recording's spool takes the entries.jsonl
  // name, as the last check shows.
  second->write(json{{"from", "second-with-a-longer-line"}}, 0.5);

  // The first recording still exports its own two entries even though entries.jsonl now holds only
  // the second recording's line.
  EXPECT_EQ(json::parse(inline_document(*first))["log"]["entries"],
            json::parse(R"([{"from":"first","n":1},{"from":"first","n":2}])"));
  EXPECT_EQ(json::parse(inline_document(*second))["log"]["entries"],
            json::parse(R"([{"from":"second-with-a-longer-line"}])"));
  EXPECT_EQ(file_text(tree.path("entries.jsonl")), "{\"from\":\"second-with-a-longer-line\"}\n");
}

TEST(HarExport, ExportsToOneTargetAtOnceNeverMix) {
  const tovrin_mcp::test::TempTree tree("har");
  std::vector<std::shared_ptr<Recording>> recordings;
  for (const char marker : {'a', 'b', 'c'}) {
    auto recording = make_recording(tree.path(std::string(1, marker)), std::string("har-") + marker);
    // Each document holds 40 entries of 16 KiB of its own marker, about 640 KiB, large enough that
    // writes from different threads could interleave.
    for (int i = 0; i < 40; ++i) recording->write(json{{"m", std::string(16 * 1024, marker)}}, i);
    recordings.push_back(std::move(recording));
  }
  // Two targets that share one partial path, "out.har.partial".
  const std::vector<fs::path> targets = {tree.path("out.har"), tree.path("out.har"), tree.path("out.json")};
  std::vector<std::string> failures(3);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    // Each thread writes only its own failures slot, so no lock is needed; eight rounds each give
    // the exports room to overlap.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        auto written = export_to_file(*recordings[t], targets[t]);
        if (!written) failures[t] = written.error();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  for (const fs::path& target : {targets[0], targets[2]}) {
    const json log = json::parse(file_text(target))["log"];
    // The recording id ends in its marker, so every entry in a finished file must carry that same
    // marker.
    const char marker = log["_tovrin"]["recording"].get<std::string>().back();
    ASSERT_EQ(log["entries"].size(), 40U) << target;
    for (const json& entry : log["entries"]) EXPECT_EQ(entry["m"], std::string(16 * 1024, marker)) << target;
  }
  EXPECT_FALSE(fs::exists(tree.path("out.har.partial")));
}

}  // namespace
}  // namespace tovrin_mcp::har
