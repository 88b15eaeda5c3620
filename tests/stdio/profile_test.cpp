/*
 * Tests for profile selection: how a profile argument turns into a locator and a profile directory
 * under a user-data directory, by exact directory name, by bare locator, or by display name looked
 * up in the local-state JSON. The tests also cover the helpers for quoting text, showing paths and
 * hashing a directory into a binding. `ProfileDirs` gives each test a fresh temporary root, with
 * helpers that write locator files and the local-state file there. `HomeVariable` saves HOME and
 * puts it back. The `PrintTo` overloads make gtest print errors and results readably.
 */
#include "stdio/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "domain/encoding.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::stdio::profile_selection {

// Readable failure output; found by argument-dependent lookup.
void PrintTo(const ProfileError& e, std::ostream* os) {
  *os << "error " << ::testing::PrintToString(e.message);
  // Each cause is appended in order, so an error with two causes prints as error "m" caused by
  // "c1" caused by "c2".
  for (const auto& cause : e.causes) *os << " caused by " << ::testing::PrintToString(cause);
}
void PrintTo(const Resolution& r, std::ostream* os) {
  *os << "locator " << ::testing::PrintToString(r.locator) << ", directory "
      << ::testing::PrintToString(r.profile_dir);
}
// Covers every expected whose error is a ProfileError, including the results of resolve and
// profile_binding. A value is printed through its own printer, and an error through the overload
// above.
template <typename T>
void PrintTo(const std::expected<T, ProfileError>& e, std::ostream* os) {
  if (e) {
    *os << ::testing::PrintToString(*e);
  } else {
    PrintTo(e.error(), os);
  }
}

namespace {

namespace fs = std::filesystem;

// Locator A uses the 26 lower-case letters and locator B the digits 2 to 7, so together they cover
// every character the locator check accepts.
constexpr std::string_view kLocatorA = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLocatorB = "234567234567234567234567ab";

// Takes the platform's own ENOENT text, so expectations for absent files do not hard-code a
// message.
std::string enoent() {
  return std::system_category().message(ENOENT);
}

// A user-data directory of its own for each test.
class ProfileDirs : public ::testing::Test {
 protected:
  [[nodiscard]] std::string udd() const { return root_.string(); }
  // This is the form in which resolve is expected to report profile_dir: the root joined to the
  // name.
  [[nodiscard]] std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Parent directories are created first, so nested names such as "P/<locator file>" work. The
  // stream truncates, so tests that write in a loop replace the earlier contents. An ASSERT here
  // only returns from this helper, not from the test.
  void write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream out(root_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  void mkdir(const std::string& name) const { fs::create_directories(root_ / name); }
  // A profile directory with a locator file holding `locator` and a line feed.
  void profile(const std::string& dir, std::string_view locator) const {
    mkdir(dir);
    // The locator file must be exactly the locator plus one line feed. BadLocatorFiles shows that
    // 26 bytes, or a second line feed, are rejected.
    write(dir + "/" + std::string(kLocatorFile), std::string(locator) + "\n");
  }
  void local_state(std::string_view json) const { write(std::string(kLocalStateFile), json); }

  // `tree_` is declared before `root_` because members are built in declaration order, and `root_`
  // is taken from `tree_.base()`.
  tovrin_mcp::test::TempTree tree_{"tovrin-profile-test-"};
  fs::path root_{tree_.base()};
};

// Builds expected errors. An omitted causes list means the error must have none.
ProfileError err(std::string message, std::vector<std::string> causes = {}) {
  return ProfileError{std::move(message), std::move(causes)};
}

// Only the exact names "." and ".." are refused, so "..." and ".hidden" pass. Empty names, any
// slash or backslash, and an embedded NUL are refused.
TEST(ProfileSelection, SafeBasenames) {
  for (const std::string_view ok : {"Default", "Profile 1", "a", "...", ".hidden", "é"}) {
    EXPECT_TRUE(is_safe_basename(ok)) << ok;
  }
  // The element type is spelled out because a braced list needs one type, and the NUL case must be
  // a string_view of length 3: a bare literal would stop at the NUL.
  for (const std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", "a\\b",
                                                                            std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_basename(bad)) << bad;
  }
}

TEST(ProfileSelection, LocatorCharacters) {
  EXPECT_TRUE(is_canonical_locator(kLocatorA));
  EXPECT_TRUE(is_canonical_locator(kLocatorB));
  // Characters only: all "a" is not a valid identifier but passes this test.
  EXPECT_TRUE(is_canonical_locator(std::string(26, 'a')));
  // Each bad case changes one thing from 26 'a's: the length (25 or 27), a last character outside
  // the set ('1', '8', 'A', '='), or emptiness.
  for (const std::string& bad :
       {std::string(25, 'a'), std::string(27, 'a'), std::string(25, 'a') + "1", std::string(25, 'a') + "8",
        std::string(25, 'a') + "A", std::string(25, 'a') + "=", std::string()}) {
    EXPECT_FALSE(is_canonical_locator(bad)) << bad;
  }
}

TEST(ProfileSelection, QuotedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Work", "\"Work\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {std::string("t\tn\nr\rz\0", 8), "\"t\\tn\\nr\\rz\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // NEL, a C1 control
      {"a\xc2\xa0"
       "b",
       "\"a\\u{a0}b\""},                  // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero width space
      {"\xe2\x80\xa8", "\"\\u{2028}\""},  // line separator
      {"\xef\xbb\xbf", "\"\\u{feff}\""},  // byte order mark
      {"\xee\x80\x80", "\"\\u{e000}\""},  // private use
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

// Valid UTF-8 passes unchanged. Each stray byte, as with \xff and \xfe, gets its own replacement
// character.
TEST(ProfileSelection, DisplayPathReplacesInvalidUtf8) {
  EXPECT_EQ(display_path("/a/caf\xc3\xa9"), "/a/caf\xc3\xa9");
  EXPECT_EQ(display_path("/a/\xff\xfe/b"), "/a/\xef\xbf\xbd\xef\xbf\xbd/b");
  // A truncated sequence is one replacement; the byte after it survives.
  EXPECT_EQ(display_path("x\xe2\x82y"), "x\xef\xbf\xbdy");
  // An encoded surrogate is not valid UTF-8 and yields one replacement per byte, three here,
  // whereas the truncated sequence above yields one.
  EXPECT_EQ(display_path("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

// Restores HOME after a test that changes it.
class HomeVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because the pointer from getenv may not survive a later setenv.
    // An empty `saved_` records that HOME was unset, so TearDown unsets it rather than setting it
    // to empty.
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

// HOME is joined with a fixed suffix. "/" gives no doubled slash, an empty HOME gives a relative
// path, and an unset HOME is an error rather than a fallback.
TEST_F(HomeVariable, DefaultUserDataDir) {
  ::setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(default_user_data_dir(), "/home/ada/Library/Application Support/com.quelmark.tovrin");
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(default_user_data_dir(), "/Library/Application Support/com.quelmark.tovrin");
  // Used as it stands, even when empty.
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_user_data_dir(), "Library/Application Support/com.quelmark.tovrin");
  ::unsetenv("HOME");
  EXPECT_EQ(default_user_data_dir(), std::unexpected(err("HOME is not set")));
}

TEST_F(ProfileDirs, DirectoryNames) {
  // "Default" resolves with no locator even though its file exists. The match is case-sensitive,
  // so "default" is an ordinary directory whose file is read.
  profile("Default", kLocatorA);  // present, but never read for "Default"
  profile("Profile 1", kLocatorB);
  profile("default", kLocatorA);

  EXPECT_EQ(resolve(udd(), "Default"), (Resolution{std::nullopt, path("Default")}));
  EXPECT_EQ(resolve(udd(), "Profile 1"), (Resolution{std::string(kLocatorB), path("Profile 1")}));
  // Only the exact name "Default" goes without a locator file.
  EXPECT_EQ(resolve(udd(), "default"), (Resolution{std::string(kLocatorA), path("default")}));
}

TEST_F(ProfileDirs, DirectoryNameWinsOverLocator) {
  // A directory whose name is itself a valid locator.
  profile(std::string(kLocatorA), kLocatorB);
  // The directory is tried before the bare-locator form, so the locator comes from the file (B),
  // not from the argument (A).
  EXPECT_EQ(resolve(udd(), kLocatorA), (Resolution{std::string(kLocatorB), path(std::string(kLocatorA))}));
}

// A canonical locator with no matching directory comes back as given, with no directory.
// Look-alikes fall through to the display-name lookup, which fails with ENOENT because there is no
// local-state file.
TEST_F(ProfileDirs, LocatorArgumentReadsNothing) {
  // No "Local State" at all.
  EXPECT_EQ(resolve(udd(), kLocatorB), (Resolution{std::string(kLocatorB), std::nullopt}));
  // Look-alikes are display names, and here there is no "Local State" to look in.
  for (const std::string& like : {std::string(25, 'a') + "1", std::string(25, 'a') + "A"}) {
    EXPECT_EQ(resolve(udd(), like),
              std::unexpected(err("profile \"" + like + "\" not found in " + udd(), {enoent()})));
  }
}

TEST_F(ProfileDirs, DisplayNames) {
  profile("Profile 1", kLocatorA);
  mkdir("Default");
  // The keys of info_cache are directory names, and each "name" field is a display name. Other
  // fields such as "browser" and "avatar" are ignored.
  local_state(R"({"browser":{"x":1},"profile":{"info_cache":{
      "Default":{"name":"Personal","avatar":3},
      "Profile 1":{"name":"Work"},
      "Profile 2":{"name":"Gone"},
      "Profile 3":{"name":7},
      "Profile 4":"not an object"}}})");

  // "Work" maps to "Profile 1", whose locator file is then read. "Personal" maps to "Default", so
  // it has no locator. "Gone" has an entry but no directory.
  EXPECT_EQ(resolve(udd(), "Work"), (Resolution{std::string(kLocatorA), path("Profile 1")}));
  EXPECT_EQ(resolve(udd(), "Personal"), (Resolution{std::nullopt, path("Default")}));
  EXPECT_EQ(resolve(udd(), "Gone"),
            std::unexpected(err("profile directory " + path("Profile 2") + " does not exist")));
  // The display-name match is case-sensitive. The listing shows every key, with its name in
  // parentheses only when the name is a string, so "Profile 3" (name 7) and "Profile 4" (not an
  // object) appear bare.
  EXPECT_EQ(resolve(udd(), "work"),
            std::unexpected(err("profile \"work\" not found; known profiles: \"Default\" (Personal), "
                                "\"Profile 1\" (Work), \"Profile 2\" (Gone), \"Profile 3\", \"Profile 4\"")));
}

TEST_F(ProfileDirs, UnknownNameListsKnownProfilesSorted) {
  local_state(R"({"profile":{"info_cache":{"Profile 2":{"name":"B"},"Default":{"name":"A"},"X":{}}}})");
  EXPECT_EQ(resolve(udd(), "C"),
            std::unexpected(err("profile \"C\" not found; known profiles: \"Default\" (A), "
                                "\"Profile 2\" (B), \"X\"")));
  // Keys are shown quoted with escapes; names as they are.
  local_state(R"({"profile":{"info_cache":{"a\"b":{"name":"N\"1"}}}})");
  EXPECT_EQ(resolve(udd(), "C"),
            std::unexpected(err("profile \"C\" not found; known profiles: \"a\\\"b\" (N\"1)")));
  // The whole entry text decides the order, not the key alone.
  local_state(R"({"profile":{"info_cache":{"a":{"name":"Z"},"a b":{}}}})");
  EXPECT_EQ(resolve(udd(), "C"),
            std::unexpected(err("profile \"C\" not found; known profiles: \"a b\", \"a\" (Z)")));
  local_state(R"({"profile":{"info_cache":{}}})");
  // An empty cache still gives the "known profiles:" message, with nothing after the colon.
  EXPECT_EQ(resolve(udd(), "C"), std::unexpected(err("profile \"C\" not found; known profiles: ")));
}

TEST_F(ProfileDirs, AmbiguousAndUnsafeNames) {
  local_state(R"({"profile":{"info_cache":{
      "..":{"name":"Up"},
      "a/b":{"name":"Slash"},
      "..x":{"name":"Twice"},
      "Profile 9":{"name":"Twice"},
      "Profile 8":{"name":"Twin"},
      "Profile 7":{"name":"Twin"}}}})");
  // A display name that matches once but whose key is not a safe basename is refused rather than
  // joined to the user-data directory.
  EXPECT_EQ(resolve(udd(), "Up"), std::unexpected(err("profile \"Up\" has an unsafe directory name")));
  EXPECT_EQ(resolve(udd(), "Slash"), std::unexpected(err("profile \"Slash\" has an unsafe directory name")));
  EXPECT_EQ(resolve(udd(), "Twin"),
            std::unexpected(err("profile name \"Twin\" is ambiguous; use its directory name")));
  EXPECT_EQ(resolve(udd(), "Twice"),
            std::unexpected(err("profile name \"Twice\" is ambiguous; use its directory name")));
  // Two sharing a name where one key is unsafe is still ambiguous.
  local_state(R"({"profile":{"info_cache":{"..":{"name":"Same"},"Default":{"name":"Same"}}}})");
  EXPECT_EQ(resolve(udd(), "Same"),
            std::unexpected(err("profile name \"Same\" is ambiguous; use its directory name")));
}

TEST_F(ProfileDirs, ArgumentThatIsNotASafeBasenameIsOnlyADisplayName) {
  mkdir("inner/Default");
  local_state(R"({"profile":{"info_cache":{"Default":{"name":"../x"}}}})");
  mkdir("Default");
  // Never joined to the directory; found as a display name instead.
  EXPECT_EQ(resolve(udd(), "../x"), (Resolution{std::nullopt, path("Default")}));
  // "inner/Default" is not a safe basename, so it is never tried as a directory, even though that
  // directory exists. It is looked up only as a display name, which fails.
  EXPECT_EQ(resolve(udd(), "inner/Default"),
            std::unexpected(err("profile \"inner/Default\" not found; known profiles: \"Default\" (../x)")));
}

TEST_F(ProfileDirs, BadLocalState) {
  const std::string file = path(std::string(kLocalStateFile));
  const std::string not_found = "profile \"Work\" not found in " + udd();
  struct Case {
    std::string json;
    std::optional<ProfileError> want;  // nothing: "invalid" with the parser's message
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"{\"profile\":", std::nullopt},
      {"{} {}", std::nullopt},
      {"\xff{}", err("failed to read " + file, {"stream did not contain valid UTF-8"})},
      {"[]", err(not_found)},
      {"{}", err(not_found)},
      {R"({"profile":[]})", err(not_found)},
      {R"({"profile":{"info_cache":[]}})", err(not_found)},
      {R"({"profile":{"info_cache":null}})", err(not_found)},
  };
  for (const auto& c : cases) {
    local_state(c.json);
    const auto got = resolve(udd(), "Work");
    ASSERT_FALSE(got) << c.json;
    if (c.want) {
      EXPECT_EQ(got.error(), *c.want) << c.json;
    } else {
      EXPECT_EQ(got.error().message, "invalid " + file) << c.json;
      ASSERT_EQ(got.error().causes.size(), 1u);
      EXPECT_NE(got.error().causes[0].find("parse error"), std::string::npos) << got.error().causes[0];
    }
  }
  // A directory in place of the file opens but cannot be read.
  fs::remove(file);
  mkdir(std::string(kLocalStateFile));
  EXPECT_EQ(resolve(udd(), "Work"),
            std::unexpected(err("failed to read " + file, {std::system_category().message(EISDIR)})));
}

TEST_F(ProfileDirs, LocalStateIsCutAt16MiB) {
  const std::string head = R"({"profile":{"info_cache":{"Default":{"name":"Work"}}},"pad":")";
  const std::string file = path(std::string(kLocalStateFile));
  mkdir("Default");

  // Within the limit the file is read whole.
  std::string fits = head + std::string(kLocalStateMaxBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kLocalStateMaxBytes);
  local_state(fits);
  EXPECT_EQ(resolve(udd(), "Work"), (Resolution{std::nullopt, path("Default")}));

  // One byte more and the cut leaves unparsable JSON.
  std::string over = head + std::string(kLocalStateMaxBytes - head.size() - 1, 'x') + "\"}";
  local_state(over);
  const auto cut = resolve(udd(), "Work");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "invalid " + file);

  // A cut through a two-byte character is not UTF-8.
  std::string split = head + std::string(kLocalStateMaxBytes - head.size() - 1, 'x') + "\xc3\xa9\"}";
  local_state(split);
  EXPECT_EQ(resolve(udd(), "Work"),
            std::unexpected(err("failed to read " + file, {"stream did not contain valid UTF-8"})));
}

TEST_F(ProfileDirs, BadLocatorFiles) {
  const std::string locator_path = path("P/" + std::string(kLocatorFile));
  // Every locator-file failure is wrapped under this one message, with the specific problem as its
  // only cause.
  const std::string top = "profile \"P\" has no MCP endpoint yet; open it in Tovrin first";
  const std::string not_a_record = locator_path + " is not a locator record";
  const std::string a(kLocatorA);
  // A valid record is 27 bytes: 26 locator characters and a line feed. The 27-byte é case has the
  // right length but the wrong characters. Invalid UTF-8 is reported as such, not as "not a
  // locator record".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {a, not_a_record},                               // 26 bytes
      {a + "\n\n", not_a_record},                      // 28 bytes
      {a + "x", not_a_record},                         // no line feed
      {a.substr(0, 25) + "A\n", not_a_record},         // upper case
      {a.substr(0, 25) + "1\n", not_a_record},         // outside the alphabet
      {a.substr(0, 24) + "\xc3\xa9\n", not_a_record},  // 27 bytes, UTF-8, not a locator
      {a.substr(0, 25) + "\xff\n", "stream did not contain valid UTF-8"},
      {"", not_a_record},
  };
  mkdir("P");
  for (const auto& [bytes, cause] : cases) {
    write("P/" + std::string(kLocatorFile), bytes);
    EXPECT_EQ(resolve(udd(), "P"), std::unexpected(err(top, {cause}))) << bytes;
  }

  fs::remove(locator_path);
  EXPECT_EQ(resolve(udd(), "P"), std::unexpected(err(top, {enoent()})));

  // A symbolic link to a valid locator file is refused.
  profile("Q", kLocatorA);
  // A link to a valid file is still refused, so the locator file must be the file itself.
  fs::create_symlink(path("Q/" + std::string(kLocatorFile)), locator_path);
  EXPECT_EQ(resolve(udd(), "P"), std::unexpected(err(top, {not_a_record})));
  fs::remove(locator_path);

  // So are a directory and a FIFO in its place (the FIFO must not block).
  fs::create_directory(locator_path);
  EXPECT_EQ(resolve(udd(), "P"), std::unexpected(err(top, {not_a_record})));
  fs::remove(locator_path);
  ASSERT_EQ(::mkfifo(locator_path.c_str(), 0600), 0);
  EXPECT_EQ(resolve(udd(), "P"), std::unexpected(err(top, {not_a_record})));
}

// Unlike the locator file, the profile directory may be a link. The reported directory is the
// link's path, not its target.
TEST_F(ProfileDirs, ProfileDirectoryMayBeASymbolicLink) {
  profile("real", kLocatorB);
  fs::create_directory_symlink(path("real"), path("Linked"));
  EXPECT_EQ(resolve(udd(), "Linked"), (Resolution{std::string(kLocatorB), path("Linked")}));
}

TEST_F(ProfileDirs, UserDataDirWithTrailingSlash) {
  profile("P", kLocatorA);
  // The trailing slash is not doubled in profile_dir.
  EXPECT_EQ(resolve(udd() + "/", "P"), (Resolution{std::string(kLocatorA), path("P")}));
}

// Expected digests computed independently:
//   sha256(b"tovrin-mcp-profile-binding-v7" + b"\0" + len(p).to_bytes(4, "big") + p)
constexpr std::string_view kBindingOfRoot =
    "3bc94ed2306293b92aa6cee3f2d0527984c30ff3c0851c37e8595e9efb63af8a";
constexpr std::string_view kBindingOfUsr = "999c47647b4a0024b00c283217c26181c49a477b0cbe79e5f6ce5a9fa33f3bb5";

// Returns the error message in place of a digest, so a failed comparison shows why the binding
// failed.
std::string hex_binding(std::string_view dir) {
  const auto b = profile_binding(dir);
  return b ? domain::to_hex(*b) : "error: " + b.error().message;
}

// The binding is taken from the resolved directory. A trailing slash, "." and "..", chains of
// links, and a path relative to the working directory all bind the same as /usr.
TEST_F(ProfileDirs, BindingDigest) {
  EXPECT_EQ(hex_binding("/"), kBindingOfRoot);
  EXPECT_EQ(hex_binding("/usr"), kBindingOfUsr);
  EXPECT_EQ(hex_binding("/usr/"), kBindingOfUsr);
  EXPECT_EQ(hex_binding("/usr/./lib/.."), kBindingOfUsr);

  // Links to the same directory bind alike; so does a relative path.
  fs::create_directory_symlink("/usr", path("one"));
  fs::create_directory_symlink(path("one"), path("two"));
  EXPECT_EQ(hex_binding(path("one")), kBindingOfUsr);
  EXPECT_EQ(hex_binding(path("two")), kBindingOfUsr);
  const fs::path cwd = fs::current_path();
  // The working directory is restored right after, since EXPECT failures do not stop the test and
  // later tests rely on it.
  fs::current_path(root_);
  EXPECT_EQ(hex_binding("two"), kBindingOfUsr);
  fs::current_path(cwd);

  mkdir("Default");
  fs::create_directory_symlink(path("Default"), path("alias"));
  EXPECT_EQ(hex_binding(path("alias")), hex_binding(path("Default")));
  // A different directory gives a different digest.
  EXPECT_NE(hex_binding(path("Default")), kBindingOfUsr);
}

TEST_F(ProfileDirs, BindingFailures) {
  const std::string missing = path("missing");
  // Errors name the path as given, not as resolved. An empty path still fails with ENOENT, and
  // invalid bytes are shown with the replacement character, as display_path does.
  EXPECT_EQ(profile_binding(missing), std::unexpected(err("cannot resolve " + missing, {enoent()})));
  // Shown as given, not canonical.
  fs::create_directory_symlink(path("missing"), path("dangling"));
  EXPECT_EQ(profile_binding(path("dangling")),
            std::unexpected(err("cannot resolve " + path("dangling"), {enoent()})));
  EXPECT_EQ(profile_binding(""), std::unexpected(err("cannot resolve ", {enoent()})));
  EXPECT_EQ(profile_binding(path("bad\xff")),
            std::unexpected(err("cannot resolve " + path("bad") + "\xef\xbf\xbd", {enoent()})));
}

}  // namespace
}  // namespace tovrin_mcp::stdio::profile_selection
