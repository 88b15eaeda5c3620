#pragma once

#include "browser/connect/discovery.hpp"
#include "browser/connect/discovery_fs.hpp"
#include "browser/connect/identifier.hpp"
#include "browser/connect/pairing_state.hpp"
#include "browser/error.hpp"
#include "ipc/peer_identity.hpp"
#include "ipc/profile_binding.hpp"
#include "ipc/v7/actor/connect_error.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What the start-up hands to the browser client: where the browser's socket
// is, how its peer is checked, which profile it must serve and where the
// pairing key comes from.
namespace tovrin_mcp::browser {

// Where the browser listens.
class PeerEndpoint {
 public:
  // Exactly this socket path.
  struct Explicit {
    std::string path;
    friend bool operator==(const Explicit&, const Explicit&) = default;
  };
  // The development endpoint found next to `socket`: the socket directly in
  // its directory, or, with `profile`, the one of that profile only.
  struct Automatic {
    std::string socket;
    std::optional<std::string> profile;  // canonical identifier text
    [[nodiscard]] bool profile_bound() const { return profile.has_value(); }
    friend bool operator==(const Automatic&, const Automatic&) = default;
  };
  using Form = std::variant<Explicit, Automatic>;

  [[nodiscard]] static PeerEndpoint explicit_path(std::string path) {
    return PeerEndpoint(Explicit{std::move(path)});
  }
  // An Automatic endpoint at development_socket_path() for no profile.
  [[nodiscard]] static PeerEndpoint automatic_unrestricted_development();
  // The same for one profile, given its identifier text; Unavailable when the
  // text is not an identifier. The endpoint keeps the canonical text.
  [[nodiscard]] static std::expected<PeerEndpoint, BrowserError>
  automatic_unrestricted_development_for_profile(std::string_view profile);

  [[nodiscard]] const Form& form() const { return form_; }

  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;

 private:
  explicit PeerEndpoint(Form form) : form_(std::move(form)) {}
  Form form_;
};

// "/tmp/tovrin-mcp-dev-peer-" followed by the user id in decimal and "/socket".
[[nodiscard]] std::string development_socket_path(uid_t uid);

// Which profile binding the browser's hello must carry.
class ProfileBindingMode {
 public:
  enum class Kind : std::uint8_t {
    Pinned,     // the binding pinned in the pairing state, if any; the browser's is pinned after a connect
    Unchecked,  // any binding
    Expected,   // this binding
  };

  [[nodiscard]] static ProfileBindingMode pinned() { return ProfileBindingMode(Kind::Pinned, std::nullopt); }
  [[nodiscard]] static ProfileBindingMode unchecked() {
    return ProfileBindingMode(Kind::Unchecked, std::nullopt);
  }
  [[nodiscard]] static ProfileBindingMode expected(const ipc::ProfileBinding& binding) {
    return ProfileBindingMode(Kind::Expected, binding);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The binding of Expected; nothing otherwise.
  [[nodiscard]] const std::optional<ipc::ProfileBinding>& binding() const { return binding_; }
  // The binding a connect expects, given the one loaded from the pairing state.
  [[nodiscard]] std::optional<ipc::ProfileBinding> expected_binding(
      const std::optional<ipc::ProfileBinding>& pinned) const;
  // The development-only operations are refused in Pinned mode.
  [[nodiscard]] bool allows_development_operations() const { return kind_ != Kind::Pinned; }

  friend bool operator==(const ProfileBindingMode&, const ProfileBindingMode&) = default;

 private:
  ProfileBindingMode(Kind kind, std::optional<ipc::ProfileBinding> binding)
      : kind_(kind), binding_(binding) {}
  Kind kind_;
  std::optional<ipc::ProfileBinding> binding_;
};

// Production mode: private peer discovery and the peer code check.
struct BrowserAuthentication {
  ipc::peer_identity::PeerCodePolicy policy;
  DiscoveryConfig discovery;
  std::optional<ProfileLocator> profile_locator;  // the profile to select, if any
};

struct IpcBrowserConfig {
  // Absent in development mode: the endpoint decides where to connect.
  std::optional<BrowserAuthentication> authentication;
  // Where to connect in development mode; development configurations set it.
  std::optional<PeerEndpoint> endpoint;
  std::shared_ptr<PairingState> pairing_state;
  ProfileBindingMode profile_binding = ProfileBindingMode::unchecked();
  // Where the discovery trees are looked for.
  DiscoveryRoots roots;
  // The time limits of each connection's handshake and requests: the
  // protocol's by default (tests shorten them).
  ipc::v7::actor::Timing timing;

  // Development mode with nothing pinned and any profile binding accepted.
  // The pairing key comes from `seed` (see pairing_seed_from_environment).
  [[nodiscard]] static IpcBrowserConfig unrestricted_development(PeerEndpoint endpoint,
                                                                 const ipc::v7::PairingSeed& seed);
  // The same, expecting the browser to present `binding`.
  [[nodiscard]] static IpcBrowserConfig unrestricted_development_for_profile(
      PeerEndpoint endpoint, const ipc::ProfileBinding& binding, const ipc::v7::PairingSeed& seed);
};

}  // namespace tovrin_mcp::browser
