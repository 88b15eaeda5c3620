/*
 * Checks the zoom family: four operations, the zoom-level range and host rule of its requests, and
 * the levels reply, in which every level is written back as a double.
 */
#include "families/zoom.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

// The cases accept underscores, dashes at either end of a label and a dotted IPv4 address. They
// refuse capitals, an empty label at either end or between dots, a port, a scheme and more than
// 253 bytes.
const std::string kHostText =
    "browser.zoom.setSite host must be a lowercase hostname of 1..=253 bytes without scheme, port or path";

// Both ends of the range are included: 0.25 passes, while 0.2499 and 5.0001 fail, as do a string
// "2" and null.
std::string zoom_text(std::string_view operation) {
  return "browser.zoom." + std::string(operation) + " zoom must be a number 0.25..=5";
}

// 253 bytes in labels of 63.
std::string longest_host() {
  const std::string label(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes. Prefixing "a" gives the 254-byte host the cases
  // refuse, and a 64-byte label fails on its own.
  return label + "." + label + "." + label + "." + std::string(61, 'b');
}

TEST(Zoom, Operations) {
  const OperationCase cases[] = {{"get", 1, false}, {"setDefault", 2, true}, {"setSite", 3, true}, {"resetSite", 4, true}};
  expect_operations(zoom::table, cases);
}

TEST(Zoom, Requests) {
  const std::string host253 = longest_host();
  ASSERT_EQ(host253.size(), 253u);
  // Whole levels go out with a fraction, 5 as 5.0 and 3 as 3.0, while 1.1 and 0.25 keep their
  // value.
  const RequestCase cases[] = {
      {"get", json::object(), "{}"},
      {"get", {{"x", 1}}, "browser.zoom.get has unsupported field x"},
      // Levels go out as doubles.
      {"setDefault", {{"zoom", 0.25}}, R"({"zoom":0.25})"},
      {"setDefault", {{"zoom", 5}}, R"({"zoom":5.0})"},
      {"setDefault", {{"zoom", 3}}, R"({"zoom":3.0})"},
      {"setDefault", {{"zoom", 1.1}}, R"({"zoom":1.1})"},
      {"setDefault", {{"zoom", 0.2499}}, zoom_text("setDefault")},
      {"setDefault", {{"zoom", 5.0001}}, zoom_text("setDefault")},
      {"setDefault", {{"zoom", -1}}, zoom_text("setDefault")},
      {"setDefault", {{"zoom", "2"}}, zoom_text("setDefault")},
      {"setDefault", {{"zoom", nullptr}}, zoom_text("setDefault")},
      {"setSite", {{"host", "my_host-1.example"}, {"zoom", 2}}, R"({"host":"my_host-1.example","zoom":2.0})"},
      {"setSite", {{"host", "127.0.0.1"}, {"zoom", 2}}, R"({"host":"127.0.0.1","zoom":2.0})"},
      {"setSite", {{"host", "-a-.b"}, {"zoom", 2}}, R"({"host":"-a-.b","zoom":2.0})"},
      {"setSite", {{"host", host253}, {"zoom", 1}}, R"({"host":")" + host253 + R"(","zoom":1.0})"},
      {"setSite", {{"host", "Example.com"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", "example.com."}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", ".example.com"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", "a..b"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", "a" + host253}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", std::string(64, 'a') + ".b"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", "example.com:8080"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", "https://example.com"}, {"zoom", 2}}, kHostText},
      {"setSite", {{"host", ""}, {"zoom", 2}}, kHostText},
      {"setSite", json::object(), "browser.zoom.setSite requires host"},
      {"setSite", {{"host", "a.test"}}, "browser.zoom.setSite requires zoom"},
      {"resetSite", {{"host", "a.test"}}, R"({"host":"a.test"})"},
      {"resetSite", {{"host", "a.test"}, {"zoom", 2}}, "browser.zoom.resetSite has unsupported field zoom"},
  };
  expect_requests("zoom", cases);
}

TEST(Zoom, Replies) {
  // Site zoom 9 lies outside the request range yet passes. Hosts must still be lower case, a level
  // may not be a string, and default may not be null.
  const json levels = {{"default", 1}, {"sites", {{{"host", "a.test"}, {"zoom", 9}}, {{"host", "b.test"}, {"zoom", 0.5}}}}};
  const ReplyCase cases[] = {
      // Any finite level passes, written as a double.
      {"get", levels, R"({"default":1.0,"sites":[{"host":"a.test","zoom":9.0},{"host":"b.test","zoom":0.5}]})"},
      {"setSite", with(levels, "/sites", json::array()), R"({"default":1.0,"sites":[]})"},
      {"get", with(levels, "/extra", 1), "browser.zoom.get returned an invalid result"},
      {"get", with(levels, "/sites/0/extra", 1), "browser.zoom.get returned an invalid result"},
      {"get", with(levels, "/sites/0/host", "A.test"), "browser.zoom.get returned an invalid result"},
      {"get", with(levels, "/sites/0/zoom", "2"), "browser.zoom.get returned an invalid result"},
      {"get", with(levels, "/default", nullptr), "browser.zoom.get returned an invalid result"},
      {"get", without(levels, "/sites"), "browser.zoom.get returned an invalid result"},
  };
  expect_replies("zoom", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
