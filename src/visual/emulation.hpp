#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.hpp"

// A page's emulation settings, the five groups they are applied in, the CDP
// commands of each group and the checks of the emulate options.
namespace tovrin_mcp::visual {

struct Emulation {
  std::optional<std::string> color_scheme;    // "light" or "dark"
  std::optional<std::string> reduced_motion;  // "reduce" or "no-preference"
  std::optional<nlohmann::json> viewport;     // the object sent to the browser
  std::optional<double> cpu_throttle;         // 1..100
  std::optional<nlohmann::json> network;      // the object sent to the browser
  std::optional<std::vector<std::string>> block_urls;

  [[nodiscard]] bool empty() const {
    return !color_scheme && !reduced_motion && !viewport && !cpu_throttle && !network && !block_urls;
  }
  bool operator==(const Emulation&) const = default;
};

// In the order of a full application.
enum class EmulationKey : std::uint8_t {
  Media = 0,
  Viewport = 1,
  CpuThrottle = 2,
  Network = 3,
  BlockUrls = 4
};
inline constexpr EmulationKey kAllEmulationKeys[] = {EmulationKey::Media, EmulationKey::Viewport,
                                                     EmulationKey::CpuThrottle, EmulationKey::Network,
                                                     EmulationKey::BlockUrls};

struct CdpCommand {
  std::string method;
  nlohmann::json params;
};

// The commands that put `key` of `emulation` into effect, in order. For
// BlockUrls the second command is the "urlPatterns" form; its "urls" retry is
// `block_urls_retry`.
[[nodiscard]] std::vector<CdpCommand> key_commands(EmulationKey key, const Emulation& emulation);
[[nodiscard]] CdpCommand block_urls_retry(const Emulation& emulation);

// The settings as the script reads them: one key per field that is set.
[[nodiscard]] nlohmann::json emulation_json(const Emulation* emulation);

// The result of checking emulate options against the stored settings: the
// new settings and the groups to apply, in order.
struct EmulateChange {
  Emulation settings;
  std::vector<EmulationKey> keys;
};
[[nodiscard]] std::expected<EmulateChange, std::string> emulate_change(const Emulation& stored,
                                                                       const nlohmann::json& options);

// Reads an optional number: none for an absent key or null; "{key} must be a
// number" for another type and "{key} must be a finite number" for a value
// that is not finite.
[[nodiscard]] std::expected<std::optional<double>, std::string> number(const nlohmann::json& object,
                                                                       const std::string& key);

}  // namespace tovrin_mcp::visual
