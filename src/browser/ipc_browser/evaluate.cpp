/*
 * Runs a script in a tab without run_encoded, so that the request can carry a deadline derived
 * from the caller's timeout: encode, look up a connection whose catalog offers the operation,
 * build the request, then submit and decode through complete.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/evaluate.hpp"

#include <utility>

// The operations of IpcBrowser for evaluate.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<EvaluateSuccess> IpcBrowser::evaluate(const CallContext& ctx, domain::TabRef tab,
                                                  std::uint32_t generation, std::string script,
                                                  std::uint32_t timeout_ms) {
  constexpr PortOperation slot = PortOperation::Evaluate;
  const OperationInfo& info = operation_info(slot);
  auto encoded = evaluate::encode_request(tab, generation, script);
  // An encoder's refusal fails with the operation's refused-request error before any connection is
  // looked up.
  if (!encoded) co_return refused_request(slot);
  // The catalog check uses the operation's first id, lowest version and single class from
  // operation_info; Unsupported or any lookup failure is passed back unchanged.
  auto looking = get_supporting_connection(ctx, info.op_first, info.version_min, info.single_class());
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  SubmitRequest request =
      OperationRequest{info.op_first, info.version_min, evaluate::requested_deadline_ms(timeout_ms),
                       std::move(encoded->metadata), std::move(encoded->body)};
  Completion completion;
  completion.slot = slot;
  completion.rules.outcome_unknown = true;
  // A lost or undetermined answer leaves the script's effect unknown, and
  // the connection is not trusted again.
  completion.rules.evict_on_loss = true;
  auto decode = [generation](OperationResponse& r) {
    return evaluate::decode_success(r.metadata, r.body, generation);
  };
  auto completing = complete<EvaluateSuccess>(ctx, std::move(*connection), std::move(request), completion,
                                              std::move(decode));
  co_return co_await std::move(completing);
}

}  // namespace tovrin_mcp::browser
