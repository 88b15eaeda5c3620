/*
 * Implements the fixture's helpers over the one shared browser client. Each helper wraps a client
 * call in run(), which waits on the shared io context for up to 60 s. A failed call becomes a
 * non-fatal test failure and an empty or null value, so the test goes on and its later checks show
 * the effect. new_scope supplies the random scope ids that the raw CDP helpers and the tests pass
 * around.
 */
#include "dev_peer/chromium_support.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tovrin_mcp::dev_peer::chromium::test {

browser::TabCreateSuccess ChromiumTest::open(const std::string& path) {
  auto created = run(client().create_tab_with_options({}, site().url(path), 0));
  if (!created) {
    ADD_FAILURE() << "cannot open " << path << ": " << created.error();
    return {};
  }
  return *created;
}

browser::AxSnapshotSuccess ChromiumTest::snapshot(const domain::TabRef& tab, std::uint32_t generation,
                                                  std::uint8_t mode) {
  auto snapshot = run(client().snapshot_ax({}, tab, generation, mode, 100));
  if (!snapshot) {
    ADD_FAILURE() << "snapshot: " << snapshot.error();
    return {};
  }
  return *snapshot;
}

// On the first line holding both needle and "[ref=e", strtoul reads the digits after that
// 6-character marker and stops at ']'. For example, "button \"Send\" [ref=e12]" gives 12. The last
// line needs no '\n': find returns npos there and min clamps it to the text size.
std::uint32_t ChromiumTest::ref_of(const std::string& text, std::string_view needle) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    const auto marker = line.find("[ref=e");
    if (line.find(needle) != std::string_view::npos && marker != std::string_view::npos) {
      return static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(marker + 6)).c_str(), nullptr, 10));
    }
    start = end + 1;
  }
  return 0;
}

browser::CdpSuccess ChromiumTest::cdp(const domain::Bytes16& scope, browser::CdpTarget target,
                                      const std::string& method, Json params) {
  browser::CdpRequest request{method, std::move(target), std::move(params), scope};
  // A CloseScope request always carries null params, whatever the caller passed.
  if (std::holds_alternative<browser::cdp_target::CloseScope>(request.target)) request.params = nullptr;
  auto success = run(client().raw_cdp({}, std::move(request)));
  if (!success) {
    ADD_FAILURE() << method << ": " << success.error();
    return {};
  }
  return *success;
}

Json ChromiumTest::result_of(const browser::CdpSuccess& success) {
  if (const auto* error = std::get_if<browser::CdpProtocolError>(&success.result)) {
    ADD_FAILURE() << "protocol error: " << error->message;
    return nullptr;
  }
  return std::get<browser::CdpCommandResult>(success.result).value;
}

Json ChromiumTest::evaluate_value(const domain::TabRef& tab, std::uint32_t generation, const std::string& script) {
  // Wrapping the text as "return (script);" makes an expression such as "document.title" the
  // returned value.
  auto evaluated = run(client().evaluate({}, tab, generation, "return (" + script + ");", 10000));
  if (!evaluated) {
    ADD_FAILURE() << "evaluate: " << evaluated.error();
    return nullptr;
  }
  const auto* value = std::get_if<browser::EvaluateValue>(&evaluated->outcome);
  if (value == nullptr) {
    ADD_FAILURE() << "evaluate gave no value for " << script;
    return nullptr;
  }
  return value->value;
}

domain::Bytes16 ChromiumTest::new_scope() {
  domain::Bytes16 scope{};
  // Draws 16 bytes with libsodium and draws again while they equal a value-initialised Bytes16.
  do {
    randombytes_buf(scope.data(), scope.size());
  } while (scope == domain::Bytes16{});
  return scope;
}

}  // namespace tovrin_mcp::dev_peer::chromium::test
