#include "model_support.hpp"

#include "browser/wire/captures.hpp"
#include "browser/wire/development_screenshot.hpp"
#include "browser/wire/upload.hpp"
#include "domain/sha256.hpp"

namespace tovrin_mcp::dev_peer::model::test {
namespace {

constexpr std::string_view kPage = R"json({
  "tabs": [{"token": "55555555555555555555555555555555", "number": 2, "url": "https://c.test/"}],
  "pages": {
    "https://c.test/": {"title": "Capture (1)", "viewport": {"width": 1280, "height": 800}, "full_height": 3000,
      "background": "#336699", "elements": [
        {"role": "link", "name": "Report", "href": "https://c.test/r.csv",
         "download": {"file_name": "r.csv", "mime_type": "text/csv", "text": "a,b\n1,2\n"}},
        {"role": "link", "name": "Bad", "download": {"file_name": "x.exe", "unsafe": true}},
        {"role": "button", "name": "Plain"},
        {"role": "button", "name": "Files", "file_input": true}
      ]}
  }
})json";

const TabId kTab = tab_id(0x55, 2);

Bytes head(std::uint32_t generation = 1) {
  Writer w;
  w.bytes(kTab.token).u64(kTab.number).u32(generation);
  return w.take();
}

Id16 take_snapshot(BrowserModel& model) {
  const auto answer = ok(model.handle(request(op::SnapshotAx, concat({head(), bytes({2, 100, 0, 0})}))));
  Id16 id{};
  std::copy_n(answer.metadata.begin(), 16, id.begin());
  return id;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

Bytes screenshot(std::uint8_t format, std::uint8_t quality, std::uint8_t flags, std::uint32_t width,
                 std::uint32_t height) {
  Writer w;
  w.bytes(head()).u8(format).u8(quality).u8(flags).u8(0).u32(width).u32(height);
  return w.take();
}

TEST(ModelCapture, PngScreenshotIsARealImageOfTheFittedSize) {
  BrowserModel model(fixture_state(kPage));
  const auto shot = ok(model.handle(request(op::DevelopmentScreenshot, screenshot(1, 0, 0, 640, 640))));
  const Bytes expected_head =
      bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 3, 0x20, 0, 0, 2, 0x80, 0, 0, 1, 0x90});
  EXPECT_EQ(Bytes(shot.metadata.begin(), shot.metadata.begin() + 24), expected_head);
  EXPECT_TRUE(all_zero(ByteView(shot.metadata).subspan(24, 24)));
  // The PNG's own header: signature, then IHDR with width 640 and height 400.
  ASSERT_GT(shot.body.size(), 24u);
  EXPECT_EQ(Bytes(shot.body.begin(), shot.body.begin() + 8),
            bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(be32(shot.body, 16), 640u);
  EXPECT_EQ(be32(shot.body, 20), 400u);

  browser::DevelopmentScreenshotRequest sent;
  sent.tab = to_ref(kTab);
  sent.generation = 1;
  sent.width = 640;
  sent.height = 640;
  EXPECT_TRUE(browser::development_screenshot::decode_success(shot.metadata, shot.body, sent).has_value());
}

TEST(ModelCapture, FullPageAnnotatedJpegAndWebp) {
  BrowserModel model(fixture_state(kPage));
  const auto jpeg = ok(model.handle(request(op::DevelopmentScreenshot, screenshot(2, 80, 3, 4096, 2048))));
  EXPECT_EQ(be32(jpeg.metadata, 12), 3000u);  // source height of the whole page
  EXPECT_FALSE(all_zero(ByteView(jpeg.metadata).subspan(24, 16)));
  EXPECT_EQ(be32(jpeg.metadata, 40), 4u);  // one annotation per interactive element
  browser::DevelopmentScreenshotRequest sent;
  sent.tab = to_ref(kTab);
  sent.generation = 1;
  sent.width = 4096;
  sent.height = 2048;
  sent.quality = 80;
  sent.format = 2;
  sent.full_page = true;
  sent.annotate = true;
  EXPECT_TRUE(browser::development_screenshot::decode_success(jpeg.metadata, jpeg.body, sent).has_value());

  // The annotation's snapshot names elements for later acts.
  Id16 annotated{};
  std::copy_n(jpeg.metadata.begin() + 24, 16, annotated.begin());
  Writer download;
  download.bytes(head()).bytes(annotated).u32(1);
  ok(model.handle(request(op::DownloadCapture, download.take())));

  const auto webp = ok(model.handle(request(op::DevelopmentScreenshot, screenshot(3, 0, 0, 100, 100))));
  sent = {};
  sent.tab = to_ref(kTab);
  sent.generation = 1;
  sent.width = 100;
  sent.height = 100;
  sent.format = 3;
  EXPECT_TRUE(browser::development_screenshot::decode_success(webp.metadata, webp.body, sent).has_value());

  expect_failure(model.handle(request(op::DevelopmentScreenshot, screenshot(1, 1, 0, 100, 100))), 1);
  expect_failure(model.handle(request(op::DevelopmentScreenshot, screenshot(1, 0, 0, 4096, 4096))), 1);
}

TEST(ModelCapture, OlderScreenshotFitsTheMaximumExactly) {
  State state = fixture_state(kPage);
  state.tabs.begin()->second.page.width = 2048;
  state.tabs.begin()->second.page.height = 1024;
  BrowserModel model(std::move(state));
  Writer w;
  w.bytes(head()).u8(1).zeros(3).u32(1024).u32(768);
  const auto shot = ok(model.handle(request(op::ScreenshotCapture, w.take())));
  EXPECT_EQ(be32(shot.metadata, 8), 1024u);
  EXPECT_EQ(be32(shot.metadata, 12), 512u);
  EXPECT_TRUE(
      browser::tranche::decode_screenshot_capture(shot.metadata, shot.body, 1, 1024, 768).has_value());
}

TEST(ModelCapture, PdfIsAWellFormedDocument) {
  BrowserModel model(fixture_state(kPage));
  const auto pdf = ok(model.handle(request(op::PdfCapture, concat({head(), bytes({5, 0, 0, 0})}))));
  EXPECT_EQ(Bytes(pdf.metadata.begin(), pdf.metadata.begin() + 8), bytes({0, 0, 0, 1, 5, 0, 0, 0}));
  const std::string text = as_text(pdf.body);
  EXPECT_EQ(text.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_NE(text.find("/MediaBox [0 0 792 612]"), std::string::npos);  // landscape
  EXPECT_NE(text.find("(Capture \\(1\\)) Tj"), std::string::npos);
  // startxref points at the cross-reference table.
  const auto at = text.rfind("startxref\n");
  ASSERT_NE(at, std::string::npos);
  const std::size_t xref = std::stoul(text.substr(at + 10));
  EXPECT_EQ(text.compare(xref, 5, "xref\n"), 0);
  EXPECT_TRUE(browser::tranche::decode_pdf_capture(pdf.metadata, pdf.body, 1, true, false, true).has_value());
}

Bytes download_request(const Id16& snapshot, std::uint32_t reference) {
  Writer w;
  w.bytes(head()).bytes(snapshot).u32(reference);
  return w.take();
}

TEST(ModelCapture, DownloadGivesTheElementsFile) {
  BrowserModel model(fixture_state(kPage));
  const Id16 snapshot = take_snapshot(model);
  const auto file = ok(model.handle(request(op::DownloadCapture, download_request(snapshot, 1))));
  EXPECT_EQ(file.metadata,
            concat({bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 5, 0, 8}), text_bytes("r.csvtext/csv")}));
  EXPECT_EQ(as_text(file.body), "a,b\n1,2\n");
  EXPECT_TRUE(browser::tranche::decode_download_capture(file.metadata, file.body, 1).has_value());
  expect_failure(model.handle(request(op::DownloadCapture, download_request(snapshot, 2))), 21);
  expect_failure(model.handle(request(op::DownloadCapture, download_request(snapshot, 3))), 5);
  expect_failure(model.handle(request(op::DownloadCapture, download_request(snapshot, 9))), 16);
  expect_failure(model.handle(request(op::DownloadCapture, download_request(random_id(), 1))), 16);
}

browser::UploadRequest upload(const Id16& snapshot, std::uint32_t reference,
                              const std::vector<std::pair<std::string, std::string>>& files) {
  browser::UploadRequest r;
  r.tab = to_ref(kTab);
  r.generation = 1;
  std::copy(snapshot.begin(), snapshot.end(), r.snapshot_id.begin());
  r.reference = reference;
  for (const auto& [name, content] : files) {
    browser::UploadFile f;
    f.name = name;
    f.size = content.size();
    f.modified_ms = 1700000000000;
    f.sha256 = domain::sha256(content);
    r.files.push_back(f);
  }
  return r;
}

TEST(ModelCapture, UploadChecksDigestsAndAssignsTheFiles) {
  BrowserModel model(fixture_state(kPage));
  const Id16 snapshot = take_snapshot(model);
  const auto sent = upload(snapshot, 4, {{"a.txt", "alpha"}, {"b.txt", "beta!"}});
  const auto metadata = browser::upload::encode_request(sent);
  ASSERT_TRUE(metadata.has_value());
  const auto assigned = ok(model.handle(request(op::UploadAssign, *metadata, text_bytes("alphabeta!"))));
  EXPECT_EQ(assigned.metadata, bytes({0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
  EXPECT_TRUE(browser::upload::decode_success(assigned.metadata, assigned.body, sent).has_value());
  const auto after = ok(model.handle(request(op::SnapshotAx, concat({head(), bytes({2, 100, 0, 0})}))));
  EXPECT_NE(as_text(after.body).find("- button \"Files\" [ref=e4]: a.txt, b.txt\n"), std::string::npos);

  // One byte of the body differs from what the digest says.
  expect_failure(model.handle(request(op::UploadAssign, *metadata, text_bytes("alphabeta?"))), 5);
  // The body is shorter than the declared sizes.
  expect_failure(model.handle(request(op::UploadAssign, *metadata, text_bytes("alphabeta"))), 1);
  // A button that takes no files.
  const auto plain = browser::upload::encode_request(upload(snapshot, 3, {{"a.txt", "alpha"}}));
  ASSERT_TRUE(plain.has_value());
  expect_failure(model.handle(request(op::UploadAssign, *plain, text_bytes("alpha"))), 5);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
