#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/upload.hpp"

#include <utility>

// The operations of IpcBrowser for upload assignment.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<bool> IpcBrowser::supports_upload_assign(const CallContext& ctx) {
  const OperationInfo& info = operation_info(PortOperation::SupportsUploadAssign);
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  co_return connection->supports(info.op_first, info.version_min, info.single_class());
}

BrowserTask<UploadAssignment> IpcBrowser::upload_assign(const CallContext& ctx, UploadRequest request,
                                                        ipc::v7::actor::DescriptorBodySource body) {
  constexpr PortOperation slot = PortOperation::UploadAssign;
  const OperationInfo& info = operation_info(slot);
  // Every early return below drops `body`, which closes the staged files.
  auto metadata = upload::encode_request(request);
  if (!metadata) co_return refused_request(slot);
  const auto declared = upload::declared_total(request);
  if (!declared || *declared != body.total_len()) co_return refused_request(slot);

  auto looking = get_supporting_connection(ctx, info.op_first, info.version_min, info.single_class());
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  SubmitRequest streaming = StreamingRequest{info.op_first, info.version_min, info.deadline_ms,
                                             std::move(*metadata), std::move(body)};
  Completion completion;
  completion.slot = slot;
  // A lost answer leaves the assignment in doubt. A response too large to
  // take evicts the connection as it does for every other operation: the
  // browser may still be sending it, and the connection is not trusted again.
  completion.rules.outcome_unknown = true;
  auto decode = [&request](OperationResponse& r) {
    return upload::decode_success(r.metadata, r.body, request);
  };
  auto completing = complete<UploadAssignment>(ctx, std::move(*connection), std::move(streaming), completion,
                                               std::move(decode));
  co_return co_await std::move(completing);
}

}  // namespace tovrin_mcp::browser
