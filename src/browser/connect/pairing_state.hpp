#pragma once

#include "async/async_mutex.hpp"
#include "browser/error.hpp"
#include "ipc/profile_binding.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovrin_mcp::browser {

// Names a file holding the pairing seed, for a pairing key of the user's own.
inline constexpr std::string_view kPairingSeedFileVariable = "TOVRIN_MCP_PAIRING_SEED_FILE";

// The seed every run uses unless the user supplies one: the same on every
// run, so the browser sees the same key (and pairing id) each time and the
// user approves it once. Built at run time from a fixed label.
[[nodiscard]] ipc::v7::PairingSeed development_pairing_seed();

enum class PairingSeedErrorKind : std::uint8_t {
  EmptySetting,  // the variable is set but empty
  Open,          // the file could not be opened (carries the error)
  SymbolicLink,  // the path names a symbolic link
  NotRegularFile,
  NotOwner,     // owned by another user
  Permissions,  // readable or writable by group or others
  Read,         // reading failed (carries the error)
  Format,       // not 64 hexadecimal digits with at most one final newline
};

struct PairingSeedError {
  PairingSeedErrorKind kind;
  std::error_code error;  // Open, Read

  friend bool operator==(const PairingSeedError&, const PairingSeedError&) = default;
};

// Fixed text per kind; none shows the file's content.
[[nodiscard]] std::string_view message(PairingSeedErrorKind kind);

// Reads a seed file: a regular file (not a symbolic link) owned by the
// effective user, neither readable nor writable by group or others, holding
// exactly 64 hexadecimal digits (either case), optionally followed by one
// newline.
[[nodiscard]] std::expected<ipc::v7::PairingSeed, PairingSeedError> load_pairing_seed_file(
    const std::string& path);

// The seed named by the variable's value (`setting`; nothing when unset):
// the development seed when unset, otherwise the file's seed.
[[nodiscard]] std::expected<ipc::v7::PairingSeed, PairingSeedError> pairing_seed_from_setting(
    const std::optional<std::string_view>& setting);

// pairing_seed_from_setting with TOVRIN_MCP_PAIRING_SEED_FILE from the environment.
[[nodiscard]] std::expected<ipc::v7::PairingSeed, PairingSeedError> pairing_seed_from_environment();

// The source of the pairing key and the memory of a pinned profile binding.
class PairingState {
 public:
  struct Loaded {
    ipc::v7::PairingSigner signer;
    std::optional<ipc::ProfileBinding> pinned;
  };

  PairingState() = default;
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;
  virtual ~PairingState() = default;

  // The signer and the pinned binding, if any.
  [[nodiscard]] virtual asio::awaitable<std::expected<Loaded, BrowserError>> load() = 0;
  // Records `binding` as the pinned one, replacing any earlier one.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, BrowserError>> pin_profile(
      ipc::ProfileBinding binding) = 0;
};

// A pairing state that lives as long as the process and is written nowhere.
// Neither operation fails.
class InMemoryPairingState final : public PairingState {
 public:
  explicit InMemoryPairingState(const ipc::v7::PairingSeed& seed);
  ~InMemoryPairingState() override;

  [[nodiscard]] asio::awaitable<std::expected<Loaded, BrowserError>> load() override;
  [[nodiscard]] asio::awaitable<std::expected<void, BrowserError>> pin_profile(
      ipc::ProfileBinding binding) override;

 private:
  ipc::v7::PairingSeed seed_;
  async::AsyncMutex mutex_;
  std::optional<ipc::ProfileBinding> pinned_;  // guarded by mutex_
};

}  // namespace tovrin_mcp::browser
