/*
 * Checks the system family: four operations, whose requests take either nothing or one boolean
 * enabled, and replies that are the state object, wrapped with a result for setDefaultBrowser.
 */
#include "families/system.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

TEST(System, Operations) {
  // Only get has a false flag.
  const OperationCase cases[] = {{"get", 1, false},
                                 {"setDefaultBrowser", 2, true},
                                 {"setBackgroundMode", 3, true},
                                 {"setHardwareAcceleration", 4, true}};
  expect_operations(system::table, cases);
}

TEST(System, Requests) {
  // enabled must be a JSON boolean: 1 and "true" both fail, and no other key is accepted beside
  // it.
  const RequestCase cases[] = {
      {"get", json::object(), "{}"},
      {"setDefaultBrowser", json::object(), "{}"},
      {"setDefaultBrowser", {{"force", true}}, "browser.system.setDefaultBrowser has unsupported field force"},
      {"get", {{"a", 1}}, "browser.system.get has unsupported field a"},
      {"setBackgroundMode", {{"enabled", true}}, R"({"enabled":true})"},
      {"setHardwareAcceleration", {{"enabled", false}}, R"({"enabled":false})"},
      {"setBackgroundMode", json::object(), "browser.system.setBackgroundMode requires enabled"},
      {"setBackgroundMode", {{"enabled", 1}}, "browser.system.setBackgroundMode enabled must be a boolean"},
      {"setBackgroundMode", {{"enabled", "true"}}, "browser.system.setBackgroundMode enabled must be a boolean"},
      {"setBackgroundMode", {{"enabled", true}, {"value", true}},
       "browser.system.setBackgroundMode has unsupported field value"},
  };
  expect_requests("system", cases);
}

TEST(System, Replies) {
  // hardwareAcceleration must carry restartRequired and backgroundMode must not. proxy refuses
  // unknown keys and any mode other than the listed ones.
  const json state = json::parse(R"({
      "backgroundMode":{"managed":false,"userModifiable":true,"value":false},
      "defaultBrowser":"notDefault","defaultBrowserManaged":false,"defaultBrowserSettable":true,
      "hardwareAcceleration":{"managed":false,"restartRequired":true,"userModifiable":true,"value":true},
      "proxy":{"managed":false,"mode":"system"}})");
  // setDefaultBrowser answers with its outcome and the state. It refuses the bare state, and get
  // refuses this wrapped form.
  const json result = {{"result", "isDefault"}, {"state", state}};
  const std::string refused = "browser.system.get returned an invalid result";
  // defaultBrowser and result take only listed words, so "maybe" fails in both.
  const ReplyCase cases[] = {
      {"get", state, kSame},
      {"setBackgroundMode", state, kSame},
      {"setDefaultBrowser", result, kSame},
      {"setDefaultBrowser", state, "browser.system.setDefaultBrowser returned an invalid result"},
      {"get", result, refused},
      {"get", with(state, "/hardwareAcceleration/restartRequired", false), refused},
      {"get", without(state, "/hardwareAcceleration/restartRequired"), refused},
      {"get", with(state, "/backgroundMode/restartRequired", false), refused},
      {"get", with(state, "/proxy/extra", 1), refused},
      {"get", with(state, "/proxy/mode", "manual"), refused},
      {"get", with(state, "/defaultBrowser", "maybe"), refused},
      {"setDefaultBrowser", with(result, "/result", "maybe"),
       "browser.system.setDefaultBrowser returned an invalid result"},
  };
  expect_replies("system", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
