/*
 * Runs every family's requests and replies through its table. request looks up the operation and
 * hands the arguments object to a Call. The Call refuses unknown keys, checks values in the
 * table's order and runs the after hook on the payload. It returns the payload with the
 * operation's mutating flag and 1-based position. response picks the operation's reply shape, or
 * the table's other_reply, and conform checks the reply while rewriting its numbers in place. Rule
 * checks may move text out of the arguments, which are taken by value and consumed.
 */
#include "families/engine.hpp"

#include "families/messages.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovrin_mcp::families::engine {
namespace {

// 2^53: every integer up to this magnitude is exactly a double, so read accepts integral doubles
// only this far.
constexpr double kTwoPow53 = 9007199254740992.0;
constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<std::uint8_t> refused(std::uint8_t index) {
  return std::unexpected(index);
}

// A linear search: with duplicate names the first entry wins, and a null result becomes the
// caller's unsupported-call text.
const Operation* find_operation(const Table& table, std::string_view name) {
  for (const Operation& operation : table.operations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

const Key* find_key(const Operation& operation, std::string_view name) {
  for (const Key& key : operation.keys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// One request on its way through the checks; `arguments` is an object.
class Call {
 public:
  // members_ binds to the object inside arguments, so arguments must already be an object; request
  // checks that before building a Call.
  Call(const Table& table, const Operation& operation, json& arguments)
      : table_(table),
        operation_(operation),
        texts_(table.name),
        arguments_(arguments),
        members_(arguments.get_ref<json::object_t&>()) {}

  // Rvalue-only because the payload is moved out. The position is the operation's index counted
  // from 1, so the third entry of a table is sent as 3.
  std::expected<FamilyRequest, std::string> run() && {
    if (auto failure = check_keys_known()) return std::unexpected(std::move(*failure));
    if (auto failure = check_values()) return std::unexpected(std::move(*failure));
    if (operation_.after != nullptr) {
      if (const auto detail = operation_.after(payload_)) return std::unexpected(about(*detail));
    }
    const auto position = static_cast<std::size_t>(&operation_ - table_.operations.data()) + 1;
    return FamilyRequest{operation_.mutating, static_cast<std::uint8_t>(position), std::move(payload_)};
  }

 private:
  using Failure = std::optional<std::string>;

  std::string about(std::string_view detail, std::string_view key = {}) const {
    return texts_.about(operation_.name, detail, key);
  }

  // Keys are visited in ascending byte order: the first one the operation
  // does not take is the one named.
  Failure check_keys_known() const {
    for (const auto& member : members_) {
      if (find_key(operation_, member.first) != nullptr) continue;
      // When no_arguments is set, the first unknown key yields that detail instead of naming the
      // key.
      if (!operation_.no_arguments.empty()) return about(operation_.no_arguments);
      return texts_.unsupported_field(operation_.name, member.first);
    }
    return std::nullopt;
  }

  // The order decides which failure is reported. Take key a (optional, invalid value) followed by
  // key b (required, absent). Interleaved reports a as invalid, while both PresenceThen orders
  // report b as missing first.
  Failure check_values() {
    if (table_.order == Order::Interleaved) {
      for (const Key& key : operation_.keys) {
        const auto found = members_.find(key.name);
        if (found == members_.end()) {
          if (key.required) return missing(key);
          continue;
        }
        if (auto failure = check(key, found->second)) return failure;
      }
      return std::nullopt;
    }

    for (const Key& key : operation_.keys) {
      if (key.required && !members_.contains(key.name)) return missing(key);
    }
    // The hook sees the arguments as they came, before any value is taken out.
    if (operation_.presence != nullptr) {
      if (const auto detail = operation_.presence(arguments_)) return about(*detail);
    }
    if (table_.order == Order::PresenceThenTable) {
      for (const Key& key : operation_.keys) {
        const auto found = members_.find(key.name);
        if (found == members_.end()) continue;
        if (auto failure = check(key, found->second)) return failure;
      }
      return std::nullopt;
    }
    // The object's map keeps members in ascending byte order. find_key cannot return null here,
    // since check_keys_known already refused unknown keys.
    for (auto& member : members_) {
      if (auto failure = check(*find_key(operation_, member.first), member.second)) return failure;
    }
    return std::nullopt;
  }

  Failure check(const Key& key, json& value) {
    Checked checked = key.rule->check(*key.rule, value);
    if (!checked) return failure(key, checked.error());
    payload_.get_ref<json::object_t&>().emplace(key.name, std::move(*checked));
    return std::nullopt;
  }

  // An index past the last message falls back to the last one: a text rule failing with index 2 on
  // a key with one message shows message 0.
  std::string failure(const Key& key, std::uint8_t index) const {
    if (key.messages.empty()) return about(table_.invalid_value, key.name);
    const std::size_t last = key.messages.size() - 1;
    return about(key.messages[std::min<std::size_t>(index, last)], key.name);
  }

  std::string missing(const Key& key) const {
    // An absent key is reported as if its value had failed with index 0.
    if (key.absent_reads_invalid) return failure(key, 0);
    return texts_.requires_key(operation_.name, key.name);
  }

  const Table& table_;
  const Operation& operation_;
  Texts texts_;
  const json& arguments_;
  json::object_t& members_;
  json payload_ = json::object();
};

// ---- Reply shapes ---------------------------------------------------------------

// A reply integer as its sign and magnitude.
struct Integral {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Integral> read(Reader reader, const json& value) {
  // A JSON unsigned integer above the signed maximum is kept only by Unsigned64.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (reader != Reader::Unsigned64 && number > kMaxSigned) return std::nullopt;
    return Integral{false, number};
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return Integral{false, static_cast<std::uint64_t>(number)};
    if (reader == Reader::Unsigned64) return std::nullopt;
    // The magnitude of the most negative value does not fit a signed number.
    return Integral{true, static_cast<std::uint64_t>(-(number + 1)) + 1};
  }
  // Doubles get this far only under Integral53. 3.0 reads as magnitude 3, and -2.0 as negative
  // with magnitude 2. 2.5, infinity and 2^53 + 2 are refused.
  if (reader != Reader::Integral53 || !value.is_number_float()) return std::nullopt;
  const auto number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kTwoPow53) {
    return std::nullopt;
  }
  return Integral{number < 0, static_cast<std::uint64_t>(std::fabs(number))};
}

bool within(const Shape& shape, Integral number) {
  // A negative value fails any shape whose min is 0 or more; otherwise its magnitude is compared
  // with -min, so min -1 accepts only magnitude 1.
  if (number.negative) {
    if (shape.min >= 0) return false;
    // -min, computed without overflow for the most negative bound.
    const std::uint64_t floor = static_cast<std::uint64_t>(-(shape.min + 1)) + 1;
    return number.magnitude <= floor;
  }
  if (shape.min > 0 && number.magnitude < static_cast<std::uint64_t>(shape.min)) return false;
  return number.magnitude <= shape.max;
}

json encode(Encode encode, Integral number) {
  // Writing -(magnitude - 1) - 1 avoids negating 2^63, which has no signed counterpart; magnitude
  // 2^63 encodes as INT64_MIN.
  if (number.negative) return json(static_cast<std::int64_t>(-static_cast<std::int64_t>(number.magnitude - 1) - 1));
  if (encode == Encode::Signed) return json(static_cast<std::int64_t>(number.magnitude));
  return json(number.magnitude);
}

bool conform_object(const Shape& shape, json& value) {
  if (!value.is_object()) return false;
  auto& members = value.get_ref<json::object_t&>();
  // A differing count fails at once, which also keeps the pairwise walk below from running past
  // the end of members.
  if (members.size() != shape.fields.size()) return false;
  // Both sides are in byte order: the keys match one for one or not at all.
  // They are all compared before any value is touched, so an object refused
  // for its keys is left as it came for the next alternative of a union.
  auto member = members.begin();
  for (const Field& field : shape.fields) {
    if (member->first != field.key) return false;
    ++member;
  }
  member = members.begin();
  for (const Field& field : shape.fields) {
    if (!conform(*field.shape, member->second)) return false;
    ++member;
  }
  // The cross-key check sees the object after its values were re-encoded.
  return shape.check == nullptr || shape.check(value);
}

bool conform_array(const Shape& shape, json& value) {
  if (!value.is_array()) return false;
  // Elements are rewritten in place one by one; when one fails, the earlier elements stay
  // rewritten.
  for (json& element : value) {
    if (!conform(*shape.element, element)) return false;
  }
  return true;
}

}  // namespace

// ---- Argument rules -------------------------------------------------------------

Checked check_boolean(const Rule& /*rule*/, json& value) {
  if (!value.is_boolean()) return refused(0);
  return json(value.get<bool>());
}

Checked check_text(const Rule& rule, json& value) {
  if (!value.is_string()) return refused(0);
  auto& text = value.get_ref<std::string&>();
  // Length is counted in bytes and checked before the test, so an over-long text fails with index
  // 1 even when its content would also be refused.
  if (text.size() < rule.min || text.size() > rule.max) return refused(1);
  if (rule.test != nullptr && !rule.test(text)) return refused(2);
  // Lower-casing comes after the test, so the test sees the original case. "ABC" is sent as "abc",
  // and only ASCII A to Z change.
  if (rule.lower) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return json(std::move(text));
}

Checked check_one_of(const Rule& rule, json& value) {
  if (!value.is_string()) return refused(0);
  auto& text = value.get_ref<std::string&>();
  // Index 2, not 1, so a key's messages line up with the text rule's: 0 for the wrong type, 2 for
  // refused content.
  if (std::find(rule.words.begin(), rule.words.end(), text) == rule.words.end()) return refused(2);
  return json(std::move(text));
}

Checked check_integer(const Rule& rule, json& value) {
  std::uint64_t number = 0;
  // Only JSON integers pass: 1.0 is refused even though it is integral, and so is any negative
  // number.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) return refused(0);
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return refused(0);
  }
  if (number < rule.min || number > rule.max) return refused(0);
  return json(number);
}

Checked check_number(const Rule& rule, json& value) {
  if (!value.is_number()) return refused(0);
  // Integers are accepted and converted to a double, so 5 is sent as 5.0; NaN and infinities are
  // refused.
  const auto number = value.get<double>();
  if (!std::isfinite(number) || number < rule.low || number > rule.high) return refused(0);
  return json(number);
}

Checked check_array(const Rule& rule, json& value) {
  if (!value.is_array() || value.size() < rule.min || value.size() > rule.max) return refused(0);
  json rebuilt = json::array();
  auto& elements = rebuilt.get_ref<json::array_t&>();
  elements.reserve(value.size());
  for (json& element : value) {
    Checked checked = rule.element->check(*rule.element, element);
    if (!checked) return refused(1);
    // Repeats are judged on the checked payload values, so with a lower_text element "A" and "a"
    // count as the same. An element's own failure index is dropped in favour of 1.
    if (rule.unique && std::find(elements.begin(), elements.end(), *checked) != elements.end()) return refused(2);
    elements.push_back(std::move(*checked));
  }
  return rebuilt;
}

// ---- Requests and replies -------------------------------------------------------

std::expected<FamilyRequest, std::string> request(const Table& table, std::string_view operation,
                                                  json arguments) {
  const Texts texts(table.name);
  // When set, a non-object is refused before the name is looked up. An unknown name sent with a
  // non-object then gets the not-object text instead of the unsupported-call text.
  if (table.object_before_operation && !arguments.is_object()) {
    return std::unexpected(texts.not_object(operation));
  }
  const Operation* found = find_operation(table, operation);
  if (found == nullptr) return std::unexpected(texts.unsupported_call(operation));
  if (!arguments.is_object()) return std::unexpected(texts.not_object(operation));
  return Call(table, *found, arguments).run();
}

std::expected<json, std::string> response(const Table& table, std::string_view operation, json reply) {
  const Operation* found = find_operation(table, operation);
  const Shape* shape = found != nullptr ? found->reply : table.other_reply;
  // An unknown name falls back to other_reply, and with neither shape every reply fails. conform
  // rewrites reply in place, so the returned value carries the shape's number encodings.
  if (shape != nullptr && conform(*shape, reply)) return reply;
  return std::unexpected(Texts(table.name).invalid_result(operation));
}

bool conform(const Shape& shape, json& value) {
  // null passes a nullable shape before its kind is looked at.
  if (shape.nullable && value.is_null()) return true;
  switch (shape.kind) {
    case Kind::Object:
      return conform_object(shape, value);
    case Kind::Array:
      return conform_array(shape, value);
    case Kind::String:
      return value.is_string() && (shape.test == nullptr || shape.test(value.get_ref<const std::string&>()));
    case Kind::OneOf:
      return value.is_string() &&
             std::find(shape.words.begin(), shape.words.end(), value.get_ref<const std::string&>()) !=
                 shape.words.end();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::True:
      return value.is_boolean() && value.get<bool>();
    case Kind::Integer: {
      const auto number = read(shape.reader, value);
      if (!number || !within(shape, *number)) return false;
      // The value is replaced by its re-encoded form, so a reply of 7.0 read by Integral53 becomes
      // the integer 7.
      value = encode(shape.encode, *number);
      return true;
    }
    case Kind::Number:
      if (!value.is_number()) return false;
      if (value.is_number_float() && !std::isfinite(value.get<double>())) return false;
      // Double turns an integer 3 into 3.0; AsRead leaves the value as it came.
      if (shape.encode == Encode::Double) value = value.get<double>();
      return true;
    case Kind::AnyOf:
      // Alternatives differ in JSON type or key set: one that fails has
      // rewritten nothing the next one reads.
      for (const Shape* alternative : shape.alternatives) {
        if (conform(*alternative, value)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace tovrin_mcp::families::engine
