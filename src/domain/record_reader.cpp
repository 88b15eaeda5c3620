/*
 * Turns parsed nlohmann::json values into records and builds the failure texts for them, each in
 * the form "invalid type: ..., expected ..." or a similar fixed pattern. parse_noting_repeats
 * parses text while recording, as a JSON Pointer, each object key met again, since the parsed
 * object keeps one value per key. A Context carries those repeats and a pointer to the value being
 * read. read_fields enters each member or element before calling that field's reader and leaves
 * after it, so repeated_among matches repeats against the object currently being read. A record
 * comes from a Table of Fields, given either as a map of keys or as an array in field order.
 */
#include "domain/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "domain/utf8.hpp"

namespace tovrin_mcp::domain::record {
namespace {

using nlohmann::json;

// A finite double in plain decimal notation with the shortest digits that
// read back to it, never an exponent, and ".0" on an integral value:
// 2.5, 1000.0, 18446744073709552000.0, 0.0001.
std::string plain_decimal(double value) {
  // A failed conversion, which only a buffer too small could cause, yields "0.0".
  char buffer[32];
  // Shortest round-trip scientific form: 2.5 gives "2.5e+00", 1000.0 gives "1e+03" and 0.0001
  // gives "1e-04".
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "0.0";
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // Skips the 'e' and a '+' sign, which from_chars does not accept though it accepts '-'.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The mantissa without its point: "2.5" gives "25", while "1" stays "1".
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The point sits after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  // For 0.0001, digits "1" and exponent -4 give point -3, so "0." plus three zeros plus "1".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out.append(".0");
  } else {
    // For 2.5, digits "25" and point 1 give "2", ".", "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// A string as a debugging literal: in double quotes, with the quote, the
// backslash and control characters escaped.
std::string debug_literal(std::string_view text) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [&](unsigned code) {
    out.append("\\u{");
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (code >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    out.push_back('}');
  };
  // Works byte by byte; named escapes come first, then the numeric ones.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case 0:
        out.append("\\0");
        continue;
      default:
        break;
    }
    // DEL and the C0 controls that have no named escape.
    if (byte < 0x20 || byte == 0x7F) {
      hex_escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      hex_escape(static_cast<unsigned char>(text[i + 1]));  // a C1 control character
      ++i;
    } else {
      // All other bytes, including the rest of multi-byte UTF-8 sequences, are copied unchanged.
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // A single name gets no prefix, just "`a`"; an empty list gives an empty string.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// Accepts either of the library's integer kinds within T's range: 70000 as u16 gives "invalid
// value: integer `70000`, expected u16", and 1.0 fails as a type with "floating point `1.0`".
template <class T>
Result<T> read_unsigned(const json& value, std::string_view type) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value("integer `" + std::to_string(number) + "`", type));
    }
    return static_cast<T>(number);
  }
  // Only a signed integer gets here, since unsigned values already returned above.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::unexpected(invalid_value("integer `" + std::to_string(number) + "`", type));
    if (static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value("integer `" + std::to_string(number) + "`", type));
    }
    return static_cast<T>(number);
  }
  return std::unexpected(invalid_type(value, type));
}

// Adds one JSON Pointer token with '~' escaped as "~0" and '/' as "~1", so key "a/b" appends
// "/a~1b".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer.append("~0");
    } else if (c == '/') {
      pointer.append("~1");
    } else {
      pointer.push_back(c);
    }
  }
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

}  // namespace

// ---- Failure texts ---------------------------------------------------------

std::string describe(const json& value) {
  // Names the value's kind for the failure texts; objects, binary and discarded values are all
  // called "map".
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + plain_decimal(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_literal(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "map";
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// With keys a and b, key c gives "unknown field `c`, expected `a` or `b`".
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(keys);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

// ---- Repeated keys -----------------------------------------------------------

std::expected<ParsedText, std::string> parse_noting_repeats(std::string_view text) {
  // One frame per open object or array, pushed at its start and popped at its end.
  struct Frame {
    bool object = false;
    std::unordered_set<std::string> keys;  // of an object
    std::string key;                       // of an object: the member being read
    std::size_t index = 0;                 // of an array: the element being read
  };
  std::vector<Frame> frames;
  std::vector<RepeatedKey> repeated;
  // The pointer of the object on top of the stack, built from the frames below it: for
  // {"a":[{"x":1,"x":2}]} the repeated x belongs to "/a/0".
  auto pointer_of_top = [&frames] {
    std::string pointer;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      const Frame& frame = frames[i];
      append_pointer_token(pointer, frame.object ? frame.key : std::to_string(frame.index));
    }
    return pointer;
  };
  // A finished value or nested container advances the index of an enclosing array; in an object
  // the next key event sets the member instead.
  auto element_done = [&frames] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  // The depth argument is unused, and returning true keeps every value in the result.
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames.push_back(Frame{true, {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        frames.push_back(Frame{false, {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        Frame& top = frames.back();
        top.key = parsed.get_ref<const std::string&>();
        // Each extra occurrence of a key in the same object adds one entry with that object's
        // pointer.
        if (!top.keys.insert(top.key).second) repeated.push_back({pointer_of_top(), top.key});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Popping first lets the finished container count as one element of its parent.
        frames.pop_back();
        element_done();
        break;
      case json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    // The callback fills repeated during the parse, so it is moved in only after parse returns.
    ParsedText parsed{json::parse(text.data(), text.data() + text.size(), note), {}};
    parsed.repeated = std::move(repeated);
    return parsed;
  } catch (const json::exception& error) {
    std::string_view what = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::unexpected(std::string(what));
  }
}

// Records the pointer length before appending, so leave can cut back to exactly it: entering "a"
// and then 2 from empty gives "/a/2", and one leave gives "/a".
void Context::enter(std::string_view key) {
  if (!tracking()) return;
  marks_.push_back(pointer_.size());
  append_pointer_token(pointer_, key);
}

void Context::enter(std::size_t index) {
  if (!tracking()) return;
  marks_.push_back(pointer_.size());
  append_pointer_token(pointer_, std::to_string(index));
}

// Pairs with the last enter; without tracking both do nothing, so the marks stay balanced.
void Context::leave() {
  if (!tracking()) return;
  pointer_.resize(marks_.back());
  marks_.pop_back();
}

// Only repeats recorded for the object at the current pointer count, and the first such repeat in
// parse order with a listed key wins.
std::optional<std::string_view> Context::repeated_among(std::span<const std::string_view> keys) const {
  for (const RepeatedKey& repeat : repeated_) {
    if (repeat.object != pointer_) continue;
    for (std::string_view key : keys) {
      if (key == repeat.key) return key;
    }
  }
  return std::nullopt;
}

// ---- Values ------------------------------------------------------------------

Result<bool> read_bool(const json& value, Context&) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// All three widths share read_unsigned; the name passed is what the failure text expects.
Result<std::uint64_t> read_u64(const json& value, Context&) { return read_unsigned<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const json& value, Context&) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> read_u16(const json& value, Context&) { return read_unsigned<std::uint16_t>(value, "u16"); }

Result<std::string> read_string(const json& value, Context&) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Accepts any value as it is.
Result<json> read_any(const json& value, Context&) { return value; }

Result<std::vector<std::string>> read_string_list(const json& value, Context& context) {
  return read_list<std::string, read_string>(value, context);
}

// A unit variant is its name as a string or a one-key map with null: for names a and b, "b" and
// {"b": null} both give 1, and {"b": 3} fails with "invalid type: integer `3`, expected unit".
Result<std::size_t> read_variant(const json& value, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const json* content = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // An empty map fails here too.
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    name = &value.begin().key();
    content = &value.begin().value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != *name) continue;
    if (content != nullptr && !content->is_null()) return std::unexpected(invalid_type(*content, "unit"));
    return i;
  }
  return std::unexpected(unknown_variant(*name, names));
}

// ---- Records -------------------------------------------------------------------

std::optional<std::string> read_fields(const json& value, const Table& table, void* record, Context& context) {
  const std::span<const Field> fields = table.fields;
  // The keys for the texts that list them; records have a few dozen at most.
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const Field& field : fields) keys.push_back(field.key);

  // Repeats are checked before any field is read, and only when the context tracks them.
  if (value.is_object()) {
    if (context.tracking()) {
      if (auto repeated = context.repeated_among(keys)) return duplicate_field(*repeated);
    }
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Each member's key is looked up by a linear search through the fields.
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != it.key()) ++index;
      if (index == fields.size()) {
        // Depending on the table, an unknown key is skipped or ends the read.
        if (table.unknown == UnknownKeys::Ignore) continue;
        return unknown_field(it.key(), keys);
      }
      seen[index] = true;
      const Field& field = fields[index];
      // An Optional field given null counts as seen but its reader is not called; other fields get
      // null passed to their reader.
      if (field.presence == Presence::Optional && it.value().is_null()) continue;
      // The key is on the pointer only while its reader runs, so nested repeats are matched at the
      // right object.
      context.enter(it.key());
      auto failure = field.read(record, it.value(), context);
      context.leave();
      // The first failure returns at once and later members stay unread.
      if (failure) return failure;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Missing Required keys are reported in field order after all members are read.
      if (!seen[i] && fields[i].presence == Presence::Required) return missing_field(fields[i].key);
    }
    return std::nullopt;
  }

  // Elements match fields by position, and a short array passes if every missing field is not
  // Required: with a Required and b Optional, [1] is read but [] fails with "invalid length 0,
  // expected struct T with 2 elements".
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& field = fields[i];
      if (i >= value.size()) {
        if (field.presence != Presence::Required) continue;
        return invalid_length(i, struct_name(table.name) + " with " + std::to_string(fields.size()) + " elements");
      }
      const json& element = value[i];
      if (field.presence == Presence::Optional && element.is_null()) continue;
      context.enter(i);
      auto failure = field.read(record, element, context);
      context.leave();
      if (failure) return failure;
    }
    // Extra elements are found only after every field was read, so a field's own failure is
    // reported first.
    if (value.size() > fields.size()) return invalid_length(value.size(), "fewer elements in array");
    return std::nullopt;
  }

  // For example a string fails as "invalid type: string "x", expected struct T".
  return invalid_type(value, struct_name(table.name));
}

}  // namespace tovrin_mcp::domain::record
