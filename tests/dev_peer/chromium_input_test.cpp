// Acts on real pages: drags the page sees dropped, fills of every kind of
// field in one call, and input steps Chromium refuses reported as failures.

#include "dev_peer/chromium_support.hpp"

#include "support/expected.hpp"

namespace tovrin_mcp::dev_peer::chromium::test {
namespace {

using browser::BrowserError;
using tovrin_mcp::test::error_of;

// The drag page's log of what it saw.
constexpr std::string_view kLog = "document.getElementById('log').textContent";

// Acts on elements name the snapshot their handles come from; acts at
// coordinates name none.
domain::Bytes16 snapshot_for(const browser::Act& act, const domain::Bytes16& snapshot) {
  return std::holds_alternative<browser::act::Drag>(act) || std::holds_alternative<browser::act::Click>(act)
             ? snapshot
             : domain::Bytes16{};
}

TEST_F(ChromiumTest, DragAndDragAtDropWhereThePageSeesIt) {
  const auto tab = open("/drag.html");
  const auto shot = snapshot(tab.tab, 1);
  const browser::act::Drag by_reference{ref_of(shot.text, "button \"Card\""), ref_of(shot.text, "button \"Bin\"")};
  ASSERT_NE(by_reference.ref, 0u) << shot.text;
  ASSERT_NE(by_reference.target_ref, 0u) << shot.text;
  struct Case {
    browser::Act act;
    std::string logged;
  };
  // Each HTML drag three times over: it drops every time, not by chance.
  // The knob follows only moves made with the button held.
  const browser::act::DragAt by_points{70, 40, 390, 265};
  const std::vector<Case> cases{
      {by_reference, "dropped:card "}, {by_reference, "dropped:card "}, {by_reference, "dropped:card "},
      {by_points, "dropped:card "},    {by_points, "dropped:card "},    {by_points, "dropped:card "},
      {browser::act::DragAt{30, 370, 230, 370}, "knob:200px "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    evaluate_value(tab.tab, 1, std::string(kLog) + " = ''");
    auto dragged = run(client().act({}, tab.tab, 1, snapshot_for(cases[i].act, shot.snapshot_id), cases[i].act));
    ASSERT_TRUE(dragged) << dragged.error();
    EXPECT_EQ(evaluate_value(tab.tab, 1, std::string(kLog)), cases[i].logged);
  }
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, AnInputStepChromiumRefusesFailsTheAct) {
  const auto tab = open("/drag.html");
  const auto shot = snapshot(tab.tab, 1);
  const std::uint32_t card = ref_of(shot.text, "button \"Card\"");
  const std::uint32_t bin = ref_of(shot.text, "button \"Bin\"");
  struct Case {
    std::string method;
    browser::Act act;
  };
  const std::vector<Case> cases{
      {"Input.dispatchDragEvent", browser::act::Drag{card, bin}},
      {"Input.setInterceptDrags", browser::act::DragAt{70, 40, 390, 265}},
      {"Input.dispatchMouseEvent", browser::act::DragAt{30, 370, 230, 370}},
      {"Input.dispatchMouseEvent", browser::act::Click{bin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    world().chromium->fail_own_commands(c.method, 1);
    EXPECT_EQ(error_of(run(client().act({}, tab.tab, 1, snapshot_for(c.act, shot.snapshot_id), c.act))),
              BrowserError::Operation);
    world().chromium->fail_own_commands(c.method, 0);
    // No button is left held: the next drag drops.
    evaluate_value(tab.tab, 1, std::string(kLog) + " = ''");
    ASSERT_TRUE(run(client().act({}, tab.tab, 1, shot.snapshot_id, browser::act::Drag{card, bin})));
    EXPECT_EQ(evaluate_value(tab.tab, 1, std::string(kLog)), "dropped:card ");
  }
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, FillSetsEveryKindOfFieldInOneCall) {
  const auto tab = open("/fill.html");
  const auto shot = snapshot(tab.tab, 1);
  const auto ref = [&](std::string_view needle) {
    const std::uint32_t found = ref_of(shot.text, needle);
    EXPECT_NE(found, 0u) << needle << " in\n" << shot.text;
    return found;
  };
  const std::uint32_t nick = ref("textbox \"Nickname\"");
  const std::uint32_t terms = ref("checkbox \"Accept terms\"");
  const std::uint32_t tea = ref("radio \"Tea\"");
  const std::uint32_t size = ref("combobox \"Size\"");
  const std::uint32_t volume = ref("slider \"Volume\"");
  const std::string values =
      "[nick.value, terms.checked, tea.checked, coffee.checked, size.value, volume.value]";

  // A text, a checkbox, a radio, a select by an option's value (which wins
  // over another option's label) and a slider, which typing does not move.
  browser::act::Fill fill{{{nick, "Ada"}, {terms, "true"}, {tea, "true"}, {size, "Large"}, {volume, "7"}}};
  auto filled = run(client().act({}, tab.tab, 1, shot.snapshot_id, fill));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(evaluate_value(tab.tab, 1, values), Json::parse(R"(["Ada", true, true, false, "Large", "7"])"));
  const std::string events = evaluate_value(tab.tab, 1, "document.getElementById('events').textContent");
  for (const char* fired : {"input:nick", "input:terms", "change:terms", "input:tea", "change:tea", "input:size",
                            "change:size", "input:volume", "change:volume"}) {
    EXPECT_NE(events.find(fired), std::string::npos) << fired << " in " << events;
  }

  // A select by label, a checkbox turned off.
  fill = browser::act::Fill{{{size, "Medium"}, {terms, "false"}}};
  ASSERT_TRUE(run(client().act({}, tab.tab, 1, shot.snapshot_id, fill)));
  EXPECT_EQ(evaluate_value(tab.tab, 1, values), Json::parse(R"(["Ada", false, true, false, "m", "7"])"));

  // A value a field cannot take fails the fill before any field changes.
  for (const auto& refused : std::vector<browser::act::Fill>{
           {{{nick, "Bob"}, {terms, "maybe"}}},
           {{{nick, "Bob"}, {size, "Huge"}}},
           {{{nick, "Bob"}, {volume, "11"}}},
           {{{nick, "Bob"}, {tea, "false"}}},  // a radio is never turned off
       }) {
    EXPECT_EQ(error_of(run(client().act({}, tab.tab, 1, shot.snapshot_id, refused))), BrowserError::Operation);
  }
  EXPECT_EQ(evaluate_value(tab.tab, 1, "nick.value"), "Ada");
  run(client().close_tab({}, tab.tab));
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium::test
