#pragma once

// Reading members of JSON values that come from outside (CDP params and
// results): a member is used only when it has the expected JSON type, and
// the caller picks the default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json.hpp"

namespace tovrin_mcp::domain::fields {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

inline nlohmann::json* member(nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

inline const std::string* string_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The string member, or "" when it is missing or no string.
inline std::string_view text_at(const nlohmann::json& object, std::string_view key) {
  const std::string* found = string_at(object, key);
  return found != nullptr ? std::string_view(*found) : std::string_view();
}

// Any JSON number, as a double.
inline std::optional<double> number_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

inline std::optional<bool> bool_at(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// A JSON integer that is 0 or more (a float such as 200.0 is none).
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace tovrin_mcp::domain::fields
