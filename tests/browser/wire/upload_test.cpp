/*
 * Tests the upload wire code. encode_request turns an UploadRequest into metadata bytes or refuses
 * it, and declared_total sums the file sizes. modified_ms and describe_file build an UploadFile
 * from a clock time or from an open descriptor. decode_success checks the page's 16-byte answer
 * against the request it answers. The helpers file and request_of put every request on one fixed
 * header (tab 1, generation 7, a snapshot id of 0x11 bytes, reference 5), so each test changes
 * only what it checks, and describe_file's result is fed back into encode_request to show the two
 * fit.
 */
#include "browser/wire/upload.hpp"
#include "browser/wire/operations.hpp"
#include "domain/sha256.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::tab_ref;
using test::text_bytes;
using test::operator+;

// One mebibyte, so the 32 MiB total bound reads as 32 * kMiB below.
constexpr std::uint64_t kMiB = 1048576;

// modified_ms defaults to 0, which the encoder accepts, so tests about names and sizes can leave
// it out.
UploadFile file(std::string name, std::uint64_t size, std::uint64_t modified_ms = 0) {
  UploadFile f;
  f.name = std::move(name);
  f.size = size;
  f.modified_ms = modified_ms;
  return f;
}

// Every field the encoder checks gets an accepted value here; the refusal table starts from this
// and breaks one field at a time.
UploadRequest request_of(std::vector<UploadFile> files) {
  UploadRequest r;
  r.files = std::move(files);
  r.tab = tab_ref(1);
  r.generation = 7;
  r.snapshot_id.fill(0x11);
  r.reference = 5;
  return r;
}

TEST(UploadRequest, GoldenMetadata) {
  UploadFile a = file("a.txt", 3, 1700000000123);
  a.sha256 = domain::sha256(std::string_view("abc"));
  // Layout traced from the hex: after the token come the tab (8 bytes), generation (4), snapshot
  // id (16), reference (4), file count (2), two zero bytes and the total (8); then each file has
  // its size (8), its modified time 1700000000123 ms (8), its name length (2), two zero bytes, the
  // 32-byte SHA-256 of its content, and then the name itself.
  const Bytes expected = hex(std::string(test::kTokenHex) +
                             "0000000000000001 00000007 11111111111111111111111111111111 00000005 "
                             "0001 0000 0000000000000003 "
                             "0000000000000003 0000018bcfe5687b 0005 0000 "
                             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") +
                         text_bytes("a.txt");
  EXPECT_EQ(*upload::encode_request(request_of({a})), expected);

  // Entries follow in body order; the total is their sum.
  const auto two = upload::encode_request(request_of({file("x", 1), file("yy", 2)}));
  ASSERT_TRUE(two);
  // Offsets: the count sits at 48, the total at 52, and the header ends at 60; each entry is 52
  // fixed bytes plus its name, so "x" is at 112, the second entry starts at 113 and its name "yy"
  // at 165.
  const tranche::Fields f(*two);
  EXPECT_EQ(f.u16(48), 2);
  EXPECT_EQ(f.u64(52), 3u);
  EXPECT_EQ(tranche::as_text(f.slice(60 + 52, 1)), "x");
  EXPECT_EQ(f.u64(60 + 53), 2u);
  EXPECT_EQ(tranche::as_text(f.from(60 + 53 + 52)), "yy");
}

TEST(UploadRequest, LargestMetadataIs4972Bytes) {
  std::vector<UploadFile> files;
  // Worked size: 60 header bytes + 16 entries × (52 fixed + 255 name) = 60 + 4912 = 4972, the most
  // the count and name limits allow.
  for (int i = 0; i < 16; ++i) files.push_back(file(std::string(255, static_cast<char>('a' + i)), 1));
  const auto metadata = upload::encode_request(request_of(files));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->size(), 4972u);
}

TEST(UploadRequest, RefusedArguments) {
  struct Rule {
    std::string name;
    std::function<void(UploadRequest&)> change;
    bool sent;
  };
  std::vector<UploadFile> sixteen(16, file("f", 1));
  std::vector<UploadFile> seventeen(17, file("f", 1));
  // Each rule changes a request that starts valid, and sent says whether the encoder still
  // produces bytes. Bounds shown: 1 to 16 files; a total of at most 32 MiB whose sum must not
  // overflow; names of 1 to 255 bytes that are valid UTF-8, not "." or "..", with no slash,
  // backslash, line feed or DEL.
  const std::vector<Rule> rules = {
      {"no files", [](UploadRequest& r) { r.files.clear(); }, false},
      {"16 files", [&](UploadRequest& r) { r.files = sixteen; }, true},
      {"17 files", [&](UploadRequest& r) { r.files = seventeen; }, false},
      {"generation 0", [](UploadRequest& r) { r.generation = 0; }, false},
      {"all-zero snapshot id", [](UploadRequest& r) { r.snapshot_id = {}; }, false},
      {"reference 0", [](UploadRequest& r) { r.reference = 0; }, false},
      {"16 MiB and 16 MiB",
       [](UploadRequest& r) {
         // 16 MiB + 16 MiB is exactly 32 MiB and passes, so the bound is inclusive.
         r.files = {file("a", 16 * kMiB), file("b", 16 * kMiB)};
       },
       true},
      {"one byte more",
       [](UploadRequest& r) {
         r.files = {file("a", 16 * kMiB), file("b", 16 * kMiB + 1)};
       },
       false},
      {"one file of 32 MiB + 1", [](UploadRequest& r) { r.files = {file("a", 32 * kMiB + 1)}; }, false},
      {"sizes that overflow",
       [](UploadRequest& r) {
         // This sum wraps past the uint64 maximum, and the request is refused rather than taken at
         // its small wrapped total.
         r.files = {file("a", std::numeric_limits<std::uint64_t>::max()), file("b", 2)};
       },
       false},
      {"empty files",
       [](UploadRequest& r) {
         r.files = {file("a", 0), file("b", 0)};
       },
       true},
      {"255-byte name", [](UploadRequest& r) { r.files = {file(std::string(255, 'n'), 1)}; }, true},
      {"256-byte name", [](UploadRequest& r) { r.files = {file(std::string(256, 'n'), 1)}; }, false},
      {"empty name", [](UploadRequest& r) { r.files = {file("", 1)}; }, false},
      {"name ..", [](UploadRequest& r) { r.files = {file("..", 1)}; }, false},
      {"name .", [](UploadRequest& r) { r.files = {file(".", 1)}; }, false},
      {"name with /", [](UploadRequest& r) { r.files = {file("a/b", 1)}; }, false},
      {"name with \\", [](UploadRequest& r) { r.files = {file("a\\b", 1)}; }, false},
      {"name with a line feed", [](UploadRequest& r) { r.files = {file("a\nb", 1)}; }, false},
      {"name with DEL", [](UploadRequest& r) { r.files = {file("a\x7f", 1)}; }, false},
      {"name not UTF-8", [](UploadRequest& r) { r.files = {file("a\xFF", 1)}; }, false},
      {"name with a space", [](UploadRequest& r) { r.files = {file("my photo.png", 1)}; }, true},
      {"a later name is bad",
       [](UploadRequest& r) {
         // Every name is checked, not only the first.
         r.files = {file("ok", 1), file("..", 1)};
       },
       false},
  };
  for (const Rule& rule : rules) {
    UploadRequest r = request_of({file("f", 1)});
    rule.change(r);
    EXPECT_EQ(upload::encode_request(r).has_value(), rule.sent) << rule.name;
  }
  // A refused request is reported as an Operation error for UploadAssign.
  EXPECT_EQ(operation_info(PortOperation::UploadAssign).refused_request, BrowserError::Operation);
}

TEST(UploadRequest, DeclaredTotal) {
  // 2 + 5 = 7; an empty list sums to 0, and an overflowing sum gives no value at all.
  EXPECT_EQ(upload::declared_total(request_of({file("a", 2), file("b", 5)})), 7u);
  EXPECT_EQ(upload::declared_total(request_of({})), 0u);
  EXPECT_EQ(upload::declared_total(
                request_of({file("a", std::numeric_limits<std::uint64_t>::max()), file("b", 1)})),
            std::nullopt);
}

TEST(UploadFiles, ModifiedMilliseconds) {
  // Whole seconds times 1000 plus nanoseconds truncated to milliseconds: 1 s and 999999999 ns give
  // 1000 + 999 = 1999. A negative time gives 0, and a result too big for uint64 saturates at its
  // maximum.
  EXPECT_EQ(upload::modified_ms({1, 999999999}), 1999u);
  EXPECT_EQ(upload::modified_ms({1700000000, 123456789}), 1700000000123u);
  EXPECT_EQ(upload::modified_ms({0, 0}), 0u);
  EXPECT_EQ(upload::modified_ms({-5, 0}), 0u);
  EXPECT_EQ(upload::modified_ms({std::numeric_limits<std::time_t>::max(), 999999999}),
            std::numeric_limits<std::uint64_t>::max());
}

// Creates a unique temporary file with mkstemp, and closes and unlinks it on destruction. Copying
// is deleted so the descriptor is closed only once. fd_ is -1 if mkstemp fails, which the tests
// check with ASSERT_GE.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/tovrin-upload-test-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(UploadFiles, DescribeFile) {
  TempFile temp;
  ASSERT_GE(temp.fd(), 0);
  // Larger than one read, so the digest covers several chunks.
  std::string content(200000, 'z');
  // 200000 bytes plus "end" make 200003 bytes.
  content += "end";
  ASSERT_EQ(::write(temp.fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // UTIME_OMIT leaves the access time alone. Only the modification time is set, to 1700000000 s
  // and 123456789 ns, which modified_ms turns into 1700000000123.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::futimens(temp.fd(), times), 0);
  // The offset is moved to 17 first, so the checks below show two things: the digest still covers
  // the whole file from byte 0, and the offset is still 17 afterwards.
  ASSERT_EQ(::lseek(temp.fd(), 17, SEEK_SET), 17);

  const auto described = upload::describe_file(temp.fd(), "notes.txt");
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_EQ(described->name, "notes.txt");
  EXPECT_EQ(described->size, content.size());
  EXPECT_EQ(described->modified_ms, 1700000000123u);
  EXPECT_EQ(described->sha256, domain::sha256(std::string_view(content)));
  EXPECT_EQ(::lseek(temp.fd(), 0, SEEK_CUR), 17);  // the descriptor's offset stays
  // The description is what the encoder needs.
  EXPECT_TRUE(upload::encode_request(request_of({*described})));
}

TEST(UploadFiles, DescribeFileRefusals) {
  TempFile temp;
  // A sparse file of 32 MiB + 1 is refused as too large, while exactly 32 MiB is accepted,
  // matching the encoder's total bound.
  ASSERT_EQ(::ftruncate(temp.fd(), static_cast<off_t>(32 * kMiB + 1)), 0);
  EXPECT_EQ(upload::describe_file(temp.fd(), "big").error(), std::errc::file_too_large);
  ASSERT_EQ(::ftruncate(temp.fd(), static_cast<off_t>(32 * kMiB)), 0);
  EXPECT_TRUE(upload::describe_file(temp.fd(), "big"));

  const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  // A directory descriptor is refused as an invalid argument, and -1 as a bad descriptor.
  EXPECT_EQ(upload::describe_file(dir, "tmp").error(), std::errc::invalid_argument);
  ::close(dir);
  EXPECT_EQ(upload::describe_file(-1, "x").error(), std::errc::bad_file_descriptor);
}

TEST(UploadAnswer, DecodesAndRefuses) {
  const UploadRequest request = request_of({file("a", 1), file("b", 2)});
  // The answer is the generation (4 bytes), the file count (2), two zero bytes and the total (8),
  // 16 bytes in all. Count 2 and total 3 match the request's two files of 1 and 2 bytes.
  const Bytes golden = hex("00000008 0002 0000 0000000000000003");
  const auto ok = upload::decode_success(golden, {}, request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->page_generation, 8u);
  EXPECT_EQ(ok->file_count, 2);
  EXPECT_EQ(ok->total_bytes, 3u);
  // The page may keep its generation.
  EXPECT_TRUE(upload::decode_success(hex("00000007 0002 0000 0000000000000003"), {}, request));

  // Each case changes one thing: a count or total that differs from the request, a zero
  // generation, a nonzero reserved field, any body, or a length other than 16.
  const std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> cases = {
      {"one file fewer", {hex("00000008 0001 0000 0000000000000003"), {}}},
      {"one file more", {hex("00000008 0003 0000 0000000000000003"), {}}},
      {"another total", {hex("00000008 0002 0000 0000000000000002"), {}}},
      {"generation 0", {hex("00000000 0002 0000 0000000000000003"), {}}},
      {"reserved byte", {hex("00000008 0002 0001 0000000000000003"), {}}},
      {"with a body", {golden, hex("00")}},
      {"17 bytes", {golden + hex("00"), {}}},
      {"15 bytes", {Bytes(golden.begin(), golden.end() - 1), {}}},
  };
  for (const auto& [name, answer] : cases) {
    EXPECT_FALSE(upload::decode_success(answer.first, answer.second, request)) << name;
  }
  // A malformed UploadAssign answer is reported as an unknown transport outcome and evicts.
  EXPECT_EQ(malformed_answer_error(PortOperation::UploadAssign), BrowserError::TransportOutcomeUnknown);
  EXPECT_TRUE(malformed_answer_evicts(PortOperation::UploadAssign));
}

}  // namespace
}  // namespace tovrin_mcp::browser
