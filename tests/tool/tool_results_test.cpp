/*
 * These tests check the text that `tool_failure_message` gives for every failure kind and the MCP
 * tool-result JSON that `mcp::to_json` builds from the success and failure helpers. A numeric kind
 * must map to the same text whether it comes as a raw byte or as a `BrokerError`. A success result
 * carries one text item, `structuredContent` only when that value is an object, and `isError`
 * false. A failure result has exactly one text item and `isError` true.
 */
#include "tool/tool_results.hpp"

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tovrin_mcp::tool {
namespace {

using broker::BrokerError;
using nlohmann::json;

// Expected text for several kinds (2, 9, 14, 30 and 32 to 35), compared by value, so any change to
// the wording must be made in every one of those rows.
const std::string kSession = "session is not authorized; reconnect the MCP server and call tabs list again";
// Generic fallback text for kinds 0, 6, 7 and 28, and for every byte from 36 to 255.
const std::string kFailed = "browser operation failed";

TEST(ToolFailureMessageTest, EveryKindHasItsFixedText) {
  // One row for each kind from 0 to 35. A new broker kind needs a row here, or the loop at the end
  // will expect it to fall back to kFailed.
  const std::pair<int, std::string> cases[] = {
      {0, kFailed},
      {1,
       "agent pairing is pending approval in the browser. Open \"Agent access\" in the browser, approve the "
       "pending agent, then restart or reconnect the MCP server."},
      {2, kSession},
      {3, "browser profile does not match the paired profile"},
      {4,
       "browser connection interrupted and operation outcome unknown; do not retry blindly. Snapshot the "
       "page before continuing."},
      {5, "development browser unavailable. Start the Tovrin MCP development build and retry."},
      {6, kFailed},
      {7, kFailed},
      {8, "target closed"},
      {9, kSession},
      {10, "navigation in progress; retry page read"},
      {11, "page changed during read; retry"},
      {12, "page read timed out"},
      {13, "browser rejected the URL"},
      {14, kSession},
      {15, "browser does not advertise this operation"},
      {16, "browser rejected this operation as unsupported"},
      {17, "browser resource limit exceeded"},
      {18, "browser dialog is pending; resolve it before acting"},
      {19, "browser rejected the selector"},
      {20, "navigation is unavailable for this page"},
      {21, "reference is stale; snapshot the page again before acting"},
      {22, "page id is stale or unknown; call tabs list and use a current page id"},
      {23, "request cancelled before completion"},
      {24, "browser operation deadline expired"},
      {25, "screenshot capture is unavailable for this page; retry after the page finishes loading"},
      {26, "browser rejected an unsafe download"},
      {27, "download was interrupted"},
      {28, kFailed},
      {29, "tool operation failed"},
      {30, kSession},
      {31, "tab is not authorized for this MCP session; call tabs list and use an authorized page"},
      {32, kSession},
      {33, kSession},
      {34, kSession},
      {35, kSession},
  };
  for (const auto& [kind, text] : cases) {
    // Tags each failure with the kind number, since the loop otherwise reports only the line.
    SCOPED_TRACE(kind);
    EXPECT_EQ(tool_failure_message(static_cast<std::uint8_t>(kind)), text);
    // Both overloads are checked on the same number, so the byte mapping and the `BrokerError`
    // mapping cannot drift apart.
    EXPECT_EQ(tool_failure_message(static_cast<BrokerError>(kind)), text);
  }
  // The browser client's cases under the same numbers.
  EXPECT_EQ(tool_failure_message(browser::BrowserError::Cancelled), "request cancelled before completion");
  // `BrowserError` values map by their own cases: `Cancelled` shares the broker's cancel text, and
  // `InvalidEvaluate` falls to the generic text.
  EXPECT_EQ(tool_failure_message(browser::BrowserError::InvalidEvaluate), kFailed);
  // Total: every value beyond the broker's cases.
  for (int kind = 36; kind <= 255; ++kind) {
    // The byte overload is total: an unknown kind still yields kFailed, never an empty or missing
    // message.
    EXPECT_EQ(tool_failure_message(static_cast<std::uint8_t>(kind)), kFailed) << kind;
  }
}

TEST(ToolResultTest, SuccessCarriesTextAndStructuredObject) {
  // The pair is text plus structured JSON. On the wire that becomes exactly three keys: a one-item
  // `content` array, `structuredContent`, and `isError`.
  const json wire = mcp::to_json(canonical_success({"opened page 3", {{"page", 3}}}));
  EXPECT_EQ(wire, (json{{"content", {{{"type", "text"}, {"text", "opened page 3"}}}},
                        {"structuredContent", {{"page", 3}}},
                        {"isError", false}}));
  // An empty text is still one text item.
  const json empty = mcp::to_json(canonical_success({"", json::object()}));
  EXPECT_EQ(empty["content"], (json{{{"type", "text"}, {"text", ""}}}));
  EXPECT_EQ(empty["structuredContent"], json::object());
}

// MCP allows only an object as structured content; anything else stays out
// of the result instead of making it invalid.
TEST(ToolResultTest, StructuredContentIsAlwaysAnObject) {
  // Null, array, string and number each drop `structuredContent`, while the text item and
  // `isError` false stay as they are.
  for (const json& value : {json(nullptr), json::array({1, 2}), json("text"), json(3)}) {
    SCOPED_TRACE(value.dump());
    const json wire = mcp::to_json(canonical_success({"out", value}));
    EXPECT_FALSE(wire.contains("structuredContent"));
    EXPECT_EQ(wire["isError"], false);
    EXPECT_EQ(wire["content"][0]["text"], "out");
  }
}

TEST(ToolResultTest, SuccessWithTextCopiesTheTextIntoTheObject) {
  // The result text is written under the `text` key. It replaces an existing value (here "old"
  // becomes "body") and is added when the key is absent.
  EXPECT_EQ(canonical_success_with_text({"body", {{"page", 1}, {"text", "old"}}}).structured,
            (json{{"page", 1}, {"text", "body"}}));
  EXPECT_EQ(canonical_success_with_text({"body", {{"page", 1}}}).structured,
            (json{{"page", 1}, {"text", "body"}}));
  // A non-object structured value leaves the optional empty instead of gaining a `text` key.
  EXPECT_FALSE(canonical_success_with_text({"body", json::array()}).structured.has_value());
}

TEST(ToolResultTest, FailureIsOneTextWithTheErrorFlag) {
  // Covers all three failure builders, including an empty message, so that an empty message still
  // produces one text item.
  for (const auto& result :
       {failure_message(""), failure_message_owned("limit broken"), tool_failure(BrokerError::UnknownPage)}) {
    const json wire = mcp::to_json(result);
    // Exactly two keys, so a failure never carries `structuredContent`.
    EXPECT_EQ(wire.size(), 2u) << wire.dump();  // content and isError, nothing else
    EXPECT_EQ(wire["isError"], true);
    ASSERT_EQ(wire["content"].size(), 1u);
    EXPECT_EQ(wire["content"][0]["type"], "text");
  }
  EXPECT_EQ(mcp::to_json(failure_message(""))["content"][0]["text"], "");
  // This is the same text as row 22 of the table above, so `tool_failure` goes through the same
  // mapping as `tool_failure_message`.
  EXPECT_EQ(mcp::to_json(tool_failure(BrokerError::UnknownPage))["content"][0]["text"],
            "page id is stale or unknown; call tabs list and use a current page id");
}

}  // namespace
}  // namespace tovrin_mcp::tool
