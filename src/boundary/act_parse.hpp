#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "browser/wire/act.hpp"

namespace tovrin_mcp::boundary {

inline constexpr std::string_view kUnsupportedActShape = "unsupported_act_shape";

// The kind name of an act, by its case (browser::kActKinds).
[[nodiscard]] std::string_view act_kind_name(const browser::Act& act);

// Why act arguments were refused. It names neither the key nor the rule:
// only the kind, whenever "kind" was a string.
struct CanonicalActError {
  std::optional<std::string> kind;
  std::string_view code = kUnsupportedActShape;

  // {"code": .., "kind": .. or null, "supportedKinds": [the 17 names, as listed]}
  [[nodiscard]] nlohmann::json structured() const;
  friend bool operator==(const CanonicalActError&, const CanonicalActError&) = default;
};

struct ParsedAct {
  std::uint32_t page = 0;
  browser::Act act;
};

// Reads act tool arguments against one fixed shape per kind: an object whose
// "kind" names one of the 17 kinds, whose "page" is an integer 1..4294967295,
// with no key outside the kind's set, and valid fields. A click count or
// button of the wrong JSON type takes its default; everything else malformed
// is refused.
[[nodiscard]] std::expected<ParsedAct, CanonicalActError> parse_canonical_act(nlohmann::json arguments);

// "e" and a decimal number 1..4294967295 without leading zero.
[[nodiscard]] std::optional<std::uint32_t> parse_reference(std::optional<std::string_view> text);

// A key chord: "+"-separated modifiers (Shift, Control, Alt, Meta) before one
// non-empty key name.
[[nodiscard]] std::optional<std::pair<std::string, browser::KeyModifiers>> parse_key(std::string_view text);

// Field readers over the argument object; their errors carry the kind text.
[[nodiscard]] std::expected<std::string, CanonicalActError> required_string(const nlohmann::json& object,
                                                                            std::string_view key,
                                                                            std::string_view kind);
// "clear": absent is false, a boolean is itself, anything else is refused.
[[nodiscard]] std::expected<bool, CanonicalActError> optional_bool(const nlohmann::json& object,
                                                                   std::string_view kind);
// Any JSON number, as a 64-bit float; no range check.
[[nodiscard]] std::expected<double, CanonicalActError> coordinate(const nlohmann::json& object,
                                                                  std::string_view key,
                                                                  std::string_view kind);
// A fill's fields: either "ref" and "value", or "fields" with 1 to 64 items.
[[nodiscard]] std::expected<std::vector<browser::FillField>, CanonicalActError> parse_fill(
    const nlohmann::json& object, std::string_view kind);

}  // namespace tovrin_mcp::boundary
