// The stand-in in Chromium mode, end to end through the browser client:
// tabs are Chromium's page targets, pages come from the local test site,
// and every answer passes the client's strict decoders.

#include "dev_peer/chromium_support.hpp"

#include "browser/wire/cdp.hpp"
#include "browser/wire/upload.hpp"
#include "ipc/unique_fd.hpp"
#include "support/expected.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>

namespace tovrin_mcp::dev_peer::chromium::test {
namespace {

using browser::BrowserError;
using browser::cdp_target::Browser;
using browser::cdp_target::CloseScope;
using browser::cdp_target::Page;
using browser::cdp_target::Session;
using tovrin_mcp::test::error_of;

// Reads four bytes at `at` as a big-endian unsigned integer. The PNG checks use it on the header,
// where the standard puts the width at offset 16 and the height at 20.
std::uint32_t be32(const browser::Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// A result without targetInfos gives an empty list, and an entry without url gives an empty
// string, instead of throwing.
std::vector<std::string> page_target_urls(const Json& targets) {
  std::vector<std::string> urls;
  for (const auto& info : targets.value("targetInfos", Json::array())) {
    if (info.value("type", "") == "page") urls.push_back(info.value("url", ""));
  }
  return urls;
}

// A tab opened through the client is a Chromium page target. query_tabs with 1 must contain it,
// and with 2 must hold exactly it. Raw Target.getTargets shows its URL until close_tab; after that
// a second close reports TargetClosed.
TEST_F(ChromiumTest, TabsAreChromiumsPageTargets) {
  const auto tab = open("/index.html");
  EXPECT_EQ(tab.url, site().url("/index.html"));
  EXPECT_EQ(tab.title, "Test site");
  EXPECT_EQ(tab.generation, 1u);

  auto listed = run(client().query_tabs({}, 1));
  ASSERT_TRUE(listed) << listed.error();
  const auto mine =
      std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.tab == tab.tab; });
  ASSERT_NE(mine, listed->end());
  EXPECT_EQ(mine->url, tab.url);
  EXPECT_EQ(mine->title, "Test site");
  auto foreground = run(client().query_tabs({}, 2));
  ASSERT_TRUE(foreground) << foreground.error();
  ASSERT_EQ(foreground->size(), 1u);
  EXPECT_EQ((*foreground)[0].tab, tab.tab);

  // Chromium itself shows the same page, and no longer after the close.
  const auto scope = new_scope();
  const auto urls = page_target_urls(result_of(cdp(scope, Browser{}, "Target.getTargets")));
  EXPECT_NE(std::find(urls.begin(), urls.end(), tab.url), urls.end());
  ASSERT_TRUE(run(client().close_tab({}, tab.tab)));
  auto after = run(client().query_tabs({}, 1));
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::none_of(after->begin(), after->end(), [&](const auto& r) { return r.tab == tab.tab; }));
  const auto left = page_target_urls(result_of(cdp(scope, Browser{}, "Target.getTargets")));
  EXPECT_EQ(std::find(left.begin(), left.end(), tab.url), left.end());
  EXPECT_EQ(error_of(run(client().close_tab({}, tab.tab))), BrowserError::TargetClosed);
  cdp(scope, CloseScope{}, "");
}

TEST_F(ChromiumTest, EveryNavigationRaisesTheGeneration) {
  const auto tab = open("/index.html");
  struct Step {
    std::uint8_t kind;
    std::string path;
    std::string title;
    std::string url;
  };
  const std::vector<Step> steps{
      {1, "/links.html", "Links", "/links.html"},
      {2, "", "Test site", "/index.html"},
      {3, "", "Links", "/links.html"},
      {4, "", "Links", "/links.html"},
      // A redirect answered by the server is one document.
      {1, "/redirect?to=/form.html", "Sign up", "/form.html"},
      // So is a move within the document.
      {1, "/form.html#plan", "Sign up", "/form.html#plan"},
  };
  // Each step passes the generation the previous one returned and expects it raised by exactly
  // one, so from 1 the six steps end at 7. Steps without a path send an empty URL and land on the
  // pages the table lists.
  std::uint32_t generation = tab.generation;
  for (const auto& step : steps) {
    auto moved = run(client().commit_navigation({}, tab.tab, generation, step.kind, 3,
                                                step.path.empty() ? "" : site().url(step.path)));
    ASSERT_TRUE(moved) << "kind " << int(step.kind) << " " << step.path << ": " << moved.error();
    EXPECT_EQ(moved->generation, generation + 1);
    EXPECT_EQ(moved->title, step.title);
    EXPECT_EQ(moved->url, site().url(step.url));
    EXPECT_EQ(moved->level, 3);
    generation = moved->generation;
  }
  // The generation a caller saw last is the only one accepted.
  EXPECT_EQ(error_of(run(client().commit_navigation({}, tab.tab, generation - 1, 4, 3, ""))),
            BrowserError::DocumentChanged);
  const auto fresh = open("/index.html");
  // Kind 3 on a tab that was only just opened must fail, with any error.
  EXPECT_TRUE(error_of(run(client().commit_navigation({}, fresh.tab, 1, 3, 3, ""))));
  run(client().close_tab({}, tab.tab));
  run(client().close_tab({}, fresh.tab));
}

TEST_F(ChromiumTest, SnapshotShowsTheHeadingAndTheFormWithReferences) {
  const auto tab = open("/form.html");
  const auto full = snapshot(tab.tab, 1);
  EXPECT_EQ(full.title, "Sign up");
  EXPECT_NE(full.text.find("- heading \"Sign up\" [level=1]"), std::string::npos) << full.text;
  for (const auto* control : {"textbox \"Name\"", "textbox \"Email\"", "checkbox \"Newsletter\"",
                              "combobox \"Plan\"", "button \"Send\""}) {
    // Every listed control must carry a nonzero ref. ref_of returns 0 when the control is not
    // found.
    EXPECT_NE(ref_of(full.text, control), 0u) << control << " in\n" << full.text;
  }
  EXPECT_GE(full.reference_count, 5u);
  // The interactive mode lists the handles alone, numbered the same way.
  const auto interactive = snapshot(tab.tab, 1, 2);
  EXPECT_EQ(interactive.reference_count, full.reference_count);
  EXPECT_EQ(interactive.text.find("heading"), std::string::npos);
  EXPECT_EQ(ref_of(interactive.text, "button \"Send\""), ref_of(full.text, "button \"Send\""));
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, FillAndClickSubmitTheFormToTheSite) {
  const auto tab = open("/form.html");
  const auto shot = snapshot(tab.tab, 1);
  // The site serves every test of the program, so its posts are counted first and this test looks
  // only at the posts that come after.
  const std::size_t posted = site().posts().size();
  browser::act::Fill fill{{{ref_of(shot.text, "textbox \"Name\""), "Ada Lovelace"},
                           {ref_of(shot.text, "textbox \"Email\""), "ada@example.test"},
                           {ref_of(shot.text, "combobox \"Plan\""), "pro"}}};
  auto filled = run(client().act({}, tab.tab, 1, shot.snapshot_id, fill));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_FALSE(filled->navigated);
  // Fill and Check keep the document at generation 1. Only the Click submits the form and
  // navigates, which raises the generation to 2.
  EXPECT_EQ(filled->generation, 1u);
  auto checked = run(client().act({}, tab.tab, 1, shot.snapshot_id,
                                  browser::act::Check{ref_of(shot.text, "checkbox \"Newsletter\"")}));
  ASSERT_TRUE(checked) << checked.error();

  auto sent = run(client().act({}, tab.tab, 1, shot.snapshot_id,
                               browser::act::Click{ref_of(shot.text, "button \"Send\"")}));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(site().wait_for_posts(posted + 1));
  const auto fields = site().posts()[posted];
  EXPECT_EQ(fields.at("name"), "Ada Lovelace");
  EXPECT_EQ(fields.at("email"), "ada@example.test");
  EXPECT_EQ(fields.at("plan"), "pro");
  EXPECT_EQ(fields.at("news"), "yes");
  EXPECT_TRUE(sent->navigated);
  EXPECT_EQ(sent->generation, 2u);

  // The old snapshot's handles belong to the document that is gone.
  EXPECT_EQ(error_of(run(client().act({}, tab.tab, 2, shot.snapshot_id,
                                      browser::act::Click{ref_of(shot.text, "button \"Send\"")}))),
            BrowserError::StaleReference);
  auto thanks = run(client().read_content({}, tab.tab, 2, 2, 0, ""));
  ASSERT_TRUE(thanks) << thanks.error();
  EXPECT_NE(thanks->content.find("name: Ada Lovelace"), std::string::npos) << thanks->content;
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, ScreenshotIsAPngOfTheViewport) {
  const auto tab = open("/index.html");
  // The page's own innerWidth and innerHeight give the expected size. Asking for 4096x2048 must
  // still yield exactly the viewport, as source and as output.
  const Json size = evaluate_value(tab.tab, 1, "[innerWidth, innerHeight]");
  ASSERT_TRUE(size.is_array());
  const auto width = size[0].get<std::uint32_t>();
  const auto height = size[1].get<std::uint32_t>();

  browser::DevelopmentScreenshotRequest request;
  request.tab = tab.tab;
  request.generation = 1;
  request.width = 4096;
  request.height = 2048;
  request.format = 1;
  auto shot = run(client().development_screenshot({}, request));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->source_width, width);
  EXPECT_EQ(shot->source_height, height);
  EXPECT_EQ(shot->output_width, width);
  EXPECT_EQ(shot->output_height, height);
  ASSERT_GE(shot->image.size(), 24u);
  EXPECT_EQ(be32(shot->image, 16), width);
  EXPECT_EQ(be32(shot->image, 20), height);

  // Scaled down to half the width, keeping the aspect.
  auto half = run(client().screenshot_capture({}, tab.tab, 1, width / 2, 4096));
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->output_width, width / 2);
  EXPECT_EQ(be32(half->image, 16), half->output_width);
  EXPECT_EQ(be32(half->image, 20), half->output_height);

  // The same request is reused with format 2, a quality and annotations on. Only the first image
  // byte and the annotation count are checked.
  request.format = 2;
  request.quality = 80;
  request.annotate = true;
  auto annotated = run(client().development_screenshot({}, request));
  ASSERT_TRUE(annotated) << annotated.error();
  EXPECT_EQ(annotated->image[0], 0xFF);
  EXPECT_EQ(annotated->annotation_count, 3u);  // the three links
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, PdfIsAWholeDocument) {
  const auto tab = open("/links.html");
  // The first flag must come back as landscape. The file must start with "%PDF-1.", hold a page
  // object, and have its last "%%EOF" within the final 8 bytes.
  auto pdf = run(client().pdf_capture({}, tab.tab, 1, true, false, false));
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(pdf->landscape);
  const std::string text(pdf->pdf.begin(), pdf->pdf.end());
  EXPECT_TRUE(text.starts_with("%PDF-1."));
  EXPECT_NE(text.find("/Type /Page"), std::string::npos);
  EXPECT_NE(text.rfind("%%EOF"), std::string::npos);
  EXPECT_GT(text.rfind("%%EOF"), text.size() - 8);
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, EvaluateAnswersEachKindOfOutcome) {
  const auto tab = open("/form.html");
  EXPECT_EQ(evaluate_value(tab.tab, 1, "document.title"), "Sign up");
  // The promise is awaited, and its value is compared as JSON, where the order of keys does not
  // matter.
  EXPECT_EQ(evaluate_value(tab.tab, 1, "Promise.resolve({b: [1, true, null], a: 'x'})"),
            Json::parse(R"({"a": "x", "b": [1, true, null]})"));
  struct Case {
    std::string script;
    std::size_t outcome;  // the EvaluateOutcome alternative
    std::string message;
  };
  // The numbers are indexes into the outcome variant: 0 for both statements that return nothing, 2
  // for thrown errors (also one thrown after an await), and 3 for a cyclic object and for NaN.
  // Only the start of a thrown message is compared.
  const std::vector<Case> cases{
      {"return undefined;", 0, ""},
      {"const unused = 1;", 0, ""},
      {"throw new Error('boom');", 2, "Error: boom"},
      {"await Promise.resolve(); throw new Error('later');", 2, "Error: later"},
      {"const a = {}; a.self = a; return a;", 3, ""},
      {"return NaN;", 3, ""},
  };
  for (const auto& c : cases) {
    auto evaluated = run(client().evaluate({}, tab.tab, 1, c.script, 10000));
    ASSERT_TRUE(evaluated) << c.script << ": " << evaluated.error();
    EXPECT_EQ(evaluated->outcome.index(), c.outcome) << c.script;
    if (const auto* thrown = std::get_if<browser::EvaluateException>(&evaluated->outcome)) {
      EXPECT_TRUE(thrown->message.starts_with(c.message)) << thrown->message;
    }
  }
  // The tab never left generation 1, so 7 is refused with DocumentChanged.
  EXPECT_EQ(error_of(run(client().evaluate({}, tab.tab, 7, "1", 10000))), BrowserError::DocumentChanged);
  run(client().close_tab({}, tab.tab));
}

// A tab that a raw-CDP caller opens is listed at once, and its page loads
// bring the stand-in none of its own events; an operation on it attaches
// the stand-in first, and then sees the page.
TEST_F(ChromiumTest, ATabARawCdpCallerOpensIsListedAndServedOnDemand) {
  // A background tab is created and attached over raw CDP, then navigated through its session.
  const auto scope = new_scope();
  const std::string url = site().url("/index.html?opened-by-a-caller");
  const Json created = result_of(cdp(scope, Browser{}, "Target.createTarget",
                                     Json{{"url", "about:blank"}, {"newWindow", true}, {"background", true}}));
  const std::string target = created.at("targetId");
  const Json attached = result_of(cdp(scope, Browser{}, "Target.attachToTarget",
                                      Json{{"targetId", target}, {"flatten", true}}));
  const auto session = browser::cdp::parse_session_id(attached.at("sessionId").get<std::string>());
  ASSERT_TRUE(session);
  // Sums the peer's per-method counters of CDP events it received for itself. The sum must be the
  // same before and after the load, while query_tabs is polled until a tab with the new URL
  // appears.
  const auto own_events = [] {
    std::uint64_t sum = 0;
    for (const auto& [method, n] : world().chromium->cdp_counts().own_events) sum += n;
    return sum;
  };
  const std::uint64_t before = own_events();
  result_of(cdp(scope, Session{*session}, "Page.enable"));
  result_of(cdp(scope, Session{*session}, "Page.navigate", Json{{"url", url}}));
  std::optional<domain::TabRef> tab;
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] {
    auto listed = run(client().query_tabs({}, 1));
    if (!listed) return false;
    for (const auto& record : *listed) {
      if (record.url == url) tab = record.tab;
    }
    return tab.has_value();
  }));
  EXPECT_EQ(own_events(), before);
  // read_page on that tab must report the navigated URL and title.
  auto read = run(client().read_page({}, *tab));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->url, url);
  EXPECT_EQ(read->title, "Test site");
  cdp(scope, CloseScope{}, "");
  ASSERT_TRUE(run(client().close_tab({}, *tab)));
}

// A drain asked to wait for events answers with the first that come; one
// that finds none answers empty once its wait is over.
TEST_F(ChromiumTest, ADrainAskedToWaitAnswersWithTheEventsThatCome) {
  const auto tab = open("/index.html");
  const auto scope = new_scope();
  result_of(cdp(scope, Browser{}, "TovrinMcp.configureEvents", Json{{"methods", {"Network.requestWillBeSent"}}}));
  result_of(cdp(scope, Page{tab.tab}, "Network.enable"));
  // With waitMs 50 and nothing happening, the drain comes back with an empty events array.
  const Json empty = result_of(cdp(scope, Browser{}, "TovrinMcp.drainEvents", Json{{"max", 10}, {"waitMs", 50}}));
  EXPECT_TRUE(empty.at("events").empty());

  std::optional<browser::CdpSuccess> drained;
  // The second drain runs concurrently on the io context with a 10000 ms wait. The navigation
  // committed meanwhile gives it Network.requestWillBeSent to return.
  auto draining = [&]() -> asio::awaitable<void> {
    browser::CdpRequest request{"TovrinMcp.drainEvents", Browser{}, Json{{"max", 10}, {"waitMs", 10000}}, scope};
    // Declared inside the coroutine, so it lives in the coroutine frame until the call has
    // completed.
    const browser::CallContext ctx{};  // the call keeps a reference to it
    auto asking = client().raw_cdp(ctx, std::move(request));
    auto asked = co_await std::move(asking);
    if (asked) drained = std::move(*asked);
  };
  std::future<void> done = tovrin_mcp::test::start_on(world().io, draining());
  ASSERT_TRUE(run(client().commit_navigation({}, tab.tab, 1, 1, 3, site().url("/links.html"))));
  // done.get() blocks until the drain coroutine has finished, so drained is set before it is read.
  done.get();
  ASSERT_TRUE(drained.has_value());
  const Json batch = result_of(*drained);
  ASSERT_FALSE(batch.at("events").empty());
  EXPECT_EQ(batch.at("events").front().at("method"), "Network.requestWillBeSent");
  cdp(scope, CloseScope{}, "");
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, ScopeBuffersTheRealNetworkEventsOfANavigation) {
  const auto tab = open("/index.html");
  const auto scope = new_scope();
  // Both scopes configure the same methods, but only `scope` enables Network on the tab, so only
  // it buffers the navigation's events.
  const auto quiet = new_scope();
  const Json methods{{"methods", {"Network.requestWillBeSent", "Network.responseReceived"}}};
  result_of(cdp(scope, Browser{}, "TovrinMcp.configureEvents", methods));
  result_of(cdp(quiet, Browser{}, "TovrinMcp.configureEvents", methods));
  const auto enabled = cdp(scope, Page{tab.tab}, "Network.enable");
  result_of(enabled);
  // The raw call's result names the tab and generation it ran on.
  EXPECT_EQ(enabled.tab, tab.tab);
  EXPECT_EQ(enabled.generation, 1u);

  const std::string target = site().url("/links.html");
  ASSERT_TRUE(run(client().commit_navigation({}, tab.tab, 1, 1, 3, target)));
  Json request_sent;
  Json response;
  Json batch;
  // The events are Chromium's; they may still be on their way when the load is reported.
  ASSERT_TRUE(tovrin_mcp::test::eventually(
      [&] {
        batch = result_of(cdp(scope, Browser{}, "TovrinMcp.drainEvents", Json{{"max", 1000}}));
        // Each pass drains up to 1000 events and keeps the last event of each method whose URL is
        // the target. Passes repeat for up to 20 s until both are seen.
        for (const auto& event : batch.value("events", Json::array())) {
          const Json& params = event.at("params");
          if (event.at("method") == "Network.requestWillBeSent" && params.at("request").at("url") == target) {
            request_sent = event;
          }
          if (event.at("method") == "Network.responseReceived" && params.at("response").at("url") == target) {
            response = event;
          }
        }
        return !request_sent.is_null() && !response.is_null();
      },
      20s));
  EXPECT_EQ(response.at("params").at("response").at("status"), 200);
  // The two events are paired by requestId. dropped and remaining of the last batch must both be
  // 0.
  EXPECT_EQ(request_sent.at("params").at("requestId"), response.at("params").at("requestId"));
  EXPECT_TRUE(request_sent.at("sessionId").is_string());
  EXPECT_EQ(batch.at("dropped"), 0);
  EXPECT_EQ(batch.at("remaining"), 0);

  // Another scope enabled nothing, so got nothing; a closed scope's buffer goes with it.
  const Json none = result_of(cdp(quiet, Browser{}, "TovrinMcp.drainEvents", Json{{"max", 10}}));
  EXPECT_TRUE(none.at("events").empty());
  // TovrinMcp.limits answers. An unknown TovrinMcp method comes back as a protocol error whose
  // message contains "wasn't found".
  const auto limits = result_of(cdp(scope, Browser{}, "TovrinMcp.limits"));
  EXPECT_TRUE(limits.at("maxResponseBodyBytes").is_number());
  const auto missing = cdp(scope, Browser{}, "TovrinMcp.recordEverything");
  ASSERT_TRUE(std::holds_alternative<browser::CdpProtocolError>(missing.result));
  EXPECT_NE(std::get<browser::CdpProtocolError>(missing.result).message.find("wasn't found"),
            std::string::npos);
  cdp(scope, CloseScope{}, "");
  cdp(quiet, CloseScope{}, "");
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, SessionsLiveAndDieWithTheirScope) {
  const auto tab = open("/form.html");
  const auto scope = new_scope();
  // Target.getTargetInfo sent to the page gives the real target id, and a raw attach from the
  // browser target then yields a session of this scope.
  const auto targets = result_of(cdp(scope, Page{tab.tab}, "Target.getTargetInfo"));
  const std::string target_id = targets.at("targetInfo").at("targetId");
  const auto attached = result_of(
      cdp(scope, Browser{}, "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}));
  const auto session = browser::cdp::parse_session_id(attached.at("sessionId").get<std::string>());
  ASSERT_TRUE(session);
  const auto evaluated = cdp(scope, Session{*session}, "Runtime.evaluate",
                             Json{{"expression", "document.title"}, {"returnByValue", true}});
  EXPECT_EQ(result_of(evaluated).at("result").at("value"), "Sign up");
  // A call through the session still reports the tab it reached.
  EXPECT_EQ(evaluated.tab, tab.tab);
  // A protocol error of Chromium's comes back as it is.
  const auto refused = cdp(scope, Session{*session}, "Runtime.evaluate", Json{{"expression", 5}});
  EXPECT_TRUE(std::holds_alternative<browser::CdpProtocolError>(refused.result));

  // A session of a closed scope, or of a scope the stand-in never saw (one
  // that ran before it), is Chromium's own protocol error.
  cdp(scope, CloseScope{}, "");
  // Once the scope is closed, the same session id is refused both under that scope and under a
  // brand-new one, with the code and message Chromium itself gives.
  for (const auto& owner : {scope, new_scope()}) {
    const auto stale = cdp(owner, Session{*session}, "Runtime.evaluate", Json{{"expression", "1"}});
    const auto* error = std::get_if<browser::CdpProtocolError>(&stale.result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, -32001);
    EXPECT_EQ(error->message, "Session with given id not found.");
  }
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, WaitsForTextAndSelectorsAsThePageChanges) {
  const auto tab = open("/later.html");
  // Before the click, a 300 ms selector wait must end unsatisfied with elapsed_ms exactly 300.
  auto early =
      run(client().wait_for_condition({}, tab.tab, 1, browser::WaitCondition::Selector, 300, 0, "#ready"));
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(early->satisfied);
  EXPECT_EQ(early->elapsed_ms, 300u);

  const auto shot = snapshot(tab.tab, 1);
  ASSERT_TRUE(
      run(client().act({}, tab.tab, 1, shot.snapshot_id, browser::act::Click{ref_of(shot.text, "Show")})));
  // After Show is clicked, both the selector wait and the text wait must succeed without a
  // navigation, so the generation stays 1.
  for (const auto& [condition, needle] : std::vector<std::pair<browser::WaitCondition, std::string>>{
           {browser::WaitCondition::Selector, "#ready"}, {browser::WaitCondition::Text, "Ready now"}}) {
    auto found = run(client().wait_for_condition({}, tab.tab, 1, condition, 10000, 0, needle));
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->satisfied) << needle;
    EXPECT_EQ(found->generation, 1u);
  }
  // A Time wait with 50 inside a 1000 limit must report satisfied after at least 50 ms.
  auto slept = run(client().wait_for_condition({}, tab.tab, 1, browser::WaitCondition::Time, 1000, 50, ""));
  ASSERT_TRUE(slept) << slept.error();
  EXPECT_TRUE(slept->satisfied);
  EXPECT_GE(slept->elapsed_ms, 50u);

  // read_content with kind 4 must return exactly the one log line the page wrote, with item_count
  // 1.
  auto console = run(client().read_content({}, tab.tab, 1, 4, 0, ""));
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ(console->content, "[log] later loaded\n");
  EXPECT_EQ(console->item_count, 1u);
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, ContentIsReadInThePage) {
  const auto tab = open("/links.html");
  const std::string home = site().url("/index.html");
  struct Case {
    std::uint8_t kind;
    std::uint8_t options;
    std::string selector;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each case reads the links page with a kind, options and selector, then checks text that must
  // and must not appear. The 1/0 case leaves out link and image syntax. 1/6 includes them with
  // absolute URLs. The selector "ul" keeps only the list.
  const std::vector<Case> cases{
      {1, 0, "", {"# Links", "Some **important** text and a link home."}, {"](", "!["}},
      {1,
       6,
       "",
       {"[a link home](" + home + ")", "![Missing picture](" + site().url("/nothing.png") + ")"},
       {}},
      {2, 0, "", {"Links\n", "Some important text"}, {"#"}},
      {3, 0, "", {"[a link home](" + home + ")\n", "[Form](" + site().url("/form.html") + ")\n"}, {}},
      {3, 1, "ul", {"[Form]("}, {"a link home"}},
  };
  for (const auto& c : cases) {
    auto read = run(client().read_content({}, tab.tab, 1, c.kind, c.options, c.selector));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->header_text, "Links");
    // In every case header_text is the page title, and total_length equals the length of the
    // content returned.
    EXPECT_EQ(read->total_length, read->content.size());
    for (const auto& text : c.present)
      EXPECT_NE(read->content.find(text), std::string::npos) << text << " in\n" << read->content;
    for (const auto& text : c.absent)
      EXPECT_EQ(read->content.find(text), std::string::npos) << text << " in\n" << read->content;
  }
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, UploadedBytesReachTheSiteAndDownloadsComeBack) {
  const auto tab = open("/upload.html");
  const auto shot = snapshot(tab.tab, 1);
  const std::uint32_t input = ref_of(shot.text, "Attachment");
  ASSERT_NE(input, 0u) << shot.text;

  const std::string content = "line one\nline two\n";
  const std::string path = world().dir.path("notes.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(path) << content;
  ipc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto described = browser::upload::describe_file(fd.get(), "notes.txt");
  ASSERT_TRUE(described);
  // The same descriptor is described first and then moved into the body source, with
  // content.size(), the bytes just written, as its length.
  browser::UploadRequest request{{*described}, tab.tab, 1, shot.snapshot_id, input};
  std::vector<ipc::v7::actor::DescriptorBodySource::File> files;
  files.emplace_back(std::move(fd), content.size());
  auto body = ipc::v7::actor::DescriptorBodySource::create(std::move(files));
  ASSERT_TRUE(body);
  auto assigned = run(client().upload_assign({}, request, std::move(*body)));
  ASSERT_TRUE(assigned) << assigned.error();
  EXPECT_EQ(assigned->file_count, 1u);

  const std::size_t posted = site().posts().size();
  ASSERT_TRUE(run(client().act({}, tab.tab, 1, shot.snapshot_id,
                               browser::act::Click{ref_of(shot.text, "button \"Upload\"")})));
  ASSERT_TRUE(site().wait_for_posts(posted + 1));
  // The site must receive the file under its name and with exactly the bytes written.
  EXPECT_EQ(site().posts()[posted].at("file"), "notes.txt");
  EXPECT_EQ(site().posts()[posted].at("file.content"), content);

  const auto page = open("/download.html");
  const auto links = snapshot(page.tab, 1);
  // A download link on a second page is captured through its ref, and must return its file name
  // and exact contents.
  auto download =
      run(client().download_capture({}, page.tab, 1, links.snapshot_id, ref_of(links.text, "Report")));
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(download->file_name, "report.csv");
  EXPECT_EQ(std::string(download->data.begin(), download->data.end()), "name,score\nada,3\nbob,5\n");
  run(client().close_tab({}, tab.tab));
  run(client().close_tab({}, page.tab));
}

TEST_F(ChromiumTest, GroupsAndHistoryStayWithTheModelAndNameRealTabs) {
  const auto tab = open("/form.html");
  browser::TabGroupRequest create;
  create.kind = browser::TabGroupRequestKind::Create;
  // The group holds the real tab, and history, queried with 100, must contain a visit to the form
  // page titled Sign up.
  create.pages = {tab.tab};
  create.title = "Work";
  auto grouped = run(client().development_tab_groups({}, create));
  ASSERT_TRUE(grouped) << grouped.error();
  ASSERT_EQ(grouped->groups.size(), 1u);
  EXPECT_EQ(grouped->groups[0].tabs, std::vector<domain::TabRef>{tab.tab});

  auto history = run(client().history_query({}, 100));
  ASSERT_TRUE(history) << history.error();
  const auto visit = std::find_if(history->begin(), history->end(),
                                  [&](const auto& entry) { return entry.url == site().url("/form.html"); });
  ASSERT_NE(visit, history->end());
  EXPECT_EQ(visit->title, "Sign up");

  // A tab that closes in Chromium leaves its group too.
  ASSERT_TRUE(run(client().close_tab({}, tab.tab)));
  browser::TabGroupRequest list;
  // A value-initialised TabGroupRequest is sent as the listing request, and after the close no
  // group titled "Work" may remain.
  auto listed = run(client().development_tab_groups({}, list));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(std::none_of(listed->groups.begin(), listed->groups.end(),
                           [](const auto& g) { return g.title == "Work"; }));
}

TEST_F(ChromiumTest, TheSiteServesWhatBrowsersMeet) {
  const auto tab = open("/index.html");
  struct Case {
    std::string path;
    std::string title;
    std::string text;  // in the page's text
  };
  const std::vector<Case> cases{
      {"/chunked", "Chunked", "Paragraph 20"},
      {"/charset/latin1", "Caf\xC3\xA9", "Caf\xC3\xA9 cr\xC3\xA8me"},
      {"/charset/utf8", "Caf\xC3\xA9", "Caf\xC3\xA9 cr\xC3\xA8me"},
      {"/slow?ms=200", "Slow", "Slow page"},
      {"/redirect?to=/links.html&status=301", "Links", "Some important text"},
      {"/cookies/set?flavour=oat", "Cookie set", "set"},
      {"/cookies", "Cookies", "flavour=oat"},
      {"/robots.txt", "", "Disallow: /private/"},
      {"/sitemap-pages.xml", "", "/form.html"},
  };
  // One tab walks the site's special routes, each navigation passing the generation returned by
  // the one before. An empty title skips the title check. /cookies/set has to come before
  // /cookies, whose text shows the cookie set by the previous step.
  std::uint32_t generation = 1;
  for (const auto& c : cases) {
    auto moved = run(client().commit_navigation({}, tab.tab, generation, 1, 3, site().url(c.path)));
    ASSERT_TRUE(moved) << c.path << ": " << moved.error();
    generation = moved->generation;
    if (!c.title.empty()) {
      EXPECT_EQ(moved->title, c.title) << c.path;
    }
    auto text = run(client().read_content({}, tab.tab, generation, 2, 0, ""));
    ASSERT_TRUE(text) << c.path << ": " << text.error();
    EXPECT_NE(text->content.find(c.text), std::string::npos) << c.path << ":\n" << text->content;
  }
  run(client().close_tab({}, tab.tab));
}

TEST_F(ChromiumTest, DialogsBlockActsUntilAnswered) {
  const auto tab = open("/dialog.html");
  const auto shot = snapshot(tab.tab, 1);
  const browser::act::Click ask{ref_of(shot.text, "button \"Delete\"")};
  // Clicking Delete must report that a dialog opened.
  auto opened = run(client().act({}, tab.tab, 1, shot.snapshot_id, ask));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->dialog_opened);
  // The open dialog holds the page: what needs its scripts is refused until it is answered.
  EXPECT_EQ(error_of(run(client().act({}, tab.tab, 1, shot.snapshot_id, ask))), BrowserError::DialogPending);
  EXPECT_EQ(error_of(run(client().evaluate({}, tab.tab, 1, "1", 10000))), BrowserError::DialogPending);
  EXPECT_EQ(error_of(run(client().read_content({}, tab.tab, 1, 2, 0, ""))), BrowserError::DialogPending);
  // DialogAccept takes no snapshot id. After it the page records "yes", and a DialogDismiss that
  // follows, with no dialog left to answer, must fail.
  ASSERT_TRUE(run(client().act({}, tab.tab, 1, {}, browser::act::DialogAccept{})));
  EXPECT_EQ(evaluate_value(tab.tab, 1, "document.getElementById('answer').textContent"), "yes");
  EXPECT_TRUE(error_of(run(client().act({}, tab.tab, 1, {}, browser::act::DialogDismiss{}))));
  run(client().close_tab({}, tab.tab));
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::chromium::test
