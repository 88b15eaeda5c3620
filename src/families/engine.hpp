#pragma once

// The one engine behind every family: a family is a `Table` of operations,
// each with its argument keys (a rule and its messages per key) and the shape
// of its reply. The engine runs the checks in the order the table asks for,
// builds the payload from the checked values, and holds replies to their
// shapes. Families differ only in their tables, their order settings and the
// hooks that tie two keys together.

#include "families/family.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_mcp::families::engine {

using json = nlohmann::json;
using Words = std::span<const std::string_view>;
using TextTest = bool (*)(std::string_view);

// ---- Argument rules -------------------------------------------------------------

struct Rule;

// A rule checks one argument value and builds its payload value (the argument
// may be moved from), or gives the index of the key's message that applies:
//   text: 0 not a string, 1 length out of range, 2 content refused;
//   one_of: 0 not a string, 2 not one of the words;
//   array: 0 not an array or a count out of range, 1 an element refused, 2 a repeat;
//   boolean, integer, number: 0.
// An index past the key's last message means the last one.
using Checked = std::expected<json, std::uint8_t>;
using RuleCheck = Checked (*)(const Rule&, json&);

struct Rule {
  RuleCheck check = nullptr;
  std::uint64_t min = 0;  // length, count or integer bounds, inclusive
  std::uint64_t max = 0;
  double low = 0;  // number bounds, inclusive
  double high = 0;
  TextTest test = nullptr;
  Words words{};
  const Rule* element = nullptr;
  bool unique = false;
  bool lower = false;  // the payload gets an ASCII lower-cased copy
};

Checked check_boolean(const Rule&, json& value);
Checked check_text(const Rule& rule, json& value);
Checked check_one_of(const Rule& rule, json& value);
Checked check_integer(const Rule& rule, json& value);
Checked check_number(const Rule& rule, json& value);
Checked check_array(const Rule& rule, json& value);

namespace rules {

constexpr Rule boolean() {
  return Rule{.check = check_boolean};
}
// A string of `min` to `max` bytes that `test` (when given) accepts; copied.
constexpr Rule text(std::uint64_t min, std::uint64_t max, TextTest test = nullptr) {
  return Rule{.check = check_text, .min = min, .max = max, .test = test};
}
constexpr Rule lower_text(std::uint64_t min, std::uint64_t max, TextTest test) {
  return Rule{.check = check_text, .min = min, .max = max, .test = test, .lower = true};
}
// Exactly one of `words`, compared byte for byte.
constexpr Rule one_of(Words words) {
  return Rule{.check = check_one_of, .words = words};
}
// A JSON integer (never a double) from `min` to `max`; sent as an unsigned integer.
constexpr Rule integer(std::uint64_t min, std::uint64_t max) {
  return Rule{.check = check_integer, .min = min, .max = max};
}
// Any JSON number from `low` to `high`, sent as a double.
constexpr Rule number(double low, double high) {
  return Rule{.check = check_number, .low = low, .high = high};
}
// An array of `min` to `max` elements, each passing `element`, optionally all
// different; rebuilt element by element.
constexpr Rule array(std::uint64_t min, std::uint64_t max, const Rule& element, bool unique = false) {
  return Rule{.check = check_array, .min = min, .max = max, .element = &element, .unique = unique};
}
constexpr Rule custom(RuleCheck check) {
  return Rule{.check = check};
}

}  // namespace rules

// One argument key of an operation.
struct Key {
  std::string_view name;
  const Rule* rule = nullptr;
  // Detail texts ("{}" stands for the key), picked by the rule's failure
  // index. Empty: the family's one invalid-value text.
  Words messages{};
  bool required = true;
  // An absent key fails with the key's first message, not the requires text.
  bool absent_reads_invalid = false;
};

constexpr Key optional(Key key) {
  key.required = false;
  return key;
}

// A check over the whole arguments object (before the values) or the payload
// (after them): the detail text of its failure, or nothing.
using Hook = std::optional<std::string_view> (*)(const json& object);

// ---- Reply shapes ---------------------------------------------------------------

enum class Kind : std::uint8_t { Object, Array, String, OneOf, Boolean, True, Integer, Number, AnyOf };

// How a reply number is read as an integer.
enum class Reader : std::uint8_t {
  Signed64,    // a JSON integer that fits a signed 64-bit number
  Unsigned64,  // a JSON integer that is not negative
  // A JSON integer that fits a signed 64-bit number, or a finite double with
  // no fractional part and a magnitude of at most 2^53.
  Integral53,
};
// How a checked number is written for the script: integers as unsigned or
// signed, other numbers as they came or as a double.
enum class Encode : std::uint8_t { Unsigned, Signed, Double, AsRead };

struct Shape;
struct Field {
  std::string_view key;
  const Shape* shape;
};

struct Shape {
  Kind kind = Kind::String;
  bool nullable = false;
  std::span<const Field> fields{};  // Object: the exact key set, in byte order
  bool (*check)(const json& rebuilt) = nullptr;  // Object: a rule across its keys
  const Shape* element = nullptr;                 // Array
  Words words{};                                  // OneOf
  TextTest test = nullptr;                        // String
  Reader reader = Reader::Signed64;               // Integer
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Encode encode = Encode::AsRead;           // Integer, Number
  std::span<const Shape* const> alternatives{};  // AnyOf: told apart by JSON type or key set
};

namespace shapes {

constexpr bool in_byte_order(std::span<const Field> fields) {
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!(fields[i - 1].key < fields[i].key)) return false;
  }
  return true;
}

// Exactly these keys; `check` (when given) then looks at the rebuilt object.
consteval Shape object(std::span<const Field> fields, bool (*check)(const json&) = nullptr) {
  if (!in_byte_order(fields)) throw "object fields must be listed in ascending byte order";
  return Shape{.kind = Kind::Object, .fields = fields, .check = check};
}
constexpr Shape array(const Shape& element) {
  return Shape{.kind = Kind::Array, .element = &element};
}
constexpr Shape string(TextTest test = nullptr) {
  return Shape{.kind = Kind::String, .test = test};
}
constexpr Shape one_of(Words words) {
  return Shape{.kind = Kind::OneOf, .words = words};
}
constexpr Shape boolean() {
  return Shape{.kind = Kind::Boolean};
}
constexpr Shape only_true() {
  return Shape{.kind = Kind::True};
}
constexpr Shape integer(Reader reader, std::int64_t min, std::uint64_t max, Encode encode) {
  return Shape{.kind = Kind::Integer, .reader = reader, .min = min, .max = max, .encode = encode};
}
// Any finite number, kept as it came or written as a double.
constexpr Shape number(Encode encode = Encode::AsRead) {
  return Shape{.kind = Kind::Number, .encode = encode};
}
constexpr Shape any_of(std::span<const Shape* const> alternatives) {
  return Shape{.kind = Kind::AnyOf, .alternatives = alternatives};
}
constexpr Shape nullable(Shape shape) {
  shape.nullable = true;
  return shape;
}

}  // namespace shapes

// ---- Operations and families ----------------------------------------------------

struct Operation {
  std::string_view name;
  bool mutating = false;
  std::span<const Key> keys{};  // declared order: required keys, then optional ones
  const Shape* reply = nullptr;
  Hook presence = nullptr;  // after the presence checks, before any value
  Hook after = nullptr;     // after every value passed, over the payload
  // When set, any key at all fails with this detail instead of the unsupported-field text.
  std::string_view no_arguments{};
};

// When the values of the keys are checked.
enum class Order : std::uint8_t {
  // Key by key in the operation's order: looked for, then checked.
  Interleaved,
  // Every required key looked for first, then the values in the operation's order.
  PresenceThenTable,
  // Every required key looked for first, then the values in ascending byte
  // order of the keys, each failure under the family's one invalid-value text.
  PresenceThenBytes,
};

struct Table {
  std::string_view name;
  std::string_view sdk_js;
  std::span<const Operation> operations;
  Order order = Order::Interleaved;
  std::string_view invalid_value{};       // the detail for PresenceThenBytes
  bool object_before_operation = false;   // the object check comes before the operation lookup
  const Shape* other_reply = nullptr;     // the reply shape for a name the table lacks
};

[[nodiscard]] std::expected<FamilyRequest, std::string> request(const Table& table, std::string_view operation,
                                                                json arguments);
[[nodiscard]] std::expected<json, std::string> response(const Table& table, std::string_view operation,
                                                        json reply);

// Whether `value` has exactly the shape. Its numbers are re-encoded in place
// as the shape writes them, so a conforming reply is the value for the script.
[[nodiscard]] bool conform(const Shape& shape, json& value);

}  // namespace tovrin_mcp::families::engine
