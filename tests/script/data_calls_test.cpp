// History, bookmarks, extensions and profiles calls from scripts: the
// argument rules and their texts, the request each call sends, the values
// the script gets, and the run's count of calls in flight, over a real
// broker and a scripted browser that can hold its answer after the
// dispatch callback ran.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "broker_services.hpp"
#include "run_support.hpp"
#include "support/wait.hpp"
#include "browser/wire/bookmarks.hpp"
#include "browser/wire/history.hpp"
#include "script/host/bookmarks.hpp"
#include "script/host/extensions.hpp"
#include "script/host/history.hpp"
#include "script/host/profiles.hpp"
#include "script/host/router.hpp"
#include "script/run_state.hpp"
#include "support/fake_browser.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;
using broker::BrokerError;
using browser::BookmarkNode;
using browser::BookmarkNodeType;
using browser::BookmarkRef;
using browser::BookmarkRole;
using browser::BookmarksSuccess;
using browser::BrowserError;
using nlohmann::json;
using test::BrokerServices;
namespace bm = browser::bookmarks;
namespace host = script::host;

// terminal_error gives one of these texts when a run stops while a call of that family was
// dispatched but not answered. Only the bookmarks text adds advice, since a retry could repeat a
// change.
constexpr std::string_view kBookmarksUnknown =
    "browser.bookmarks outcome is unknown because the run ended after dispatch; search before retrying";
constexpr std::string_view kDeleteRangeUnknown =
    "browser.history.deleteRange outcome is unknown because the run ended after dispatch";
constexpr std::string_view kDeleteUrlUnknown =
    "browser.history.deleteUrl outcome is unknown because the run ended after dispatch";

// One refused argument set: the operation, its arguments and the exact text expected.
struct Refusal {
  std::string operation;
  json args;
  std::string text;
};

// As the browser client: the dispatch callback runs just before the request
// leaves; with the hold set, the answer then waits.
class DataBrowser final : public tovrin_mcp::test::FakeBrowser {
 public:
  // Every *_with_dispatch override pauses here. With hold set, each such call stops after its
  // dispatch callback ran and before it answers, until release().
  test::AnswerHold pause;
  // The counted requests that reached the browser.
  std::atomic<int> dispatched_requests{0};

  // Returns a copy taken under mutex_, so a test can read it while a run on another thread
  // records.
  std::vector<browser::HistorySearchRequest> searches() const {
    const std::lock_guard lock(mutex_);
    return searches_;
  }
  std::vector<std::string> deleted_urls() const {
    const std::lock_guard lock(mutex_);
    return urls_;
  }

  // The override counts the request and fires the dispatch callback before it pauses, so the run
  // treats the call as in flight while the answer is held. The answer then comes from the queued
  // answers, in order.
  browser::BrowserTask<browser::BookmarksOutcome> bookmarks_with_dispatch(
      const browser::CallContext& /*ctx*/, browser::BookmarksRequest /*request*/,
      browser::DispatchCallback dispatch) override {
    ++dispatched_requests;
    if (dispatch) dispatch();
    co_await pause.pause();
    co_return answers.bookmarks_with_dispatch.next("bookmarks_with_dispatch");
  }

  // The URL is recorded before dispatch and pause, so a test sees what was sent even when the call
  // is later dropped.
  browser::BrowserTask<void> history_delete_url_with_dispatch(const browser::CallContext& /*ctx*/,
                                                              browser::DeleteByUrl request,
                                                              browser::DispatchCallback dispatch) override {
    {
      const std::lock_guard lock(mutex_);
      urls_.push_back(request.url());
    }
    ++dispatched_requests;
    if (dispatch) dispatch();
    co_await pause.pause();
    co_return answers.history_delete_url_with_dispatch.next("history_delete_url_with_dispatch");
  }

  browser::BrowserTask<void> history_delete_range_with_dispatch(const browser::CallContext& /*ctx*/,
                                                                browser::PreviewToken /*token*/,
                                                                browser::DispatchCallback dispatch) override {
    ++dispatched_requests;
    if (dispatch) dispatch();
    co_await pause.pause();
    co_return answers.history_delete_range_with_dispatch.next("history_delete_range_with_dispatch");
  }

  // Searches take no dispatch callback, so a history read is never counted as in flight. The
  // request is kept so a test can check its fields.
  browser::BrowserTask<std::vector<browser::HistoryEntry>> history_search(
      const browser::CallContext& /*ctx*/, browser::HistorySearchRequest request) override {
    {
      const std::lock_guard lock(mutex_);
      searches_.push_back(request);
    }
    co_return answers.history_search.next("history_search");
  }

 private:
  mutable std::mutex mutex_;
  std::vector<browser::HistorySearchRequest> searches_;  // guarded by mutex_
  std::vector<std::string> urls_;                      // guarded by mutex_
};

// Runs each host call through host::dispatch on a one-thread io_context. A cancellation signal can
// drop the call the way a run that goes away would.
class DataCallTest : public ::testing::Test {
 protected:
  // Starts the call through the router; `loop_` runs it.
  void start(std::string family, std::string operation, json args, browser::CallContext call = {}) {
    // Clearing the previous result means a call that throws leaves outcome_ empty, and call()
    // reports it.
    outcome_.reset();
    ended_ = false;
    // The context lives in the fixture, not in a local, so it lasts as long as the loop may still
    // run the call.
    ctx_.emplace(HostCallContext{services_, state_, domain::Bytes16{1}, std::move(call)});
    asio::co_spawn(
        loop_, host::dispatch(*ctx_, HostCallRequest{std::move(family), std::move(operation), std::move(args)}),
        asio::bind_cancellation_slot(drop_.slot(), [this](std::exception_ptr error, HostOutcome result) {
          if (!error) outcome_.emplace(std::move(result));
          ended_ = true;
        }));
  }

  // run() returns once the call and all work it started have finished. restart() is needed before
  // the loop can run again for the next call.
  HostOutcome call(std::string family, std::string operation, json args, browser::CallContext call = {}) {
    start(std::move(family), std::move(operation), std::move(args), std::move(call));
    loop_.run();
    loop_.restart();
    if (!outcome_) {
      ADD_FAILURE() << "the call threw";
      return std::unexpected(std::string("threw"));
    }
    return std::move(*outcome_);
  }

  // The sum of the run's counters of dispatched calls with no answer yet, so 0 means nothing is in
  // flight.
  std::uint64_t counted() const {
    return state_->history_delete_url_dispatches + state_->history_delete_range_dispatches +
           state_->bookmark_dispatches + state_->family_dispatches;
  }

  // Members initialize in declaration order, so browser_ exists before services_ wraps it. A test
  // that replaces browser_ must also rebuild services_.
  std::shared_ptr<DataBrowser> browser_ = std::make_shared<DataBrowser>();
  std::shared_ptr<BrokerServices> services_ = std::make_shared<BrokerServices>(browser_);
  std::shared_ptr<RunState> state_ = RunState::create();
  asio::io_context loop_{1};
  asio::cancellation_signal drop_;
  std::optional<HostCallContext> ctx_;
  std::optional<HostOutcome> outcome_;
  bool ended_ = false;
};

// Builds a visible folder whose children are complete, with date_added 10. Its index is left at
// its default, which the result test expects to be 0.
BookmarkNode folder(std::int64_t id, std::int64_t parent, BookmarkRole role, std::string title) {
  BookmarkNode node;
  node.id = id;
  node.parent_id = parent;
  node.node_type = BookmarkNodeType::Folder;
  node.role = role;
  node.title = std::move(title);
  node.visible = true;
  node.children_complete = true;
  node.date_added = 10;
  return node;
}

// Builds a URL node titled "T" plus its id, so id 4 gives "T4", with dates 20 and 30. visible
// keeps its default, which the result tests expect to read as false.
BookmarkNode link(std::int64_t id, std::int64_t parent, std::uint32_t index, std::string url) {
  BookmarkNode node;
  node.id = id;
  node.parent_id = parent;
  node.index = index;
  node.title = "T" + std::to_string(id);
  node.url = std::move(url);
  node.date_added = 20;
  node.date_last_used = 30;
  return node;
}

// ---- History -------------------------------------------------------------------

TEST(HistoryArgumentsTest, RefusedArgumentsNameTheRule) {
  // One combined text covers startTime < endTime, the 0..8640000000000000 bound and maxResults
  // 1..=100, and several cases below share it.
  const std::string range =
      "browser.history.previewDeleteRange requires finite integer Unix milliseconds 0..8640000000000000 with "
      "startTime < endTime and maxResults 1..=100";
  const std::string token = "browser.history.deleteRange requires a 32-character lowercase hex previewToken";
  const std::string url = "browser.history.deleteUrl requires a canonical http or https URL";
  // maxResults 0 and 101 get the combined range text, while -1 and 65536 get the text for
  // maxResults alone, so these values are caught by a different check. A startTime one past the
  // largest int64 is refused as not being a timestamp.
  const std::vector<Refusal> cases = {
      {"search", json::array(), "browser SDK options must be an object"},
      {"search", json{{"query", "a"}, {"maxResults", 70000}}, "browser.history.search maxResults must be 1..=1000"},
      {"search", json{{"query", "a"}, {"limit", 5}}, "invalid browser.history.search arguments"},
      {"search", json{{"query", "a"}, {"startTime", 1.5}}, "startTime must be an integer Unix-millisecond timestamp"},
      {"search", json{{"query", "a"}, {"endTime", "5"}}, "endTime must be an integer Unix-millisecond timestamp"},
      {"search", json{{"query", "a"}, {"endTime", nullptr}}, "endTime must be an integer Unix-millisecond timestamp"},
      {"search", json{{"query", "a"}, {"startTime", 9223372036854775808ULL}},
       "startTime must be an integer Unix-millisecond timestamp"},
      {"previewDeleteRange", nullptr, "browser SDK options must be an object"},
      {"previewDeleteRange", json{{"startTime", 1}}, "browser.history.previewDeleteRange requires finite integer endTime"},
      {"previewDeleteRange", json{{"endTime", 1}}, "browser.history.previewDeleteRange requires finite integer startTime"},
      {"previewDeleteRange", json{{"startTime", 5}, {"endTime", 5}}, range},
      {"previewDeleteRange", json{{"startTime", -1}, {"endTime", 5}}, range},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 8640000000000001}}, range},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 5}, {"maxResults", 0}}, range},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 5}, {"maxResults", 101}}, range},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 5}, {"maxResults", -1}},
       "browser.history.previewDeleteRange maxResults must be 1..=100"},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 5}, {"maxResults", 65536}},
       "browser.history.previewDeleteRange maxResults must be 1..=100"},
      {"previewDeleteRange", json{{"startTime", 0}, {"endTime", 5}, {"x", 1}},
       "invalid browser.history.previewDeleteRange arguments"},
      {"deleteRange", json::object(), token},
      {"deleteRange", json{{"previewToken", ""}}, token},
      {"deleteRange", json{{"previewToken", 5}}, token},
      {"deleteRange", json{{"previewToken", std::string(32, 'A')}}, token},
      {"deleteRange", json{{"previewToken", std::string(31, 'a')}}, token},
      {"deleteRange", json{{"previewToken", std::string(32, '0')}}, token},
      {"deleteRange", json{{"previewToken", std::string(32, 'a')}, {"x", 1}},
       "invalid browser.history.deleteRange arguments"},
      {"deleteUrl", json{{"url", "https://a.test/"}, {"extra", 1}}, "browser.history.deleteUrl requires a URL string"},
      {"deleteUrl", json{{"url", 5}}, "browser.history.deleteUrl requires a URL string"},
      {"deleteUrl", json{{"url", "https://a.test"}}, url},
      {"deleteUrl", json{{"url", "HTTPS://a.test/"}}, url},
      {"deleteUrl", json{{"url", "https://A.test/"}}, url},
      {"deleteUrl", json{{"url", "ftp://a.test/"}}, url},
      {"deleteUrl", json{{"url", ""}}, url},
  };
  // Only the builder for the case's operation runs. If no builder matches, the text stays empty
  // and the comparison fails.
  for (const Refusal& c : cases) {
    std::string text;
    if (c.operation == "search") text = host::history_search_request(c.args).error();
    if (c.operation == "previewDeleteRange") text = host::history_preview_request(c.args).error();
    if (c.operation == "deleteRange") text = host::history_delete_range_request(c.args).error();
    if (c.operation == "deleteUrl") text = host::history_delete_url_request(c.args).error();
    EXPECT_EQ(text, c.text) << c.operation << " " << c.args.dump();
  }
}

TEST(HistoryArgumentsTest, AcceptedArgumentsBuildTheRequest) {
  struct Search {
    json args;
    std::string query;
    std::uint16_t max;
    std::optional<std::int64_t> start;
  };
  // With no arguments, query is "" and maxResults is 100. Values that are no count are ignored and
  // the defaults stay. 2000 passes here although 70000 is refused above, and a negative startTime
  // such as -7 is kept.
  const std::vector<Search> searches = {
      {json::object(), "", 100, std::nullopt},
      {json{{"query", "example"}}, "example", 100, std::nullopt},
      // Values that are no count are passed over; 2000 goes on to the encoder.
      {json{{"query", 5}, {"maxResults", "5"}}, "", 100, std::nullopt},
      {json{{"query", "q"}, {"maxResults", -3}}, "q", 100, std::nullopt},
      {json{{"query", "q"}, {"maxResults", 2000}, {"startTime", -7}}, "q", 2000, -7},
  };
  for (const Search& c : searches) {
    const auto request = host::history_search_request(c.args);
    ASSERT_TRUE(request) << c.args.dump();
    EXPECT_EQ(request->query, c.query);
    EXPECT_EQ(request->max_results, c.max);
    EXPECT_EQ(request->start, c.start);
  }
  // endTime exactly at the upper bound 8640000000000000 is accepted. maxResults falls back to 100.
  const auto preview = host::history_preview_request(json{{"startTime", 0}, {"endTime", 8640000000000000}});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->end_ms, 8640000000000000u);
  EXPECT_EQ(preview->max_results, 100);
  // The 32 hex digits become 16 bytes, two digits each: "01" gives byte 0 = 0x01 and the final
  // "ef" gives byte 15 = 0xef.
  const auto token = host::history_delete_range_request(json{{"previewToken", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)[0], 0x01);
  EXPECT_EQ((*token)[15], 0xef);
  EXPECT_TRUE(host::history_delete_url_request(json{{"url", "https://a.test/"}}));
}

TEST_F(DataCallTest, HistoryCallsAnswerTheirObjects) {
  // Judging by the expected JSON, the entry's fields come out as url, title, lastVisitTime,
  // visitCount and typedCount.
  browser_->answers.history_search.push(std::vector<browser::HistoryEntry>{{"https://example.com/", "Example", 5, 3, 1}});
  EXPECT_EQ(call("history", "search", json{{"query", "example"}}),
            HostOutcome(HostValue(json::array({json{{"url", "https://example.com/"},
                                                    {"title", "Example"},
                                                    {"lastVisitTime", 5},
                                                    {"visitCount", 3},
                                                    {"typedCount", 1}}}))));
  ASSERT_EQ(browser_->searches().size(), 1u);
  // The default maxResults of 100 is what reaches the browser.
  EXPECT_EQ(browser_->searches()[0].max_results, 100);

  browser::HistoryRangePreview preview;
  // Only byte 15 is set, so the token prints as 30 zeros and then "ab": each byte gives two
  // lowercase hex digits.
  preview.token[15] = 0xab;
  preview.start_ms = 1;
  preview.end_ms = 9;
  preview.expires_in_ms = 60000;
  preview.truncated = true;
  browser_->answers.history_preview_delete_range.push(preview);
  const auto answered = call("history", "previewDeleteRange", json{{"startTime", 1}, {"endTime", 9}});
  ASSERT_TRUE(answered && *answered);
  // entries is empty because the preview carried none. The host adds the semantics text itself.
  EXPECT_EQ(**answered, (json{{"previewToken", "000000000000000000000000000000ab"},
                              {"startTime", 1},
                              {"endTime", 9},
                              {"expiresInMs", 60000},
                              {"entries", json::array()},
                              {"truncated", true},
                              {"semantics", "matchingVisitsAtDeletion"}}));

  // A successful deleteUrl answers {acknowledged: true}. Once answered it is no longer counted, so
  // counted() reads 0.
  browser_->answers.history_delete_url_with_dispatch.push({});
  EXPECT_EQ(call("history", "deleteUrl", json{{"url", "https://a.test/"}}),
            HostOutcome(HostValue(json{{"acknowledged", true}})));
  EXPECT_EQ(browser_->deleted_urls(), std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(counted(), 0u);
}

TEST_F(DataCallTest, FailuresOfReadsUseTheBrokerTextAndOfDeletionsTheAgentText) {
  // The context is cancelled before the calls start, yet each call still reaches the fake and
  // answers the failure queued for it.
  auto cancellation = browser::BrowserCancellation::create();
  cancellation->cancel();
  const browser::CallContext cancelled{cancellation};
  // A read reports the plain text and records nothing, even when cancelled.
  browser_->answers.history_search.push(std::unexpected(BrowserError::Operation));
  EXPECT_EQ(call("history", "search", json{{"query", "q"}}, cancelled),
            std::unexpected(std::string("browser operation failed")));
  browser_->answers.history_preview_delete_range.push(std::unexpected(BrowserError::DeadlineExceeded));
  EXPECT_EQ(call("history", "previewDeleteRange", json{{"startTime", 1}, {"endTime", 9}}, cancelled),
            std::unexpected(std::string("browser operation deadline expired")));
  EXPECT_EQ(state_->browser_terminal(), 0);
  // A deletion records the kind with the run.
  browser_->answers.history_delete_range_with_dispatch.push(std::unexpected(BrowserError::DeadlineExceeded));
  // A failed deletion answers with the agent text from failure_text, which shows only the number
  // of the broker kind.
  EXPECT_EQ(call("history", "deleteRange", json{{"previewToken", std::string(32, 'f')}}, cancelled),
            std::unexpected(std::string("failure 24")));
  // The deletion's failure leaves browser_terminal non-zero, where the two failed reads left it at
  // 0.
  EXPECT_EQ(state_->browser_terminal(), 2);
  EXPECT_EQ(counted(), 0u);
}

// ---- Bookmarks -----------------------------------------------------------------

TEST(BookmarksArgumentsTest, RefusedArgumentsNameTheRule) {
  // The remove ids each break the rule in one way: a role alias, zero, a sign, an exponent, a
  // leading space, an empty string, a number instead of a string, and one past the largest int64.
  const std::string id_text = "browser.bookmarks.remove id must be a positive decimal bookmark ID string";
  // Operation names are matched exactly, so "GetTree" is unsupported. get refuses "root" with its
  // own text and points to getSubTree.
  const std::vector<Refusal> cases = {
      {"get", json::array(), "invalid browser.bookmarks arguments"},
      {"nosuch", json::object(), "unsupported browser SDK call: bookmarks.nosuch"},
      {"GetTree", json::object(), "unsupported browser SDK call: bookmarks.GetTree"},
      {"get", json{{"id", "1"}, {"options", json::object()}}, "invalid browser.bookmarks.get arguments"},
      {"getTree", json{{"id", "1"}}, "invalid browser.bookmarks.getTree arguments"},
      {"get", json{{"id", "root"}}, "browser.bookmarks.get does not accept root; use getSubTree"},
      {"get", json::object(), "browser.bookmarks.get id must be a positive decimal bookmark ID string or a role alias"},
      {"remove", json{{"id", "bookmarkBar"}}, id_text},
      {"remove", json{{"id", "0"}}, id_text},
      {"remove", json{{"id", "-5"}}, id_text},
      {"remove", json{{"id", "+5"}}, id_text},
      {"remove", json{{"id", "1e3"}}, id_text},
      {"remove", json{{"id", " 7"}}, id_text},
      {"remove", json{{"id", ""}}, id_text},
      {"remove", json{{"id", 12}}, id_text},
      {"remove", json{{"id", "9223372036854775808"}}, id_text},
      {"getTree", json{{"options", {{"maxDepth", 0}}}}, "browser.bookmarks.getTree maxDepth must be an integer 1..=32"},
      {"getTree", json{{"options", {{"maxDepth", 33}}}}, "browser.bookmarks.getTree maxDepth must be an integer 1..=32"},
      {"getTree", json{{"options", {{"maxNodes", 5001}}}},
       "browser.bookmarks.getTree maxNodes must be an integer 1..=5000"},
      {"getTree", json{{"options", {{"maxNodes", 2.5}}}},
       "browser.bookmarks.getTree maxNodes must be an integer 1..=5000"},
      {"getTree", json{{"options", {{"depth", 3}, {"zz", 1}}}},
       "browser.bookmarks.getTree options has unsupported field depth"},
      {"getTree", json{{"options", nullptr}}, "browser.bookmarks.getTree options must be an object"},
      {"getTree", json{{"options", json::array()}}, "browser.bookmarks.getTree options must be an object"},
      {"getSubTree", json{{"id", "x"}}, "browser.bookmarks.getSubTree id must be a positive decimal bookmark ID string or a role alias"},
      {"search", json::object(), "browser.bookmarks.search requires options"},
      {"search", json{{"options", {{"maxResults", 5}}}},
       "browser.bookmarks.search requires at least one of query, url or title"},
      {"search", json{{"options", {{"query", "q"}, {"maxResults", 1001}}}},
       "browser.bookmarks.search maxResults must be an integer 1..=1000"},
      {"search", json{{"options", {{"title", 5}}}}, "browser.bookmarks.search title must be a string"},
      {"create", json{{"options", {{"parentId", "root"}}}}, "browser.bookmarks.create parentId cannot be root"},
      {"create", json{{"options", {{"parentId", "0"}}}},
       "browser.bookmarks.create parentId must be a positive decimal bookmark ID string or a role alias"},
      {"create", json{{"options", {{"index", 4294967295}}}},
       "browser.bookmarks.create index must be an integer 0..=4294967294"},
      {"update", json{{"id", "3"}, {"changes", json::object()}}, "browser.bookmarks.update requires title or url"},
      {"update", json{{"id", "3"}}, "browser.bookmarks.update requires changes"},
      {"update", json{{"id", "other"}, {"changes", {{"title", "t"}}}},
       "browser.bookmarks.update id must be a positive decimal bookmark ID string"},
      {"move", json{{"id", "3"}, {"destination", json::object()}}, "browser.bookmarks.move requires parentId or index"},
      {"move", json{{"id", "3"}, {"destination", {{"parentId", "root"}}}},
       "browser.bookmarks.move parentId cannot be root"},
      {"removeTree", json{{"id", "3"}, {"options", json::object()}},
       "browser.bookmarks.removeTree requires options.expectedDescendants"},
      {"removeTree", json{{"id", "3"}, {"options", {{"expectedDescendants", 4294967296}}}},
       "browser.bookmarks.removeTree expectedDescendants must be an integer 0..=4294967295"},
      {"removeTree", json{{"id", "3"}, {"options", {{"expectedDescendants", -1}}}},
       "browser.bookmarks.removeTree expectedDescendants must be an integer 0..=4294967295"},
  };
  // Unlike history, bookmarks_request takes the operation name, so one builder covers every
  // bookmarks operation.
  for (const Refusal& c : cases) {
    const auto request = host::bookmarks_request(c.operation, c.args);
    ASSERT_FALSE(request) << c.operation << " " << c.args.dump();
    EXPECT_EQ(request.error(), c.text) << c.operation << " " << c.args.dump();
  }
}

TEST(BookmarksArgumentsTest, AcceptedArgumentsBuildTheRequest) {
  // With no options, getTree asks for the root with maxDepth 32 and maxNodes 2000.
  const auto tree = host::bookmarks_request("getTree", json::object());
  ASSERT_TRUE(tree);
  const auto& get_tree = std::get<bm::GetTree>(*tree);
  EXPECT_EQ(get_tree.node, BookmarkRef(BookmarkRole::Root));
  EXPECT_EQ(get_tree.max_depth, 32);
  EXPECT_EQ(get_tree.max_nodes, 2000);

  const json options{{"maxDepth", 3}, {"maxNodes", 5000}};
  const auto whole = host::bookmarks_request("getTree", json{{"options", options}});
  const auto root = host::bookmarks_request("getSubTree", json{{"id", "root"}, {"options", options}});
  ASSERT_TRUE(whole && root);
  const auto whole_sent = bm::encode_request(*whole);
  const auto root_sent = bm::encode_request(*root);
  ASSERT_TRUE(whole_sent && root_sent);
  // getTree and getSubTree("root") with the same options encode to identical metadata and body, so
  // both send the same request.
  EXPECT_EQ(whole_sent->metadata, root_sent->metadata);
  EXPECT_EQ(whole_sent->body, root_sent->body);

  const auto children = host::bookmarks_request("getChildren", json{{"id", "bookmarkBar"}});
  ASSERT_TRUE(children);
  EXPECT_EQ(std::get<bm::GetChildren>(*children).node, BookmarkRef(BookmarkRole::BookmarkBar));
  // Leading zeros are accepted, so "007" gives 7, while "+5" and " 7" are refused above.
  const auto padded = host::bookmarks_request("remove", json{{"id", "007"}});
  ASSERT_TRUE(padded);
  EXPECT_EQ(std::get<bm::Remove>(*padded).id, 7);

  const auto create = host::bookmarks_request("create", json{{"options", {{"title", "t"}}}});
  ASSERT_TRUE(create);
  // create without parentId goes under the Other role, and url stays unset.
  EXPECT_EQ(std::get<bm::Create>(*create).parent, BookmarkRef(BookmarkRole::Other));
  EXPECT_FALSE(std::get<bm::Create>(*create).url);

  const auto move = host::bookmarks_request("move", json{{"id", "5"}, {"destination", {{"index", 0}}}});
  ASSERT_TRUE(move);
  // A move that names only index keeps parent unset. Index 0 is allowed.
  EXPECT_FALSE(std::get<bm::Move>(*move).parent);
  EXPECT_EQ(std::get<bm::Move>(*move).index, 0u);

  const auto search = host::bookmarks_request("search", json{{"options", {{"url", "x"}}}});
  ASSERT_TRUE(search);
  // search's maxResults defaults to 100.
  EXPECT_EQ(std::get<bm::Search>(*search).max_results, 100);

  const auto remove_tree =
      host::bookmarks_request("removeTree", json{{"id", "5"}, {"options", {{"expectedDescendants", 0}}}});
  ASSERT_TRUE(remove_tree);
  // expectedDescendants 0 is accepted, the lower end of 0..=4294967295.
  EXPECT_EQ(std::get<bm::RemoveTree>(*remove_tree).expected_descendants, 0u);
}

TEST(BookmarksResultTest, NodesTreesAndCountsHaveTheirKeys) {
  BookmarksSuccess reply;
  // The reply is a flat list with each parent before its children. bookmarks_result nests them by
  // parent_id.
  reply.nodes = {folder(0, 0, BookmarkRole::Root, ""), folder(1, 0, BookmarkRole::BookmarkBar, "Bar"),
                 link(4, 1, 0, "https://a.test/")};
  reply.nodes[1].child_count = 1;
  reply.descendants = 2;
  const auto tree = host::bookmarks_result(bm::GetTree{BookmarkRole::Root, 32, 2000}, reply);
  ASSERT_TRUE(tree);
  const json expected_link{{"id", "4"},         {"parentId", "1"}, {"index", 0},          {"type", "url"},
                           {"title", "T4"},     {"url", "https://a.test/"},             {"dateAdded", 20},
                           {"dateLastUsed", 30}, {"managed", false}, {"visible", false}};
  const json expected_bar{{"id", "1"},          {"parentId", "0"},      {"index", 0},     {"type", "folder"},
                          {"role", "bookmarkBar"}, {"title", "Bar"},    {"dateAdded", 10}, {"childCount", 1},
                          {"managed", false},   {"visible", true},      {"childrenComplete", true},
                          {"children", json::array({expected_link})}};
  // The top node has no parentId key and alone carries descendants, here 2 from the reply.
  const json expected_root{{"id", "0"},           {"index", 0},          {"type", "folder"}, {"role", "root"},
                           {"title", ""},         {"dateAdded", 10},     {"childCount", 0},  {"managed", false},
                           {"visible", true},     {"childrenComplete", true},
                           {"children", json::array({expected_bar})},   {"descendants", 2}};
  // getTree wraps the tree in nodes and reports the reply's truncated flag, false by default.
  EXPECT_EQ(*tree, (json{{"nodes", json::array({expected_root})}, {"truncated", false}}));

  json plain_link = expected_link;
  // get answers the single node object itself, with no wrapper.
  EXPECT_EQ(host::bookmarks_result(bm::Get{4}, BookmarksSuccess{{reply.nodes[2]}, 0, false}), plain_link);
  // search wraps its nodes as a flat list and passes the truncated flag on.
  EXPECT_EQ(host::bookmarks_result(bm::Search{"a", {}, {}, 100}, BookmarksSuccess{{reply.nodes[2]}, 0, true}),
            (json{{"nodes", json::array({plain_link})}, {"truncated", true}}));
  // removeTree answers only the count of removed nodes, taken from descendants (4).
  EXPECT_EQ(host::bookmarks_result(bm::RemoveTree{1, 3}, BookmarksSuccess{{}, 4, false}), (json{{"removed", 4}}));

  const std::string invalid = "browser.bookmarks returned an invalid result";
  // An update reply with no node has nothing to answer and is refused as invalid.
  EXPECT_EQ(host::bookmarks_result(bm::Update{4, "t", {}}, BookmarksSuccess{}), std::unexpected(invalid));
  // A node whose parent comes later forms no tree.
  BookmarksSuccess unordered;
  // Node 4 names parent 5, which comes after it in the list, so no tree can be built.
  unordered.nodes = {folder(1, 0, BookmarkRole::BookmarkBar, ""), link(4, 5, 0, "https://a.test/"),
                     folder(5, 1, BookmarkRole::None, "")};
  EXPECT_EQ(host::bookmarks_result(bm::GetTree{BookmarkRef(std::int64_t{1}), 32, 2000}, unordered),
            std::unexpected(invalid));
}

// Each refusal kind has its own "bookmarks.*" text. A browser failure becomes failure_text of its
// broker kind, so its text shows only the kind's number.
TEST_F(DataCallTest, BookmarksOutcomesAreOneText) {
  struct Case {
    browser::BrowserResult<browser::BookmarksOutcome> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {browser::BookmarkRefusal::FolderNotEmpty, "bookmarks.folderNotEmpty: folder is not empty; use removeTree"},
      {browser::BookmarkRefusal::NotFound, "bookmarks.notFound: bookmark not found"},
      {browser::BookmarkRefusal::NotABookmark, "bookmarks.notABookmark: a URL can only be set on a bookmark, not a folder"},
      {std::unexpected(BrowserError::Unavailable), "failure 5"},
      {std::unexpected(BrowserError::TransportOutcomeUnknown), "failure 4"},
  };
  for (const Case& c : cases) {
    browser_->answers.bookmarks_with_dispatch.push(c.answer);
    // The answers are queued one per call, so each remove takes the next case's answer.
    EXPECT_EQ(call("bookmarks", "remove", json{{"id", "4"}}), std::unexpected(c.text));
  }
  EXPECT_EQ(counted(), 0u);
}

// The first three pass the host's checks but fail encoding, with an empty query, a URL without its
// trailing slash and a NUL in the title, so they get the encoder's text. "-1" is already refused
// by the id rule.
TEST_F(DataCallTest, ArgumentsTheEncoderRefusesAreNeverSent) {
  const std::vector<Refusal> cases = {
      {"search", json{{"options", {{"query", ""}}}},
       "browser.bookmarks.search arguments are invalid: check string lengths, NUL bytes and canonical http or https URLs"},
      {"create", json{{"options", {{"url", "https://a.test"}}}},
       "browser.bookmarks.create arguments are invalid: check string lengths, NUL bytes and canonical http or https URLs"},
      {"update", json{{"id", "4"}, {"changes", {{"title", std::string("a\0b", 3)}}}},
       "browser.bookmarks.update arguments are invalid: check string lengths, NUL bytes and canonical http or https URLs"},
      {"get", json{{"id", "-1"}}, "browser.bookmarks.get id must be a positive decimal bookmark ID string or a role alias"},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(call("bookmarks", c.operation, c.args), std::unexpected(c.text)) << c.operation;
  }
  // Once the services report restricted, bookmarks calls are refused before anything is built or
  // sent.
  services_->open = false;
  EXPECT_EQ(call("bookmarks", "getTree", json::object()),
            std::unexpected(std::string("browser.bookmarks is available only in unrestricted development")));
  // No case reached the fake, so nothing was dispatched or counted.
  EXPECT_EQ(browser_->dispatched_requests, 0);
  EXPECT_EQ(counted(), 0u);
}

// ---- Extensions and profiles ---------------------------------------------------

TEST_F(DataCallTest, ExtensionArgumentsAreCheckedExactly) {
  // Most extension refusals share one text. Only a missing expectedId or expectedSha256 gets its
  // own.
  const std::string invalid = "invalid browser.extensions arguments or operation";
  const std::string sha(64, 'a');
  const std::string id(32, 'a');
  // installPacked with neither expected field names expectedId. loadUnpacked refuses
  // expectedSha256 as an unknown field, and reload is refused outright.
  const std::vector<Refusal> cases = {
      {"list", json{{"x", 1}}, invalid},
      {"list", json{{"args", {1}}}, invalid},
      {"developerModeGet", nullptr, invalid},
      {"developerModeSet", json{{"enabled", "yes"}}, invalid},
      {"developerModeSet", json{{"args", {true, false}}}, invalid},
      {"enable", json{{"id", id}, {"force", true}}, invalid},
      {"disable", json{{"id", 5}}, invalid},
      {"installPacked", json{{"file", "/x.crx"}, {"expectedId", id}}, "browser.extensions expectedSha256 is required"},
      {"installPacked", json{{"file", "/x.crx"}}, "browser.extensions expectedId is required"},
      {"installPacked", json{{"file", 5}, {"expectedId", id}, {"expectedSha256", sha}}, invalid},
      {"installPacked", json{{"file", "/x.crx"}, {"expectedId", id}, {"expectedSha256", sha}, {"x", 1}}, invalid},
      {"loadUnpacked", json{{"folder", "/ext"}, {"expectedId", id}, {"expectedSha256", sha}}, invalid},
      {"loadUnpacked", json{{"folder", "/ext"}}, "browser.extensions expectedId is required"},
      {"reload", json{{"id", id}}, invalid},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(call("extensions", c.operation, c.args), std::unexpected(c.text)) << c.operation << " " << c.args.dump();
  }
  EXPECT_EQ(call("profiles", "list", json{{"x", 1}}),
            std::unexpected(std::string("invalid browser.profiles arguments or operation")));
  EXPECT_EQ(call("profiles", "get", json::object()),
            std::unexpected(std::string("invalid browser.profiles arguments or operation")));
  // The fake saw no operation at all, not only no dispatched one.
  EXPECT_TRUE(browser_->operations().empty());
  EXPECT_EQ(browser_->dispatched_requests, 0);
}

// extension_failure maps an operation and a broker kind to a text without touching the browser.
TEST(ExtensionFailureTest, EachOperationExplainsItsOwnKinds) {
  struct Case {
    std::string operation;
    BrokerError kind;
    std::string text;
  };
  // Operation and AuthorizationDenied get explanations specific to installPacked, loadUnpacked and
  // disable. The other pairs shown fall back to "failed: " followed by the general text of the
  // kind.
  const std::vector<Case> cases = {
      {"installPacked", BrokerError::Operation,
       "browser.extensions.installPacked failed: the file's SHA-256 does not match expectedSha256, or it could not "
       "be staged"},
      {"installPacked", BrokerError::AuthorizationDenied,
       "browser.extensions.installPacked refused: expectedId is already installed (installPacked never updates), or "
       "the package failed CRX verification or install checks"},
      {"loadUnpacked", BrokerError::Operation,
       "browser.extensions.loadUnpacked failed: the folder did not load as an extension with expectedId. Check "
       "manifest.json and the files it references, and that expectedId is the folder's unpacked id"},
      {"loadUnpacked", BrokerError::AuthorizationDenied,
       "browser.extensions.loadUnpacked refused: developer mode must be on "
       "(browser.extensions.developerMode.set(true)), and expectedId must not belong to a packed, component or "
       "policy-managed extension. An installed unpacked copy is reloaded in place"},
      {"disable", BrokerError::AuthorizationDenied,
       "browser.extensions.disable refused: the id is unknown, policy forbids the change, a permission increase "
       "needs user confirmation, or a failed reload left it disabled. Fix an unpacked extension's folder and call "
       "browser.extensionsManage.reload(id)"},
      {"enable", BrokerError::Operation, "browser.extensions.enable failed: browser operation failed"},
      {"loadUnpacked", BrokerError::Unsupported,
       "browser.extensions.loadUnpacked failed: browser does not advertise this operation"},
      {"installPacked", BrokerError::TabRefused,
       "browser.extensions.installPacked failed: tab is not authorized for this session"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::extension_failure(c.operation, c.kind), c.text);
}

TEST_F(DataCallTest, ExtensionsAndProfilesAnswerTheirShapes) {
  const std::string id(32, 'b');
  // An entry answers as id, state and userModifiable. Blocklisted is written in camel case as
  // "blocklisted".
  browser_->answers.extensions_list.push(browser::ExtensionsSuccess{
      {{id, true, browser::ExtensionState::Blocklisted}}});
  EXPECT_EQ(call("extensions", "list", json::object()),
            HostOutcome(HostValue(json::array({json{{"id", id}, {"state", "blocklisted"}, {"userModifiable", true}}}))));
  browser_->answers.developer_mode_set.push(true);
  EXPECT_EQ(call("extensions", "developerModeSet", json{{"enabled", true}}), HostOutcome(HostValue(json(true))));
  browser_->answers.extension_state_mutation.push({});
  // A successful enable answers null.
  EXPECT_EQ(call("extensions", "enable", json{{"id", id}}), HostOutcome(HostValue(json(nullptr))));
  browser_->answers.load_unpacked.push(browser::InstallResult{id, true, true, browser::ExtensionState::Disabled});
  EXPECT_EQ(call("extensions", "loadUnpacked", json{{"folder", "/ext"}, {"expectedId", id}}),
            HostOutcome(HostValue(
                json{{"enabled", false}, {"id", id}, {"installType", "unpacked"}, {"state", "disabled"}})));
  browser_->answers.install_packed.push(std::unexpected(BrowserError::AuthorizationDenied));
  EXPECT_EQ(call("extensions", "installPacked",
                 json{{"file", "/x.crx"}, {"expectedId", id}, {"expectedSha256", std::string(64, 'c')}}),
            std::unexpected(host::extension_failure("installPacked", BrokerError::AuthorizationDenied)));
  // developerModeGet's failure keeps the broker's text for the kind; it gets no explanation from
  // extension_failure.
  browser_->answers.developer_mode_get.push(std::unexpected(BrowserError::Unavailable));
  EXPECT_EQ(call("extensions", "developerModeGet", json::object()),
            std::unexpected(std::string("browser is unavailable before a request was sent")));

  // Profile ids print as 32 lowercase hex digits, so byte 15 = 1 gives a trailing "01" and byte 0
  // = 0xfe a leading "fe".
  browser::ProfileRecord bound{true, true, {}};
  bound.id[15] = 1;
  browser::ProfileRecord other{false, false, {}};
  other.id[0] = 0xfe;
  browser_->answers.profiles_list.push(std::vector<browser::ProfileRecord>{bound, other});
  EXPECT_EQ(call("profiles", "list", json::object()),
            HostOutcome(HostValue(json::array(
                {json{{"bound", true}, {"id", "00000000000000000000000000000001"}, {"loaded", true}},
                 json{{"bound", false}, {"id", "fe000000000000000000000000000000"}, {"loaded", false}}}))));
  // None of these is counted or recorded.
  EXPECT_EQ(counted(), 0u);
  EXPECT_EQ(state_->browser_terminal(), 0);
}

// ---- Calls in flight -----------------------------------------------------------

TEST_F(DataCallTest, ACallCountsOnlyBetweenDispatchAndAnswer) {
  // counter points at the RunState member that this call should raise while it is in flight.
  struct Case {
    std::string family;
    std::string operation;
    json args;
    std::atomic<std::uint64_t> RunState::*counter;
  };
  // A bookmarks read is counted like the deletions because it goes through the dispatching call.
  const std::vector<Case> cases = {
      {"history", "deleteUrl", json{{"url", "https://a.test/"}}, &RunState::history_delete_url_dispatches},
      {"history", "deleteRange", json{{"previewToken", std::string(32, 'e')}},
       &RunState::history_delete_range_dispatches},
      // A bookmarks read is counted as well.
      {"bookmarks", "getTree", json::object(), &RunState::bookmark_dispatches},
      {"bookmarks", "remove", json{{"id", "4"}}, &RunState::bookmark_dispatches},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh browser and services, so the pause count starts at 0. Every family's
    // answer is queued, so whichever call runs finds one.
    browser_ = std::make_shared<DataBrowser>();
    browser_->pause.hold = true;
    browser_->answers.history_delete_url_with_dispatch.push(std::unexpected(BrowserError::Operation));
    browser_->answers.history_delete_range_with_dispatch.push({});
    BookmarksSuccess tree;
    tree.nodes = {folder(0, 0, BookmarkRole::Root, "")};
    browser_->answers.bookmarks_with_dispatch.push(tree);
    services_ = std::make_shared<BrokerServices>(browser_);
    start(c.family, c.operation, c.args);
    // poll() runs only ready work, so the call reaches the held answer and stops there without
    // ending.
    loop_.poll();
    ASSERT_EQ(browser_->pause.held, 1) << c.operation;
    EXPECT_FALSE(ended_);
    // Only this call's own counter is 1, and the sum shows nothing else in flight.
    EXPECT_EQ((*state_).*c.counter, 1u) << c.operation;
    EXPECT_EQ(counted(), 1u) << c.operation;
    // Releasing lets the answer through. Even the failed deleteUrl answer brings the count back to
    // 0, and state_ is shared across the cases.
    browser_->pause.release();
    loop_.run();
    loop_.restart();
    EXPECT_TRUE(outcome_.has_value()) << c.operation;
    EXPECT_EQ(counted(), 0u) << c.operation;
  }
}

TEST_F(DataCallTest, ARefusedArgumentTouchesNothing) {
  // Each refusal comes before dispatch: a URL without its trailing slash, a token the rule
  // refuses, a start after the end, and a removeTree without expectedDescendants.
  const std::vector<std::pair<std::string, json>> refused = {
      {"deleteUrl", json{{"url", "https://a.test"}}},
      {"deleteRange", json{{"previewToken", std::string(32, '0')}}},
      {"previewDeleteRange", json{{"startTime", 2}, {"endTime", 1}}},
  };
  for (const auto& [operation, args] : refused) EXPECT_FALSE(call("history", operation, args)) << operation;
  EXPECT_FALSE(call("bookmarks", "removeTree", json{{"id", "4"}, {"options", json::object()}}));
  EXPECT_TRUE(browser_->operations().empty());
  EXPECT_EQ(browser_->dispatched_requests, 0);
  EXPECT_EQ(counted(), 0u);
  // Neither the counters nor settings_dispatched move for a refused call.
  EXPECT_FALSE(state_->settings_dispatched.load());
}

// Several calls are held in flight, then dropped, and the run is stopped. The cases show the text
// chosen, whatever the spawn order: bookmarks wins over deleteRange, and deleteRange wins over
// deleteUrl.
TEST_F(DataCallTest, ARunStoppedWithCallsInFlightEndsWithTheFirstUnknownOutcome) {
  struct Call {
    std::string family;
    std::string operation;
    json args;
  };
  const Call delete_url{"history", "deleteUrl", json{{"url", "https://a.test/"}}};
  const Call delete_range{"history", "deleteRange", json{{"previewToken", std::string(32, 'e')}}};
  const Call read_tree{"bookmarks", "getTree", json::object()};
  struct Case {
    std::vector<Call> in_flight;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {{delete_url}, kDeleteUrlUnknown},
      {{delete_url, delete_range}, kDeleteRangeUnknown},
      {{delete_url, read_tree, delete_range}, kBookmarksUnknown},
  };
  for (const Case& c : cases) {
    state_ = RunState::create();
    browser_ = std::make_shared<DataBrowser>();
    browser_->pause.hold = true;
    services_ = std::make_shared<BrokerServices>(browser_);
    // contexts is reserved so that push_back never reallocates and moves a context whose call is
    // still running.
    std::vector<std::unique_ptr<asio::cancellation_signal>> drops;
    std::vector<HostCallContext> contexts;
    contexts.reserve(c.in_flight.size());
    for (const Call& one : c.in_flight) {
      drops.push_back(std::make_unique<asio::cancellation_signal>());
      contexts.push_back(HostCallContext{services_, state_, domain::Bytes16{1}, {}});
      asio::co_spawn(loop_, host::dispatch(contexts.back(), HostCallRequest{one.family, one.operation, one.args}),
                     asio::bind_cancellation_slot(drops.back()->slot(), [](std::exception_ptr, HostOutcome) {}));
    }
    loop_.poll();
    // Each spawned call must be paused after dispatch before the drops are emitted.
    ASSERT_EQ(browser_->pause.held, static_cast<int>(c.in_flight.size()));
    // The run goes away: its host calls are dropped and never answered.
    for (auto& drop : drops) drop->emit(asio::cancellation_type::terminal);
    loop_.run();
    loop_.restart();
    // The dropped calls stay counted because no answer came back, so their outcome is unknown.
    EXPECT_EQ(counted(), c.in_flight.size());
    state_->request_stop(StopReason::TimedOut);
    // The deadline is an hour ahead, so the stop reason and the in-flight counts decide the text,
    // not a wait.
    EXPECT_EQ(terminal_error(*state_, Clock::now() + 1h), std::string(c.text));
  }
}

// Goes through a whole run: the script awaits getTree, the test waits until the answer is held,
// and then drops the caller.
TEST(DataRunTest, ARunWhoseCallerWentDuringABookmarksReadEndsWithTheBookmarksText) {
  auto browser = std::make_shared<DataBrowser>();
  browser->pause.hold = true;
  auto services = std::make_shared<BrokerServices>(browser);
  test::Runs runs;
  auto job = test::Runs::job("return await browser.bookmarks.getTree({maxNodes: 5000})", 100s, services);
  auto state = job.state;
  auto started = runs.start(std::move(job));
  // Polls until the browser's answer is held, failing after kHangBound.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return browser->pause.held == 1; }, test::kHangBound));
  EXPECT_EQ(state->bookmark_dispatches, 1u);
  { CancelOnDrop dropped(state); }
  EXPECT_EQ(started.get(), std::unexpected(std::string(kBookmarksUnknown)));
}

// Covers the SDK from script: maxResults 7 reaches the request, getChildren accepts a role alias,
// and get('root') rejects as an error the script can catch.
TEST(DataRunTest, ARunReadsHistoryAndBookmarksThroughTheSdk) {
  auto browser = std::make_shared<DataBrowser>();
  browser->answers.history_search.push(std::vector<browser::HistoryEntry>{});
  BookmarksSuccess children;
  children.nodes = {link(4, 1, 0, "https://a.test/")};
  browser->answers.bookmarks_with_dispatch.push(children);
  auto services = std::make_shared<BrokerServices>(browser);
  test::Runs runs;
  auto job = test::Runs::job(
      "const found = await browser.history.search({query: 'a', maxResults: 7});"
      "const bar = await browser.bookmarks.getChildren('bookmarkBar');"
      "const refused = await browser.bookmarks.get('root').catch((e) => e.message);"
      "return [found, bar.nodes[0].url, refused]",
      100s, services);
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)),
            RunAnswer(json{{"ok", true},
                           {"value", json::array({json::array(), "https://a.test/",
                                                  "browser.bookmarks.get does not accept root; use getSubTree"})}}));
  ASSERT_EQ(browser->searches().size(), 1u);
  EXPECT_EQ(browser->searches()[0].max_results, 7);
  // Only getChildren reached the dispatching call, since get('root') was refused first. Once
  // answered it was no longer counted.
  EXPECT_EQ(browser->dispatched_requests, 1);
  EXPECT_EQ(state->bookmark_dispatches, 0u);
}

}  // namespace
}  // namespace tovrin_mcp::script
