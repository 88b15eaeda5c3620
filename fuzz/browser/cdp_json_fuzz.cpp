// The raw-CDP JSON reader on arbitrary bytes. Whatever it accepts must stay
// within its limits, equal what the library's own DOM reader builds from the
// same text, and read back unchanged from its compact form; a text it calls
// malformed must be one the DOM reader refuses as well, save one with a
// byte-order mark at the very start: the DOM reader skips that mark, this
// reader refuses a mark wherever it stands. The same bytes also go through
// the answer decoder as a protocol-error body.

#include "check.hpp"

#include "browser/wire/cdp.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using tovrin_mcp::browser::CdpRequest;
using tovrin_mcp::browser::tranche::ByteView;
namespace cdp = tovrin_mcp::browser::cdp;
namespace cdp_target = tovrin_mcp::browser::cdp_target;

using tovrin_mcp::fuzz::check;

// Walks without recursion: the deepest value and the number of values.
std::pair<std::size_t, std::size_t> depth_and_values(const json& root) {
  std::vector<std::pair<const json*, std::size_t>> pending{{&root, 1}};
  std::size_t deepest = 0;
  std::size_t values = 0;
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    ++values;
    deepest = std::max(deepest, depth);
    if (value->is_structured()) {
      for (const json& child : *value) pending.emplace_back(&child, depth + 1);
    }
  }
  return {deepest, values};
}

const CdpRequest& browser_request() {
  static const CdpRequest request = [] {
    CdpRequest r;
    r.method = "Target.getTargets";
    r.target = cdp_target::Browser{};
    r.params = json::object();
    r.scope_id.fill(1);
    return r;
  }();
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = cdp::parse_json(bytes);
  if (ours) {
    const auto [deepest, values] = depth_and_values(*ours);
    check(deepest <= cdp::kMaxJsonDepth && values <= cdp::kMaxJsonValues);
    const json dom = json::parse(text, nullptr, false);
    check(!dom.is_discarded() && dom == *ours);
    const std::string compact = ours->dump();
    const auto again =
        cdp::parse_json(ByteView(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()));
    check(again && *again == *ours);
  } else if (ours.error() == cdp::JsonRefusal::Syntax && !text.starts_with("\xEF\xBB\xBF") &&
             text.find('\0') == std::string_view::npos) {
    check(json::parse(text, nullptr, false).is_discarded());
  }

  // As the body of a protocol-error answer to a browser command.
  std::vector<std::uint8_t> metadata(36, 0);
  metadata[0] = 1;
  for (std::size_t i = 0; i < 4; ++i) metadata[32 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  const auto answer = cdp::decode_success(metadata, bytes, browser_request());
  if (answer) check(ours && !answer->tab && answer->generation == 0);
  return 0;
}
