#pragma once

// Tables of family calls: a request case gives the arguments and the payload
// text the browser receives (or the exact refusal); a reply case gives the
// browser's reply and the value the script receives (or the refusal).

#include "families/engine.hpp"
#include "families/family.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_mcp::families::test {

using json = nlohmann::json;

struct OperationCase {
  std::string_view name;
  std::uint8_t code;
  bool mutating;
};
// The family's operations are exactly these, in this order, with these codes
// and mutating flags.
void expect_operations(const engine::Table& table, std::span<const OperationCase> cases);

struct RequestCase {
  std::string_view operation;
  json arguments;
  // The compact payload text as encoded for the browser, or the refusal text.
  std::string expected;
};
void expect_requests(std::string_view family, std::span<const RequestCase> cases);

// The value for the script is the reply itself, rebuilt key for key.
inline const std::string kSame = "=";

struct ReplyCase {
  std::string_view operation;
  json reply;
  // The compact text of the value for the script, kSame, or the refusal text.
  std::string expected;
};
// Each reply passes through the number normalization every reply gets first.
void expect_replies(std::string_view family, std::span<const ReplyCase> cases);

// `value` with the member at the JSON pointer `pointer` set to `member`, or removed.
json with(json value, std::string_view pointer, json member);
json without(json value, std::string_view pointer);

// `n` bytes: `head` followed by as many `fill` bytes as needed.
std::string sized(std::size_t n, std::string_view head = {}, char fill = 'a');

}  // namespace tovrin_mcp::families::test
