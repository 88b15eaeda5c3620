/*
 * Supplies the 32-byte pairing seed and keeps the pinned profile binding.
 * pairing_seed_from_environment passes the seed-file variable to pairing_seed_from_setting, which
 * gives a fixed seed hashed from a label when the variable is unset, an error when it is empty,
 * and otherwise what load_pairing_seed_file validates and parses. InMemoryPairingState holds one
 * seed, builds a signer from it on each load, and keeps the last binding given to pin_profile
 * under an async mutex. Buffers that held seed bytes are zeroed with sodium_memzero.
 */
#include "browser/connect/pairing_state.hpp"

#include "ipc/unique_fd.hpp"

#include <sodium.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace tovrin_mcp::browser {
namespace {

// The label the development seed is derived from. Changing it changes the
// key every installed browser has approved.
constexpr std::string_view kDevelopmentSeedLabel = "tovrin-mcp development pairing seed v7";

// Two hex digits per seed byte: 32 bytes need 64 digits.
constexpr std::size_t kSeedHexDigits = 64;

PairingSeedError seed_error(PairingSeedErrorKind kind, std::error_code error = {}) {
  return {kind, error};
}

// Either case maps to the same value, e.g. 'b' and 'B' both to 11; -1 for any other character,
// which the parser treats as a format error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wipes a buffer that held seed material when it goes out of scope.
template <typename Buffer>
struct Wipe {
  // A reference, so the destructor zeroes the caller's own buffer on every return path, the error
  // returns included.
  Buffer& buffer;
  ~Wipe() { sodium_memzero(buffer.data(), buffer.size()); }
};

}  // namespace

ipc::v7::PairingSeed development_pairing_seed() {
  // libsodium rather than libcrypto: this digest is taken at every start, and
  // libcrypto's first use loads its configuration and algorithm tables, which
  // answering the client's first request need not wait for.
  ipc::v7::PairingSeed seed{};
  // The seed is exactly one SHA-256 digest, so the hash fills it with nothing left over or cut
  // off.
  static_assert(std::tuple_size_v<ipc::v7::PairingSeed> == crypto_hash_sha256_BYTES);
  crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(kDevelopmentSeedLabel.data()),
                     kDevelopmentSeedLabel.size());
  return seed;
}

std::string_view message(PairingSeedErrorKind kind) {
  switch (kind) {
    case PairingSeedErrorKind::EmptySetting:
      return "TOVRIN_MCP_PAIRING_SEED_FILE is set but empty";
    case PairingSeedErrorKind::Open:
      return "cannot open the pairing seed file named by TOVRIN_MCP_PAIRING_SEED_FILE";
    case PairingSeedErrorKind::SymbolicLink:
      return "the pairing seed file must not be a symbolic link";
    case PairingSeedErrorKind::NotRegularFile:
      return "the pairing seed file must be a regular file";
    case PairingSeedErrorKind::NotOwner:
      return "the pairing seed file must be owned by the current user";
    case PairingSeedErrorKind::Permissions:
      return "the pairing seed file must not be readable or writable by group or others";
    case PairingSeedErrorKind::Read:
      return "cannot read the pairing seed file";
    case PairingSeedErrorKind::Format:
      return "the pairing seed file must hold exactly 64 hexadecimal digits";
  }
  // Reached only for a value outside the enumerators, e.g. one made by a cast.
  return "invalid pairing seed file";
}

std::expected<ipc::v7::PairingSeed, PairingSeedError> load_pairing_seed_file(const std::string& path) {
  // Non-blocking, so a FIFO put in its place cannot stall the open.
  const ipc::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    // O_NOFOLLOW makes open fail with ELOOP when the final path component is a symbolic link,
    // reported as its own kind.
    if (errno == ELOOP) return std::unexpected(seed_error(PairingSeedErrorKind::SymbolicLink));
    return std::unexpected(seed_error(PairingSeedErrorKind::Open, {errno, std::generic_category()}));
  }
  struct stat status {};
  // The checks use fstat on the descriptor already open, so they describe the very file that is
  // read, not whatever the path names later.
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(seed_error(PairingSeedErrorKind::Read, {errno, std::generic_category()}));
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(seed_error(PairingSeedErrorKind::NotRegularFile));
  if (status.st_uid != ::geteuid()) return std::unexpected(seed_error(PairingSeedErrorKind::NotOwner));
  // 0066 covers the read and write bits of group and others: mode 0600 passes, 0640 or 0606 fails.
  if ((status.st_mode & 0066) != 0) return std::unexpected(seed_error(PairingSeedErrorKind::Permissions));

  // 64 digits, a newline and one byte more to see an over-long file.
  std::array<char, kSeedHexDigits + 2> content{};
  const Wipe<decltype(content)> wipe_content{content};
  std::size_t length = 0;
  // A short read continues at the new length; EINTR retries; end of file stops early.
  while (length < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + length, content.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(seed_error(PairingSeedErrorKind::Read, {errno, std::generic_category()}));
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  // Filling all 66 bytes means the file holds at least 66, too many for 64 digits and one newline.
  if (length == content.size()) return std::unexpected(seed_error(PairingSeedErrorKind::Format));
  // Exactly 65 bytes ending in '\n' are the digits plus the one allowed newline; any other 65th
  // byte leaves length at 65 and fails below.
  if (length == kSeedHexDigits + 1 && content[kSeedHexDigits] == '\n') length = kSeedHexDigits;
  if (length != kSeedHexDigits) return std::unexpected(seed_error(PairingSeedErrorKind::Format));

  ipc::v7::PairingSeed seed{};
  // Byte i comes from characters 2i and 2i+1, high nibble first: "1f" gives (1 << 4) | 15 = 31.
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hex_digit(content[2 * i]);
    const int low = hex_digit(content[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Zeroes the partly decoded seed before failing.
      sodium_memzero(seed.data(), seed.size());
      return std::unexpected(seed_error(PairingSeedErrorKind::Format));
    }
    seed[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return seed;
}

std::expected<ipc::v7::PairingSeed, PairingSeedError> pairing_seed_from_setting(
    const std::optional<std::string_view>& setting) {
  if (!setting) return development_pairing_seed();
  // A set but empty variable is an error, not a fallback to the development seed.
  if (setting->empty()) return std::unexpected(seed_error(PairingSeedErrorKind::EmptySetting));
  return load_pairing_seed_file(std::string(*setting));
}

std::expected<ipc::v7::PairingSeed, PairingSeedError> pairing_seed_from_environment() {
  const std::string name(kPairingSeedFileVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return pairing_seed_from_setting(std::nullopt);
  return pairing_seed_from_setting(std::string_view(value));
}

InMemoryPairingState::InMemoryPairingState(const ipc::v7::PairingSeed& seed) : seed_(seed) {}

InMemoryPairingState::~InMemoryPairingState() {
  sodium_memzero(seed_.data(), seed_.size());
}

asio::awaitable<std::expected<PairingState::Loaded, BrowserError>> InMemoryPairingState::load() {
  auto [ec, guard] = co_await mutex_.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(BrowserError::Cancelled);
  // Only pinned_ needs the lock, so it is copied and the lock released before the signer is built
  // from seed_, which is set once at construction.
  const std::optional<ipc::ProfileBinding> pinned = pinned_;
  guard.unlock();
  co_return Loaded{ipc::v7::PairingSigner::from_seed_ref(seed_), pinned};
}

asio::awaitable<std::expected<void, BrowserError>> InMemoryPairingState::pin_profile(
    ipc::ProfileBinding binding) {
  auto [ec, guard] = co_await mutex_.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(BrowserError::Cancelled);
  // Replaces any earlier binding; the next load returns this one.
  pinned_ = binding;
  co_return std::expected<void, BrowserError>{};
}

}  // namespace tovrin_mcp::browser
