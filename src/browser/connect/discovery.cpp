/*
 * Finds and connects to a production browser's socket through the private discovery tree below the
 * temporary directory. scan opens, level by level relative to the previous descriptor, the root,
 * kDiscoveryDir, kDiscoveryVersionDir, one directory per profile locator, kRunsDir and one
 * directory per run id. scan_profile and scan_run keep only runs whose endpoint file passes
 * check_endpoint and whose lock and process show them live. resolve_selection picks exactly one
 * run of the selected profile, or of the single running profile, and records identities.
 * connect_relative_to_run_dir checks those identities again before and after connecting through
 * the held run directory.
 */
#include "browser/connect/discovery.hpp"
#include "domain/utf8.hpp"

#include "domain/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <utility>

namespace tovrin_mcp::browser {
namespace {

using ipc::UniqueFd;
using OpenResult = std::expected<std::optional<UniqueFd>, DiscoveryError>;

DiscoveryError failure(DiscoveryErrorKind kind, std::error_code error = {}) {
  return {kind, error, {}};
}
// An I/O error carries the errno value in the generic category. last_io_error must run before any
// other call can change errno.
DiscoveryError io_error(int error) {
  return failure(DiscoveryErrorKind::Io, {error, std::generic_category()});
}
DiscoveryError last_io_error() {
  return io_error(errno);
}
DiscoveryError invalid_entry() {
  return failure(DiscoveryErrorKind::InvalidEntry);
}
DiscoveryError invalid_endpoint() {
  return failure(DiscoveryErrorKind::InvalidEndpoint);
}

// Opens `name` below `parent` without following a final symbolic link.
// Nothing when the entry does not exist.
OpenResult openat_raw(int parent, std::string_view name, int flags) {
  // An embedded NUL would truncate the name passed to openat, so it is refused as EINVAL.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(io_error(EINVAL));
  const std::string entry(name);
  const int fd = ::openat(parent, entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    // O_NOFOLLOW is added to every open, so ELOOP here means the final entry is a symbolic link,
    // which counts as an invalid entry.
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(invalid_entry());
    return std::unexpected(last_io_error());
  }
  return std::optional<UniqueFd>(UniqueFd(fd));
}

// The checks use fstat on the descriptor that was opened, so the object checked is exactly the one
// returned. An absent entry passes through as nothing. Ownership is compared with the effective
// user, and single_link refuses files that have another hard link.
OpenResult open_checked(int parent, std::string_view name, int flags, mode_t type_and_mode,
                        bool single_link) {
  auto opened = openat_raw(parent, name, flags);
  if (!opened || !*opened) return opened;
  struct stat status {};
  if (::fstat((*opened)->get(), &status) != 0) return std::unexpected(last_io_error());
  if (status.st_uid != ::geteuid() || !has_mode(status, type_and_mode) ||
      (single_link && status.st_nlink != 1)) {
    return std::unexpected(invalid_entry());
  }
  return opened;
}

OpenResult open_validated_dir(int parent, std::string_view name) {
  return open_checked(parent, name, O_RDONLY | O_DIRECTORY, S_IFDIR | 0700, false);
}

// O_NONBLOCK keeps an open of anything but a regular file from waiting; the
// mode check then refuses it.
OpenResult open_validated_file(int parent, std::string_view name, int access) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal before the mode check
  // refuses it.
  return open_checked(parent, name, access | O_NONBLOCK | O_NOCTTY, S_IFREG | 0600, true);
}

std::expected<FileIdentity, DiscoveryError> validate_socket_entry(int run_dir) {
  struct stat status {};
  if (::fstatat(run_dir, std::string(kSocketName).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Unlike the other entries, a missing socket is not treated as absent here: by this point the
    // run has been found live, so missing counts as an invalid entry. No link count is checked.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::unexpected(invalid_entry());
    return std::unexpected(last_io_error());
  }
  if (status.st_uid != ::geteuid() || !has_mode(status, S_IFSOCK | 0600))
    return std::unexpected(invalid_entry());
  return identity_of(status);
}

std::expected<std::vector<std::string>, DiscoveryError> list_dir_names(int dir) {
  // Listing through a duplicate leaves the caller's `dir` open after closedir.
  const int duplicate = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::unexpected(last_io_error());
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    const int error = errno;
    ::close(duplicate);
    return std::unexpected(io_error(error));
  }
  // The duplicate shares its read position with `dir`; start from the top.
  ::rewinddir(stream);
  std::vector<std::string> names;
  std::expected<std::vector<std::string>, DiscoveryError> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(last_io_error());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Reaching one name beyond kMaxDirectoryNames fails the listing as Io with bad_message. Names
    // are not rejected for bad UTF-8; they are converted lossily.
    if (names.size() == kMaxDirectoryNames) {
      result = std::unexpected(failure(DiscoveryErrorKind::Io, std::make_error_code(std::errc::bad_message)));
      break;
    }
    names.push_back(domain::lossy_utf8(name));
  }
  ::closedir(stream);
  // `result` starts holding an empty vector value, so it is an error only when a branch above
  // assigned one.
  if (!result) return result;
  return names;
}

// At most one byte more than allowed, so an oversized file is seen as such.
std::expected<std::string, DiscoveryError> read_endpoint(int fd) {
  std::string content;
  std::array<char, 4096> chunk{};
  // Reading stops at end of file, or once more than kMaxEndpointBytes + 1 bytes have been
  // collected. EINTR is retried.
  while (content.size() <= kMaxEndpointBytes + 1) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (got == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // An empty file and one over kMaxEndpointBytes are both invalid endpoints.
  if (content.empty() || content.size() > kMaxEndpointBytes) return std::unexpected(invalid_endpoint());
  return content;
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch yields 0 instead of a wrapped unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

enum class Liveness : std::uint8_t { Live, Stale };

// A run is live while some process holds its lock and its process id exists.
std::expected<Liveness, DiscoveryError> probe_run(int lock_fd, pid_t pid) {
  Liveness verdict = Liveness::Live;
  int locked = 0;
  do {
    // If an exclusive non-blocking lock succeeds, no process holds the lock. The lock is released
    // at once and the run is marked stale. EWOULDBLOCK means some process holds it.
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    static_cast<void>(::flock(lock_fd, LOCK_UN));
    verdict = Liveness::Stale;
  } else if (errno != EWOULDBLOCK) {
    return std::unexpected(last_io_error());
  }
  // The process check runs even after a stale verdict, so its errors still surface. ESRCH makes
  // the run stale, and EPERM means the process exists under another user. Only a held lock
  // together with an existing pid gives Live.
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return Liveness::Stale;
    if (errno != EPERM) return std::unexpected(last_io_error());
  }
  return verdict;
}

// One run directory: nothing when it is absent or stale.
std::expected<std::optional<LiveRun>, DiscoveryError> scan_run(int runs_dir, const std::string& name,
                                                               const RunId& run_id,
                                                               const ProfileLocator& locator,
                                                               const DiscoveryConfig& config) {
  // The order is run directory, endpoint file, endpoint contents, lock file, liveness, socket
  // entry. A missing directory, endpoint file or lock file skips the run. A malformed or
  // mismatched endpoint aborts the whole scan. The socket entry is checked only for live runs.
  // LiveRun keeps the run directory open for resolve_selection.
  auto run_dir = open_validated_dir(runs_dir, name);
  if (!run_dir) return std::unexpected(run_dir.error());
  if (!*run_dir) return std::nullopt;
  auto endpoint_file = open_validated_file((*run_dir)->get(), kEndpointFile, O_RDONLY);
  if (!endpoint_file) return std::unexpected(endpoint_file.error());
  if (!*endpoint_file) return std::nullopt;
  const auto content = read_endpoint((*endpoint_file)->get());
  if (!content) return std::unexpected(content.error());
  const auto metadata = check_endpoint(*content, config, locator, run_id, now_unix_ms());
  if (!metadata) return std::unexpected(metadata.error());
  auto lock_file = open_validated_file((*run_dir)->get(), kLockFile, O_RDWR);
  if (!lock_file) return std::unexpected(lock_file.error());
  if (!*lock_file) return std::nullopt;
  const auto liveness = probe_run((*lock_file)->get(), metadata->pid);
  if (!liveness) return std::unexpected(liveness.error());
  if (*liveness == Liveness::Stale) return std::nullopt;
  if (auto socket = validate_socket_entry((*run_dir)->get()); !socket) return std::unexpected(socket.error());
  return LiveRun{std::move(**run_dir), metadata->pid};
}

std::expected<ScannedProfile, DiscoveryError> scan_profile(int profile_dir, const ProfileLocator& locator,
                                                           const DiscoveryConfig& config) {
  // A profile with no runs directory is still returned, with an empty run list. This lets
  // resolve_selection report ProfileNotRunning for a selected profile.
  ScannedProfile profile{locator, {}};
  auto runs = open_validated_dir(profile_dir, kRunsDir);
  if (!runs) return std::unexpected(runs.error());
  if (!*runs) return profile;
  const auto names = list_dir_names((*runs)->get());
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const auto run_id = RunId::parse(name);
    // Names that do not parse as a run id are skipped silently.
    if (!run_id) continue;
    auto run = scan_run((*runs)->get(), name, *run_id, locator, config);
    if (!run) return std::unexpected(run.error());
    if (*run) profile.runs.push_back(std::move(**run));
  }
  return profile;
}

// The member `key` of `object`, or nothing when absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // The caller checks that the document is an object before looking members up.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view message(DiscoveryErrorKind kind) {
  switch (kind) {
    case DiscoveryErrorKind::InvalidRoot:
      return "discovery root has no usable final component";
    case DiscoveryErrorKind::InvalidEntry:
      return "discovery entry failed its ownership, mode or kind check";
    case DiscoveryErrorKind::InvalidEndpoint:
      return "discovery endpoint file is invalid";
    case DiscoveryErrorKind::UnsupportedEndpointVersion:
      return "discovery endpoint file version is unsupported";
    case DiscoveryErrorKind::NamespaceMismatch:
      return "discovery endpoint namespace did not match";
    case DiscoveryErrorKind::ChannelMismatch:
      return "discovery endpoint channel did not match";
    case DiscoveryErrorKind::NoLiveRun:
      return "no live browser run was found";
    case DiscoveryErrorKind::AmbiguousProfile:
      return "more than one browser profile is running";
    case DiscoveryErrorKind::ProfileNotRunning:
      return "the selected browser profile is not running";
    case DiscoveryErrorKind::AmbiguousRun:
      return "the browser profile has more than one live run";
    case DiscoveryErrorKind::ConnectFailed:
      return "connecting to the discovered socket failed";
    case DiscoveryErrorKind::Io:
      return "discovery failed with an I/O error";
    case DiscoveryErrorKind::TimedOut:
      return "discovery timed out";
    case DiscoveryErrorKind::Peer:
      return "the discovered peer was refused";
  }
  // Reached only for a value outside the enumerators.
  return "discovery failed";
}

// Every discovery failure, whatever its kind, maps to Unavailable.
BrowserError map_discovery_error(const DiscoveryError& /*error*/) {
  return BrowserError::Unavailable;
}

std::string canonical_endpoint_bytes(const EndpointMetadata& m) {
  // The keys are written in alphabetical order with no whitespace, and string values are inserted
  // byte for byte without JSON escaping. check_endpoint compares the file against this exact text,
  // so any value that would need escaping can never match.
  std::string out;
  out.reserve(256);
  out.append(R"({"channel":")").append(m.channel);
  out.append(R"(","created_unix_ms":)").append(std::to_string(m.created_unix_ms));
  out.append(R"(,"namespace":")").append(m.namespace_);
  out.append(R"(","pid":)").append(std::to_string(m.pid));
  out.append(R"(,"profile_locator":")").append(m.profile_locator);
  out.append(R"(","run_id":")").append(m.run_id);
  out.append(R"(","socket":")").append(m.socket);
  out.append(R"(","version":)").append(std::to_string(m.version));
  out.append("}");
  return out;
}

std::expected<EndpointMetadata, DiscoveryError> check_endpoint(std::string_view content,
                                                               const DiscoveryConfig& config,
                                                               const ProfileLocator& locator,
                                                               const RunId& run_id, std::uint64_t now_ms) {
  // The parse runs without exceptions, and a malformed document comes back discarded.
  const nlohmann::json document = nlohmann::json::parse(content.begin(), content.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::unexpected(invalid_endpoint());

  const auto* channel = member(document, "channel");
  const auto* created = member(document, "created_unix_ms");
  const auto* name_space = member(document, "namespace");
  const auto* pid = member(document, "pid");
  const auto* profile_locator = member(document, "profile_locator");
  const auto* run = member(document, "run_id");
  const auto* socket = member(document, "socket");
  const auto* version = member(document, "version");
  // Each of the eight members must be present with its JSON type. The pid may be signed or
  // unsigned, but an unsigned value above the int64 maximum is refused so that get<std::int64_t>
  // cannot wrap. Once all eight are found, a size of 8 rules out any extra key.
  if (channel == nullptr || !channel->is_string() || created == nullptr || !created->is_number_unsigned() ||
      name_space == nullptr || !name_space->is_string() || pid == nullptr || !pid->is_number_integer() ||
      (pid->is_number_unsigned() &&
       pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
      profile_locator == nullptr || !profile_locator->is_string() || run == nullptr || !run->is_string() ||
      socket == nullptr || !socket->is_string() || version == nullptr || !version->is_number_unsigned() ||
      document.size() != 8) {
    return std::unexpected(invalid_endpoint());
  }

  EndpointMetadata m;
  m.channel = channel->get<std::string>();
  m.created_unix_ms = created->get<std::uint64_t>();
  m.namespace_ = name_space->get<std::string>();
  m.profile_locator = profile_locator->get<std::string>();
  m.run_id = run->get<std::string>();
  m.socket = socket->get<std::string>();
  m.version = version->get<std::uint64_t>();
  const std::int64_t pid_value = pid->get<std::int64_t>();

  // The version is judged before the range checks, so any version other than 1 gets its own kind
  // of error.
  if (m.version != 1) return std::unexpected(failure(DiscoveryErrorKind::UnsupportedEndpointVersion));
  // The pid must fit int32 and be at least 1. created_unix_ms must be at least 1 and at most
  // kEndpointClockSkewMs ahead of now_ms.
  if (pid_value < std::numeric_limits<std::int32_t>::min() ||
      pid_value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(invalid_endpoint());
  }
  m.pid = static_cast<std::int32_t>(pid_value);
  if (m.created_unix_ms < 1 || m.pid < 1) return std::unexpected(invalid_endpoint());
  if (m.created_unix_ms > now_ms + static_cast<std::uint64_t>(kEndpointClockSkewMs)) {
    return std::unexpected(invalid_endpoint());
  }
  const auto parsed_locator = ProfileLocator::parse(m.profile_locator);
  const auto parsed_run = RunId::parse(m.run_id);
  if (!parsed_locator || !parsed_run) return std::unexpected(invalid_endpoint());
  // The locator and run id written in the file must equal those of the directories it was found
  // under. A file copied into another profile's or run's directory is therefore refused.
  if (*parsed_locator != locator) return std::unexpected(invalid_endpoint());
  if (m.socket.size() != kSocketName.size()) return std::unexpected(invalid_endpoint());
  if (*parsed_run != run_id) return std::unexpected(invalid_endpoint());
  if (m.socket != kSocketName) return std::unexpected(invalid_endpoint());
  // Namespace and channel mismatches are reported with their own kinds, not as invalid endpoints.
  if (m.namespace_ != config.namespace_)
    return std::unexpected(failure(DiscoveryErrorKind::NamespaceMismatch));
  if (m.channel != config.channel) return std::unexpected(failure(DiscoveryErrorKind::ChannelMismatch));
  // The final byte-for-byte comparison refuses any file that differs from the canonical form.
  // Extra whitespace, another key order or a duplicated key all fail here, even when every value
  // checks out.
  if (canonical_endpoint_bytes(m) != content) return std::unexpected(invalid_endpoint());
  return m;
}

std::expected<std::vector<ScannedProfile>, DiscoveryError> PrivatePeerDiscovery::scan(
    const DiscoveryConfig& config, const DiscoveryRoots& roots) {
  // Only config.root's final component is used; it is opened inside roots.temp_dir, whatever
  // parent config.root names.
  const auto root_name = final_component(config.root);
  if (!root_name || !domain::valid_utf8(*root_name))
    return std::unexpected(failure(DiscoveryErrorKind::InvalidRoot));

  const UniqueFd temp(::open(roots.temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!temp) return std::unexpected(last_io_error());
  auto root = open_validated_dir(temp.get(), *root_name);
  if (!root) return std::unexpected(root.error());
  // A missing root, discovery or version directory means no browser has published anything, so the
  // result is an empty list rather than an error.
  if (!*root) return std::vector<ScannedProfile>{};
  auto discovery = open_validated_dir((*root)->get(), kDiscoveryDir);
  if (!discovery) return std::unexpected(discovery.error());
  if (!*discovery) return std::vector<ScannedProfile>{};
  auto version = open_validated_dir((*discovery)->get(), kDiscoveryVersionDir);
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::vector<ScannedProfile>{};

  const auto names = list_dir_names((*version)->get());
  if (!names) return std::unexpected(names.error());
  std::vector<ScannedProfile> profiles;
  for (const std::string& name : *names) {
    const auto locator = ProfileLocator::parse(name);
    // Names that do not parse as a profile locator are skipped.
    if (!locator) continue;
    auto profile_dir = open_validated_dir((*version)->get(), name);
    if (!profile_dir) return std::unexpected(profile_dir.error());
    if (!*profile_dir) continue;
    auto profile = scan_profile((*profile_dir)->get(), *locator, config);
    if (!profile) return std::unexpected(profile.error());
    profiles.push_back(std::move(*profile));
  }
  return profiles;
}

std::expected<ResolvedRun, DiscoveryError> PrivatePeerDiscovery::resolve_selection(
    const DiscoveryConfig& config, const std::optional<ProfileLocator>& selection,
    const DiscoveryRoots& roots) {
  auto profiles = scan(config, roots);
  if (!profiles) return std::unexpected(profiles.error());

  ScannedProfile* chosen = nullptr;
  // A selected profile must appear in the scan, otherwise the result is NoLiveRun. If it appears
  // with no runs, the result is ProfileNotRunning below. Without a selection, a second profile
  // with runs makes the choice ambiguous.
  if (selection) {
    for (ScannedProfile& profile : *profiles) {
      if (profile.locator == *selection) {
        chosen = &profile;
        break;
      }
    }
    if (chosen == nullptr) return std::unexpected(failure(DiscoveryErrorKind::NoLiveRun));
  } else {
    for (ScannedProfile& profile : *profiles) {
      if (profile.runs.empty()) continue;
      if (chosen != nullptr) return std::unexpected(failure(DiscoveryErrorKind::AmbiguousProfile));
      chosen = &profile;
    }
    if (chosen == nullptr) return std::unexpected(failure(DiscoveryErrorKind::NoLiveRun));
  }
  if (chosen->runs.empty()) return std::unexpected(failure(DiscoveryErrorKind::ProfileNotRunning));
  if (chosen->runs.size() > 1) return std::unexpected(failure(DiscoveryErrorKind::AmbiguousRun));

  LiveRun& run = chosen->runs.front();
  struct stat status {};
  // The directory's and socket entry's identities are captured here, so that
  // connect_relative_to_run_dir can detect a swap that happens after selection.
  if (::fstat(run.run_dir.get(), &status) != 0) return std::unexpected(last_io_error());
  const auto socket = validate_socket_entry(run.run_dir.get());
  if (!socket) return std::unexpected(socket.error());
  return ResolvedRun{std::move(run.run_dir), identity_of(status), *socket, run.pid};
}

std::expected<void, DiscoveryError> PrivatePeerDiscovery::revalidate(int run_dir,
                                                                     const FileIdentity& dir_identity,
                                                                     const FileIdentity& socket_identity) {
  struct stat status {};
  if (::fstat(run_dir, &status) != 0) return std::unexpected(last_io_error());
  // The directory must be the same one, and its socket entry must still pass validate_socket_entry
  // with the recorded identity.
  if (identity_of(status) != dir_identity) return std::unexpected(invalid_entry());
  const auto socket = validate_socket_entry(run_dir);
  if (!socket) return std::unexpected(socket.error());
  if (*socket != socket_identity) return std::unexpected(invalid_entry());
  return {};
}

std::expected<UniqueFd, DiscoveryError> connect_relative_to_run_dir(ResolvedRun run) {
  // Moving into a local means the run directory is closed on every return path.
  const UniqueFd run_dir = std::move(run.run_dir);
  if (auto same = PrivatePeerDiscovery::revalidate(run_dir.get(), run.dir_identity, run.socket_identity);
      !same) {
    return std::unexpected(same.error());
  }
  auto socket = connect_in_directory(run_dir.get(), kSocketName);
  if (!socket) {
    const RelativeConnectError& error = socket.error();
    // Only a failure of the connect call itself becomes ConnectFailed. Failures at other stages
    // are Io, and both keep the system error code.
    if (error.stage == RelativeConnectStage::Connect) {
      return std::unexpected(failure(DiscoveryErrorKind::ConnectFailed, error.error));
    }
    return std::unexpected(failure(DiscoveryErrorKind::Io, error.error));
  }
  // Checking again after connecting refuses a directory or socket entry that was replaced during
  // the connect. The connected socket is dropped on that return.
  if (auto same = PrivatePeerDiscovery::revalidate(run_dir.get(), run.dir_identity, run.socket_identity);
      !same) {
    return std::unexpected(same.error());
  }
  if (auto mode = set_non_blocking(socket->get()); !mode) {
    return std::unexpected(failure(DiscoveryErrorKind::Io, mode.error()));
  }
  return std::move(*socket);
}

}  // namespace tovrin_mcp::browser
