#pragma once

// Reading JSON values into fixed records, with the failure texts scripts and
// saved files see: "missing field `startUrls`", "invalid type: floating point
// `2.5`, expected u32", "unknown field `x`, expected one of `a`, `b`, `c`" and
// the rest of that family.
//
// A record is described by a table of fields (key, presence rule, reader).
// It is read from a JSON object (members visited in ascending byte order of
// their keys, as the JSON type keeps them) or from a JSON array (the fields in
// table order). The first fault ends the reading; its text is the result.
//
//   struct Size { std::uint32_t width = 0; std::uint32_t height = 0; };
//   constexpr record::Field kSizeFields[] = {
//       {"width", record::Presence::Required, record::assign<&Size::width, record::read_u32>},
//       {"height", record::Presence::Required, record::assign<&Size::height, record::read_u32>}};
//   constexpr record::Table kSize{"Size", kSizeFields};
//   auto size = record::read_record<Size>(value, kSize);   // std::expected<Size, std::string>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::domain::record {

// ---- Failure texts ---------------------------------------------------------

// What a value is, as the failure texts name it: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const nlohmann::json& value);
// "invalid type: {described value}, expected {expected}".
[[nodiscard]] std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}".
[[nodiscard]] std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {length}, expected {expected}".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
// "unknown field `{key}`, expected one of `a`, `b`" ("`a` or `b`" for two).
[[nodiscard]] std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// ---- Keys a JSON text repeated ---------------------------------------------

// A key that one object of a JSON text held more than once. The JSON type
// keeps only the last value, so whoever parsed the text says where it was:
// `object` is the JSON pointer of the object ("" for the top).
struct RepeatedKey {
  std::string object;
  std::string key;
};

struct ParsedText {
  nlohmann::json value;
  std::vector<RepeatedKey> repeated;
};

// Parses JSON text and notes every repeated key. The failure is the parser's
// description of the fault.
[[nodiscard]] std::expected<ParsedText, std::string> parse_noting_repeats(std::string_view text);

// Where a reading stands. With repeated keys given, a record that finds one
// of its own keys repeated in its object fails with "duplicate field `{}`";
// without them the context costs nothing.
class Context {
 public:
  Context() = default;
  explicit Context(std::span<const RepeatedKey> repeated) : repeated_(repeated) {}

  [[nodiscard]] bool tracking() const { return !repeated_.empty(); }
  // Steps into a member or an element, and back out.
  void enter(std::string_view key);
  void enter(std::size_t index);
  void leave();
  // The first repeated key of the current object that is among `keys`.
  [[nodiscard]] std::optional<std::string_view> repeated_among(std::span<const std::string_view> keys) const;

 private:
  std::span<const RepeatedKey> repeated_;
  std::string pointer_;
  std::vector<std::size_t> marks_;
};

// ---- Values ------------------------------------------------------------------

template <class T>
using Result = std::expected<T, std::string>;

// Integers are read only from JSON integers within the type's range: a float
// (also 5.0 or 1e3) is the wrong type, a negative or too large integer the
// wrong value.
[[nodiscard]] Result<bool> read_bool(const nlohmann::json& value, Context& context);
[[nodiscard]] Result<std::uint64_t> read_u64(const nlohmann::json& value, Context& context);
[[nodiscard]] Result<std::uint32_t> read_u32(const nlohmann::json& value, Context& context);
[[nodiscard]] Result<std::uint16_t> read_u16(const nlohmann::json& value, Context& context);
[[nodiscard]] Result<std::string> read_string(const nlohmann::json& value, Context& context);
// Any JSON value, kept as given.
[[nodiscard]] Result<nlohmann::json> read_any(const nlohmann::json& value, Context& context);
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const nlohmann::json& value, Context& context);
// One of `names`, given as a string or as a one-member object whose key is
// the name and whose value is null; the result is the name's index.
[[nodiscard]] Result<std::size_t> read_variant(const nlohmann::json& value, std::span<const std::string_view> names);

// A list ("a sequence") of values read by Read.
template <class T, Result<T> (*Read)(const nlohmann::json&, Context&)>
[[nodiscard]] Result<std::vector<T>> read_list(const nlohmann::json& value, Context& context) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    context.enter(i);
    auto item = Read(value[i], context);
    context.leave();
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// A map ("a map") from member names to values read by Read, sorted by name.
template <class T, Result<T> (*Read)(const nlohmann::json&, Context&)>
[[nodiscard]] Result<std::map<std::string, T>> read_map(const nlohmann::json& value, Context& context) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    context.enter(it.key());
    auto item = Read(it.value(), context);
    context.leave();
    if (!item) return std::unexpected(std::move(item.error()));
    out.emplace_hint(out.end(), it.key(), std::move(*item));
  }
  return out;
}

// ---- Records -------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,  // missing: "missing field"; null is read like any other value
  Optional,  // missing or null: the field stays empty (a std::optional)
  Defaulted  // missing: the record's default stays; null is read like any other value
};

// What a record does with an object member it does not list.
enum class UnknownKeys : std::uint8_t { Refuse, Ignore };

// Reads a value into its field of a record (given as void*); the failure text
// or nothing.
using FieldReader = std::optional<std::string> (*)(void* record, const nlohmann::json& value, Context& context);

struct Field {
  std::string_view key;
  Presence presence;
  FieldReader read;
};

struct Table {
  std::string_view name;  // "CrawlConfig": "struct CrawlConfig" in texts
  std::span<const Field> fields;
  UnknownKeys unknown = UnknownKeys::Refuse;
};

// Reads `value` into `record`, whose members already hold their defaults.
[[nodiscard]] std::optional<std::string> read_fields(const nlohmann::json& value, const Table& table, void* record,
                                                     Context& context);

namespace detail {
template <class T>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
}  // namespace detail

// The field reader that stores Read's result in Member (a plain field or a
// std::optional one).
template <auto Member, auto Read>
std::optional<std::string> assign(void* record, const nlohmann::json& value, Context& context) {
  using Record = typename detail::MemberOf<decltype(Member)>::Record;
  auto read = Read(value, context);
  if (!read) return std::move(read.error());
  static_cast<Record*>(record)->*Member = std::move(*read);
  return std::nullopt;
}

// A default-constructed Record (its member initialisers are the defaults)
// read from `value`.
template <class Record>
[[nodiscard]] Result<Record> read_record(const nlohmann::json& value, const Table& table, Context& context) {
  Record record{};
  if (auto failure = read_fields(value, table, &record, context)) return std::unexpected(std::move(*failure));
  return record;
}

template <class Record>
[[nodiscard]] Result<Record> read_record(const nlohmann::json& value, const Table& table) {
  Context context;
  return read_record<Record>(value, table, context);
}

// A nested record as a value reader: read_nested<Retry, kRetryTable>.
template <class Record, const Table& T>
[[nodiscard]] Result<Record> read_nested(const nlohmann::json& value, Context& context) {
  return read_record<Record>(value, T, context);
}

}  // namespace tovrin_mcp::domain::record
