#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json.hpp"

// Reading the args value of an SDK call.
namespace tovrin_mcp::script::host {

// The highest page number a call may name.
inline constexpr std::uint64_t kLastPage = 4294967295u;

inline constexpr std::string_view kOptionsNotObject = "browser SDK options must be an object";
inline constexpr std::string_view kInvalidPageId = "invalid page id";

// The args as an object the handler may change; any other value (null
// included) is refused. The value is consumed either way.
[[nodiscard]] std::expected<nlohmann::json, std::string> object(nlohmann::json args);

// Removes `key` from `object` and gives its value when that is a string of at
// least one byte; otherwise "{key} must be a nonempty string". The key is
// gone either way.
[[nodiscard]] std::expected<std::string, std::string> take_string(nlohmann::json& object,
                                                                  std::string_view key);

// The failure of a call, with its message.
[[nodiscard]] inline std::unexpected<std::string> failed(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Whether `args` is an object without members.
[[nodiscard]] inline bool is_empty_object(const nlohmann::json& args) { return args.is_object() && args.empty(); }

// True for a JSON integer that is not negative.
[[nodiscard]] bool is_page_id(const nlohmann::json& value);

// The page id under "page" of `object` when it is one from `first` to `last`.
[[nodiscard]] std::optional<std::uint64_t> page_at(const nlohmann::json& object, std::uint64_t first,
                                                   std::uint64_t last);

// The value under `key`, or null when `args` is no object or lacks the key.
[[nodiscard]] const nlohmann::json& value_at(const nlohmann::json& args, std::string_view key);

}  // namespace tovrin_mcp::script::host
