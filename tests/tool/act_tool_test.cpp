// The act tool through the router: argument refusals, the reference check
// against the latest snapshot, a fill sent field by field, the retry of acts
// without references, and what the answer does to the page registry.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tool/page_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using browser::BrowserError;
using nlohmann::json;

class ActToolTest : public PageToolTest {
 protected:
  // Snapshot of page 1 at generation 5 with `references` handles, identity 3.
  void take_snapshot(std::uint32_t references = 4, boundary::PageId page = 1, std::uint32_t generation = 5) {
    std::string text;
    for (std::uint32_t i = 1; i <= references; ++i) text += "- textbox [ref=e" + std::to_string(i) + "]\n";
    browser_->answers.snapshot_ax.push(snapshot_answer(generation, text, references, 3));
    ASSERT_FALSE(is_error(call("snapshot", {{"page", page}})));
    browser_->clear_calls();
  }
};

TEST_F(ActToolTest, MalformedArgumentsByKind) {
  // Kinds agents use most: a protocol error.
  for (const json& arguments :
       {json{{"page", 1}, {"kind", "click"}}, json{{"page", 1}, {"kind", "fill"}, {"ref", "e1"}},
        json{{"page", 1}, {"kind", "type"}, {"ref", "e0"}, {"text", "x"}}}) {
    SCOPED_TRACE(arguments.dump());
    const auto outcome = call("act", arguments);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), invalid_tool_arguments());
  }
  // Others, unknown kinds and no kind: the structured shape failure.
  for (const json& arguments : {json{{"page", 1}, {"kind", "tap"}, {"ref", "e1"}},
                                json{{"page", 1}, {"kind", "drag"}, {"ref", "e1"}}, json{{"page", 1}}}) {
    SCOPED_TRACE(arguments.dump());
    const auto outcome = call("act", arguments);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(is_error(outcome));
    EXPECT_EQ(text_of(outcome), "unsupported act shape");
    ASSERT_TRUE(outcome->structured.has_value());
    EXPECT_EQ((*outcome->structured)["code"], "unsupported_act_shape");
    EXPECT_EQ((*outcome->structured)["kind"], arguments.value("kind", json(nullptr)));
  }
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(ActToolTest, ReferencesOutsideTheLatestSnapshotAreStaleWithoutABrowserCall) {
  // No snapshot on this connection yet.
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})), kStaleText);
  take_snapshot(4);
  for (const json& arguments :
       {json{{"page", 1}, {"kind", "click"}, {"ref", "e5"}},
        json{{"page", 1}, {"kind", "drag"}, {"ref", "e1"}, {"targetRef", "e9"}},
        json{{"page", 1},
             {"kind", "fill"},
             {"fields", {{{"ref", "e1"}, {"value", "a"}}, {{"ref", "e7"}, {"value", "b"}}}}}}) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_EQ(text_of(call("act", arguments)), kStaleText);
  }
  // The latest snapshot is of another page, even though page 2 had one before.
  bind(2, tab(2), 5);
  take_snapshot(4, 2);
  take_snapshot(4, 1);
  EXPECT_EQ(text_of(call("act", {{"page", 2}, {"kind", "click"}, {"ref", "e1"}})), kStaleText);
  // The page's generation moved since the snapshot.
  with_registry([](boundary::PageRegistry& r) { r.update_generation(1, 6); });
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})), kStaleText);
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(ActToolTest, AClickThatNavigatesRetiresTheSnapshot) {
  take_snapshot();
  auto moved = act_answer(6);
  moved.navigated = true;
  browser_->answers.act.push(moved);
  const auto outcome = call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e2"}});
  EXPECT_FALSE(is_error(outcome)) << text_of(outcome);
  EXPECT_EQ(browser_->calls().back().generation, 5u);
  EXPECT_EQ(browser_->asked().back(), "act kind=1 snapshot=3");
  EXPECT_EQ((*outcome->structured)["ref"], "e2");
  EXPECT_EQ(generation(1), 6u);
  EXPECT_FALSE(latest().has_value());
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e2"}})), kStaleText);
}

TEST_F(ActToolTest, AnOpenedDialogIsNotedInTheOutput) {
  take_snapshot();
  auto opened = act_answer(5);
  opened.dialog_opened = true;
  browser_->answers.act.push(opened);
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})),
            "action completed; browser dialog opened");
  browser_->answers.act.push(std::unexpected(BrowserError::DialogPending));
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "type"}, {"ref", "e1"}, {"text", "x"}})),
            "browser dialog is pending; resolve it before acting");
  browser_->answers.act.push(act_answer(5));
  EXPECT_FALSE(is_error(call("act", {{"page", 1}, {"kind", "dialog_accept"}})));
  EXPECT_EQ(browser_->asked().back(), "act kind=16 snapshot=0");
}

TEST_F(ActToolTest, AFillIsSentFieldByField) {
  take_snapshot();
  for (int i = 0; i < 3; ++i) browser_->answers.act.push(act_answer(5));
  const json fields = {
      {{"ref", "e1"}, {"value", "a"}}, {{"ref", "e3"}, {"value", "b"}}, {{"ref", "e1"}, {"value", "c"}}};
  const auto outcome = call("act", {{"page", 1}, {"kind", "fill"}, {"fields", fields}});
  EXPECT_FALSE(is_error(outcome)) << text_of(outcome);
  EXPECT_EQ(
      browser_->asked(),
      (std::vector<std::string>{"snapshot mode=1 depth=100", "act kind=3 fields=e1=a; snapshot=3",
                                "act kind=3 fields=e3=b; snapshot=3", "act kind=3 fields=e1=c; snapshot=3"}));
  EXPECT_EQ((*outcome->structured)["fieldsCompleted"], 3);
}

// Field 2 of 3 fails: field 1 is already in the page, field 3 is not sent,
// and the failure says how far the fill got; the registry is left alone.
TEST_F(ActToolTest, AFillFailingHalfWaySaysHowManyFieldsWereDone) {
  take_snapshot();
  browser_->answers.act.push(act_answer(5));
  browser_->answers.act.push(std::unexpected(BrowserError::Operation));
  const json fields = {
      {{"ref", "e1"}, {"value", "a"}}, {{"ref", "e2"}, {"value", "b"}}, {{"ref", "e3"}, {"value", "c"}}};
  const auto outcome = call("act", {{"page", 1}, {"kind", "fill"}, {"fields", fields}});
  EXPECT_TRUE(is_error(outcome));
  EXPECT_EQ(text_of(outcome),
            "browser operation failed (1 of 3 fill fields were completed before the failure)");
  EXPECT_EQ(*outcome->structured, (json{{"fieldsCompleted", 1}}));
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"act", "act"}));
  EXPECT_EQ(latest()->snapshot_id, snapshot_id(3));
  EXPECT_EQ(generation(1), 5u);

  // A failure on the first field has nothing to add.
  browser_->answers.act.push(std::unexpected(BrowserError::StaleReference));
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "fill"}, {"fields", fields}})), kStaleText);
}

TEST_F(ActToolTest, OnlyActsWithoutReferencesAreSentAgainAfterDocumentChanged) {
  browser_->answers.act.push(std::unexpected(BrowserError::DocumentChanged));
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 8)});
  browser_->answers.act.push(act_answer(8));
  EXPECT_FALSE(
      is_error(call("act", {{"page", 1}, {"kind", "scroll"}, {"direction", "down"}, {"amount", 300}})));
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"act", "query_tabs", "act"}));
  EXPECT_EQ(browser_->calls().back().generation, 8u);

  take_snapshot(4, 1, 8);
  browser_->answers.act.push(std::unexpected(BrowserError::DocumentChanged));
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})), kChangedText);
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"act"}));
  // The act was current, so the generation is forgotten for recovery.
  EXPECT_EQ(generation(1), std::nullopt);
}

TEST_F(ActToolTest, UnknownGenerationRecoveredOnlyForActsWithoutReferences) {
  take_snapshot();
  with_registry([](boundary::PageRegistry& r) { r.mark_generation_unknown(1); });
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "click"}, {"ref", "e1"}})), kUnknownPageText);
  browser_->answers.query_tabs.push(std::vector{tab_record(1, 5)});
  browser_->answers.act.push(act_answer(5));
  EXPECT_FALSE(is_error(call("act", {{"page", 1}, {"kind", "click_at"}, {"x", 10}, {"y", 20}})));
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"query_tabs", "act"}));
}

TEST_F(ActToolTest, FailureSettlement) {
  // StaleReference from the browser clears the record, so a valid reference
  // is refused next without asking the browser.
  take_snapshot();
  browser_->answers.act.push(std::unexpected(BrowserError::StaleReference));
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "hover"}, {"ref", "e1"}})), kStaleText);
  EXPECT_FALSE(latest().has_value());
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "hover"}, {"ref", "e1"}})), kStaleText);
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"act"}));

  // AuthorizationDenied reads as an unknown page and forgets the generation.
  take_snapshot();
  browser_->answers.act.push(std::unexpected(BrowserError::AuthorizationDenied));
  EXPECT_EQ(text_of(call("act", {{"page", 1}, {"kind", "focus"}, {"ref", "e1"}})), kUnknownPageText);
  EXPECT_EQ(generation(1), std::nullopt);
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
