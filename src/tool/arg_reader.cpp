/*
 * Turns single JSON argument values into typed values for the record reader's assign rules, builds
 * the refusal reasons the record reader returns, and checks a value against a field's schema
 * bounds. Each value reader takes its JSON by rvalue and returns nullopt on a wrong kind, and the
 * list readers give up at the first bad element, so nothing partial is kept.
 */
#include "tool/arg_reader.hpp"

#include <algorithm>
#include <utility>

namespace tovrin_mcp::tool {

namespace {

// Unsigned is tested first because the JSON reader also reports unsigned values as integers, and
// reading a value above the int64 range as int64 would give a wrong number.
template <class T>
std::optional<T> read_integer(const nlohmann::json& value) {
  // The JSON reader keeps numbers written with a fraction or an exponent as
  // floats, so 3.0 and 3e0 never get here.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // in_range refuses rather than wraps: 70000 read as u16 or -1 read as u32 both give nullopt.
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

std::string quoted(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out += '"';
  out += key;
  out += '"';
  return out;
}

}  // namespace

mcp::RpcError invalid_tool_arguments() {
  return {mcp::kInvalidParams, std::string(kInvalidToolArguments)};
}

std::optional<std::string> read_string(nlohmann::json&& value) {
  if (!value.is_string()) return std::nullopt;
  // Moves the text out instead of copying it, which leaves the argument JSON holding a moved-from
  // string.
  return std::move(value.get_ref<std::string&>());
}

std::optional<bool> read_bool(nlohmann::json&& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::uint32_t> read_u32(nlohmann::json&& value) {
  return read_integer<std::uint32_t>(value);
}
std::optional<std::uint16_t> read_u16(nlohmann::json&& value) {
  return read_integer<std::uint16_t>(value);
}
std::optional<std::int64_t> read_i64(nlohmann::json&& value) {
  return read_integer<std::int64_t>(value);
}

std::optional<double> read_number(nlohmann::json&& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<nlohmann::json> read_any(nlohmann::json&& value) {
  return std::move(value);
}

std::optional<std::vector<std::string>> read_string_list(nlohmann::json&& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  // Elements are taken by non-const reference so that each string can be moved out of the array.
  for (nlohmann::json& element : value) {
    auto text = read_string(std::move(element));
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> read_u32_list(nlohmann::json&& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(value.size());
  for (const nlohmann::json& element : value) {
    auto n = read_integer<std::uint32_t>(element);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

namespace detail {

ArgsRefusal refuse_shape() {
  return {"arguments are neither an object nor an array"};
}

ArgsRefusal refuse_unknown_key(std::string_view key) {
  return {"unknown key " + quoted(key)};
}

// For example, 5 elements against 3 keys reads "array of 5 elements for 3 keys".
ArgsRefusal refuse_too_many_elements(std::size_t count, std::size_t keys) {
  return {"array of " + std::to_string(count) + " elements for " + std::to_string(keys) + " keys"};
}

ArgsRefusal refuse_short_array(std::string_view key) {
  return {"array ends before key " + quoted(key)};
}

ArgsRefusal refuse_missing(std::string_view key) {
  return {"missing key " + quoted(key)};
}

ArgsRefusal refuse_null(std::string_view key) {
  return {"null for key " + quoted(key)};
}

ArgsRefusal refuse_kind(std::string_view key) {
  return {"wrong kind of value for key " + quoted(key)};
}

ArgsRefusal refuse_bounds(std::string_view key) {
  return {"value out of bounds for key " + quoted(key)};
}

}  // namespace detail

bool within_bounds(const FieldSchema& schema, const nlohmann::json& value) {
  // Written so that NaN is outside every bound.
  const auto in_range = [&](double number, const std::optional<double>& low,
                            const std::optional<double>& high) {
    // A bound the schema leaves unset never refuses a value.
    return (!low || number >= *low) && (!high || number <= *high);
  };
  const auto in_length = [&](std::size_t count) {
    return (!schema.min_length || count >= *schema.min_length) &&
           (!schema.max_length || count <= *schema.max_length);
  };
  if (value.is_number()) return in_range(value.get<double>(), schema.minimum, schema.maximum);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The reader's texts are valid UTF-8: every byte but a continuation byte
    // starts a character.
    const auto characters = static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
    return in_length(characters);
  }
  if (value.is_array()) {
    if (!in_length(value.size())) return false;
    // Only numeric items are checked, against item_minimum alone with no upper bound; items of
    // other kinds pass here.
    return std::ranges::all_of(value, [&](const nlohmann::json& item) {
      return !item.is_number() || in_range(item.get<double>(), schema.item_minimum, std::nullopt);
    });
  }
  // Booleans, objects and null carry no bounds, so they always pass here.
  return true;
}

}  // namespace tovrin_mcp::tool
