#pragma once

// The stand-in browser backed by a headless Chromium, reached through the
// browser client over a real socket, and the local test site it loads pages
// from. One Chromium serves every test of the program (the program runs as
// one test of its own): each test works in tabs it opens itself.

#include "model/fixture.hpp"
#include "support/chromium_rig.hpp"
#include "support/wait.hpp"

#include <string>

namespace tovrin_mcp::dev_peer::chromium::test {

using namespace std::chrono_literals;
namespace browser = tovrin_mcp::browser;
using Json = nlohmann::json;

// Everything one program's tests share.
using World = tovrin_mcp::test::ChromiumRig;

class ChromiumTest : public tovrin_mcp::test::ChromiumSuite<World> {
 protected:
  static browser::IpcBrowser& client() { return *world().client; }

  template <typename T>
  static browser::BrowserResult<T> run(browser::BrowserTask<T> task) {
    return tovrin_mcp::test::await_on(world().io, std::move(task), 60s);
  }

  // A new foreground tab showing the site's `path`.
  static browser::TabCreateSuccess open(const std::string& path);
  static browser::AxSnapshotSuccess snapshot(const domain::TabRef& tab, std::uint32_t generation,
                                             std::uint8_t mode = 1);
  // The number N of the [ref=eN] handle on the first snapshot line containing `needle`; 0 when none.
  static std::uint32_t ref_of(const std::string& text, std::string_view needle);
  static browser::CdpSuccess cdp(const domain::Bytes16& scope, browser::CdpTarget target, const std::string& method,
                                 Json params = Json::object());
  // The value of a successful raw-CDP command (fails the test otherwise).
  static Json result_of(const browser::CdpSuccess& success);
  static Json evaluate_value(const domain::TabRef& tab, std::uint32_t generation, const std::string& script);
  static domain::Bytes16 new_scope();
};

}  // namespace tovrin_mcp::dev_peer::chromium::test
