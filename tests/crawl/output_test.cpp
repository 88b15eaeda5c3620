/*
 * Tests the crawl's output layer against a real temporary directory: private directory creation,
 * append-only record files that refuse links and cut a torn last record, replacement through a
 * pid-named temporary sibling, and preparing a crawl directory for a fresh, resumed or overwritten
 * run. Each test builds its own TempTree. It plants regular files, links, FIFOs or directories,
 * then checks the returned result and the bytes and permission bits left on disk. Error texts are
 * compared whole, so changing a message in the output code means changing the matching expectation
 * here. One test forks a child and kills it mid-write. Another points TMPDIR at the tree and
 * restores it at the end.
 */
#include "crawl/output.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crawl/engine.hpp"
#include "crawl/job.hpp"
#include "crawl/journal.hpp"
#include "crawl_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/scripted_road.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::crawl {
namespace {

namespace fs = std::filesystem;
using tovrin_mcp::test::TempTree;
using test::config_from;
using test::slurp;

// Returns the permission bits of path, using lstat so that a symbolic link reports its own mode
// rather than its target's. The mask drops the file-type bits, so a directory compares equal to
// 0700 directly. EXPECT is used instead of ASSERT because gtest's ASSERT cannot return a value. On
// failure the zero-initialised stat yields 0, which then fails the caller's comparison.
mode_t mode_of(const std::string& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 07777;
}

// The smallest configuration the tests use: one start URL, with every other setting at its
// default.
constexpr std::string_view kConfig = R"({"startUrls":["https://a.test/"]})";

// A state.json of this configuration.
std::string saved_state_of(const CrawlConfig& config) {
  // Only the digest is set; prepare_output compares it when resuming, and the other fields keep
  // their defaults.
  SavedState state;
  state.digest = config.digest();
  return write_saved_state(state);
}

// Two levels are missing below "open", so both must be created. A second call on directories that
// already exist must succeed rather than report them as existing.
TEST(CrawlOutput, PrivateDirCreatesEveryMissingParentPrivately) {
  const TempTree tree("out");
  tree.dir("open", 0755);
  ASSERT_TRUE(private_dir(tree.path("open/a/b")));
  EXPECT_EQ(mode_of(tree.path("open/a")), 0700u);
  EXPECT_EQ(mode_of(tree.path("open/a/b")), 0700u);
  EXPECT_EQ(mode_of(tree.path("open")), 0755u);  // existing ones stay as they are
  ASSERT_TRUE(private_dir(tree.path("open/a/b")));

  // A regular file in the middle of the path stops creation; the message ends with the system's
  // text for ENOTDIR.
  tree.file("plain", "x");
  const auto refused = private_dir(tree.path("plain/sub"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create " + tree.path("plain/sub") + ": Not a directory");
}

// Checks that append files are created 0600 and that reopening appends instead of truncating.
TEST(CrawlOutput, AppendFilesArePrivateAndNeverLinks) {
  const TempTree tree("out");
  auto file = open_append(tree.path("a.jsonl"));
  ASSERT_TRUE(file);
  // append returns something truthy only on failure, so EXPECT_FALSE here means the write went
  // through.
  EXPECT_FALSE(file->append("one\n"));
  // A second handle on the same path continues after "one\n", so opening does not truncate.
  EXPECT_FALSE(open_append(tree.path("a.jsonl"))->append("two\n"));
  EXPECT_EQ(slurp(tree.path("a.jsonl")), "one\ntwo\n");
  EXPECT_EQ(mode_of(tree.path("a.jsonl")), 0600u);

  // A link to a real file is refused at open. The target's content "keep" shows that nothing was
  // written through the link.
  tree.file("target", "keep");
  tree.symlink(tree.path("target"), "link.jsonl");
  const auto refused = open_append(tree.path("link.jsonl"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot open " + tree.path("link.jsonl") + ": it is a symbolic link, not a regular file");
  EXPECT_EQ(slurp(tree.path("target")), "keep");
}

// Checks that an append which cannot fit entirely is rolled back to the length the file had before
// it started.
TEST(CrawlOutput, AWholeAppendThatFailsPartWayLeavesTheFileAsItWas) {
  const TempTree tree("out");
  auto file = open_append(tree.path("pages.jsonl"), Records::Lines);
  ASSERT_TRUE(file);
  // The file now holds the 6 bytes of "first\n".
  ASSERT_FALSE(file->append("first\n"));
  {
    // With the file-size limit of 10 in scope, the 23-byte line could only partly fit after those
    // 6 bytes. The expectation after the block shows that any partial bytes are removed again.
    const tovrin_mcp::test::FileSizeLimit limit(10);
    EXPECT_TRUE(file->append("a line too long to fit\n"));
  }
  EXPECT_EQ(slurp(tree.path("pages.jsonl")), "first\n");
  // After the limit ends, the same handle appends at the restored end, so no gap or leftover
  // appears between the records.
  EXPECT_FALSE(file->append("second\n"));
  EXPECT_EQ(slurp(tree.path("pages.jsonl")), "first\nsecond\n");
}

TEST(CrawlOutput, OpeningAJournalCutsItsTornLastRecord) {
  const TempTree tree("out");
  // Each case lists the content on disk, the record kind and what must remain after opening. Lines
  // keeps everything up to the last newline: "17" has none, so it empties. Bytes16 keeps the
  // largest multiple of 16 bytes, so 33 bytes become 32. Any cuts nothing. The 5000/9000 case has
  // a long unterminated tail after a record.
  const struct {
    std::string content;
    Records records;
    std::string kept;
  } cases[] = {
      {"{\"a\":1}\n{\"b\":", Records::Lines, "{\"a\":1}\n"},
      {"{\"a\":1}\n", Records::Lines, "{\"a\":1}\n"},
      {"17", Records::Lines, ""},
      {std::string(5000, 'x') + "\n" + std::string(9000, 'y'), Records::Lines, std::string(5000, 'x') + "\n"},
      {std::string(33, 's'), Records::Bytes16, std::string(32, 's')},
      {"{\"b\":", Records::Any, "{\"b\":"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "j" + std::to_string(n++);
    tree.file(name, c.content);
    auto file = open_append(tree.path(name), c.records);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(slurp(tree.path(name)), c.kept) << name;
  }
  // The next line starts a line of its own.
  tree.file("done", "12\n1");
  // The torn "1" is cut before "13\n" is added. Without the cut, the file would read "12\n113\n".
  ASSERT_FALSE(open_append(tree.path("done"), Records::Lines)->append("13\n"));
  EXPECT_EQ(slurp(tree.path("done")), "12\n13\n");
}

// The temporary name replaces the extension of the target with ".tmp-" and the pid, in the same
// directory. The rename therefore stays within one filesystem.
TEST(CrawlOutput, WriteAtomicReplacesThroughATemporarySibling) {
  const TempTree tree("out");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_sibling("/d/state.json"), fs::path("/d/state.tmp-" + pid));
  EXPECT_EQ(temporary_sibling("/d/shots/000001.png"), fs::path("/d/shots/000001.tmp-" + pid));

  ASSERT_TRUE(write_atomic(tree.path("state.json"), "old"));
  // The second write replaces the first. The file must still be 0600, and no temporary sibling may
  // remain.
  ASSERT_TRUE(write_atomic(tree.path("state.json"), "new"));
  EXPECT_EQ(slurp(tree.path("state.json")), "new");
  EXPECT_EQ(mode_of(tree.path("state.json")), 0600u);
  EXPECT_FALSE(fs::exists(tree.path("state.tmp-" + pid)));

  // A failed rename leaves the temporary file beside the target.
  tree.dir("stats.json");
  // A directory at the target makes the final rename fail with EISDIR. The content then stays in
  // the temporary sibling, as the next check reads.
  const auto failed = write_atomic(tree.path("stats.json"), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot write " + tree.path("stats.json") + ": Is a directory");
  EXPECT_EQ(slurp(tree.path("stats.tmp-" + pid)), "x");
}

// A child rewrites the target with two large contents until it is killed. Whatever moment the kill
// hits, the target must hold one whole version.
TEST(CrawlOutput, AKillInsideWriteAtomicLeavesTheOldOrTheNewFile) {
  const TempTree tree("out");
  const std::string target = tree.path("state.json");
  // The three sizes, 1, 8 and 4 MiB, all differ, so any partial or mixed file fails the whole
  // comparison below.
  const std::string old_text(1 << 20, 'o');
  ASSERT_TRUE(write_atomic(target, old_text));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never leaves this loop; it ends only by SIGKILL, so it never returns into gtest.
  if (child == 0) {
    // Alternates two large contents for ever.
    const std::string a(8 << 20, 'a');
    const std::string b(4 << 20, 'b');
    for (bool first = true;; first = !first) (void)write_atomic(target, first ? a : b);
  }
  // Kill it once it is writing: its temporary file exists.
  const std::string temporary = temporary_sibling(target).parent_path().string() + "/state.tmp-" +
                                std::to_string(child);
  // The deadline bounds the wait if the temporary file never appears; the kill and the check then
  // still run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(temporary) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The temporary name is built from the child's pid, not this process's, because the child is the
  // one writing.
  const std::string left = slurp(target);
  const bool whole = left == old_text || left == std::string(8 << 20, 'a') || left == std::string(4 << 20, 'b');
  EXPECT_TRUE(whole) << "a file of " << left.size() << " bytes";
}

TEST(CrawlOutput, PrepareOutputTellsFreshResumedAndTakenDirectories) {
  // resume differs from plain only in maxPages and maxDurationMs, and resume_other differs in
  // maxDepth. The test uses these to show which settings may change between runs.
  const CrawlConfig plain = config_from(kConfig);
  const CrawlConfig resume = config_from(R"({"startUrls":["https://a.test/"],"resume":true,"maxPages":9,
                                             "maxDurationMs":5})");
  const CrawlConfig resume_other = config_from(R"({"startUrls":["https://a.test/"],"resume":true,"maxDepth":2})");
  const CrawlConfig overwrite = config_from(R"({"startUrls":["https://a.test/"],"overwrite":true})");

  const TempTree tree("out");
  const std::string dir = tree.path("crawl");
  // Fresh: created 0700.
  ASSERT_TRUE(prepare_output(dir, plain));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Resuming requires an existing crawl. A just-created empty directory has none.
  EXPECT_EQ(prepare_output(dir, resume).error(), "nothing to resume in " + dir);
  // An empty pages.jsonl and no state is no crawl.
  tree.file("crawl/pages.jsonl", "");
  tree.file("crawl/queue.jsonl", "{}\n");
  // An empty pages.jsonl and no state count as no crawl. A plain start is allowed, and queue.jsonl
  // is left as it was.
  EXPECT_TRUE(prepare_output(dir, plain));
  EXPECT_EQ(slurp(dir + "/queue.jsonl"), "{}\n");

  // A state.json whose digest matches now marks a crawl. A start without resume or overwrite is
  // refused with advice on both flags.
  tree.file("crawl/state.json", saved_state_of(plain));
  EXPECT_EQ(prepare_output(dir, plain).error(),
            dir + " already holds a crawl; pass resume: true to continue it or overwrite: true to replace it");
  // maxPages and maxDurationMs may change between runs.
  EXPECT_TRUE(prepare_output(dir, resume));
  EXPECT_EQ(prepare_output(dir, resume_other).error(),
            "the saved crawl used different settings; resume with the same config (maxPages and maxDurationMs may "
            "change)");
  tree.file("crawl/state.json", R"({"version":2})");
  // A state without a digest cannot be compared and fails as unreadable. The error text is the
  // parser's message about the missing field.
  EXPECT_EQ(prepare_output(dir, resume).error(), "unreadable crawl state: missing field `digest`");
  // A version the engine refuses later still passes here.
  tree.file("crawl/state.json", saved_state_of(plain).replace(11, 1, "1"));
  // prepare_output only needs the state to parse and the digest to match. Any version check is
  // left to the engine.
  EXPECT_TRUE(prepare_output(dir, resume));

  // Without state.json, a non-empty pages.jsonl still marks a crawl, so a plain start is refused.
  tree.remove("crawl/state.json");
  tree.file("crawl/pages.jsonl", "{}\n");
  EXPECT_FALSE(prepare_output(dir, plain));
}

// Overwrite removes the crawler's own file names and the screenshots tree, including nested
// directories. Any other file, here notes.txt, survives.
TEST(CrawlOutput, OverwriteDeletesTheCrawlersFilesOnlyAndFollowsNoLink) {
  const CrawlConfig overwrite = config_from(R"({"startUrls":["https://a.test/"],"overwrite":true})");
  const TempTree tree("out");
  const std::string dir = tree.path("crawl");
  tree.dir("crawl");
  for (const char* name : {"pages.jsonl", "skipped.jsonl", "stats.json", "state.json", "debug.log", "queue.jsonl",
                           "done.jsonl", "seen.bin", "notes.txt"}) {
    tree.file("crawl/" + std::string(name), "x");
  }
  tree.dir("crawl/screenshots");
  tree.dir("crawl/screenshots/deeper");
  tree.file("crawl/screenshots/000001.png", "png");
  tree.file("crawl/screenshots/deeper/x", "x");
  ASSERT_TRUE(prepare_output(dir, overwrite));
  std::vector<std::string> left;
  // directory_iterator order is unspecified, but exactly one entry is expected, so comparing the
  // vector is safe.
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

  // Without a crawl nothing goes; a "screenshots" link goes, its target stays.
  tree.dir("elsewhere");
  tree.file("elsewhere/keep.png", "png");
  tree.symlink(tree.path("elsewhere"), "crawl/screenshots");
  tree.file("crawl/seen.bin", "x");
  // No state.json or pages.jsonl is left, so there is no crawl and seen.bin is kept.
  ASSERT_TRUE(prepare_output(dir, overwrite));
  EXPECT_TRUE(fs::exists(dir + "/seen.bin"));
  // Even a state.json without a digest counts as a crawl for overwrite, so this time seen.bin is
  // deleted.
  tree.file("crawl/state.json", "{}");
  ASSERT_TRUE(prepare_output(dir, overwrite));
  EXPECT_FALSE(fs::exists(dir + "/seen.bin"));
  EXPECT_FALSE(fs::is_symlink(dir + "/screenshots"));
  // The screenshots link itself is removed without following it, so the directory it pointed at
  // keeps its file.
  EXPECT_EQ(slurp(tree.path("elsewhere/keep.png")), "png");
}

// What the crawl finds where it keeps a file or its screenshots directory.
enum class Planted : std::uint8_t { Link, Fifo, Directory, File };

// Gives the words the output code uses for each kind in its refusal messages. The final return
// only follows the exhaustive switch.
const char* planted_kind(Planted planted) {
  switch (planted) {
    case Planted::Link:
      return "symbolic link";
    case Planted::Fifo:
      return "FIFO";
    case Planted::Directory:
      return "directory";
    case Planted::File:
      return "regular file";
  }
  return "";
}

// Every planted link points at the tree's "target" file. Callers check afterwards that its content
// is still "keep".
void plant(const TempTree& tree, const std::string& relative, Planted planted) {
  switch (planted) {
    case Planted::Link:
      tree.symlink(tree.path("target"), relative);
      break;
    case Planted::Fifo:
      tree.fifo(relative);
      break;
    case Planted::Directory:
      tree.dir(relative);
      break;
    case Planted::File:
      tree.file(relative, "x");
      break;
  }
}

// Every name of the crawl held by an entry of another kind, in each way a
// start prepares the directory: refused at once, naming it (a FIFO never
// waited on, a link never followed); an overwrite deletes what cannot be the
// crawler's own, but never a directory.
TEST(CrawlOutput, PreparationRefusesEveryOtherKindOfEntryAtTheCrawlsNames) {
  const CrawlConfig plain = config_from(kConfig);
  const CrawlConfig resume = config_from(R"({"startUrls":["https://a.test/"],"resume":true})");
  const CrawlConfig overwrite = config_from(R"({"startUrls":["https://a.test/"],"overwrite":true})");
  struct Mode {
    const char* name;
    const CrawlConfig* config;
    bool crawl_there;  // a state.json of the crawl beside the entry
  };
  // Five ways of starting. crawl_there decides whether a matching state.json is written beside the
  // planted entry.
  const Mode modes[] = {{"fresh", &plain, false},
                        {"a crawl, no flag", &plain, true},
                        {"resume", &resume, true},
                        {"overwrite, no crawl", &overwrite, false},
                        {"overwrite a crawl", &overwrite, true}};
  const std::string_view files[] = {"pages.jsonl", "skipped.jsonl", "queue.jsonl", "done.jsonl",
                                    "seen.bin",    "state.json",    "stats.json",  "debug.log"};
  struct Row {
    std::string name;
    Planted planted;
  };
  // Each of the eight files gets a link, a FIFO and a directory. screenshots gets a regular file
  // instead of a directory, since a directory is its proper kind. That makes 27 rows; across five
  // modes, 135 cases run.
  std::vector<Row> rows;
  for (const std::string_view file : files) {
    for (const Planted planted : {Planted::Link, Planted::Fifo, Planted::Directory}) rows.push_back({std::string(file), planted});
  }
  for (const Planted planted : {Planted::Link, Planted::Fifo, Planted::File}) rows.push_back({"screenshots", planted});

  for (const Mode& mode : modes) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode.name) + ": " + planted_kind(row.planted) + " at " + row.name);
      // A fresh tree per case keeps one planted entry from affecting the next.
      const TempTree tree("out");
      tree.file("target", "keep");
      const std::string dir = tree.path("crawl");
      tree.dir("crawl");
      // When the planted entry is itself state.json, no real state can be written there.
      if (mode.crawl_there && row.name != "state.json") tree.file("crawl/state.json", saved_state_of(*mode.config));
      plant(tree, "crawl/" + row.name, row.planted);

      const auto prepared = prepare_output(dir, *mode.config);
      // Overwrite removes any wrong kind of entry, with or without a crawl, but never a directory.
      // For example, "overwrite, no crawl" with a FIFO at seen.bin succeeds and removes it.
      // "resume" with a link at pages.jsonl fails with "cannot use <dir>/pages.jsonl: it is a
      // symbolic link, not a regular file".
      const bool removed =
          mode.config->overwrite && row.planted != Planted::Directory;
      const std::string refusal = "cannot use " + dir + "/" + row.name + ": it is a " + planted_kind(row.planted) +
                                  (row.name == "screenshots" ? ", not a directory" : ", not a regular file");
      if (removed) {
        EXPECT_TRUE(prepared) << prepared.error();
        // symlink_status is used so that a link left behind counts as existing even if its target
        // is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + row.name)));
      } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), refusal);
      }
      EXPECT_EQ(slurp(tree.path("target")), "keep");
    }
  }
}

// The engine opens each of its files the same way: a link, a FIFO or a
// directory there ends the job at once with a text naming the file.
TEST(CrawlOutput, TheEngineRefusesEveryOtherKindOfEntryAtItsFiles) {
  // debug is enabled so that debug.log is among the files the engine opens. Each file is checked
  // with a link, a FIFO and a directory in its place.
  const std::string_view files[] = {"pages.jsonl", "skipped.jsonl", "queue.jsonl", "done.jsonl", "seen.bin",
                                    "debug.log"};
  for (const std::string_view file : files) {
    for (const Planted planted : {Planted::Link, Planted::Fifo, Planted::Directory}) {
      SCOPED_TRACE(std::string(planted_kind(planted)) + " at " + std::string(file));
      const TempTree tree("out");
      tree.file("target", "keep");
      tree.dir("crawl");
      plant(tree, "crawl/" + std::string(file), planted);
      auto job = std::make_shared<Job>(1, "x", tree.path("crawl"));
      const auto created = Engine::create(std::make_shared<tovrin_mcp::test::ScriptedRoad>(), job,
                                          config_from(R"({"startUrls":["https://a.test/"],"debug":true})"));
      // Engine::create fails before any crawling, and its error is the open_append refusal for
      // that exact path.
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), "cannot open " + tree.path("crawl/" + std::string(file)) + ": it is a " +
                                     planted_kind(planted) + ", not a regular file");
      EXPECT_EQ(slurp(tree.path("target")), "keep");
    }
  }
}

// Reading the state and writing through a temporary file wait on no FIFO
// either.
TEST(CrawlOutput, ReadsAndReplacementsRefuseAFifo) {
  // Opening a FIFO for reading would block until a writer appears. read_file must refuse it by
  // kind instead.
  const TempTree tree("out");
  tree.fifo("state.json");
  EXPECT_EQ(read_file(tree.path("state.json")).error(), "it is a FIFO, not a regular file");
  // This is the temporary sibling write_atomic will use for stats.json in this process. With a
  // FIFO there, the write is refused and the target is never created.
  const std::string temporary = "stats.tmp-" + std::to_string(::getpid());
  tree.fifo(temporary);
  EXPECT_EQ(write_atomic(tree.path("stats.json"), "{}").error(),
            "cannot write " + tree.path("stats.json") + ": " + tree.path(temporary) + " is a FIFO, not a regular file");
  EXPECT_FALSE(fs::exists(tree.path("stats.json")));

  // Screenshots go below the directory, never through a link or into a file.
  tree.dir("elsewhere");
  tree.symlink(tree.path("elsewhere"), "screenshots");
  // write_atomic_below takes a base directory, a subdirectory name, a file name and content. The
  // subdirectory must not be a link, so nothing reaches "elsewhere".
  EXPECT_EQ(write_atomic_below(tree.base(), "screenshots", "000001.png", "png").error(),
            "cannot create " + tree.path("screenshots") + ": it is a symbolic link, not a directory");
  EXPECT_TRUE(fs::is_empty(tree.path("elsewhere")));
  tree.remove("screenshots");
  // With the link gone, the subdirectory is created 0700, and the full path of the written file is
  // returned.
  const auto written = write_atomic_below(tree.base(), "screenshots", "000001.png", "png");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, fs::path(tree.path("screenshots/000001.png")));
  EXPECT_EQ(mode_of(tree.path("screenshots")), 0700u);
  EXPECT_EQ(slurp(tree.path("screenshots/000001.png")), "png");
}

TEST(CrawlOutput, TheCrawlRootIsPrivateAndNeverALink) {
  const TempTree tree("out");
  // TMPDIR is saved so it can be restored at the end of the test. crawl_root is derived from it,
  // as the next check shows.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tree.base().c_str(), 1);
  EXPECT_EQ(crawl_root(), fs::path(tree.base()) / "tovrin-mcp" / "crawls");
  ASSERT_TRUE(ensure_crawl_root());
  EXPECT_EQ(mode_of(tree.path("tovrin-mcp")), 0700u);
  EXPECT_EQ(mode_of(tree.path("tovrin-mcp/crawls")), 0700u);
  // An existing root that was loosened to 0755 is tightened back to 0700 on the next
  // ensure_crawl_root.
  tree.chmod("tovrin-mcp/crawls", 0755);
  ASSERT_TRUE(ensure_crawl_root());
  EXPECT_EQ(mode_of(tree.path("tovrin-mcp/crawls")), 0700u);

  fs::remove(tree.path("tovrin-mcp/crawls"));
  tree.dir("elsewhere");
  // A link standing where the root's last directory belongs is refused with ENOTDIR. It is not
  // used as the root.
  tree.symlink(tree.path("elsewhere"), "tovrin-mcp/crawls");
  const auto refused = ensure_crawl_root();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create " + tree.path("tovrin-mcp/crawls") + ": Not a directory");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace tovrin_mcp::crawl
