/*
 * Resolves a --profile argument against a user-data directory into a Resolution, and derives the
 * profile binding digest from a profile directory. resolve tries three readings in turn: a safe
 * base name that names an existing directory, a 26-character locator, and finally a display name
 * looked up in the "Local State" JSON, which leads back to a directory name. A directory other
 * than "Default" must hold a locator record file. That file is read through a descriptor of the
 * directory, with checks that refuse symbolic links, non-regular files and an entry swapped
 * between stat and open. Each failure becomes a ProfileError: a message for the user and, where
 * there is one, a cause with the system or parse detail.
 */
#include "stdio/profile.hpp"
#include "domain/debug_text.hpp"
#include "domain/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include "domain/json.hpp"
#include <system_error>
#include <utility>

namespace tovrin_mcp::stdio::profile_selection {
namespace {

// The cause used whenever a file's bytes are not UTF-8, for both the locator file and Local State.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// ---- paths and files -----------------------------------------------------

// Joins like a path type does: no separator after an empty or "/"-terminated
// base.
std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // join("/a", "b") and join("/a/", "b") both give "/a/b"; join("", "b") gives "b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string system_message(int err) {
  return std::system_category().message(err);
}

// Owns one file descriptor.
class Fd {
 public:
  // A negative value is accepted and never closed, so the result of a failed open can be wrapped
  // first and then tested with valid().
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Symbolic links followed; any failure counts as "not a directory".
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until end of file or `limit` bytes; the error is an errno value.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buffer{};
  // Each read asks for at most what is left under limit, so out never grows past limit; EINTR
  // retries the read instead of failing.
  while (out.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - out.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Zero bytes read means end of file, which ends the loop before limit is reached.
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// ---- resolution ----------------------------------------------------------

ProfileError error(std::string message) {
  // The two overloads build a ProfileError with no cause or with exactly one.
  return ProfileError{std::move(message), {}};
}

ProfileError error(std::string message, std::string cause) {
  return ProfileError{std::move(message), {std::move(cause)}};
}

// The locator out of the profile's locator file, opened relative to the
// profile directory and never through a symbolic link. The error is the
// cause to report.
std::expected<std::string, std::string> read_locator_file(int dir_fd, const std::string& file_path) {
  const std::string not_a_record = display_path(file_path) + " is not a locator record";
  const std::string name(kLocatorFile);
  // 27 bytes: the 26-character locator plus its line feed; any other size is refused before the
  // file is opened.
  constexpr auto kRecordSize = static_cast<off_t>(kLocatorLength + 1);

  struct stat before {};
  // AT_SYMLINK_NOFOLLOW examines the entry itself, so a symbolic link is not a regular file and is
  // refused as not a record.
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(system_message(errno));
  }
  if (!S_ISREG(before.st_mode) || before.st_size != kRecordSize) return std::unexpected(not_a_record);

  // The entry may have been swapped since; O_NOFOLLOW and the identity check
  // below make sure the bytes come from the file just examined. O_NONBLOCK
  // keeps a swapped-in FIFO from hanging start-up.
  const Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP is what O_NOFOLLOW gives when the entry is a symbolic link by now, so it is reported
    // as not a record rather than as a system error.
    if (errno == ELOOP) return std::unexpected(not_a_record);
    return std::unexpected(system_message(errno));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return std::unexpected(system_message(errno));
  // The same device and inode as the first stat means the opened file is the one whose type and
  // size were checked.
  if (!S_ISREG(after.st_mode) || after.st_size != kRecordSize || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return std::unexpected(not_a_record);
  }

  // Asks for 28 bytes, one more than a record, so a file that grew after fstat reads too long and
  // is refused by the size check below.
  auto text = read_at_most(fd.get(), kLocatorLength + 2);
  if (!text) return std::unexpected(system_message(text.error()));
  if (!domain::valid_utf8(*text)) return std::unexpected(std::string(kNotUtf8));
  const std::string_view record = *text;
  // A record is exactly 26 locator characters followed by one line feed; a carriage return before
  // the line feed, or no line feed, fails here.
  if (record.size() != kLocatorLength + 1 || record.back() != '\n' ||
      !is_canonical_locator(record.substr(0, kLocatorLength))) {
    return std::unexpected(not_a_record);
  }
  return std::string(record.substr(0, kLocatorLength));
}

// `name` is a safe base name.
std::expected<Resolution, ProfileError> resolve_directory_name(std::string_view user_data_dir,
                                                               std::string_view name) {
  std::string profile_dir = join(user_data_dir, name);
  // Opened once (following symbolic links, as a profile directory may be
  // one) so that the locator file is read from the directory checked here.
  const Fd dir(::open(profile_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return std::unexpected(error("profile directory " + display_path(profile_dir) + " does not exist"));
  // "Default" needs no locator file: it resolves to the directory alone, with no locator.
  if (name == "Default") return Resolution{std::nullopt, std::move(profile_dir)};

  // Whatever stopped the locator file from being read becomes the cause under a message telling
  // the user to open the profile first.
  auto locator = read_locator_file(dir.get(), join(profile_dir, kLocatorFile));
  if (!locator) {
    return std::unexpected(error(
        "profile " + quote(name) + " has no MCP endpoint yet; open it in Tovrin first", locator.error()));
  }
  return Resolution{std::move(*locator), std::move(profile_dir)};
}

std::expected<Resolution, ProfileError> resolve_display_name(std::string_view user_data_dir,
                                                             std::string_view profile) {
  const std::string local_state = join(user_data_dir, kLocalStateFile);
  const std::string not_found_in =
      "profile " + quote(profile) + " not found in " + display_path(user_data_dir);

  // O_NONBLOCK: a FIFO in place of the file must not hang start-up.
  const Fd fd(::open(local_state.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Any failure to open Local State, its absence included, is reported as the profile not being
  // found, with the system message as the cause.
  if (!fd.valid()) return std::unexpected(error(not_found_in, system_message(errno)));
  // Reading stops at kLocalStateMaxBytes (16 MiB); anything past that is not read.
  auto text = read_at_most(fd.get(), kLocalStateMaxBytes);
  if (!text)
    return std::unexpected(
        error("failed to read " + display_path(local_state), system_message(text.error())));
  if (!domain::valid_utf8(*text)) {
    return std::unexpected(error("failed to read " + display_path(local_state), std::string(kNotUtf8)));
  }

  nlohmann::json root;
  try {
    // parse throws on malformed text; only parse_error is caught, and its what() text becomes the
    // cause.
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(error("invalid " + display_path(local_state), e.what()));
  }

  const nlohmann::json* cache = nullptr;
  // Each level is type-checked, so a missing "profile" key, a non-object value or any other shape
  // ends in the plain not-found error instead of a JSON exception.
  if (root.is_object()) {
    const auto profile_it = root.find("profile");
    if (profile_it != root.end() && profile_it->is_object()) {
      const auto cache_it = profile_it->find("info_cache");
      if (cache_it != profile_it->end()) cache = &*cache_it;
    }
  }
  if (cache == nullptr || !cache->is_object()) return std::unexpected(error(not_found_in));

  // The object keeps its keys in ascending byte order.
  const std::string* match = nullptr;
  std::vector<std::string> known;
  // One pass both finds the entry whose "name" equals the argument and collects every entry for
  // the not-found message; a second match stops at once as ambiguous.
  for (const auto& [key, value] : cache->items()) {
    const nlohmann::json* name = nullptr;
    if (value.is_object()) {
      const auto it = value.find("name");
      if (it != value.end() && it->is_string()) name = &*it;
    }
    // The comparison is byte for byte, so case and spacing must match the stored name.
    if (name != nullptr && name->get_ref<const std::string&>() == profile) {
      if (match != nullptr) {
        return std::unexpected(
            error("profile name " + quote(profile) + " is ambiguous; use its directory name"));
      }
      match = &key;
    }
    // Each entry is shown as its quoted key, followed by the display name in parentheses when
    // there is one, as in "Profile 1" (Work).
    std::string entry = quote(key);
    if (name != nullptr) entry += " (" + name->get_ref<const std::string&>() + ")";
    known.push_back(std::move(entry));
  }

  if (match == nullptr) {
    std::ranges::sort(known);
    // Entries are joined with ", "; an empty info_cache leaves nothing after "known profiles: ".
    std::string list;
    for (const auto& entry : known) {
      if (!list.empty()) list += ", ";
      list += entry;
    }
    return std::unexpected(error("profile " + quote(profile) + " not found; known profiles: " + list));
  }
  // The key comes from the file and becomes a path component, so it must pass the same base-name
  // check as a directory name given on the command line.
  if (!is_safe_basename(*match)) {
    return std::unexpected(error("profile " + quote(profile) + " has an unsafe directory name"));
  }
  // A display name then resolves exactly as its directory name would, including the locator-file
  // requirement.
  return resolve_directory_name(user_data_dir, *match);
}

}  // namespace

std::expected<std::string, ProfileError> default_user_data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(error("HOME is not set"));
  return join(join(home, "Library/Application Support"), "com.quelmark.tovrin");
}

std::expected<Resolution, ProfileError> resolve(std::string_view user_data_dir, std::string_view profile) {
  // Order matters: a directory name wins over a locator, so a profile directory whose name looks
  // like a locator is still read as a directory.
  if (is_safe_basename(profile) && is_directory(join(user_data_dir, profile))) {
    return resolve_directory_name(user_data_dir, profile);
  }
  // A bare locator yields no profile directory, so no profile binding can be derived for it.
  if (is_canonical_locator(profile)) return Resolution{std::string(profile), std::nullopt};
  // Anything else, including text containing "/", falls through to the Local State lookup.
  return resolve_display_name(user_data_dir, profile);
}

std::expected<domain::Sha256Digest, ProfileError> profile_binding(std::string_view profile_dir) {
  const std::string shown = display_path(profile_dir);
  const std::string path(profile_dir);
  // A NUL would cut the path short; no such path exists.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(error("cannot resolve " + shown, system_message(EINVAL)));
  }
  // realpath with a null buffer allocates its result, which the unique_ptr releases with free; it
  // resolves symbolic links and fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(error("cannot resolve " + shown, system_message(errno)));

  const std::string_view canonical(resolved.get());
  // The length must fit the 32-bit field hashed below.
  if (canonical.empty() || canonical.front() != '/' || canonical.size() > UINT32_MAX) {
    return std::unexpected(error("cannot derive the profile binding of " + shown));
  }
  const auto length = static_cast<std::uint32_t>(canonical.size());
  // For a 300-byte canonical path the five bytes are 00, then 00 00 01 2C: the zero separator,
  // then 300 in big-endian order.
  const std::array<std::uint8_t, 5> separator_and_length{
      0x00, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};

  domain::Sha256 hash;
  hash.update(kProfileBindingLabel);
  hash.update(separator_and_length);
  hash.update(canonical);
  const domain::Sha256Digest digest = hash.finish();
  if (digest == domain::Sha256Digest{}) {
    return std::unexpected(error("cannot derive the profile binding of " + shown));
  }
  return digest;
}

bool is_safe_basename(std::string_view text) {
  // Without the explicit length 3, the view would stop at the leading NUL and be empty, and
  // nothing would be refused.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool is_canonical_locator(std::string_view text) {
  // Lower-case letters and the digits 2 to 7 form the 32-symbol alphabet; upper case is refused.
  return text.size() == kLocatorLength &&
         std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::string quote(std::string_view text) {
  return domain::debug_quoted(text);
}

std::string display_path(std::string_view path) {
  return domain::utf8_decode_replacing(path);
}

}  // namespace tovrin_mcp::stdio::profile_selection
