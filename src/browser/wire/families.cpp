#include "browser/wire/families.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tovrin_mcp::browser::families {
namespace {

using json = nlohmann::json;
using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::refuse;

constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1

// Builds the document from parser events, refusing a container that would
// open a level beyond the limit. Refusing stops the parser at once, so an
// over-deep input never grows past the limit.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  json take() && { return std::move(root_); }

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return place(json(value)); }
  bool string(json::string_t& value) { return place(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }  // not part of JSON text

  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool key(json::string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const json::exception& /*error*/) {
    return false;
  }

 private:
  // Where the next value goes: the root, the open array, or the open
  // object's member named by the last key (replacing an earlier duplicate).
  json* slot(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool place(json&& value) {
    slot(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (open_.size() >= max_depth_) return false;
    // The pointer stays valid while the container is open: nothing is added
    // to its parent until it closes.
    open_.push_back(slot(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> open_;
  json::string_t key_;
};

bool valid_error_code(std::string_view code) {
  if (code.empty() || code.front() < 'a' || code.front() > 'z') return false;
  for (const char c : code) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::uint16_t operation_code(std::uint8_t family_id, bool mutating) {
  return domain::op::family_code(family_id, mutating);
}

std::uint32_t operation_class(bool mutating) {
  return domain::op::class_of(domain::op::family_code(0, mutating));
}

std::size_t nesting_depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_array() && !current->is_object()) continue;
    const std::size_t level = depth + 1;
    if (level > deepest) deepest = level;
    for (const json& child : *current) pending.emplace_back(&child, level);
  }
  return deepest;
}

Decoded<json> parse_json(ByteView text, std::size_t max_depth) {
  // The parser would skip a leading byte-order mark; JSON text allows only
  // whitespace around its value.
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) return refuse();
  BoundedBuilder builder(max_depth);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return refuse();
  return std::move(builder).take();
}

Decoded<std::string> compact_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    // A string that is not valid UTF-8 has no JSON text.
    return refuse();
  }
}

void normalize_integral_numbers(json& value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* current = pending.back();
    pending.pop_back();
    if (current->is_array() || current->is_object()) {
      for (json& child : *current) pending.push_back(&child);
      continue;
    }
    if (!current->is_number_float()) continue;
    const double number = current->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > kMaxExactInteger || std::trunc(number) != number)
      continue;
    if (number >= 0) {
      *current = static_cast<json::number_unsigned_t>(number);
    } else {
      *current = static_cast<json::number_integer_t>(number);
    }
  }
}

Decoded<tranche::EncodedRequest> encode_request(std::uint8_t family_id, bool /*mutating*/,
                                                std::uint8_t operation, const json& arguments) {
  if (family_id >= domain::op::kFamilyCount || operation == 0 || !arguments.is_object()) return refuse();
  if (nesting_depth(arguments) > kMaxArgumentDepth) return refuse();
  auto text = compact_text(arguments);
  if (!text || text->size() < kMinArgumentText || text->size() > kMaxArgumentText) return refuse();
  tranche::Writer header(kHeaderSize);
  header.u8(0).u8(operation).zeros(6);
  return tranche::EncodedRequest{std::move(header).take(), Bytes(text->begin(), text->end())};
}

Decoded<FamilyResponse> decode_response(ByteView metadata, ByteView body, std::uint8_t operation) {
  if (metadata.size() != kHeaderSize || body.size() > kMaxReplyBody) return refuse();
  const tranche::Fields f(metadata);
  const std::uint8_t status = f.u8(2);
  if (f.u8(0) != 0 || f.u8(1) != operation || status > 1 || !f.zero(3, 5)) return refuse();
  auto value = parse_json(body, kMaxReplyDepth);
  if (!value) return refuse();
  normalize_integral_numbers(*value);
  if (!value->is_object()) return refuse();
  if (status == 0) return FamilySuccess{std::move(*value)};

  if (value->size() != 2) return refuse();
  const auto code = value->find("code");
  const auto message = value->find("message");
  if (code == value->end() || message == value->end() || !code->is_string() || !message->is_string()) {
    return refuse();
  }
  FamilyError error{code->get<std::string>(), message->get<std::string>()};
  if (!valid_error_code(error.code)) return refuse();
  return error;
}

Decoded<PreparedRequest> prepare_request(std::uint8_t family_id, bool mutating, std::uint8_t operation,
                                         const json& arguments) {
  auto encoded = encode_request(family_id, mutating, operation, arguments);
  if (!encoded) return refuse();
  return prepare_request_as(
      PortOperation::BrowserFamilyWithDispatch,
      RequestForm{operation_code(family_id, mutating), 1, operation_class(mutating), mutating},
      std::move(encoded->metadata), std::move(encoded->body));
}

}  // namespace tovrin_mcp::browser::families
