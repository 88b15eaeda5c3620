/*
 * Shared drivers for the family tests. expect_operations compares a table with expected names,
 * one-based codes and mutating flags. expect_requests builds each request through the family
 * looked up by name, then encodes it for the wire and compares the body text or the error.
 * expect_replies normalizes each reply before checking it, so kSame compares against the
 * normalized dump. with, without and sized build the case inputs.
 */
#include "family_cases.hpp"

#include "browser/wire/families.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// Throws so that a misspelled family name stops the test instead of dereferencing an empty lookup
// result.
const Family& family_named(std::string_view family) {
  const auto found = find(family);
  if (!found) throw std::logic_error("no such family");
  return *found->family;
}

}  // namespace

void expect_operations(const engine::Table& table, std::span<const OperationCase> cases) {
  // ASSERT rather than EXPECT, so a size mismatch ends the test before the loop indexes past the
  // shorter side.
  ASSERT_EQ(table.operations.size(), cases.size()) << table.name;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const engine::Operation& operation = table.operations[i];
    SCOPED_TRACE(std::string(table.name) + "." + std::string(operation.name));
    EXPECT_EQ(operation.name, cases[i].name);
    EXPECT_EQ(i + 1, cases[i].code);
    EXPECT_EQ(operation.mutating, cases[i].mutating);
  }
}

void expect_requests(std::string_view family, std::span<const RequestCase> cases) {
  const auto found = find(family);
  ASSERT_TRUE(found);
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments.dump().substr(0, 200));
    // Yields either a built request or an error string; an error ends the case with a text
    // comparison.
    const auto built = found->family->request(c.operation, c.arguments);
    if (!built) {
      EXPECT_EQ(built.error(), c.expected);
      continue;
    }
    const auto encoded =
        browser::families::encode_request(found->id, built->mutating, built->operation, built->payload);
    // A built request must also encode; failing here stops the test.
    ASSERT_TRUE(encoded) << "the payload cannot be encoded";
    EXPECT_EQ(encoded->metadata[1], built->operation);
    EXPECT_EQ(std::string(encoded->body.begin(), encoded->body.end()), c.expected);
  }
}

void expect_replies(std::string_view family, std::span<const ReplyCase> cases) {
  const Family& target = family_named(family);
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.reply.dump().substr(0, 300));
    json reply = c.reply;
    // Runs before dump so that kSame holds the normalized text. For example, an endTime of 3.0
    // dumps as 3, and the family sees the same value.
    browser::families::normalize_integral_numbers(reply);
    const std::string same = reply.dump();
    const auto value = target.response(c.operation, std::move(reply));
    if (!value) {
      EXPECT_EQ(value.error(), c.expected);
      continue;
    }
    EXPECT_EQ(value->dump(), c.expected == kSame ? same : c.expected);
  }
}

// json_pointer indexing creates missing members on the way, so a new key such as "/zz" can be
// added as well as replaced.
json with(json value, std::string_view pointer, json member) {
  value[json::json_pointer(std::string(pointer))] = std::move(member);
  return value;
}

json without(json value, std::string_view pointer) {
  const json::json_pointer at{std::string(pointer)};
  // Erases the last pointer token from its parent; at() throws if the parent path does not exist.
  value.at(at.parent_pointer()).erase(at.back());
  return value;
}

std::string sized(std::size_t n, std::string_view head, char fill) {
  std::string text(head);
  text.resize(n, fill);
  return text;
}

}  // namespace tovrin_mcp::families::test
