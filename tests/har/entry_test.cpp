/*
 * GoogleTest cases for how a recorded network hop, plus optional request and response ExtraInfo
 * objects, becomes a HAR entry through build_entry. They also cover the standalone helpers
 * header_list, extra_headers, query_string and is_text_mime. Each test builds a Hop with
 * finished_hop, runs build_entry (directly or through entry_of), and compares members as compact
 * JSON strings so that member order and number formatting are checked exactly. The later groups
 * then pass the resulting Done through into_entry with a BodyOutcome and a Sanitizer built from
 * read_har_config. That second step fills the response content and masks secrets.
 */
#include "har/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "domain/compact_json.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;

// A finished hop of a GET request with the given response (none for "null").
Hop finished_hop(std::string_view request, std::string_view response = "null") {
  Hop hop;
  hop.request_id = "42.1";
  hop.request = json::parse(request);
  // Only a non-"null" response text is parsed, so the default finished_hop leaves hop.response
  // untouched and the entry falls back to the empty-response shape seen in the failed-request
  // test.
  if (response != "null") hop.response = json::parse(response);
  hop.resource_type = "Document";
  // These times are shared by most tests: 10.05 - 10.0 s gives the 50 ms total used by the timing
  // cases, and wall_time * 1000 gives the started_ms of 1700000000500.0 checked in TheDoneRecord.
  hop.wall_time = 1700000000.5;
  hop.timestamp = 10.0;
  hop.end_timestamp = 10.05;
  hop.finished = true;
  return hop;
}

// An empty extra string means "no ExtraInfo" and passes nullptr; otherwise the parsed object is
// passed by address, and xq and xs outlive the build_entry call that reads them.
json entry_of(Hop hop, std::string_view request_extra = "", std::string_view response_extra = "") {
  const json xq = request_extra.empty() ? json() : json::parse(request_extra);
  const json xs = response_extra.empty() ? json() : json::parse(response_extra);
  return build_entry(std::move(hop), request_extra.empty() ? nullptr : &xq, response_extra.empty() ? nullptr : &xs)
      .entry;
}

// Compact serialization makes every EXPECT_EQ below a byte-for-byte comparison, including key
// order and whether numbers print as 0, -1 or 250.0.
std::string compact(const json& value) { return domain::compact_json(value); }

// With no response at all, the entry still gets a full response object: status 0, mimeType
// "x-unknown", bodySize -1, and the error text under _error.
TEST(HarEntry, RequestThatFailedBeforeAnyResponse) {
  Hop hop = finished_hop(R"({"url":"http://a.test/x?q=1&q=2","method":"GET","headers":{"Accept":"*/*"}})");
  hop.resource_type = "Fetch";
  hop.wall_time = 1700000000.1234;
  hop.timestamp = 100.0;
  hop.end_timestamp = 100.25;
  hop.error_text = "net::ERR_CONNECTION_REFUSED";
  hop.initiator = json::parse(R"({"type":"script"})");
  hop.encoded_data_length = 0.0;
  // nullptr for both ExtraInfo pointers, so the request headers come from the hop's own header
  // object and the repeated q parameter yields two queryString items in URL order.
  Done done = build_entry(std::move(hop), nullptr, nullptr);
  EXPECT_EQ(compact(done.entry),
            R"({"_initiator":{"type":"script"},"_priority":null,"_resourceType":"fetch","cache":{},)"
            R"("request":{"bodySize":0,"cookies":[],"headers":[{"name":"Accept","value":"*/*"}],"headersSize":-1,)"
            R"("httpVersion":"","method":"GET","queryString":[{"name":"q","value":"1"},{"name":"q","value":"2"}],)"
            R"("url":"http://a.test/x?q=1&q=2"},)"
            R"("response":{"_error":"net::ERR_CONNECTION_REFUSED","_transferSize":0,"bodySize":-1,)"
            R"("content":{"mimeType":"x-unknown","size":0},"cookies":[],"headers":[],"headersSize":-1,)"
            R"("httpVersion":"","redirectURL":"","status":0,"statusText":""},)"
            R"("startedDateTime":"2023-11-14T22:13:20.123Z","time":250.0,)"
            R"("timings":{"_blocked_queueing":-1,"blocked":250.0,"connect":-1,"dns":-1,"receive":0,"send":0,"ssl":-1,"wait":0}})");
  // The whole 250 ms, from (100.25 - 100.0) * 1000, lands in blocked because there is no response
  // timing to split it. started_ms is wall_time * 1000, giving 1700000000123.4, while
  // startedDateTime keeps whole milliseconds (.123).
  EXPECT_EQ(done.request_id, "42.1");
  EXPECT_EQ(done.mime_type, "x-unknown");
  EXPECT_FALSE(done.body_session);
  EXPECT_EQ(done.size, 0U);
  EXPECT_DOUBLE_EQ(done.started_ms, 1700000000123.4);
}

// Traces of the first case, with hop timestamp 10.0 and end 10.05: _blocked_queueing is (10.002 -
// 10.0) * 1000 = 2, and blocked adds the first known start dnsStart 1 to give 3. dns is 3 - 1 = 2,
// connect 8 - 3 = 5, ssl 8 - 5 = 3, send 9 - 8.5 = 0.5 and wait 20 - 9 = 11. receive is (10.05 -
// 10.002) * 1000 - 20 = 28. time sums blocked, dns, connect, send, wait and receive (ssl excluded)
// to 49.5.
TEST(HarEntry, DetailedTimingsFromTheResponseTiming) {
  struct Case {
    std::string_view timing;
    std::string_view timings;
    std::string_view time;
  };
  // Second case: queueing (10.001 - 10.0) * 1000 = 1 plus sendStart 0.25 gives blocked 1.25. wait
  // is 4.5 - 0.5 = 4 and receive is 49 - 4.5 = 44.5, so time is 1.25 + 0.25 + 4 + 44.5 = 50.
  const std::vector<Case> cases = {
      {R"({"requestTime":10.002,"dnsStart":1,"dnsEnd":3,"connectStart":3,"connectEnd":8,"sslStart":5,"sslEnd":8,)"
       R"("sendStart":8.5,"sendEnd":9,"receiveHeadersEnd":20})",
       R"({"_blocked_queueing":2.0,"blocked":3.0,"connect":5.0,"dns":2.0,"receive":28.0,"send":0.5,"ssl":3.0,"wait":11.0})",
       "49.5"},
      // A reused connection: no dns, connect or ssl; the first known start is the send.
      {R"({"requestTime":10.001,"dnsStart":-1,"dnsEnd":-1,"connectStart":-1,"connectEnd":-1,"sslStart":-1,)"
       R"("sslEnd":-1,"sendStart":0.25,"sendEnd":0.5,"receiveHeadersEnd":4.5})",
       R"({"_blocked_queueing":1.0,"blocked":1.25,"connect":-1.0,"dns":-1.0,"receive":44.5,"send":0.25,"ssl":-1.0,"wait":4.0})",
       "50.0"},
      // Only the request time: the rest counts as -1, the send as 0.
      {R"({"requestTime":10.0})",
       R"({"_blocked_queueing":0.0,"blocked":0.0,"connect":-1.0,"dns":-1.0,"receive":50.0,"send":0.0,"ssl":-1.0,"wait":0.0})",
       "50.0"},
      // A request time of 0 is no timing: the short form.
      {R"({"requestTime":0,"sendStart":1})",
       R"({"_blocked_queueing":-1,"blocked":50.0,"connect":-1,"dns":-1,"receive":0,"send":0,"ssl":-1,"wait":0})", "50.0"},
  };
  // Each case wraps its timing object in a status-200 response; the streamed message names the
  // failing timing.
  for (const Case& c : cases) {
    const json entry = entry_of(finished_hop(R"({"url":"http://a.test/"})",
                                             R"({"status":200,"timing":)" + std::string(c.timing) + "}"));
    EXPECT_EQ(compact(entry["timings"]), c.timings) << c.timing;
    EXPECT_EQ(compact(entry["time"]), c.time) << c.timing;
  }
}

// Object headers come out sorted by byte order (upper case before lower case). Values holding
// newlines split into one item per line, and non-string values are written as their JSON text,
// such as "5" and "null".
TEST(HarEntry, HeaderListsFromObjectsAndExtraInfo) {
  EXPECT_EQ(compact(header_list(json::parse(R"({"b":"2","a":"x\ny","A":5,"C":"end\n","D":null})"))),
            R"([{"name":"A","value":"5"},{"name":"C","value":"end"},{"name":"C","value":""},)"
            R"({"name":"D","value":"null"},{"name":"a","value":"x"},{"name":"a","value":"y"},{"name":"b","value":"2"}])");
  EXPECT_EQ(compact(header_list(json::array())), "[]");

  // orderedHeaders wins over headers. A missing or non-string name or value becomes null, and a
  // non-object item yields a pair of nulls rather than being dropped.
  const json ordered = json::parse(R"({"orderedHeaders":[{"name":"Z","value":"1"},{"name":7},"odd"],"headers":{"a":"b"}})");
  EXPECT_EQ(compact(*extra_headers(&ordered)),
            R"([{"name":"Z","value":"1"},{"name":7,"value":null},{"name":null,"value":null}])");
  const json plain = json::parse(R"({"headers":{"b":"1","a":"2"}})");
  EXPECT_EQ(compact(*extra_headers(&plain)), R"([{"name":"a","value":"2"},{"name":"b","value":"1"}])");
  // A headers member that is not an object, or no ExtraInfo at all, gives an empty optional rather
  // than an empty list.
  const json neither = json::parse(R"({"headers":"x"})");
  EXPECT_FALSE(extra_headers(&neither));
  EXPECT_FALSE(extra_headers(nullptr));

  // The request's own headers give way to its ExtraInfo, the response's likewise.
  const json entry = entry_of(finished_hop(R"({"url":"http://a.test/","headers":{"Own":"1"}})",
                                           R"({"status":200,"headers":{"Own":"2"}})"),
                              R"({"headers":{"Wire":"3"}})", R"({"headers":{"Wire":"4"}})");
  // Once ExtraInfo is present its headers replace the hop's own for that side; the Own headers are
  // gone entirely, not merged.
  EXPECT_EQ(compact(entry["request"]["headers"]), R"([{"name":"Wire","value":"3"}])");
  EXPECT_EQ(compact(entry["response"]["headers"]), R"([{"name":"Wire","value":"4"}])");
}

// For HTTP/2 each lower-case "cookie" header is split on ";", trimmed, and empty crumbs are
// dropped. The capitalised "Cookie" stays whole in the header list, yet the cookies list still
// parses all five pairs from both spellings.
TEST(HarEntry, HttpTwoCookieCrumbsAndStatusPseudoHeader) {
  constexpr std::string_view kRequestExtra =
      R"({"orderedHeaders":[{"name":":method","value":"GET"},{"name":"cookie","value":"a=1; b=2"},)"
      R"({"name":"cookie","value":";  c=3;"},{"name":"Cookie","value":"d=4; e=5"}]})";
  constexpr std::string_view kResponseExtra =
      R"({"statusCode":200,"orderedHeaders":[{"name":"content-type","value":"text/html"}]})";
  const json h2 = entry_of(finished_hop(R"({"url":"https://a.test/"})", R"({"status":200,"protocol":"h2"})"),
                           kRequestExtra, kResponseExtra);
  EXPECT_EQ(compact(h2["request"]["headers"]),
            R"([{"name":":method","value":"GET"},{"name":"cookie","value":"a=1"},{"name":"cookie","value":"b=2"},)"
            R"({"name":"cookie","value":"c=3"},{"name":"Cookie","value":"d=4; e=5"}])");
  EXPECT_EQ(compact(h2["request"]["cookies"]),
            R"([{"name":"a","value":"1"},{"name":"b","value":"2"},{"name":"c","value":"3"},)"
            R"({"name":"d","value":"4"},{"name":"e","value":"5"}])");
  // A ":status" pseudo-header is put first, with its value taken from the ExtraInfo statusCode,
  // when the protocol is HTTP/2 and no ":status" leads the list.
  EXPECT_EQ(compact(h2["response"]["headers"]),
            R"([{"name":":status","value":"200"},{"name":"content-type","value":"text/html"}])");
  EXPECT_EQ(h2["request"]["httpVersion"], "HTTP/2.0");
  EXPECT_EQ(h2["response"]["httpVersion"], "HTTP/2.0");

  // A ":status" already first stays alone; the ExtraInfo's code wins over the response's.
  const json present = entry_of(finished_hop(R"({"url":"https://a.test/"})", R"({"status":200,"protocol":"h3"})"),
                                R"({"headers":{}})",
                                R"({"statusCode":304,"orderedHeaders":[{"name":":status","value":"304"}]})");
  EXPECT_EQ(compact(present["response"]["headers"]), R"([{"name":":status","value":"304"}])");
  // With an empty orderedHeaders list, the inserted ":status" takes the ExtraInfo's 304 rather
  // than the response's 200.
  const json inserted = entry_of(finished_hop(R"({"url":"https://a.test/"})", R"({"status":200,"protocol":"h3"})"),
                                 R"({"headers":{}})", R"({"statusCode":304,"orderedHeaders":[]})");
  EXPECT_EQ(compact(inserted["response"]["headers"]), R"([{"name":":status","value":"304"}])");

  // HTTP/1.1 keeps the wire headers as they are.
  const json h1 = entry_of(finished_hop(R"({"url":"http://a.test/"})", R"({"status":200,"protocol":"http/1.1"})"),
                           kRequestExtra, kResponseExtra);
  // Under http/1.1 neither the cookie split nor the ":status" insertion happens, so all four
  // request headers remain.
  EXPECT_EQ(h1["request"]["headers"].size(), 4U);
  EXPECT_EQ(compact(h1["response"]["headers"]), R"([{"name":"content-type","value":"text/html"}])");
}

// The protocol string is matched case-insensitively. The h2 spellings map to HTTP/2.0, and h3,
// QUIC and http/3 map to HTTP/3.0. Other strings starting with "http/" are upper-cased, the rest
// are lower-cased, and a non-string protocol gives "".
TEST(HarEntry, HttpVersionFromTheProtocol) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"("h2")", "HTTP/2.0"},      {R"("HTTP/2")", "HTTP/2.0"},  {R"("http/2.0")", "HTTP/2.0"},
      {R"("h3")", "HTTP/3.0"},      {R"("QUIC")", "HTTP/3.0"},    {R"("http/3")", "HTTP/3.0"},
      {R"("http/1.1")", "HTTP/1.1"}, {R"("http/")", "HTTP/"},     {R"("http")", "http"},
      {R"("SPDY")", "spdy"},        {R"("")", ""},                {"5", ""},
  };
  // The same version goes on both request and response, since both are derived from the response's
  // protocol.
  for (const auto& [protocol, version] : cases) {
    const json entry =
        entry_of(finished_hop(R"({"url":"http://a.test/"})", R"({"protocol":)" + std::string(protocol) + "}"));
    EXPECT_EQ(entry["response"]["httpVersion"], version) << protocol;
    EXPECT_EQ(entry["request"]["httpVersion"], version) << protocol;
  }
}

TEST(HarEntry, CookiesFromRequestAndSetCookieHeaders) {
  // The Cookie header name matches in any case. Each pair is split at its first "=", so "c=d=e"
  // keeps "d=e". A pair with an empty name ("=x") is dropped, one without "=" gets an empty value,
  // and the value keeps its leading space (" 2").
  const json entry = entry_of(
      finished_hop(R"({"url":"http://a.test/","headers":{"COOKIE":" a=1 ;b= 2; =x; lone ;c=d=e"}})",
                   R"({"status":200,"headers":{"Set-Cookie":"id=5; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=10\n)"
                   R"( t = v ; path = /x; Domain=.a.test; Expires=Wed, 21 Oct 2026 07:28:00 GMT; path=/y\n=nameless\n; x=1"}})"));
  EXPECT_EQ(compact(entry["request"]["cookies"]),
            R"([{"name":"a","value":"1"},{"name":"b","value":" 2"},{"name":"lone","value":""},{"name":"c","value":"d=e"}])");
  // Set-Cookie lines are split on newlines and attribute names match in any case. A repeated path
  // keeps the last one ("/y"), Max-Age produces no member, and lines whose cookie name is empty
  // ("=nameless", "; x=1") yield no cookie.
  EXPECT_EQ(compact(entry["response"]["cookies"]),
            R"([{"httpOnly":true,"name":"id","path":"/","sameSite":"Lax","secure":true,"value":"5"},)"
            R"({"domain":".a.test","expires":"Wed, 21 Oct 2026 07:28:00 GMT","name":"t","path":"/y","value":"v"}])");
}

TEST(HarEntry, ResponseMembersTableByTable) {
  struct Case {
    std::string_view what;
    std::string_view response;
    std::string_view response_extra;
    // The pointer is built with json_pointer so nested members such as /response/content/mimeType
    // can be checked by one table.
    std::string_view member;  // a JSON pointer into the entry
    std::string_view expected;
  };
  // ExtraInfo statusCode overrides status only when it is an integer; with floats on both sides
  // the status is 0. headersSize is the headersText length, from ExtraInfo when it has one (15 + 2
  // + 4 + 2 + 2 = 25), else from the response (15 + 4 = 19). bodySize is encodedDataLength minus
  // headersSize, as in 110 - 10 = 100, clamped at 0. It is -1 when headersText is missing and 0
  // for a disk-cache hit.
  const std::vector<Case> cases = {
      {"status", R"({"status":404})", "", "/response/status", "404"},
      {"status from ExtraInfo", R"({"status":200.0})", R"({"statusCode":203})", "/response/status", "203"},
      {"status float everywhere", R"({"status":200.0})", R"({"statusCode":203.0})", "/response/status", "0"},
      {"status text", R"({"statusText":"Not Found"})", "", "/response/statusText", R"("Not Found")"},
      {"headers size from ExtraInfo", R"({"headersText":"HTTP/1.1 200 OK\r\n\r\n"})",
       R"({"headersText":"HTTP/1.1 200 OK\r\nA: b\r\n\r\n"})", "/response/headersSize", "25"},
      {"headers size from the response", R"({"headersText":"HTTP/1.1 200 OK\r\n\r\n"})", R"({})",
       "/response/headersSize", "19"},
      {"body size: transfer less headers", R"({"headersText":"0123456789","encodedDataLength":110})", "",
       "/response/bodySize", "100"},
      {"body size never below 0", R"({"headersText":"0123456789","encodedDataLength":4})", "", "/response/bodySize",
       "0"},
      {"body size unknown without headers", R"({"encodedDataLength":110})", "", "/response/bodySize", "-1"},
      {"transfer size truncated", R"({"encodedDataLength":110.9})", "", "/response/_transferSize", "110"},
      {"disk cache", R"({"fromDiskCache":true,"headersText":"x","encodedDataLength":50})", "", "/response/bodySize",
       "0"},
      {"disk cache remark", R"({"fromDiskCache":true})", "", "/_fromCache", R"("disk")"},
      {"service worker", R"({"fromServiceWorker":true})", "", "/response/_fetchedViaServiceWorker", "true"},
      {"mime type", R"({"mimeType":""})", "", "/response/content/mimeType", R"("")"},
      {"redirect from location", R"({"headers":{"LOCATION":"/next"}})", "", "/response/redirectURL", R"("/next")"},
      {"server address", R"({"remoteIPAddress":"[2001:db8::1]"})", "", "/serverIPAddress", R"("2001:db8::1")"},
      {"server address plain", R"({"remoteIPAddress":"127.0.0.1"})", "", "/serverIPAddress", R"("127.0.0.1")"},
      {"connection", R"({"connectionId":17})", "", "/connection", R"("17")"},
  };
  for (const Case& c : cases) {
    const json entry = entry_of(finished_hop(R"({"url":"http://a.test/"})", c.response), "", c.response_extra);
    const json::json_pointer pointer{std::string(c.member)};
    // ASSERT stops the loop on a missing member, so entry.at(pointer) below never throws for that
    // case.
    ASSERT_TRUE(entry.contains(pointer)) << c.what;
    EXPECT_EQ(compact(entry.at(pointer)), c.expected) << c.what;
  }

  // A connectionId of 0 counts as no connection, and without the matching inputs the entry omits
  // serverIPAddress, _fromCache and _fetchedViaServiceWorker rather than writing empty values.
  const json no_connection = entry_of(finished_hop(R"({"url":"http://a.test/"})", R"({"connectionId":0})"));
  EXPECT_FALSE(no_connection.contains("connection"));
  EXPECT_FALSE(no_connection.contains("serverIPAddress"));
  EXPECT_FALSE(no_connection.contains("_fromCache"));
  EXPECT_FALSE(no_connection["response"].contains("_fetchedViaServiceWorker"));

  // from_cache on the hop itself, as opposed to fromDiskCache in the response, gives "memory" and
  // also forces bodySize to 0 despite 9 - 1 = 8 transferred.
  Hop memory = finished_hop(R"({"url":"http://a.test/"})", R"({"status":200,"headersText":"x","encodedDataLength":9})");
  memory.from_cache = true;
  const json from_memory = entry_of(std::move(memory));
  EXPECT_EQ(from_memory["_fromCache"], "memory");
  EXPECT_EQ(compact(from_memory["response"]["bodySize"]), "0");

  Hop canceled = finished_hop(R"({"url":"http://a.test/"})");
  canceled.error_text = "net::ERR_FAILED";
  canceled.canceled = true;
  canceled.blocked_reason = "inspector";
  const json aborted = entry_of(std::move(canceled));
  // A canceled hop reports net::ERR_ABORTED in place of its own error text, and its blocked_reason
  // goes into the _tovrin remarks object.
  EXPECT_EQ(aborted["response"]["_error"], "net::ERR_ABORTED");
  EXPECT_EQ(compact(aborted["_tovrin"]), R"({"blockedReason":"inspector"})");
}

TEST(HarEntry, PostDataFromTextOrEntries) {
  struct Case {
    std::string_view request;
    std::string_view post_data;  // "" for none
    std::string_view body_size;
  };
  // Form bodies are recognised by a content type matched in any case, with parameters after ";"
  // allowed. Params are decoded with "+" as space and "%3D" as "=", and a leading "?" stays part
  // of the first name. bodySize is the byte length of the text, 17 for the first case. For
  // postDataEntries each bytes value is base64-decoded and the results are concatenated, skipping
  // entries without bytes. Any undecodable or non-UTF-8 entry, or a non-array, drops postData and
  // leaves bodySize 0.
  const std::vector<Case> cases = {
      {R"({"postData":"name=Ada&pw=%3D+x","headers":{"content-type":"Application/X-WWW-Form-Urlencoded; charset=UTF-8"}})",
       R"({"mimeType":"Application/X-WWW-Form-Urlencoded; charset=UTF-8","params":[{"name":"name","value":"Ada"},)"
       R"({"name":"pw","value":"= x"}],"text":"name=Ada&pw=%3D+x"})",
       "17"},
      {R"({"postData":"{\"a\":1}","headers":{"Content-Type":"application/json"}})",
       R"({"mimeType":"application/json","text":"{\"a\":1}"})", "7"},
      {R"({"postData":"?a=1","headers":{"Content-Type":"application/x-www-form-urlencoded"}})",
       R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"?a","value":"1"}],"text":"?a=1"})", "4"},
      {R"({"postDataEntries":[{"bytes":"bmFtZT0="},{},{"bytes":"QWRh"}]})", R"({"mimeType":"","text":"name=Ada"})",
       "8"},
      {R"({"postDataEntries":[]})", R"({"mimeType":"","text":""})", "0"},
      {R"({"postDataEntries":[{"bytes":"bmFtZT1BZGE"}]})", "", "0"},    // padding missing
      {R"({"postDataEntries":[{"bytes":"bmFt!ZT0="}]})", "", "0"},      // not base64
      {R"({"postDataEntries":[{"bytes":"/w=="}]})", "", "0"},           // not UTF-8
      {R"({"postDataEntries":"bmFtZT0="})", "", "0"},
  };
  for (const Case& c : cases) {
    json request = json::parse(c.request);
    request["url"] = "http://a.test/submit";
    // The request is re-serialized after adding the url so finished_hop can parse it like the
    // literal fixtures.
    const json entry = entry_of(finished_hop(request.dump()));
    if (c.post_data.empty()) {
      EXPECT_FALSE(entry["request"].contains("postData")) << c.request;
    } else {
      EXPECT_EQ(compact(entry["request"]["postData"]), c.post_data) << c.request;
    }
    EXPECT_EQ(compact(entry["request"]["bodySize"]), c.body_size) << c.request;
  }
}

// Done carries what into_entry needs later: the body session, the size, the MIME type and
// started_ms. content.size takes data_length (1200) rather than the 300 transferred.
TEST(HarEntry, TheDoneRecord) {
  Hop normal = finished_hop(R"({"url":"http://a.test/"})", R"({"mimeType":"text/html","encodedDataLength":300})");
  normal.body_session = "SESSION";
  normal.data_length = 1200;
  const Done done = build_entry(std::move(normal), nullptr, nullptr);
  EXPECT_EQ(done.body_session, "SESSION");
  EXPECT_EQ(done.size, 1200U);
  EXPECT_EQ(done.mime_type, "text/html");
  // started_ms is wall_time * 1000 = 1700000000500.0, and the date string shows the same .500
  // milliseconds.
  EXPECT_DOUBLE_EQ(done.started_ms, 1700000000500.0);
  EXPECT_EQ(done.entry["startedDateTime"], "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(compact(done.entry["response"]["content"]), R"({"mimeType":"text/html","size":1200})");

  // Only a hop that finished normally offers its body; without data the size is the transfer.
  const auto body_session_of = [](auto change) {
    // Each lambda below changes one property of an otherwise normal hop. data_length is left 0
    // here, so size falls back to encodedDataLength, 300, in every variant.
    Hop hop = finished_hop(R"({"url":"http://a.test/"})", R"({"encodedDataLength":300})");
    hop.body_session = "SESSION";
    change(hop);
    const Done built = build_entry(std::move(hop), nullptr, nullptr);
    EXPECT_EQ(built.size, 300U);
    return built.body_session.has_value();
  };
  // Any of a redirect, an error, a WebSocket or an unfinished hop clears body_session, so no body
  // is fetched for such hops.
  EXPECT_TRUE(body_session_of([](Hop&) {}));
  EXPECT_FALSE(body_session_of([](Hop& hop) { hop.redirect_url = "http://a.test/next"; }));
  EXPECT_FALSE(body_session_of([](Hop& hop) { hop.error_text = "net::ERR_FAILED"; }));
  EXPECT_FALSE(body_session_of([](Hop& hop) { hop.websocket.emplace(); }));
  EXPECT_FALSE(body_session_of([](Hop& hop) { hop.finished = false; }));

  // A hop that never ended is marked; one before 1970 starts at the epoch.
  Hop open = finished_hop(R"({"url":"http://a.test/"})");
  open.finished = false;
  open.wall_time = -5.0;
  const json incomplete = build_entry(std::move(open), nullptr, nullptr).entry;
  EXPECT_EQ(compact(incomplete["_tovrin"]), R"({"incomplete":true})");
  EXPECT_EQ(incomplete["startedDateTime"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(compact(incomplete["response"]["bodySize"]), "-1");
}

TEST(HarEntry, WebSocketMessagesAndDrops) {
  Hop socket = finished_hop(R"({"url":"ws://a.test/chat","method":"GET","headers":{}})");
  socket.resource_type = "WebSocket";
  socket.websocket.emplace();
  socket.websocket->messages.push_back(json::parse(R"({"type":"send","time":1.5,"opcode":1,"data":"hi"})"));
  // Messages are copied into _webSocketMessages in order; a nonzero dropped count is reported
  // under _tovrin as webSocketMessagesDropped.
  socket.websocket->dropped = 3;
  const json entry = entry_of(std::move(socket));
  EXPECT_EQ(compact(entry["_webSocketMessages"]), R"([{"data":"hi","opcode":1,"time":1.5,"type":"send"}])");
  EXPECT_EQ(compact(entry["_tovrin"]), R"({"webSocketMessagesDropped":3})");
  // The CDP resource type is lower-cased for _resourceType, as "Fetch" became "fetch" in the first
  // test.
  EXPECT_EQ(entry["_resourceType"], "websocket");
}

TEST(HarEntry, QueryStringsAndTextMimeTypes) {
  // Values are percent-decoded as UTF-8 with "+" as space. Empty segments ("&&") are skipped, a
  // name without "=" gets "", and the fragment after "#" is not part of the query.
  EXPECT_EQ(compact(query_string("http://a.test/p?a=1&b=%20x+y&c&&d=%E2%82%AC#frag")),
            R"([{"name":"a","value":"1"},{"name":"b","value":" x y"},{"name":"c","value":""},)"
            R"({"name":"d","value":"€"}])");
  EXPECT_EQ(compact(query_string("http://a.test/p")), "[]");
  // Text that does not parse as a URL gives an empty list even if it contains "?a=1".
  EXPECT_EQ(compact(query_string("not a url ?a=1")), "[]");

  // Matching ignores case. Any "text/" type counts, but bare "text" does not; "+json" and "+xml"
  // suffixes, JavaScript and form-urlencoded also count, while octet-stream, png and "" do not.
  const std::vector<std::pair<std::string_view, bool>> mimes = {
      {"Text/HTML", true},          {"text/", true},           {"text", false},
      {"application/ld+json", true}, {"image/svg+xml", true},   {"image/png", false},
      {"application/JavaScript", true}, {"application/x-www-form-urlencoded", true},
      {"application/graphql-response+json", true}, {"application/octet-stream", false}, {"", false},
  };
  for (const auto& [mime, text] : mimes) EXPECT_EQ(is_text_mime(mime), text) << mime;
}

// ---- Body and masking ----------------------------------------------------------

Done plain_done(std::uint64_t data_length) {
  // An image/png response keeps the MIME type fixed, so each outcome case differs only in
  // data_length and the body.
  Hop hop = finished_hop(R"({"url":"http://a.test/"})", R"({"status":200,"mimeType":"image/png"})");
  hop.data_length = data_length;
  return build_entry(std::move(hop), nullptr, nullptr);
}

TEST(HarEntryBody, EachOutcome) {
  struct Case {
    std::string_view what;
    std::uint64_t data_length;
    BodyOutcome body;
    std::string_view content;
    std::string_view remarks;  // "" for none
  };
  // With data_length 0 the size is measured: "héllo" is 6 UTF-8 bytes, and 8 base64 characters
  // count as 8 * 3 / 4 = 6 bytes. A nonzero data_length (9, 5) wins over the measurement. Skipped
  // and failed outcomes add no text and put their reason under bodySkipped or bodyError in
  // _tovrin.
  const std::vector<Case> cases = {
      {"none", 0, BodyOutcome::none(), R"({"mimeType":"image/png","size":0})", ""},
      {"text measured", 0, BodyOutcome::body_text("héllo"), R"({"mimeType":"image/png","size":6,"text":"héllo"})", ""},
      {"text with a known size", 9, BodyOutcome::body_text("abc"), R"({"mimeType":"image/png","size":9,"text":"abc"})",
       ""},
      {"base64 estimated", 0, BodyOutcome::base64("QUJDREVG"),
       R"({"encoding":"base64","mimeType":"image/png","size":6,"text":"QUJDREVG"})", ""},
      {"skipped", 5, BodyOutcome::skipped("larger than maxBodyBytes (4 bytes)"), R"({"mimeType":"image/png","size":5})",
       R"x({"bodySkipped":"larger than maxBodyBytes (4 bytes)"})x"},
      {"failed", 5, BodyOutcome::failed("CDP error: No resource"), R"({"mimeType":"image/png","size":5})",
       R"({"bodyError":"CDP error: No resource"})"},
  };
  for (const Case& c : cases) {
    // A default Sanitizer is used so only the body outcome shapes the content; into_entry is
    // called on the temporary Done.
    const json entry = plain_done(c.data_length).into_entry(c.body, Sanitizer{});
    EXPECT_EQ(compact(entry["response"]["content"]), c.content) << c.what;
    if (c.remarks.empty()) {
      EXPECT_FALSE(entry.contains("_tovrin")) << c.what;
    } else {
      EXPECT_EQ(compact(entry["_tovrin"]), c.remarks) << c.what;
    }
  }
  // A "_tovrin" member that is not an object gives way to one.
  Done odd = plain_done(0);
  // A non-object _tovrin is replaced by a fresh object holding only the new remark, not merged
  // into.
  odd.entry["_tovrin"] = "x";
  EXPECT_EQ(compact(std::move(odd).into_entry(BodyOutcome::failed("gone"), Sanitizer{})["_tovrin"]),
            R"({"bodyError":"gone"})");
}

Sanitizer sanitizer_of(std::string_view options) {
  // Both steps are expected to succeed; the second streams the sanitizer's error text so a bad
  // option string shows in the failure.
  auto config = read_har_config(json::parse(options));
  EXPECT_TRUE(config.has_value());
  auto built = config->sanitizer();
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  return std::move(*built);
}

Done credentialed_done() {
  // One request carries userinfo, a token query, cookies, credentials headers, a Referer URL and a
  // form body with a password, and the response a Set-Cookie and a Location. The sanitizer tests
  // then check which of these each option set masks.
  Hop hop = finished_hop(
      R"({"url":"http://u:pw@a.test/login?token=t0k&page=2","method":"POST",)"
      R"("headers":{"Cookie":"sid=1; theme=dark","Authorization":"Bearer abc","X-Api-Key":"k","Referer":"http://a.test/form?csrf=c5&x=1",)"
      R"("Content-Type":"application/x-www-form-urlencoded"},"postData":"user=ada&password=hunter2&note=a+b"})",
      R"({"status":302,"headers":{"Set-Cookie":"session=s3; Path=/","Location":"http://a.test/home?auth=zz&ok=1"},)"
      R"("mimeType":"text/html"})");
  return build_entry(std::move(hop), nullptr, nullptr);
}

TEST(HarEntrySanitizer, StandardHeadersAndCookiesByDefault) {
  // With all set, Authorization, Cookie and Set-Cookie values and every cookie value become
  // [REDACTED], while X-Api-Key and Referer stay. The response headers sort Location before
  // Set-Cookie, which is why index 1 is checked.
  const json entry = credentialed_done().into_entry(BodyOutcome::none(), sanitizer_of(R"({"all":true})"));
  EXPECT_EQ(compact(entry["request"]["headers"]),
            R"([{"name":"Authorization","value":"[REDACTED]"},{"name":"Content-Type","value":"application/x-www-form-urlencoded"},)"
            R"({"name":"Cookie","value":"[REDACTED]"},{"name":"Referer","value":"http://a.test/form?csrf=c5&x=1"},)"
            R"({"name":"X-Api-Key","value":"k"}])");
  EXPECT_EQ(compact(entry["request"]["cookies"]),
            R"([{"name":"sid","value":"[REDACTED]"},{"name":"theme","value":"[REDACTED]"}])");
  EXPECT_EQ(compact(entry["response"]["cookies"]), R"([{"name":"session","path":"/","value":"[REDACTED]"}])");
  EXPECT_EQ(entry["response"]["headers"][1]["value"], "[REDACTED]");  // Set-Cookie, after Location
  // Without a parameter pattern, URLs and bodies stay as they were.
  EXPECT_EQ(entry["request"]["url"], "http://u:pw@a.test/login?token=t0k&page=2");
  EXPECT_EQ(entry["request"]["postData"]["text"], "user=ada&password=hunter2&note=a+b");

  // sanitize false turns off the standard masking, so Cookie keeps its value. Header names listed
  // under redact match in any case, so "x-API-key" masks X-Api-Key at index 4 of the sorted list.
  const json bare = credentialed_done().into_entry(BodyOutcome::none(),
                                                   sanitizer_of(R"({"sanitize":false,"redact":{"headers":["x-API-key"]}})"));
  EXPECT_EQ(compact(bare["request"]["headers"][4]), R"({"name":"X-Api-Key","value":"[REDACTED]"})");
  EXPECT_EQ(bare["request"]["headers"][2]["value"], "sid=1; theme=dark");
  EXPECT_EQ(bare["request"]["cookies"][0]["value"], "1");
}

TEST(HarEntrySanitizer, SensitiveParametersInUrlsFormBodiesAndHeaderUrls) {
  // sensitiveParams drops the URL password but keeps the user. It redacts the token value
  // percent-encoded inside URLs but plain in queryString, and applies the same rule to the Referer
  // and Location header values and to redirectURL.
  const json entry = credentialed_done().into_entry(BodyOutcome::body_text("<p>welcome</p>"),
                                                    sanitizer_of(R"({"all":true,"redact":{"sensitiveParams":true}})"));
  const json& request = entry["request"];
  EXPECT_EQ(request["url"], "http://u@a.test/login?token=%5BREDACTED%5D&page=2");
  EXPECT_EQ(compact(request["queryString"]), R"([{"name":"token","value":"[REDACTED]"},{"name":"page","value":"2"}])");
  // A posted password goes like a query value: the fields, then the text written from them.
  EXPECT_EQ(compact(request["postData"]["params"]),
            R"([{"name":"user","value":"ada"},{"name":"password","value":"[REDACTED]"},{"name":"note","value":"a b"}])");
  // The form text is rewritten from the masked params, so "a b" is encoded back as "a+b".
  EXPECT_EQ(request["postData"]["text"], "user=ada&password=%5BREDACTED%5D&note=a+b");
  // bodySize stays the original 34 bytes of "user=ada&password=hunter2&note=a+b", not the length
  // of the rewritten text.
  EXPECT_EQ(request["bodySize"], 34);  // of what was sent
  EXPECT_EQ(compact(request["headers"][3]), R"({"name":"Referer","value":"http://a.test/form?csrf=%5BREDACTED%5D&x=1"})");
  const json& response = entry["response"];
  EXPECT_EQ(response["redirectURL"], "http://a.test/home?auth=%5BREDACTED%5D&ok=1");
  EXPECT_EQ(compact(response["headers"][0]),
            R"({"name":"Location","value":"http://a.test/home?auth=%5BREDACTED%5D&ok=1"})");

  // A form body without a sensitive field keeps its text as sent.
  Hop quiet = finished_hop(R"({"url":"http://a.test/s","postData":"q=a%20b","headers":{"Content-Type":"application/x-www-form-urlencoded"}})");
  // With no sensitive field the text is left exactly as sent; "%20" is not re-encoded as "+".
  const json kept = build_entry(std::move(quiet), nullptr, nullptr)
                        .into_entry(BodyOutcome::none(), sanitizer_of(R"({"redact":{"sensitiveParams":true}})"));
  EXPECT_EQ(kept["request"]["postData"]["text"], "q=a%20b");
}

TEST(HarEntrySanitizer, TheHttpTwoPathPseudoHeaderLosesItsSecretQueryValuesLikeTheUrl) {
  constexpr std::string_view kRequestExtra =
      R"({"orderedHeaders":[{"name":":method","value":"GET"},{"name":":path","value":"/login?token=t0k&page=2"},)"
      R"({"name":":scheme","value":"https"}]})";
  // The :path value is masked by the same parameter rule as the URL, so both carry the same
  // encoded [REDACTED].
  const auto entry_with = [&](std::string_view options) {
    Hop hop = finished_hop(R"({"url":"https://a.test/login?token=t0k&page=2"})", R"({"status":200,"protocol":"h2"})");
    const json extra = json::parse(kRequestExtra);
    return build_entry(std::move(hop), &extra, nullptr).into_entry(BodyOutcome::none(), sanitizer_of(options));
  };
  const json masked = entry_with(R"({"redact":{"sensitiveParams":true}})");
  EXPECT_EQ(masked["request"]["url"], "https://a.test/login?token=%5BREDACTED%5D&page=2");
  EXPECT_EQ(compact(masked["request"]["headers"][1]), R"({"name":":path","value":"/login?token=%5BREDACTED%5D&page=2"})");
  // Without a parameter pattern the path stays as sent, like the URL.
  const json kept = entry_with(R"({})");
  EXPECT_EQ(compact(kept["request"]["headers"][1]), R"({"name":":path","value":"/login?token=t0k&page=2"})");
}

TEST(HarEntrySanitizer, LiteralSecretsEverywhereButKeysAndNumbers) {
  // Each literal secret is replaced wherever it occurs as a substring: in the URL (without
  // percent-encoding), in query values, in header names and values, and in the response body text.
  Hop hop = finished_hop(R"({"url":"http://a.test/p?q=hunter22","headers":{"hunter22":"x hunter22 y"}})",
                         R"({"status":200,"mimeType":"text/plain"})");
  hop.data_length = 22;
  const json entry = build_entry(std::move(hop), nullptr, nullptr)
                         .into_entry(BodyOutcome::body_text("the secret is hunter22"),
                                     sanitizer_of(R"({"redact":{"secrets":["hunter22","ab"]}})"));
  EXPECT_EQ(entry["request"]["url"], "http://a.test/p?q=[REDACTED]");
  EXPECT_EQ(compact(entry["request"]["queryString"]), R"([{"name":"q","value":"[REDACTED]"}])");
  EXPECT_EQ(compact(entry["request"]["headers"]), R"([{"name":"[REDACTED]","value":"x [REDACTED] y"}])");
  EXPECT_EQ(entry["response"]["content"]["text"], "the secret is [REDACTED]");
  // The content size is still the data_length of 22, not the length of the masked text.
  EXPECT_EQ(entry["response"]["content"]["size"], 22);
}

}  // namespace
}  // namespace tovrin_mcp::har
