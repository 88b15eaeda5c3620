/*
 * Runs an act request: the caller's Act is first upgraded to the v2 form, then encoded with the
 * tab, generation and snapshot id and sent through run_encoded, whose decoder reads the answer
 * against that same upgraded request and generation.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/act.hpp"

#include <utility>

// The operations of IpcBrowser for act.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<ActOutcome> IpcBrowser::act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                        SnapshotId snapshot_id, Act request) {
  constexpr PortOperation slot = PortOperation::PerformAct;
  const act::ActV2 upgraded = act::upgrade_to_v2(std::move(request));
  auto metadata = act::encode_request_v2(tab, generation, snapshot_id, upgraded);
  // The reference to upgraded stays valid because this coroutine awaits the run before its frame
  // ends; a failed decode refuses the answer, which finish turns into the operation's error.
  auto decode = [&upgraded, generation](OperationResponse& r) -> tranche::Decoded<ActOutcome> {
    const auto decoded = act::decode_success_v2(r.metadata, r.body, upgraded, generation);
    if (!decoded) return tranche::refuse();
    return decoded->outcome();
  };
  auto running = run_encoded<ActOutcome>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
