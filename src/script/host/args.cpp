/*
 * Reads the args JSON of an SDK call: refuses anything but an object, moves required string
 * members out of it, checks page ids against an inclusive range, and looks up members with null
 * standing in for anything absent.
 */
#include "script/host/args.hpp"

#include <utility>

namespace tovrin_mcp::script::host {

std::expected<nlohmann::json, std::string> object(nlohmann::json args) {
  if (!args.is_object()) return std::unexpected(std::string(kOptionsNotObject));
  return args;
}

// The key is erased before the check, so {"url": ""} fails with "url must be a nonempty string"
// and leaves {}; an absent key leaves taken null, which fails too.
std::expected<std::string, std::string> take_string(nlohmann::json& object, std::string_view key) {
  nlohmann::json taken;
  if (const auto found = object.find(key); found != object.end()) {
    taken = std::move(*found);
    object.erase(found);
  }
  if (!taken.is_string() || taken.get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string(key) + " must be a nonempty string");
  }
  return std::move(taken.get_ref<std::string&>());
}

bool is_page_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return true;
  // A float fails even when whole: 3.0 parsed as a float is no page id.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::optional<std::uint64_t> page_at(const nlohmann::json& object, std::uint64_t first, std::uint64_t last) {
  const auto found = object.find("page");
  if (found == object.end() || !is_page_id(*found)) return std::nullopt;
  const auto page = found->get<std::uint64_t>();
  // Inclusive: with first 1 and last 5, page 0 gives nullopt and page 5 gives 5.
  if (page < first || page > last) return std::nullopt;
  return page;
}

const nlohmann::json& value_at(const nlohmann::json& args, std::string_view key) {
  // A static null, so the returned reference stays valid for callers.
  static const nlohmann::json kNull;
  if (!args.is_object()) return kNull;
  const auto found = args.find(key);
  return found == args.end() ? kNull : *found;
}

}  // namespace tovrin_mcp::script::host
