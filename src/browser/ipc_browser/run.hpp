/*
 * Holds the submission steps shared by IpcBrowser operations. run_encoded turns an encoder result,
 * which may have failed, into a PreparedRequest and hands it to run_prepared, which submits
 * through submit_prepared. run_grant and run_direct first look up a connection themselves and pass
 * a SubmitRequest to complete, which submits on that connection. Every successful submission ends
 * in finish, which runs the decode lambda and then, depending on the Completion flags and the
 * slot, evicts the connection, evicts it only if closed, or leaves it.
 */
#pragma once

// The steps shared by the operations of IpcBrowser, which its files
// (ipc_browser.cpp and one file per operation family beside this one) include:
// the member templates that submit a request and decode its answer, and the
// small helpers they use. Not for other files.

#include "browser/ipc_browser.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/operation_codes.hpp"

#include <expected>
#include <type_traits>
#include <utility>

namespace tovrin_mcp::browser {
namespace ipc_browser_detail {

using ipc::v7::actor::OperationRequest;
using ipc::v7::actor::OperationResponse;

// ---- Outcome tables of the directly submitted operations ---------------------

namespace failure = domain::op::failure;

// For create_tab only TargetClosed keeps its own meaning; every other failure code becomes
// Operation.
inline BrowserError create_tab_error(std::uint32_t code) {
  return code == failure::TargetClosed ? BrowserError::TargetClosed : BrowserError::Operation;
}

inline BrowserError navigate_tab_error(std::uint32_t code) {
  if (code == failure::TargetClosed) return BrowserError::TargetClosed;
  if (code == failure::InvalidUrl || code == failure::UrlRefused) return BrowserError::InvalidUrl;
  return BrowserError::Operation;
}

// read_page knows only these codes; they mean what they mean everywhere.
inline BrowserError read_page_error(std::uint32_t code) {
  // Codes outside this list never reach map_operation_error, so read_page does not depend on how
  // that function treats other codes.
  switch (code) {
    case failure::AuthorizationDenied:
    case failure::TargetClosed:
    case failure::NavigationPending:
    case failure::DocumentChanged:
    case failure::RendererTimeout:
      return map_operation_error(code);
    default:
      return BrowserError::Operation;
  }
}

// ---- Helpers ----------------------------------------------------------------

inline std::unexpected<BrowserError> refused_request(PortOperation slot) {
  // The error for a request the encoder would not build comes from the slot's operation_info, so
  // each operation sets its own refusal.
  return std::unexpected(operation_info(slot).refused_request);
}

// An encoder's output as the request of `slot`.
inline PreparedRequest prepared_for(PortOperation slot, Bytes metadata) {
  return prepare_request(slot, std::move(metadata));
}
inline PreparedRequest prepared_for(PortOperation slot, tranche::EncodedRequest encoded) {
  return prepare_request(slot, std::move(encoded.metadata), std::move(encoded.body));
}
inline PreparedRequest prepared_for(PortOperation /*slot*/, PreparedRequest prepared) {
  return prepared;
}

// Metadata and body are moved out, so request must not be read afterwards; fields such as
// outcome_unknown are not carried, so callers read them first.
inline SubmitRequest plain_request(PreparedRequest&& request) {
  return OperationRequest{request.operation, request.version, request.deadline_ms,
                          std::move(request.metadata), std::move(request.body)};
}

inline FailureRules rules_with(bool outcome_unknown) {
  FailureRules rules;
  rules.outcome_unknown = outcome_unknown;
  return rules;
}

// Grants take a refused submission as a sign of a broken connection too.
inline FailureRules grant_rules(bool outcome_unknown) {
  FailureRules rules = rules_with(outcome_unknown);
  rules.evict_on_refusal = true;
  return rules;
}

}  // namespace ipc_browser_detail

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::finish(Completion completion, SubmittedResponse submitted, Decode decode) {
  auto decoded = decode(submitted.response);
  if (!decoded) {
    // For slots listed by malformed_answer_evicts, a malformed answer evicts the connection
    // outright; otherwise runs that asked for it evict only if the connection is already closed.
    if (malformed_answer_evicts(completion.slot)) {
      co_await evict(submitted.generation);
    } else if (completion.evict_closed_after_failure) {
      co_await evict_if_closed(submitted.peer, submitted.generation);
    }
    // The error depends on the slot and on whether the request mutates, so a bad answer to a
    // mutation can be reported apart from a bad answer to a read.
    co_return std::unexpected(malformed_answer_error(completion.slot, completion.mutation));
  }
  // run_grant sets this flag, so grants check the connection even after a good answer.
  if (completion.evict_closed_after_success) co_await evict_if_closed(submitted.peer, submitted.generation);
  if constexpr (std::is_void_v<T>) {
    co_return BrowserResult<void>{};
  } else {
    co_return BrowserResult<T>(std::move(*decoded));
  }
}

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::complete(const CallContext& ctx, BrowserConnection connection,
                                    SubmitRequest request, Completion completion, Decode decode) {
  auto submitting = submit_on(ctx, connection, std::move(request), completion.rules);
  auto submitted = co_await std::move(submitting);
  if (!submitted) {
    // When submission fails, finish is never reached, so either eviction flag triggers the closed
    // check here instead.
    if (completion.evict_closed_after_failure || completion.evict_closed_after_success) {
      co_await evict_if_closed(connection.peer, connection.generation);
    }
    co_return std::unexpected(submitted.error());
  }
  auto finishing = finish<T>(completion, std::move(*submitted), std::move(decode));
  co_return co_await std::move(finishing);
}

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::run_prepared(const CallContext& ctx, PortOperation slot, PreparedRequest request,
                                        DispatchCallback dispatch, Decode decode) {
  Completion completion;
  completion.slot = slot;
  // mutation is copied out before request is moved into submit_prepared, because finish needs it
  // to pick the malformed-answer error.
  completion.mutation = request.mutation;
  auto submitting = submit_prepared(ctx, std::move(request), std::move(dispatch));
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(submitted.error());
  auto finishing = finish<T>(completion, std::move(*submitted), std::move(decode));
  co_return co_await std::move(finishing);
}

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::run_prepared(const CallContext& ctx, PortOperation slot, PreparedRequest request,
                                        Decode decode) {
  // This overload is not a coroutine; it returns the dispatch overload's task with an empty
  // DispatchCallback.
  DispatchCallback none;
  return run_prepared<T>(ctx, slot, std::move(request), std::move(none), std::move(decode));
}

template <typename T, typename Encoded, typename Decode>
BrowserTask<T> IpcBrowser::run_encoded(const CallContext& ctx, PortOperation slot,
                                       tranche::Decoded<Encoded> encoded, DispatchCallback dispatch,
                                       Decode decode) {
  if (!encoded) co_return ipc_browser_detail::refused_request(slot);
  PreparedRequest prepared = ipc_browser_detail::prepared_for(slot, std::move(*encoded));
  auto running = run_prepared<T>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

template <typename T, typename Encoded, typename Decode>
BrowserTask<T> IpcBrowser::run_encoded(const CallContext& ctx, PortOperation slot,
                                       tranche::Decoded<Encoded> encoded, Decode decode) {
  DispatchCallback none;
  return run_encoded<T>(ctx, slot, std::move(encoded), std::move(none), std::move(decode));
}

template <typename T, typename Prepare, typename Decode>
BrowserTask<T> IpcBrowser::run_grant(const CallContext& ctx, PortOperation slot, Prepare prepare,
                                     Decode decode) {
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // The encoder sees the catalog of the connection just found, so what it prepares matches the
  // peer that will carry it.
  auto prepared = prepare(connection->catalog_check());
  if (!prepared) co_return std::unexpected(prepared.error());
  Completion completion;
  completion.slot = slot;
  // outcome_unknown is read from the prepared request here because plain_request below does not
  // carry it.
  completion.rules = ipc_browser_detail::grant_rules(prepared->outcome_unknown);
  completion.evict_closed_after_success = true;
  const std::uint16_t version = prepared->version;
  // decode is captured by reference; it lives in this coroutine's frame, which stays alive until
  // complete has been awaited to the end.
  auto decode_version = [&decode, version](ipc_browser_detail::OperationResponse& r) {
    return decode(r, version);
  };
  SubmitRequest submit = ipc_browser_detail::plain_request(std::move(*prepared));
  auto completing =
      complete<T>(ctx, std::move(*connection), std::move(submit), completion, std::move(decode_version));
  co_return co_await std::move(completing);
}

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::run_direct(const CallContext& ctx, PortOperation slot, Bytes metadata,
                                      FailureRules rules, Decode decode) {
  const OperationInfo& info = operation_info(slot);
  auto looking = get_peer(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // The request uses the slot's first operation code, its minimum version and its deadline, with
  // an empty body.
  SubmitRequest request = ipc_browser_detail::OperationRequest{
      info.op_first, info.version_min, info.deadline_ms, std::move(metadata), {}};
  Completion completion;
  completion.slot = slot;
  completion.rules = rules;
  completion.evict_closed_after_failure = true;
  auto completing =
      complete<T>(ctx, std::move(*connection), std::move(request), completion, std::move(decode));
  co_return co_await std::move(completing);
}

}  // namespace tovrin_mcp::browser
