/*
 * Drives har::Assembler with Chrome DevTools Protocol Network events and checks the HAR entries it
 * builds. Events go in one at a time, as text through feed and feed_one or as parsed params
 * through event, each with a clock value. Every call returns the Done records it finished: the
 * entry, its request id and, where one applies, the session its body belongs to. A request that
 * has ended but still waits for ExtraInfo records leaves through a later record, expire, a bound
 * on open requests or bytes, or finish_all. Recorded Chromium captures check whole entries, while
 * hand-written events check limits, ordering and the counts of pages, open requests, bytes held
 * and exclusions.
 */
#include "har/assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "domain/compact_json.hpp"
#include "har_events.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;
using test::attached_assembler;
using test::feed;
using test::feed_one;
using test::load_capture;
using test::path_of;
using test::plain_entries;

// Lists path_of for each entry, so one expectation checks both which entries came out and their
// order.
std::vector<std::string> paths(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& entry : entries) out.push_back(path_of(entry));
  return out;
}

// The member at pointer for each entry, or the string "(absent)" where an entry lacks it, so
// absence and values compare in one vector.
std::vector<json> member_of_each(const std::vector<json>& entries, const json::json_pointer& pointer) {
  std::vector<json> out;
  for (const json& entry : entries) out.push_back(entry.contains(pointer) ? entry.at(pointer) : json("(absent)"));
  return out;
}

// The value of the first header of that name, or "(absent)".
json header_value(const json& headers, std::string_view name) {
  for (const json& header : headers) {
    if (header["name"] == name) return header["value"];
  }
  return "(absent)";
}

// Reads the options as the HAR config and returns its filter, so tests state filters in the same
// JSON the config takes.
Filter filter_of(std::string_view options) {
  auto config = read_har_config(json::parse(options));
  EXPECT_TRUE(config.has_value());
  auto filter = config->filter();
  EXPECT_TRUE(filter.has_value());
  return std::move(*filter);
}

TEST(HarAssembler, RedirectChainFromChromium) {
  const auto capture = load_capture("redirects");
  Assembler assembler = attached_assembler(capture);
  // The second hop ends by its redirect before its response's ExtraInfo has
  // come: it waits, and that record releases it at once.
  std::vector<Done> done = feed(assembler, {capture.events.begin(), capture.events.begin() + 8});
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(assembler.open_count(), 2U);  // one waiting hop, one in flight
  // The ninth event, fed on its own, is the record the waiting hop needs, and it alone hands that
  // hop out.
  std::vector<Done> released = feed(assembler, {capture.events.begin() + 8, capture.events.begin() + 9}, 8);
  ASSERT_EQ(released.size(), 1U);
  for (Done& one : feed(assembler, {capture.events.begin() + 9, capture.events.end()}, 9)) done.push_back(std::move(one));
  // The released hop is the chain's second, so it is put back after the first to line up with the
  // expected lists.
  done.insert(done.begin() + 1, std::move(released.front()));
  EXPECT_EQ(assembler.open_count(), 0U);

  std::vector<std::optional<std::string>> body_sessions;
  // Read before done is moved into plain_entries.
  for (const Done& one : done) body_sessions.push_back(one.body_session);
  const std::vector<json> entries = plain_entries(std::move(done));
  EXPECT_EQ(paths(entries),
            (std::vector<std::string>{"/redirect?to=%2Fredirect%3Fto%3D%2Flinks.html%26status%3D301&status=302",
                                      "/redirect?to=/links.html&status=301", "/nothing.png", "/links.html",
                                      "/favicon.ico"}));
  EXPECT_EQ(member_of_each(entries, "/response/status"_json_pointer), (std::vector<json>{302, 301, 404, 200, 404}));
  // The first 22 characters of the first URL are taken as the origin. Each redirectURL is expected
  // to be that origin plus the hop's Location path, and the hops that did not redirect have an
  // empty one.
  const std::string origin = entries[0]["request"]["url"].get<std::string>().substr(0, 22);
  EXPECT_EQ(member_of_each(entries, "/response/redirectURL"_json_pointer),
            (std::vector<json>{origin + "/redirect?to=/links.html&status=301", origin + "/links.html", "", "", ""}));
  // Each hop has the raw headers of its own ExtraInfo records.
  EXPECT_EQ(header_value(entries[0]["response"]["headers"], "Location"), "/redirect?to=/links.html&status=301");
  EXPECT_EQ(header_value(entries[1]["response"]["headers"], "Location"), "/links.html");
  EXPECT_GT(entries[1]["response"]["headersSize"].get<int>(), 0);
  const auto has_host = [](const json& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const json& h) { return h["name"] == "Host"; });
  };
  EXPECT_TRUE(has_host(entries[1]["request"]["headers"]));  // only the ExtraInfo knows the wire headers
  // Every hop of the chain belongs to the page its first hop started.
  EXPECT_EQ(member_of_each(entries, "/pageref"_json_pointer),
            (std::vector<json>{"page_1", "page_1", "page_1", "page_1", "page_1"}));
  // The two redirected hops carry no body session, while the other three carry the capture's
  // session.
  EXPECT_EQ(body_sessions, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, capture.session_id,
                                                                     capture.session_id, capture.session_id}));
  EXPECT_EQ(member_of_each(entries, "/_resourceType"_json_pointer),
            (std::vector<json>{"document", "document", "image", "document", "other"}));

  // One navigation gives one page. Its title is the first hop's URL, and its content-load and load
  // times come from the capture.
  ASSERT_EQ(assembler.pages().size(), 1U);
  const PageRecord& page = assembler.pages()[0];
  EXPECT_EQ(page.id, "page_1");
  EXPECT_EQ(page.title, entries[0]["request"]["url"]);
  EXPECT_DOUBLE_EQ(page.started_wall, 1797342366.730861);
  EXPECT_DOUBLE_EQ(page.on_content_load, 431.077);
  EXPECT_DOUBLE_EQ(page.on_load, 432.999);
  EXPECT_EQ(assembler.excluded_count(), 0U);
}

TEST(HarAssembler, FailuresFromChromium) {
  const auto capture = load_capture("failures");
  Assembler assembler = attached_assembler(capture);
  // Five requests: the page itself, then four that each fail in a different way.
  const std::vector<json> entries = plain_entries(feed(assembler, capture.events));
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"/index.html", "/unsafe", "/refused", "/blocked/x.js",
                                                      "/slow?ms=3000"}));
  // Failures carry the network error text in _error. The request blocked by the inspector has an
  // empty one, with its block reason under _tovrin, and the first entry, which succeeded, has no
  // _error at all.
  EXPECT_EQ(member_of_each(entries, "/response/_error"_json_pointer),
            (std::vector<json>{"(absent)", "net::ERR_UNSAFE_PORT", "net::ERR_CONNECTION_REFUSED", "",
                               "net::ERR_ABORTED"}));
  EXPECT_EQ(entries[3]["_tovrin"], json::parse(R"({"blockedReason":"inspector"})"));
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const json& failed = entries[i];
    EXPECT_EQ(failed["response"]["status"], 0) << i;
    // A failed request reports mimeType x-unknown, size 0 and a bodySize of -1.
    EXPECT_EQ(failed["response"]["content"], json::parse(R"({"mimeType":"x-unknown","size":0})")) << i;
    EXPECT_EQ(failed["response"]["bodySize"], -1) << i;
    // The short form: all of the request's time is "blocked".
    EXPECT_EQ(failed["timings"]["_blocked_queueing"], -1) << i;
    EXPECT_TRUE(failed["timings"]["blocked"].is_number_float()) << i;
    EXPECT_EQ(failed["timings"]["blocked"], failed["time"]) << i;
  }
  EXPECT_DOUBLE_EQ(entries[1]["time"].get<double>(), 13.96);  // 6852.785074 - 6852.771114 s
}

TEST(HarAssembler, CookiesFormPostChunkedAndCacheFromChromium) {
  const auto cookies = load_capture("cookies");
  Assembler cookie_assembler = attached_assembler(cookies);
  const std::vector<json> cookie_entries = plain_entries(feed(cookie_assembler, cookies.events));
  ASSERT_EQ(cookie_entries.size(), 2U);
  // The two cookies set on the first response come back on the second request, there without a
  // path.
  EXPECT_EQ(cookie_entries[0]["response"]["cookies"],
            json::parse(R"([{"name":"session","path":"/","value":"abc123"},{"name":"theme","path":"/","value":"dark"}])"));
  EXPECT_EQ(cookie_entries[1]["request"]["cookies"],
            json::parse(R"([{"name":"session","value":"abc123"},{"name":"theme","value":"dark"}])"));
  EXPECT_EQ(cookie_assembler.pages().size(), 2U);

  const auto form = load_capture("form_post");
  Assembler form_assembler = attached_assembler(form);
  const std::vector<json> form_entries = plain_entries(feed(form_assembler, form.events));
  ASSERT_EQ(form_entries.size(), 2U);
  const json& post = form_entries[1]["request"];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["postData"]["mimeType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(post["postData"]["params"],
            json::parse(R"([{"name":"name","value":"Ada"},{"name":"email","value":"ada@example.com"},)"
                        R"({"name":"plan","value":"basic"}])"));
  // The POST's bodySize is the byte length of its postData text.
  EXPECT_EQ(post["bodySize"], post["postData"]["text"].get<std::string>().size());
  // The form's own navigation starts a second page.
  EXPECT_EQ(member_of_each(form_entries, "/pageref"_json_pointer), (std::vector<json>{"page_1", "page_2"}));
  EXPECT_EQ(form_assembler.pages()[1].title, post["url"]);

  const auto chunked = load_capture("chunked");
  Assembler chunked_assembler = attached_assembler(chunked);
  // Taken as Done records rather than plain entries, so the mime type and size handed out with the
  // body session can be read.
  std::vector<Done> chunked_done = feed(chunked_assembler, chunked.events);
  ASSERT_EQ(chunked_done.size(), 1U);
  EXPECT_EQ(chunked_done[0].body_session, chunked.session_id);
  EXPECT_EQ(chunked_done[0].mime_type, "text/html");
  EXPECT_EQ(chunked_done[0].size, 429U);  // the decoded body, not the chunked transfer
  EXPECT_EQ(chunked_done[0].entry["response"]["content"]["size"], 429);
  // The bytes on the wire exceed the decoded 429.
  EXPECT_GT(chunked_done[0].entry["response"]["_transferSize"].get<int>(), 429);

  const auto cache = load_capture("cache");
  Assembler cache_assembler = attached_assembler(cache);
  const std::vector<json> cache_entries = plain_entries(feed(cache_assembler, cache.events));
  EXPECT_EQ(paths(cache_entries), (std::vector<std::string>{"/index.html", "/cached.css", "/cached.css", "/cached.css"}));
  EXPECT_EQ(member_of_each(cache_entries, "/_fromCache"_json_pointer),
            (std::vector<json>{"(absent)", "(absent)", "disk", "disk"}));
  // The first fetch of cached.css counts its 22 body bytes, and the two disk-cache hits count 0,
  // as does the memory-cache hit in the hand-written capture.
  EXPECT_EQ(member_of_each(cache_entries, "/response/bodySize"_json_pointer),
            (std::vector<json>{cache_entries[0]["response"]["bodySize"], 22, 0, 0}));
}

TEST(HarAssembler, HandWrittenHttpTwoWorkersFramesWebSocketAndCache) {
  const auto capture = load_capture("handwritten");
  Assembler assembler = attached_assembler(capture);
  const std::vector<json> entries = plain_entries(feed(assembler, capture.events));
  // The worker's own fetch ends before the page's fetch it answers.
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"/app?x=1", "/frame", "/api/data", "/api/data", "/logo.png",
                                                      "/live"}));
  ASSERT_EQ(entries.size(), 6U);
  const json& app = entries[0];
  // Request headers keep the HTTP/2 pseudo-headers and both cookie lines in order, and each cookie
  // line gives one request cookie.
  EXPECT_EQ(app["request"]["headers"],
            json::parse(R"([{"name":":method","value":"GET"},{"name":":path","value":"/app?x=1"},)"
                        R"({"name":"cookie","value":"a=1"},{"name":"cookie","value":"b=2"}])"));
  EXPECT_EQ(app["request"]["cookies"], json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])"));
  EXPECT_EQ(app["response"]["headers"],
            json::parse(R"([{"name":":status","value":"200"},{"name":"content-type","value":"text/html"}])"));
  // The connection id is written as a string.
  EXPECT_EQ(app["serverIPAddress"], "2001:db8::1");
  EXPECT_EQ(app["connection"], "31");
  // time is the sum of blocked, dns, connect, send, wait and receive: 1.5 + 2 + 7.5 + 0.5 + 19 +
  // 29 = 59.5. ssl, which HAR counts inside connect, and _blocked_queueing are not added again.
  EXPECT_EQ(domain::compact_json(app["timings"]),
            R"({"_blocked_queueing":1.0,"blocked":1.5,"connect":7.5,"dns":2.0,"receive":29.0,"send":0.5,"ssl":6.0,"wait":19.0})");
  EXPECT_EQ(domain::compact_json(app["time"]), "59.5");
  EXPECT_EQ(app["response"]["content"]["size"], 2000);
  EXPECT_EQ(app["response"]["_transferSize"], 2120);
  EXPECT_EQ(app["_priority"], "VeryHigh");

  // A frame's document starts no page and its load event moves no timing;
  // requests of frames and workers belong to the page of their root.
  EXPECT_EQ(member_of_each(entries, "/pageref"_json_pointer),
            (std::vector<json>{"page_1", "page_1", "page_1", "page_1", "page_1", "page_1"}));
  // The worker's request is typed other and has no _fetchedViaServiceWorker member. The page fetch
  // it answered is typed fetch and is marked as fetched via the service worker.
  EXPECT_EQ(entries[2]["_resourceType"], "other");
  EXPECT_FALSE(entries[2]["response"].contains("_fetchedViaServiceWorker"));
  EXPECT_EQ(entries[3]["_resourceType"], "fetch");
  EXPECT_EQ(entries[3]["response"]["_fetchedViaServiceWorker"], true);
  EXPECT_EQ(entries[4]["_fromCache"], "memory");
  EXPECT_EQ(entries[4]["response"]["bodySize"], 0);

  const json& socket = entries[5];
  EXPECT_EQ(socket["_resourceType"], "websocket");
  // The socket's start is an ISO 8601 UTC string with milliseconds, while a frame's time is
  // wall-clock seconds.
  EXPECT_EQ(socket["startedDateTime"], "2023-11-14T22:13:20.300Z");
  EXPECT_EQ(socket["request"]["headers"],
            json::parse(R"([{"name":"Sec-WebSocket-Key","value":"k"},{"name":"Upgrade","value":"websocket"}])"));
  EXPECT_EQ(socket["response"]["status"], 101);
  EXPECT_EQ(socket["response"]["statusText"], "Switching Protocols");
  EXPECT_EQ(socket["response"]["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(socket["response"]["content"]["mimeType"], "x-unknown");
  EXPECT_EQ(domain::compact_json(socket["timings"]["wait"]), "20.0");
  ASSERT_EQ(socket["_webSocketMessages"].size(), 2U);
  EXPECT_EQ(socket["_webSocketMessages"][0]["type"], "send");
  EXPECT_EQ(socket["_webSocketMessages"][0]["data"], "hello");
  EXPECT_EQ(socket["_webSocketMessages"][1]["type"], "receive");
  EXPECT_EQ(socket["_webSocketMessages"][1]["opcode"], 1);
  EXPECT_DOUBLE_EQ(socket["_webSocketMessages"][0]["time"].get<double>(), 1700000000.4);

  ASSERT_EQ(assembler.pages().size(), 1U);
  EXPECT_EQ(assembler.pages()[0].title, "The app");
  EXPECT_DOUBLE_EQ(assembler.pages()[0].on_content_load, 123.4);
  EXPECT_DOUBLE_EQ(assembler.pages()[0].on_load, 450.0);
  // root_page maps the root session S1 to page index 0 paired with T1. page_of finds the page of
  // the worker session W1, and no page for a missing or unknown session.
  EXPECT_EQ(assembler.root_page("S1"), (std::pair<std::size_t, std::string>{0, "T1"}));
  EXPECT_FALSE(assembler.root_page("F1"));  // a frame's session is no page
  EXPECT_FALSE(assembler.root_page("nobody"));
  EXPECT_EQ(assembler.page_of("W1"), "page_1");
  EXPECT_FALSE(assembler.page_of(std::nullopt));
  EXPECT_FALSE(assembler.page_of("nobody"));
}

TEST(HarAssembler, AMemoryCacheHitWaitsForNothingAndHasItsOwnTimes) {
  // As Chromium reports a picture the next page takes from the memory
  // cache: "hasExtraInfo" set, no ExtraInfo record ever, and the response's
  // timing that of the request that first fetched it, 80 ms before.
  Assembler assembler(Filter{}, true);
  assembler.attach_root("S", "T");
  const std::vector<std::string> events = {
      R"({"method":"Network.requestWillBeSent","sessionId":"S","params":{"requestId":"p","type":"Image","timestamp":20.0800,"wallTime":1700000000.08,"request":{"url":"http://a.test/pixel.png","method":"GET","headers":{}}}})",
      R"({"method":"Network.requestServedFromCache","sessionId":"S","params":{"requestId":"p"}})",
      R"({"method":"Network.responseReceived","sessionId":"S","params":{"requestId":"p","type":"Image","hasExtraInfo":true,"response":{"url":"http://a.test/pixel.png","status":200,"mimeType":"image/png","headers":{},"timing":{"requestTime":20.0,"dnsStart":-1,"dnsEnd":-1,"connectStart":-1,"connectEnd":-1,"sslStart":-1,"sslEnd":-1,"sendStart":0.2,"sendEnd":0.3,"receiveHeadersEnd":2.0}}}})",
      R"({"method":"Network.dataReceived","sessionId":"S","params":{"requestId":"p","dataLength":69}})",
  };
  for (const std::string& event : events) EXPECT_TRUE(feed_one(assembler, 0, event).empty());
  std::vector<Done> done = feed_one(
      assembler, 0,
      R"({"method":"Network.loadingFinished","sessionId":"S","params":{"requestId":"p","timestamp":20.0802,"encodedDataLength":0}})");
  ASSERT_EQ(done.size(), 1U);  // at once: nothing to wait for
  // Compare the next test, where the same hasExtraInfo flag without requestServedFromCache makes
  // the request wait.
  EXPECT_EQ(assembler.open_count(), 0U);
  EXPECT_EQ(done[0].body_session, "S");
  EXPECT_EQ(done[0].size, 69U);
  const json& entry = done[0].entry;
  EXPECT_EQ(entry["_fromCache"], "memory");
  // The times come from the events, not from the response's earlier timing. The request started at
  // 20.0800 s and finished at 20.0802 s, so 0.2 ms in all, put under blocked, with send, wait and
  // receive 0.
  EXPECT_EQ(domain::compact_json(entry["timings"]),
            R"({"_blocked_queueing":-1,"blocked":0.2,"connect":-1,"dns":-1,"receive":0,"send":0,"ssl":-1,"wait":0})");
  EXPECT_EQ(domain::compact_json(entry["time"]), "0.2");
}

TEST(HarAssembler, ExtraInfoLateNeverOrAheadOfAnEarlyRedirect) {
  Assembler assembler(Filter{}, true);
  constexpr std::string_view kStart =
      R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":5,"request":{"url":"http://a.test/"}}})";
  constexpr std::string_view kResponse =
      R"({"method":"Network.responseReceived","params":{"requestId":"x","hasExtraInfo":true,"response":{"status":200,"headers":{"Own":"1"}}}})";
  constexpr std::string_view kFinished =
      R"({"method":"Network.loadingFinished","params":{"requestId":"x","timestamp":6}})";
  // Start at clock 0, response at 10, end at 20. The end has to wait, since hasExtraInfo promises
  // records that never come.
  EXPECT_TRUE(feed_one(assembler, 0, kStart).empty());
  EXPECT_TRUE(feed_one(assembler, 10, kResponse).empty());
  EXPECT_TRUE(feed_one(assembler, 20, kFinished).empty());
  EXPECT_EQ(assembler.open_count(), 1U);
  // The wait lasts 1000 clock units from the end at 20. At 1019 nothing expires; at 1020 the
  // request is handed out with the response's own headers.
  EXPECT_TRUE(assembler.expire(1019).empty());
  std::vector<Done> expired = assembler.expire(1020);
  ASSERT_EQ(expired.size(), 1U);
  EXPECT_EQ(expired[0].entry["response"]["headers"], json::parse(R"([{"name":"Own","value":"1"}])"));
  EXPECT_EQ(assembler.open_count(), 0U);

  // finish_all hands out what still waits.
  EXPECT_TRUE(feed_one(assembler, 2000, kStart).empty());
  // The same three events again, all at clock 2000, and nothing is expired before finish_all.
  EXPECT_TRUE(feed_one(assembler, 2000, kResponse).empty());
  EXPECT_TRUE(feed_one(assembler, 2000, kFinished).empty());
  EXPECT_EQ(assembler.finish_all().size(), 1U);

  // Records of a redirect whose first hop came before the recording: the
  // hop is number 1 and takes the second records.
  Assembler early(Filter{}, true);
  for (std::string_view event : {
           R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"r","headers":{"Hop":"0"}}})",
           R"({"method":"Network.responseReceivedExtraInfo","params":{"requestId":"r","headers":{"Hop":"0"}}})",
           R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"r","headers":{"Hop":"1"}}})",
           R"({"method":"Network.responseReceivedExtraInfo","params":{"requestId":"r","headers":{"Hop":"1"}}})",
           R"({"method":"Network.requestWillBeSent","params":{"requestId":"r","timestamp":1,"redirectResponse":{"status":302},"request":{"url":"http://a.test/b"}}})",
           R"({"method":"Network.responseReceived","params":{"requestId":"r","hasExtraInfo":true,"response":{"status":200}}})",
       }) {
    EXPECT_TRUE(feed_one(early, 0, event).empty()) << event;
  }
  std::vector<Done> finished = feed_one(early, 0, R"({"method":"Network.loadingFinished","params":{"requestId":"r"}})");
  ASSERT_EQ(finished.size(), 1U);
  // Both header lists come from the Hop 1 records; none come from the Hop 0 pair.
  EXPECT_EQ(finished[0].entry["request"]["headers"], json::parse(R"([{"name":"Hop","value":"1"}])"));
  EXPECT_EQ(finished[0].entry["response"]["headers"], json::parse(R"([{"name":"Hop","value":"1"}])"));
}

// Starts request `id` at `ts` for http://a.test/{id}: what it finished.
std::vector<Done> start_request(Assembler& assembler, std::string_view id, double ts) {
  return feed_one(assembler, 0,
                  R"({"method":"Network.requestWillBeSent","params":{"requestId":")" + std::string(id) +
                      R"(","timestamp":)" + std::to_string(ts) + R"(,"request":{"url":"http://a.test/)" +
                      std::string(id) + R"("}}})");
}

TEST(HarAssembler, RepeatsOddLengthsAndFinishOrder) {
  Assembler assembler(Filter{}, true);
  const auto start = [&](std::string_view id, double ts) { return start_request(assembler, id, ts); };
  EXPECT_TRUE(start("A", 5).empty());
  EXPECT_TRUE(start("A", 9).empty());  // a repeat without a redirect changes nothing
  EXPECT_TRUE(start("B", 3).empty());
  EXPECT_TRUE(start("D", 3).empty());
  EXPECT_TRUE(start("C", 4).empty());
  // Only whole, non-negative numbers count. -5, 2.5 and the string "7" are ignored, so A's content
  // size comes to 10 + 3 = 13.
  for (std::string_view length : {"-5", "2.5", "\"7\"", "10", "3"}) {
    EXPECT_TRUE(feed_one(assembler, 0,
                         R"({"method":"Network.dataReceived","params":{"requestId":"A","dataLength":)" +
                             std::string(length) + "}}")
                    .empty());
  }
  // C ended and waits for ExtraInfo records that never come.
  EXPECT_TRUE(feed_one(assembler, 0,
                       R"({"method":"Network.responseReceived","params":{"requestId":"C","hasExtraInfo":true,"response":{}}})")
                  .empty());
  EXPECT_TRUE(feed_one(assembler, 0, R"({"method":"Network.loadingFinished","params":{"requestId":"C","timestamp":4.5}})")
                  .empty());
  // A, B, C and D are open; the repeated start of A added no request.
  EXPECT_EQ(assembler.open_count(), 4U);

  std::vector<Done> left = assembler.finish_all();
  ASSERT_EQ(left.size(), 4U);
  std::vector<std::string> ids;
  for (const Done& one : left) ids.push_back(one.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "B", "D", "A"}));  // waiting first, then by start time
  // C, which ended, carries no _tovrin, while B, which never did, is marked incomplete. B and D
  // both started at 3 and come out in the order they were started.
  EXPECT_FALSE(left[0].entry.contains("_tovrin"));
  EXPECT_EQ(left[1].entry["_tovrin"], json::parse(R"({"incomplete":true})"));
  EXPECT_EQ(left[3].entry["response"]["content"]["size"], 13);
  EXPECT_EQ(left[3].entry["timings"]["blocked"], 0.0);  // started at 5, never ended
  EXPECT_EQ(assembler.open_count(), 0U);
}

TEST(HarAssembler, TheTenThousandAndFirstFrameIsOnlyCounted) {
  Assembler assembler(Filter{}, true);
  EXPECT_TRUE(feed_one(assembler, 0, R"({"method":"Network.webSocketCreated","params":{"requestId":"w","url":"ws://a.test/"}})")
                  .empty());
  const json frame = json::parse(R"({"requestId":"w","timestamp":1,"response":{"opcode":1,"payloadData":"x"}})");
  // 10 001 frames with no limits given. The last one is only counted as dropped, so 10 000 are
  // stored.
  for (int i = 0; i < 10'001; ++i) EXPECT_TRUE(assembler.event(0, std::nullopt, "Network.webSocketFrameReceived", frame).empty());
  std::vector<Done> closed =
      feed_one(assembler, 0, R"({"method":"Network.webSocketClosed","params":{"requestId":"w","timestamp":2}})");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].entry["_webSocketMessages"].size(), 10'000U);
  EXPECT_EQ(closed[0].entry["_webSocketMessages"][0]["time"], 0.0);  // no clock offset learned
  EXPECT_EQ(closed[0].entry["_tovrin"], json::parse(R"({"webSocketMessagesDropped":1})"));
  EXPECT_FALSE(closed[0].body_session);

  // With frames off, a socket is recorded without its messages.
  Assembler quiet(Filter{}, false);
  EXPECT_TRUE(feed_one(quiet, 0, R"({"method":"Network.webSocketCreated","params":{"requestId":"w","url":"ws://a.test/"}})").empty());
  EXPECT_TRUE(quiet.event(0, std::nullopt, "Network.webSocketFrameSent", frame).empty());
  std::vector<Done> quiet_closed = feed_one(quiet, 0, R"({"method":"Network.webSocketClosed","params":{"requestId":"w"}})");
  ASSERT_EQ(quiet_closed.size(), 1U);
  // The member is still written, as an empty array.
  EXPECT_EQ(quiet_closed[0].entry["_webSocketMessages"], json::array());
}

// A frame event of socket `id` with `payload`.
json frame_of(std::string_view id, std::string_view payload) {
  return json{{"requestId", id}, {"timestamp", 1}, {"response", {{"opcode", 1}, {"payloadData", payload}}}};
}

TEST(HarAssembler, WebSocketFramesAreBoundedByBytesPerSocketAndOverall) {
  Assembler assembler(Filter{}, true,
                      AssemblerLimits{.websocket_messages = 100, .websocket_bytes = 10, .open_websocket_bytes = 25});
  for (const char* id : {"w1", "w2", "w3"}) {
    EXPECT_TRUE(feed_one(assembler, 0, R"({"method":"Network.webSocketCreated","params":{"requestId":")" +
                                           std::string(id) + R"(","url":"ws://a.test/"}})")
                    .empty());
  }
  const auto receive = [&](std::string_view id, std::string_view payload) {
    EXPECT_TRUE(assembler.event(0, std::nullopt, "Network.webSocketFrameReceived", frame_of(id, payload)).empty());
  };
  const auto close = [&](std::string_view id) {
    std::vector<Done> closed = feed_one(
        assembler, 0, R"({"method":"Network.webSocketClosed","params":{"requestId":")" + std::string(id) + R"("}})");
    EXPECT_EQ(closed.size(), 1U);
    return closed.empty() ? json() : std::move(closed[0].entry);
  };
  // Per socket: 4 + 4 bytes, a third frame of 4 would pass 10, one of 2 fits.
  for (const char* payload : {"aaaa", "bbbb", "cccc", "dd"}) receive("w1", payload);
  // Overall: w2 takes its 10, w3 only 5 of the 25.
  for (const char* payload : {"eeeee", "fffff"}) receive("w2", payload);
  // Running total: w1 holds 4 + 4 + 2 = 10, and w2 brings it to 20. w3's ggggg brings it to 25,
  // and its hhhhh, which would make 30, is dropped.
  for (const char* payload : {"ggggg", "hhhhh"}) receive("w3", payload);
  const json first = close("w1");
  ASSERT_EQ(first["_webSocketMessages"].size(), 3U);
  EXPECT_EQ(first["_webSocketMessages"][2]["data"], "dd");
  EXPECT_EQ(first["_tovrin"], json::parse(R"({"webSocketMessagesDropped":1})"));
  // The closed socket's bytes are free again for the open ones.
  receive("w3", "iiiii");
  // With w1's 10 freed the total is 15, so iiiii fits at 20. w3 keeps ggggg and iiiii and counts
  // its one dropped frame.
  const json third = close("w3");
  std::vector<std::string> data;
  for (const json& message : third["_webSocketMessages"]) data.push_back(message["data"]);
  EXPECT_EQ(data, (std::vector<std::string>{"ggggg", "iiiii"}));
  EXPECT_EQ(third["_tovrin"], json::parse(R"({"webSocketMessagesDropped":1})"));
  EXPECT_EQ(close("w2")["_webSocketMessages"].size(), 2U);
}

TEST(HarAssembler, OpenRequestsAreBoundedOldestFirst) {
  // Only the count bound is set, at 3 open requests.
  Assembler assembler(Filter{}, true, AssemblerLimits{.open_requests = 3});
  const auto start = [&](std::string_view id, double ts) { return start_request(assembler, id, ts); };
  EXPECT_TRUE(start("A", 1).empty());
  EXPECT_TRUE(start("B", 2).empty());
  EXPECT_TRUE(start("C", 3).empty());
  EXPECT_TRUE(start("C", 3).empty());  // a repeat is still one request
  // A fourth request in flight hands out the oldest, as the end would.
  std::vector<Done> early = start("D", 4);
  ASSERT_EQ(early.size(), 1U);
  EXPECT_EQ(early[0].request_id, "A");
  // The reason names the bound that was passed and its value.
  EXPECT_EQ(early[0].entry["_tovrin"],
            (json{{"incomplete", true},
                  {"incompleteReason", "written before it ended: more than 3 requests were open at once"}}));
  EXPECT_FALSE(early[0].body_session);
  EXPECT_EQ(assembler.open_count(), 3U);
  // Its end, when it comes, finds nothing.
  EXPECT_TRUE(feed_one(assembler, 0, R"({"method":"Network.loadingFinished","params":{"requestId":"A"}})").empty());

  // B ends and waits for ExtraInfo records; the next request hands it out
  // first, as it is, since all it lacks are those records.
  EXPECT_TRUE(feed_one(assembler, 0,
                       R"({"method":"Network.responseReceived","params":{"requestId":"B","hasExtraInfo":true,"response":{"status":200}}})")
                  .empty());
  EXPECT_TRUE(feed_one(assembler, 0, R"({"method":"Network.loadingFinished","params":{"requestId":"B","timestamp":2.5}})")
                  .empty());
  std::vector<Done> waited = start("E", 5);
  ASSERT_EQ(waited.size(), 1U);
  EXPECT_EQ(waited[0].request_id, "B");
  EXPECT_FALSE(waited[0].entry.contains("_tovrin"));
  EXPECT_EQ(waited[0].entry["response"]["status"], 200);

  std::vector<Done> left = assembler.finish_all();
  std::vector<std::string> ids;
  for (const Done& one : left) ids.push_back(one.request_id);
  // C, D and E never ended and come out in start order, C marked incomplete.
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_EQ(left[0].entry["_tovrin"], json::parse(R"({"incomplete":true})"));
}

// CDP params of request `id` started at `ts` whose headers hold `header_bytes`.
json large_request(std::string_view id, double ts, std::size_t header_bytes) {
  json request = {{"url", "http://a.test/" + std::string(id)},
                  {"headers", {{"X-Big", std::string(header_bytes, 'h')}}}};
  return json{{"requestId", id}, {"timestamp", ts}, {"request", std::move(request)}};
}

TEST(HarAssembler, OpenRequestsAreBoundedByTheBytesTheyHold) {
  constexpr std::size_t kLarge = 20'000;
  // What one such request holds, as the bound counts it.
  Assembler probe(Filter{}, true);
  EXPECT_TRUE(probe.event(0, std::nullopt, "Network.requestWillBeSent", large_request("A", 1, kLarge)).empty());
  const std::uint64_t one = probe.open_bytes();
  ASSERT_GT(one, kLarge);
  ASSERT_LT(one, kLarge + 2'000);

  // Room for three and a half, far below the count bound.
  const std::uint64_t bound = 3 * one + one / 2;
  Assembler assembler(Filter{}, true, AssemblerLimits{.open_requests = 100, .open_request_bytes = bound});
  const std::string remark =
      "written before it ended: the requests open at once held more than " + std::to_string(bound) + " bytes";
  EXPECT_EQ(assembler.evicted_remark(Assembler::Bound::Bytes), remark);
  const auto send = [&](std::string_view method, json params) {
    std::vector<Done> done = assembler.event(0, std::nullopt, method, std::move(params));
    // Every event must leave the bytes held at or below the bound, whatever it hands out.
    EXPECT_LE(assembler.open_bytes(), bound) << method;
    std::vector<std::string> ids;
    for (const Done& one_done : done) ids.push_back(one_done.request_id);
    return std::pair{ids, std::move(done)};
  };
  const auto start = [&](std::string_view id, double ts) {
    return send("Network.requestWillBeSent", large_request(id, ts, kLarge));
  };
  EXPECT_TRUE(start("A", 1).first.empty());
  EXPECT_TRUE(start("B", 2).first.empty());
  EXPECT_TRUE(start("C", 3).first.empty());
  EXPECT_EQ(assembler.open_bytes(), 3 * one);

  // A fourth passes the bytes: the oldest is written as it is, incomplete.
  auto [evicted, evicted_done] = start("D", 4);
  ASSERT_EQ(evicted, std::vector<std::string>{"A"});
  EXPECT_EQ(evicted_done[0].entry["_tovrin"], (json{{"incomplete", true}, {"incompleteReason", remark}}));
  EXPECT_EQ(evicted_done[0].entry["request"]["url"], "http://a.test/A");
  EXPECT_EQ(assembler.open_count(), 3U);
  EXPECT_EQ(assembler.open_bytes(), 3 * one);

  // A request grows by its response: the oldest goes, not the one that grew.
  const json big_headers = {{"X-Big", std::string(kLarge, 'r')}};
  // D's 20 000 extra header bytes take B, C and D to about four units. Dropping B, the oldest,
  // brings the total back to about three.
  auto [grown, grown_done] =
      send("Network.responseReceived",
           json{{"requestId", "D"}, {"hasExtraInfo", true}, {"response", {{"status", 200}, {"headers", big_headers}}}});
  ASSERT_EQ(grown, std::vector<std::string>{"B"});
  EXPECT_EQ(grown_done[0].entry["_tovrin"]["incompleteReason"], remark);

  // D ends and waits for its ExtraInfo records, which count too: a large one
  // passes the bound, and the ended request goes first, as it is.
  EXPECT_TRUE(send("Network.loadingFinished", json{{"requestId", "D"}, {"timestamp", 5}}).first.empty());
  EXPECT_EQ(assembler.open_count(), 2U);
  auto [waited, waited_done] =
      send("Network.requestWillBeSentExtraInfo", json{{"requestId", "D"}, {"headers", big_headers}});
  ASSERT_EQ(waited, std::vector<std::string>{"D"});
  EXPECT_FALSE(waited_done[0].entry.contains("_tovrin"));
  EXPECT_EQ(waited_done[0].entry["response"]["status"], 200);
  EXPECT_EQ(assembler.open_count(), 1U);
  EXPECT_EQ(assembler.open_bytes(), one);  // C alone: D and its records are gone

  // Records for requests not in flight are dropped before a request in
  // flight is cut short.
  for (const char* early : {"E1", "E2", "E3"}) {
    EXPECT_TRUE(send("Network.requestWillBeSentExtraInfo", json{{"requestId", early}, {"headers", big_headers}})
                    .first.empty());
  }
  EXPECT_EQ(assembler.open_count(), 1U);
  EXPECT_EQ(assembler.open_bytes(), one);

  // C started but never ended, so finish_all marks it incomplete and the bytes held drop to 0.
  std::vector<Done> left = assembler.finish_all();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].request_id, "C");
  EXPECT_EQ(left[0].entry["_tovrin"], json::parse(R"({"incomplete":true})"));
  EXPECT_EQ(assembler.open_bytes(), 0U);
}

// The bytes held go back to nothing once every request is handed out, however
// its hops ended, were replaced or were refused.
TEST(HarAssembler, TheBytesHeldFollowEveryHop) {
  // A named event sequence, fed with the clock rising by one per event.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> events;
    std::uint64_t expire_at = 0;  // an expire() after the events, when not 0
  };
  const std::vector<Case> cases = {
      {"finished",
       {R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/","headers":{"A":"1"}},"initiator":{"type":"script","stack":{"callFrames":[{"url":"http://a.test/s.js"}]}}}})",
        R"({"method":"Network.responseReceived","params":{"requestId":"x","response":{"status":200,"headers":{"B":"2"}}}})",
        R"({"method":"Network.responseReceived","params":{"requestId":"x","response":{"status":200,"headers":{"B":"2","C":"3"}}}})",
        R"({"method":"Network.loadingFinished","params":{"requestId":"x","timestamp":2}})"}},
      {"repeated, then failed",
       {R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/"}}})",
        R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/other-and-longer"}}})",
        R"({"method":"Network.loadingFailed","params":{"requestId":"x","timestamp":2,"errorText":"net::ERR_FAILED","blockedReason":"inspector"}})"}},
      {"redirected, waiting for records that come",
       {R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/"}}})",
        R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":2,"redirectHasExtraInfo":true,"redirectResponse":{"status":302,"headers":{"Location":"/b"}},"request":{"url":"http://a.test/b"}}})",
        R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"x","headers":{"Hop":"0"}}})",
        R"({"method":"Network.responseReceivedExtraInfo","params":{"requestId":"x","headers":{"Hop":"0"}}})",
        R"({"method":"Network.responseReceived","params":{"requestId":"x","response":{"status":200}}})",
        R"({"method":"Network.loadingFinished","params":{"requestId":"x","timestamp":3}})"}},
      {"waiting for records that never come",
       {R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/"}}})",
        R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"x","headers":{"Hop":"0"}}})",
        R"({"method":"Network.responseReceived","params":{"requestId":"x","hasExtraInfo":true,"response":{"status":200}}})",
        R"({"method":"Network.loadingFinished","params":{"requestId":"x","timestamp":2}})"},
       1000},
      {"refused",
       {R"({"method":"Network.requestWillBeSent","params":{"requestId":"x","timestamp":1,"request":{"url":"http://a.test/skip"}}})",
        R"({"method":"Network.responseReceived","params":{"requestId":"x","response":{"status":200}}})",
        R"({"method":"Network.loadingFinished","params":{"requestId":"x","timestamp":2}})"}},
      {"a socket replaced, then closed",
       {R"({"method":"Network.webSocketCreated","params":{"requestId":"w","url":"ws://a.test/"}})",
        R"({"method":"Network.webSocketCreated","params":{"requestId":"w","url":"ws://a.test/again","initiator":{"type":"script"}}})",
        R"({"method":"Network.webSocketWillSendHandshakeRequest","params":{"requestId":"w","timestamp":1,"wallTime":1700000000,"request":{"headers":{"Upgrade":"websocket"}}}})",
        R"({"method":"Network.webSocketHandshakeResponseReceived","params":{"requestId":"w","timestamp":2,"response":{"status":101,"headers":{"Upgrade":"websocket"},"requestHeaders":{"Upgrade":"websocket","Key":"k"}}}})",
        R"({"method":"Network.webSocketFrameReceived","params":{"requestId":"w","timestamp":3,"response":{"opcode":1,"payloadData":"hello"}}})",
        R"({"method":"Network.webSocketClosed","params":{"requestId":"w","timestamp":4}})"}},
  };
  for (const Case& c : cases) {
    // The deny pattern refuses URLs ending in /skip, which is the refused case's request.
    Assembler assembler(filter_of(R"({"deny":"/skip$"})"), true);
    std::uint64_t now = 0;
    for (std::string_view event : c.events) {
      static_cast<void>(feed_one(assembler, now++, event));
      // After every event, bytes are held exactly when some request is open.
      EXPECT_EQ(assembler.open_bytes() == 0, assembler.open_count() == 0) << c.name << ": " << event;
    }
    if (c.expire_at != 0) {
      EXPECT_EQ(assembler.open_count(), 1U) << c.name;
      // Expiring 1000 past the clock's last value hands out the one request still waiting for
      // records.
      EXPECT_EQ(assembler.expire(c.expire_at + now).size(), 1U) << c.name;
    }
    EXPECT_EQ(assembler.open_count(), 0U) << c.name;
    EXPECT_EQ(assembler.open_bytes(), 0U) << c.name;
  }

  // A repeated start and a replaced socket count once.
  const auto held_after = [](const std::vector<std::string_view>& events) {
    Assembler assembler(Filter{}, true);
    for (std::string_view event : events) static_cast<void>(feed_one(assembler, 0, event));
    return assembler.open_bytes();
  };
  // A repeated start holds what the first start held, though it names a longer URL.
  EXPECT_EQ(held_after({cases[1].events[0], cases[1].events[1]}), held_after({cases[1].events[0]}));
  // A replaced socket holds what the replacement alone would, so the first socket's bytes are
  // released.
  EXPECT_EQ(held_after({cases[5].events[0], cases[5].events[1]}), held_after({cases[5].events[1]}));

  // Chromium's own sequences, every step of them.
  for (const char* name : {"redirects", "cookies", "chunked", "form_post", "failures", "cache", "handwritten"}) {
    const auto capture = load_capture(name);
    Assembler assembler = attached_assembler(capture);
    static_cast<void>(feed(assembler, capture.events));
    static_cast<void>(assembler.finish_all());
    EXPECT_EQ(assembler.open_bytes(), 0U) << name;
  }
}

TEST(HarAssembler, ExclusionsAreCountedOncePerRequest) {
  const auto capture = load_capture("redirects");
  // An empty resourceTypes list refuses every request, so nothing comes out, nothing stays open
  // and no page is recorded.
  Assembler nothing = attached_assembler(capture, filter_of(R"({"resourceTypes":[]})"));
  EXPECT_TRUE(feed(nothing, capture.events).empty());
  EXPECT_EQ(nothing.excluded_count(), 3U);  // the chain's id, the image and the icon
  EXPECT_EQ(nothing.open_count(), 0U);
  EXPECT_TRUE(nothing.finish_all().empty());
  EXPECT_TRUE(nothing.pages().empty());

  // Denying .png and .ico URLs drops the image and the icon, leaving the three hops of the chain.
  Assembler images = attached_assembler(capture, filter_of(R"({"deny":"\\.(png|ico)$"})"));
  const std::vector<json> kept = plain_entries(feed(images, capture.events));
  EXPECT_EQ(kept.size(), 3U);
  EXPECT_EQ(images.excluded_count(), 2U);

  // A chain whose last hop the filter refuses: the hops before it are kept,
  // the one its refused successor ended waits for ExtraInfo records that
  // are now ignored, and comes out at the end.
  Assembler chain = attached_assembler(capture, filter_of(R"({"urlFilter":"redirect"})"));
  const std::vector<json> hops = plain_entries(feed(chain, capture.events));
  EXPECT_EQ(paths(hops), std::vector<std::string>{"/redirect?to=%2Fredirect%3Fto%3D%2Flinks.html%26status%3D301&status=302"});
  // Exclusions count request ids. The redirect hops share one id, so refusing its last hop counts
  // once, which with the image and the icon makes 3.
  EXPECT_EQ(chain.excluded_count(), 3U);
  const std::vector<json> last = plain_entries(chain.finish_all());
  EXPECT_EQ(paths(last), std::vector<std::string>{"/redirect?to=/links.html&status=301"});
  EXPECT_EQ(last[0]["response"]["status"], 301);
  EXPECT_FALSE(last[0].contains("_tovrin"));

  const auto sockets = load_capture("handwritten");
  // WebSocket is not among the listed types, so the one socket is the single exclusion and the
  // other five requests stay.
  Assembler no_sockets = attached_assembler(sockets, filter_of(R"({"resourceTypes":["Document","Fetch","Other","Image"]})"));
  const std::vector<json> without = plain_entries(feed(no_sockets, sockets.events));
  EXPECT_EQ(without.size(), 5U);
  EXPECT_EQ(no_sockets.excluded_count(), 1U);
}

}  // namespace
}  // namespace tovrin_mcp::har
