#pragma once

// The settings families: sixteen stateless translators between a script's
// `browser.<family>.<operation>(...)` calls and the browser's settings-family
// operations. A family checks the operation and its arguments and builds a
// fresh canonical payload (`request`), and holds the browser's reply object to
// its exact shape before rebuilding the value the script receives
// (`response`). Failures are texts for the script.

#include "domain/json.hpp"
#include "domain/operation_codes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::families {

namespace engine {
struct Table;
}

// What `request` builds for one call.
struct FamilyRequest {
  bool mutating = false;
  // The operation's 1-based position among the methods of the family's SDK object.
  std::uint8_t operation = 0;
  // A freshly built JSON object, never the caller's.
  nlohmann::json payload;
};

class Family {
 public:
  constexpr explicit Family(const engine::Table& table) : table_(&table) {}

  // The SDK name, e.g. "sitePermissions".
  [[nodiscard]] std::string_view name() const;
  // One JavaScript expression: a frozen object with one method per operation,
  // each returning `call("family", "<name>.<operation>", <arguments>)`. It is
  // evaluated where `freeze` is Object.freeze and `call` starts a host call.
  [[nodiscard]] std::string_view sdk_js() const;
  [[nodiscard]] std::expected<FamilyRequest, std::string> request(std::string_view operation,
                                                                  nlohmann::json arguments) const;
  // `reply` is the browser's reply object, integral numbers already integers.
  [[nodiscard]] std::expected<nlohmann::json, std::string> response(std::string_view operation,
                                                                    nlohmann::json reply) const;
  // The operations, their argument keys and their reply shapes.
  [[nodiscard]] const engine::Table& table() const { return *table_; }

 private:
  const engine::Table* table_;
};

inline constexpr std::size_t kFamilyCount = domain::op::kFamilyCount;

// The index is the family id the browser knows each family by; the order never changes.
extern const std::array<Family, kFamilyCount> REGISTRY;

struct Found {
  std::uint8_t id;
  const Family* family;
};
// The family whose name is exactly `name` (whole text, case-sensitive).
[[nodiscard]] std::optional<Found> find(std::string_view name);

// A family host call's operation text taken apart: "zoom.setSite" is the zoom
// family and its operation "setSite". The family is named by the text before
// the first dot (family names hold none); the operation is everything after
// it, further dots included, and may be empty.
struct Route {
  std::uint8_t id;
  const Family* family;
  std::string_view operation;
};
// Nothing when the text holds no dot or names no family (the caller's
// "unsupported browser SDK call: family.{}").
[[nodiscard]] std::optional<Route> route(std::string_view operation_text);

// The line the script bootstrap holds where the family objects go, and the
// sixteen lines that replace it, in id order: each installs one family's SDK
// object when the run allows the internal SDK.
inline constexpr std::string_view kSdkPlaceholder = "__FAMILY_SDK__\n";
[[nodiscard]] std::string sdk_lines();

}  // namespace tovrin_mcp::families
