// The download, pdf and upload tools against a scripted browser: references
// checked against the latest snapshot, private files in the temporary
// directory, staged bytes reaching the browser, nothing left behind.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/sha256.hpp"
#include "support/temp_tree.hpp"
#include "tool/router.hpp"
#include "tool/scoped_tmpdir.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using browser::BrowserError;
using nlohmann::json;
using tovrin_mcp::test::run_sync;
using tovrin_mcp::test::TempTree;
namespace fs = std::filesystem;

// Compared verbatim with the text the download and upload tools return, so any change to that
// wording must be made here too.
constexpr std::string_view kStaleReference = "reference is stale; snapshot the page again before acting";
// The generic text for local storage failures, which give no detail about their cause.
constexpr std::string_view kToolFailed = "tool operation failed";

using test::text_of;

// Reads in binary mode so that embedded NUL and 0xff bytes survive the comparison; a missing file
// gives an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports a symlink's own mode, not its target's. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits, so results compare directly with 0600 or 0700. A failed lstat
// records a failure and returns 0.
mode_t mode_of(const fs::path& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 07777;
}

// The length comes from the view, so embedded NULs count only when the view was built with an
// explicit length.
browser::Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

class FileToolsTest : public ::testing::Test {
 protected:
  // Binds page 7 to tab_ at generation 3 and page 8 to other_tab_ at generation 5. The latest
  // snapshot is recorded for page 7 only, with 4 references, so e1 to e4 are live on page 7 and e5
  // is already stale.
  void SetUp() override {
    auto session = run_sync(service_.tool_context().compatibility());
    auto& registry = session->registry();
    ASSERT_TRUE(registry.bind_with_generation(7, tab_, 3).has_value());
    ASSERT_TRUE(registry.bind_with_generation(8, other_tab_, 5).has_value());
    registry.set_latest_snapshot(boundary::LatestSnapshot{7, tab_, 3, snapshot_id_, 4});
  }

  // Each call gets a fresh cancellation and runs to completion before returning.
  ToolOutcome run(std::string_view tool, json arguments) {
    ToolArguments args{std::move(arguments), {}};
    const browser::CallContext ctx{browser::BrowserCancellation::create()};
    return run_sync(call_tool(service_, std::string(tool), std::move(args), ctx));
  }

  // Changes the registry of the shared compatibility session between tool calls.
  template <typename F>
  void with_registry(F change) {
    auto session = run_sync(service_.tool_context().compatibility());
    change(session->registry());
  }

  // Members initialise in declaration order, so temp_ exists before tmpdir_ points the temporary
  // directory at temp_.base(). In reverse, tmpdir_ is torn down before temp_. An empty
  // temp_.base() therefore means the tools left nothing behind.
  TempTree temp_{"ft"};
  TempTree sources_{"fs"};
  test::ScopedTmpdir tmpdir_{temp_.base()};
  std::shared_ptr<tovrin_mcp::test::FakeBrowser> browser_ = std::make_shared<tovrin_mcp::test::FakeBrowser>();
  // browser_ is declared first because make_service takes it.
  TovrinMcpService service_ = test::make_service(browser_);
  domain::TabRef tab_{domain::TabToken(domain::Bytes16{1, 2, 3}), 9};
  domain::TabRef other_tab_{domain::TabToken(domain::Bytes16{4, 5, 6}), 10};
  browser::SnapshotId snapshot_id_{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
};

// ---- download ----

TEST_F(FileToolsTest, DownloadStoresTheBrowsersBytesAsAPrivateFile) {
  // The explicit length 6 keeps the NUL and 0xff in the payload. The capture's generation 3
  // matches the binding made in SetUp.
  browser_->answers.download_capture.push(
      browser::DownloadCapture{"my report.csv", "", bytes(std::string("a,b\n\0\xff", 6)), 3});
  // e4 is the highest reference that the 4-reference snapshot allows.
  auto result = run("download", {{"page", 7}, {"ref", "e4"}});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->is_error, std::optional<bool>(false)) << text_of(*result);
  const json& out = *result->structured;
  const fs::path path = out.at("path").get<std::string>();
  // The stored name is generated and ends in ".download". The browser's filename appears only in
  // the structured reply.
  EXPECT_EQ(path.parent_path(), fs::path(temp_.path("tovrin-mcp/download")));
  EXPECT_TRUE(path.filename().native().ends_with(".download"));
  EXPECT_EQ(
      out,
      (json{
          {"page", 7}, {"path", path.native()}, {"filename", "my report.csv"}, {"mime", ""}, {"bytes", 6}}));
  EXPECT_EQ(text_of(*result), "saved download for page 7 to " + path.native());
  EXPECT_EQ(contents(path), std::string("a,b\n\0\xff", 6));
  // The file is owner-only, and so are both directories above it.
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(temp_.path("tovrin-mcp")), 0700);
  EXPECT_EQ(mode_of(temp_.path("tovrin-mcp/download")), 0700);
  // One browser call only, made with page 7's tab at generation 3.
  ASSERT_EQ(browser_->calls().size(), 1u);
  EXPECT_EQ(browser_->calls()[0].tab, tab_);
  EXPECT_EQ(browser_->calls()[0].generation, 3u);
}

// Every ref here is malformed: a zero, a leading zero, a sign, a value above 4096, upper case, no
// digits, no prefix, a trailing space, or too many digits. Upload gets a "file" so that only the
// ref is at fault.
TEST_F(FileToolsTest, MalformedReferencesAreArgumentErrorsBeforeAnyBrowserCall) {
  for (const char* tool : {"download", "upload"}) {
    for (const char* ref : {"e0", "e01", "e+1", "e4097", "E1", "e", "5", "e1 ", "e99999"}) {
      json args = {{"page", 7}, {"ref", ref}, {"file", "/etc/hostname"}};
      if (std::string_view(tool) == "download") args.erase("file");
      EXPECT_EQ(run(tool, args).error(), invalid_tool_arguments()) << tool << " " << ref;
    }
  }
  // Refusal happens before the upload capability probe as well.
  EXPECT_TRUE(browser_->calls().empty());
}

TEST_F(FileToolsTest, StaleReferencesReachNoBrowser) {
  struct Case {
    const char* what;
    std::uint32_t page;
    const char* ref;
    void (*change)(boundary::PageRegistry&);
  };
  // e4096 is the largest well-formed reference but lies beyond the snapshot's 4. Page 8 is bound
  // but has no snapshot. The other cases change the generation or drop the snapshot.
  const Case cases[] = {
      {"above the snapshot's count", 7, "e5", [](boundary::PageRegistry&) {}},
      {"the largest reference form", 7, "e4096", [](boundary::PageRegistry&) {}},
      {"another page", 8, "e1", [](boundary::PageRegistry&) {}},
      {"generation changed", 7, "e1", [](boundary::PageRegistry& r) { r.update_generation(7, 4); }},
      {"generation unknown", 7, "e1", [](boundary::PageRegistry& r) { r.mark_generation_unknown(7); }},
      {"no snapshot", 7, "e1", [](boundary::PageRegistry& r) { r.clear_latest_snapshot(); }},
  };
  for (const Case& c : cases) {
    with_registry(c.change);
    sources_.file("x.txt", "x");
    auto downloaded = run("download", {{"page", c.page}, {"ref", c.ref}});
    ASSERT_TRUE(downloaded.has_value()) << c.what;
    EXPECT_EQ(text_of(*downloaded), kStaleReference) << c.what;
    // Upload probes the browser's capability before it checks the reference. That probe is the
    // only operation recorded, which shows that the stale download made no browser call.
    browser_->answers.supports_upload_assign.push(true);
    auto uploaded = run("upload", {{"page", c.page}, {"ref", c.ref}, {"file", sources_.path("x.txt")}});
    ASSERT_TRUE(uploaded.has_value()) << c.what;
    EXPECT_EQ(text_of(*uploaded), kStaleReference) << c.what;
    EXPECT_EQ(browser_->operations(), std::vector<std::string>{"supports_upload_assign"}) << c.what;
    browser_->clear_calls();
    // A fresh registry for the next case.
    service_ = test::make_service(browser_);
    SetUp();
  }
  // A refused upload stages nothing in the temporary directory.
  EXPECT_TRUE(fs::is_empty(temp_.base())) << "no staging directory is left";
}

// Browser errors come back as their own texts rather than the generic failure.
TEST_F(FileToolsTest, DownloadFailuresKeepTheirTextsAndLeaveNoFile) {
  browser_->answers.download_capture.push(std::unexpected(BrowserError::UnsafeDownload));
  auto unsafe = run("download", {{"page", 7}, {"ref", "e1"}});
  EXPECT_EQ(text_of(*unsafe), "browser rejected an unsafe download");
  browser_->answers.download_capture.push(std::unexpected(BrowserError::DownloadInterrupted));
  EXPECT_EQ(text_of(*run("download", {{"page", 7}, {"ref", "e1"}})), "download was interrupted");
  EXPECT_TRUE(fs::is_empty(temp_.base()));

  // A hostile "tovrin-mcp": nothing is written through it.
  temp_.dir("elsewhere", 0777);
  temp_.symlink(temp_.path("elsewhere"), "tovrin-mcp");
  browser_->answers.download_capture.push(browser::DownloadCapture{"a", "text/plain", bytes("a"), 3});
  auto linked = run("download", {{"page", 7}, {"ref", "e1"}});
  EXPECT_EQ(text_of(*linked), kToolFailed);
  EXPECT_EQ(linked->is_error, std::optional<bool>(true));
  EXPECT_TRUE(fs::is_empty(temp_.path("elsewhere")));
}

// ---- pdf ----

TEST_F(FileToolsTest, PdfOnAFreshMachineCreatesItsDirectoriesAndAPrivateFile) {
  const std::string document = "%PDF-1.4\n%stand-in\n";
  browser_->answers.pdf_capture.push(browser::PdfCapture{bytes(document), 3, false, true, false});
  // The page arrives as a string, and "+07" is read as 7.
  auto result = run("pdf", {{"page", "+07"}});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->is_error, std::optional<bool>(false)) << text_of(*result);
  const fs::path path = result->structured->at("path").get<std::string>();
  EXPECT_EQ(*result->structured, (json{{"page", 7}, {"path", path.native()}, {"bytes", document.size()}}));
  EXPECT_EQ(text_of(*result), "saved PDF for page 7 to " + path.native());
  EXPECT_EQ(path.parent_path(), fs::path(temp_.path("tovrin-mcp/pdf")));
  EXPECT_TRUE(path.filename().native().ends_with(".pdf"));
  EXPECT_EQ(contents(path), document);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(temp_.path("tovrin-mcp")), 0700);
  EXPECT_EQ(mode_of(temp_.path("tovrin-mcp/pdf")), 0700);
  // The PDF is requested at page 7's bound generation.
  EXPECT_EQ(browser_->calls().at(0).generation, 3u);
}

// Pdf takes page only as a decimal string: zero, a sign without digits, junk, whitespace, decimals
// and 4294967296 (one past 32 bits) are refused, and so are a bare number and null.
TEST_F(FileToolsTest, PdfPageTexts) {
  for (const json& page : {json("0"), json("-7"), json("7a"), json(""), json(" 7"), json("7.0"), json("+"),
                           json("4294967296"), json(7), json(nullptr)}) {
    EXPECT_EQ(run("pdf", {{"page", page}}).error(), invalid_tool_arguments()) << page.dump();
  }
  EXPECT_TRUE(browser_->calls().empty());
  // 4294967295 fits in 32 bits and parses, but no page is bound to it, so the reply is the
  // unknown-page text instead of an argument error.
  auto unbound = run("pdf", {{"page", "4294967295"}});
  EXPECT_EQ(text_of(*unbound), "page id is stale or unknown; call tabs list and use a current page id");
  // An unknown generation is reported as stale, and no browser call is made to learn it.
  with_registry([](boundary::PageRegistry& r) { r.mark_generation_unknown(7); });
  auto unknown = run("pdf", {{"page", "7"}});
  EXPECT_EQ(text_of(*unknown), "page id is stale or unknown; call tabs list and use a current page id");
  EXPECT_TRUE(browser_->calls().empty()) << "no recovery of the generation";
}

TEST_F(FileToolsTest, PdfStorageFailuresAreToolFailures) {
  // The private directory itself is real, but its pdf subdirectory is a symlink. The write must
  // fail without reaching target.
  temp_.dir("tovrin-mcp", 0700);
  temp_.dir("target", 0700);
  temp_.symlink(temp_.path("target"), "tovrin-mcp/pdf");
  browser_->answers.pdf_capture.push(browser::PdfCapture{bytes("%PDF-x"), 3, false, true, false});
  auto linked = run("pdf", {{"page", "7"}});
  EXPECT_EQ(text_of(*linked), kToolFailed);
  EXPECT_TRUE(fs::is_empty(temp_.path("target")));

  browser_->answers.pdf_capture.push(std::unexpected(BrowserError::TargetClosed));
  EXPECT_EQ(text_of(*run("pdf", {{"page", "7"}})), "target closed");
}

// ---- upload ----

TEST_F(FileToolsTest, UploadStreamsTheStagedBytesAndReportsTheBrowsersCount) {
  sources_.file("one.txt", "first\n");
  sources_.file("two.bin", std::string("\0second\xff", 8));
  browser_->answers.supports_upload_assign.push(true);
  // With both "file" and "files" given, "files" is the list that gets uploaded.
  browser_->answers.upload_assign.push(browser::UploadAssignment{3, 2, 14});
  const json files = {sources_.path("one.txt"), sources_.path("two.bin")};
  auto result = run("upload", {{"page", 7}, {"ref", "e2"}, {"file", "/ignored"}, {"files", files}});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->is_error, std::optional<bool>(false)) << text_of(*result);
  EXPECT_EQ(text_of(*result), "Uploaded 2 file(s) to e2");
  EXPECT_EQ(*result->structured, (json{{"page", 7}, {"ref", "e2"}, {"files", files}, {"uploaded", 2}}));

  // The body is the sources concatenated in list order. The request carries the tab, generation
  // and snapshot of page 7, and e2 as the number 2. Each file appears with its base name and
  // SHA-256.
  const auto received = browser_->last_upload();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::string(received->body.begin(), received->body.end()),
            std::string("first\n") + std::string("\0second\xff", 8));
  EXPECT_EQ(received->request.tab, tab_);
  EXPECT_EQ(received->request.generation, 3u);
  EXPECT_EQ(received->request.snapshot_id, snapshot_id_);
  EXPECT_EQ(received->request.reference, 2u);
  ASSERT_EQ(received->request.files.size(), 2u);
  EXPECT_EQ(received->request.files[0].name, "one.txt");
  EXPECT_EQ(received->request.files[1].sha256, domain::sha256(std::string_view("\0second\xff", 8)));
  // Staging is removed after a successful upload as well.
  EXPECT_TRUE(fs::is_empty(temp_.base()));
}

TEST_F(FileToolsTest, UploadRefusals) {
  // A missing list and an empty "files" are both refused before any browser call. An empty "files"
  // wins over a present "file".
  EXPECT_EQ(text_of(*run("upload", {{"page", 7}, {"ref", "e1"}})), "upload requires at least one file");
  EXPECT_EQ(text_of(*run("upload", {{"page", 7}, {"ref", "e1"}, {"file", "/x"}, {"files", json::array()}})),
            "upload requires at least one file");
  EXPECT_TRUE(browser_->calls().empty());

  // When the probe says no, the missing source is never read.
  browser_->answers.supports_upload_assign.push(false);
  EXPECT_EQ(text_of(*run("upload", {{"page", 7}, {"ref", "e1"}, {"file", sources_.path("missing")}})),
            "browser does not advertise this operation");

  // A missing source is found only after the probe, and it is reported as the generic failure.
  browser_->answers.supports_upload_assign.push(true);
  EXPECT_EQ(text_of(*run("upload", {{"page", 7}, {"ref", "e1"}, {"file", sources_.path("missing")}})),
            kToolFailed);

  sources_.file("ok.txt", "ok");
  browser_->answers.supports_upload_assign.push(true);
  browser_->answers.upload_assign.push(std::unexpected(BrowserError::OperationUnsupported));
  EXPECT_EQ(text_of(*run("upload", {{"page", 7}, {"ref", "e1"}, {"file", sources_.path("ok.txt")}})),
            "browser rejected this operation as unsupported");
  // Three probes and one assignment: the first two refusals never reached the browser.
  EXPECT_EQ(browser_->operations(),
            (std::vector<std::string>{"supports_upload_assign", "supports_upload_assign",
                                      "supports_upload_assign", "upload_assign"}));
  EXPECT_TRUE(fs::is_empty(temp_.base())) << "no staging directory is left on any path";
}

}  // namespace
}  // namespace tovrin_mcp::tool
