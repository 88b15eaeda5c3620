#include "browser/ipc_browser.hpp"

#include "browser/act.hpp"
#include "browser/bookmarks.hpp"
#include "browser/capture_codec.hpp"
#include "browser/cdp.hpp"
#include "browser/development_screenshot.hpp"
#include "browser/endpoint_connect.hpp"
#include "browser/evaluate.hpp"
#include "browser/extensions.hpp"
#include "browser/families.hpp"
#include "browser/grant.hpp"
#include "browser/history.hpp"
#include "browser/page_codec.hpp"
#include "browser/settings.hpp"
#include "browser/tab_codec.hpp"
#include "browser/tab_groups.hpp"
#include "browser/tranche.hpp"
#include "browser/upload.hpp"
#include "domain/ids.hpp"
#include "domain/race.hpp"
#include "ipc/v7/actor/connect.hpp"
#include "ipc/v7/actor/oneshot.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tovrin_mcp::browser {
namespace {

namespace actor = ipc::v7::actor;
using actor::OneShotReceiver;
using actor::OneShotSender;
using actor::OperationRequest;
using actor::OperationResponse;
using actor::PeerHandle;
using asio::experimental::as_tuple;
using tranche::ByteView;

// ---- Connect ----------------------------------------------------------------

struct NewConnection {
  PeerHandle peer;
  OperationCatalog catalog;
};

using ConnectResult = std::expected<NewConnection, BrowserError>;
// What the connect task hands back; nothing when it failed abnormally.
using ConnectOutcome = std::optional<ConnectResult>;

// One authenticated connection for `config`. Between its steps it stops when
// the caller that started it has given up (`caller` closed): whatever it
// made by then is dropped, which ends the connection's tasks.
asio::awaitable<ConnectResult> connect_once(std::shared_ptr<const IpcBrowserConfig> config,
                                            asio::thread_pool& pool,
                                            const OneShotSender<ConnectOutcome>& caller) {
  auto loading = config->pairing_state->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (caller.is_closed()) co_return std::unexpected(BrowserError::Cancelled);

  const std::optional<ipc::ProfileBinding> expected =
      config->profile_binding.expected_binding(loaded->pinned);
  const ipc::v7::Id16 nonce = domain::random_uuid_v4();

  auto opening = connect_browser_socket(config, pool);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  if (caller.is_closed()) co_return std::unexpected(BrowserError::Cancelled);

  ipc::v7::PairingSigner signer = std::move(loaded->signer);
  std::optional<ipc::ProfileBinding> binding = expected;
  actor::Timing timing = config->timing;
  auto handshaking = actor::connect(std::move(*opened), std::move(signer), nonce, binding, timing);
  auto connection = co_await std::move(handshaking);
  if (!connection) co_return std::unexpected(map_connect_error(connection.error()));

  if (config->profile_binding.kind() == ProfileBindingMode::Kind::Pinned) {
    // The browser's hello never carries an all-zero binding (the handshake
    // refuses one), so this only guards the conversion.
    const auto presented = ipc::ProfileBinding::create(connection->info.profile_binding);
    if (!presented) co_return std::unexpected(BrowserError::Unavailable);
    auto pinning = config->pairing_state->pin_profile(*presented);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(pinned.error());
  }
  co_return NewConnection{std::move(connection->peer), std::move(connection->info.catalog)};
}

asio::awaitable<void> connect_task(std::shared_ptr<const IpcBrowserConfig> config, asio::thread_pool& pool,
                                   OneShotSender<ConnectOutcome> caller) {
  auto connecting = connect_once(std::move(config), pool, caller);
  ConnectResult result = co_await std::move(connecting);
  caller.send(ConnectOutcome(std::move(result)));
}

struct ConnectWait {
  bool cancelled = false;
  ConnectOutcome outcome;  // nothing: the task ended without a result
};

ConnectWait received(std::error_code ec, ConnectOutcome value) {
  ConnectWait wait;
  if (!ec) wait.outcome = std::move(value);
  return wait;
}

// Runs on a strand: both branches complete there.
asio::awaitable<ConnectWait> race_connect(asio::any_io_executor strand,
                                          OneShotReceiver<ConnectOutcome>& receiver,
                                          std::shared_ptr<BrowserCancellation> cancellation) {
  auto receive = [&receiver](auto token) { return receiver.async_receive(std::move(token)); };
  auto cancel = [cancellation](auto token) { return cancellation->cancelled(std::move(token)); };
  auto group = domain::race_on(strand, std::move(receive), std::move(cancel));
  auto [order, ec, value, cancel_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!ec || ec == asio::experimental::error::channel_closed) co_return received(ec, std::move(value));
  // The wait was cancelled; a result that arrived meanwhile still wins.
  if (auto late = receiver.try_receive()) co_return received({}, std::move(*late));
  ConnectWait wait;
  wait.cancelled = true;
  co_return wait;
}

// ---- Outcome tables of the directly submitted operations ---------------------

BrowserError create_tab_error(std::uint32_t code) {
  return code == 4 ? BrowserError::TargetClosed : BrowserError::Operation;
}

BrowserError navigate_tab_error(std::uint32_t code) {
  if (code == 4) return BrowserError::TargetClosed;
  if (code == 6 || code == 13) return BrowserError::InvalidUrl;
  return BrowserError::Operation;
}

// read_page knows only these codes; they mean what they mean everywhere.
BrowserError read_page_error(std::uint32_t code) {
  switch (code) {
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
      return map_operation_error(code);
    default:
      return BrowserError::Operation;
  }
}

// ---- Helpers ----------------------------------------------------------------

std::unexpected<BrowserError> refused_request(PortOperation slot) {
  return std::unexpected(operation_info(slot).refused_request);
}

// An encoder's output as the request of `slot`.
PreparedRequest prepared_for(PortOperation slot, Bytes metadata) {
  return prepare_request(slot, std::move(metadata));
}
PreparedRequest prepared_for(PortOperation slot, tranche::EncodedRequest encoded) {
  return prepare_request(slot, std::move(encoded.metadata), std::move(encoded.body));
}
PreparedRequest prepared_for(PortOperation /*slot*/, PreparedRequest prepared) {
  return prepared;
}

SubmitRequest plain_request(PreparedRequest&& request) {
  return OperationRequest{request.operation, request.version, request.deadline_ms,
                          std::move(request.metadata), std::move(request.body)};
}

FailureRules rules_with(bool outcome_unknown) {
  FailureRules rules;
  rules.outcome_unknown = outcome_unknown;
  return rules;
}

// Grants take a refused submission as a sign of a broken connection too.
FailureRules grant_rules(bool outcome_unknown) {
  FailureRules rules = rules_with(outcome_unknown);
  rules.evict_on_refusal = true;
  return rules;
}

}  // namespace

// ---- BrowserConnection --------------------------------------------------------

bool BrowserConnection::supports(std::uint16_t operation, std::uint16_t min_version,
                                 std::uint32_t operation_class) const {
  return catalog && ipc::v7::catalog_supports_operation(*catalog, operation, min_version, operation_class);
}

CatalogCheck BrowserConnection::catalog_check() const {
  return [catalog = catalog](std::uint16_t operation, std::uint16_t min_version,
                             std::uint32_t operation_class) {
    return catalog && ipc::v7::catalog_supports_operation(*catalog, operation, min_version, operation_class);
  };
}

// ---- Construction -------------------------------------------------------------

std::shared_ptr<IpcBrowser> IpcBrowser::with_runtime(IpcBrowserConfig config, asio::any_io_executor runtime,
                                                     asio::thread_pool& blocking) {
  return std::make_shared<IpcBrowser>(Private{}, std::move(config), std::move(runtime), blocking);
}

IpcBrowser::IpcBrowser(Private, IpcBrowserConfig config, asio::any_io_executor runtime,
                       asio::thread_pool& blocking)
    : config_(std::make_shared<const IpcBrowserConfig>(std::move(config))),
      runtime_(std::move(runtime)),
      blocking_(&blocking) {}

IpcBrowser::~IpcBrowser() = default;

bool IpcBrowser::development_refused() const {
  return !config_->profile_binding.allows_development_operations();
}

BrowserError IpcBrowser::cancelled_before_browser_request(
    const std::shared_ptr<BrowserCancellation>& cancellation) {
  return browser::cancelled_before_browser_request(cancellation);
}

// ---- Connection cache ---------------------------------------------------------

BrowserTask<BrowserConnection> IpcBrowser::get_peer_and_catalog(const CallContext& ctx) {
  const std::shared_ptr<BrowserCancellation> cancellation = ctx.cancellation;

  domain::AsyncMutex::Guard guard;
  if (cancellation) {
    auto locking = lock_unless_cancelled(connection_mutex_, cancellation);
    auto locked = co_await std::move(locking);
    if (!locked) co_return std::unexpected(cancelled_before_browser_request(cancellation));
    guard = std::move(*locked);
  } else {
    auto [ec, locked] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    // Only a caller that was itself cancelled gets here without the lock.
    if (ec || !locked) co_return std::unexpected(BrowserError::Cancelled);
    guard = std::move(locked);
  }

  // A connection that has closed is not used; it stays cached until a
  // connect replaces it.
  if (connection_ && !connection_->peer.close_reason()) {
    co_return BrowserConnection{connection_->peer, connection_->generation, connection_->catalog};
  }
  if (cancellation && cancellation->is_cancelled()) {
    co_return std::unexpected(cancelled_before_browser_request(cancellation));
  }

  // The connect runs as a task of its own on the runtime, so a lookup made
  // from another context still creates the connection's tasks there; the
  // lock stays held until it is done.
  auto [sender, receiver] = actor::make_oneshot<ConnectOutcome>(runtime_);
  auto connecting = connect_task(config_, *blocking_, std::move(sender));
  asio::co_spawn(runtime_, std::move(connecting), asio::detached);

  ConnectOutcome outcome;
  if (cancellation) {
    ConnectWait wait;
    if (auto ready = receiver.try_receive()) {
      wait.outcome = std::move(*ready);
    } else {
      const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
      auto racing = race_connect(strand, receiver, cancellation);
      wait = co_await asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
    }
    if (wait.cancelled) {
      // Closing the receiver tells the connect task to stop and to drop
      // whatever it made.
      receiver = {};
      co_return std::unexpected(cancelled_before_browser_request(cancellation));
    }
    outcome = std::move(wait.outcome);
  } else {
    auto [ec, value] = co_await receiver.async_receive(as_tuple(asio::use_awaitable));
    if (!ec) outcome = std::move(value);
  }

  if (!outcome) co_return std::unexpected(BrowserError::Unavailable);
  if (!*outcome) co_return std::unexpected(outcome->error());

  const std::uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
  auto catalog = std::make_shared<const OperationCatalog>(std::move((*outcome)->catalog));
  connection_.emplace(CachedConnection{generation, std::move((*outcome)->peer), catalog});
  co_return BrowserConnection{connection_->peer, generation, std::move(catalog)};
}

BrowserTask<BrowserConnection> IpcBrowser::get_peer(const CallContext& ctx) {
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (connection) connection->catalog.reset();
  co_return connection;
}

BrowserTask<BrowserConnection> IpcBrowser::get_supporting_connection(const CallContext& ctx,
                                                                     std::uint16_t operation,
                                                                     std::uint16_t version,
                                                                     std::uint32_t operation_class) {
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  if (!connection->supports(operation, version, operation_class)) {
    co_return std::unexpected(BrowserError::Unsupported);
  }
  co_return connection;
}

asio::awaitable<void> IpcBrowser::evict(std::uint64_t generation) {
  std::optional<PeerHandle> peer;
  {
    auto [ec, guard] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (connection_ && connection_->generation == generation) peer = connection_->peer;
  }
  if (!peer) co_return;
  // Closing waits for the coordinator, never under the lock.
  co_await peer->poison();
  peer.reset();
  {
    auto [ec, guard] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (connection_ && connection_->generation == generation) connection_.reset();
  }
}

asio::awaitable<void> IpcBrowser::evict_if_closed(PeerHandle peer, std::uint64_t generation) {
  if (peer.close_reason()) co_await evict(generation);
}

asio::awaitable<void> IpcBrowser::abort_raw_cdp_scope(const CallContext& /*ctx*/) {
  std::optional<std::uint64_t> generation;
  {
    auto [ec, guard] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (connection_) generation = connection_->generation;
  }
  if (generation) co_await evict(*generation);
}

// ---- Submission ---------------------------------------------------------------

BrowserTask<SubmittedResponse> IpcBrowser::submit_on(const CallContext& ctx, BrowserConnection connection,
                                                     SubmitRequest request, FailureRules rules) {
  auto submitting =
      submit_request(connection.peer, std::move(request), ctx.cancellation, rules.outcome_unknown);
  auto result = co_await std::move(submitting);
  if (result) {
    co_return SubmittedResponse{std::move(*result), std::move(connection.peer), connection.generation};
  }
  const MappedFailure mapped = map_submit_failure(result.error(), rules);
  if (mapped.evict) co_await evict(connection.generation);
  co_return std::unexpected(mapped.error);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_prepared(const CallContext& ctx, PreparedRequest request,
                                                           DispatchCallback dispatch) {
  auto looking = get_supporting_connection(ctx, request.operation, request.version, request.operation_class);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // Once, before anything of the request is sent, and before the
  // cancellation is looked at: the caller learns that the change may reach
  // the browser even if the call then ends as cancelled.
  if (request.mutation && dispatch) {
    DispatchCallback run = std::move(dispatch);
    run();
  }
  dispatch = nullptr;
  const FailureRules rules = rules_with(request.outcome_unknown);
  SubmitRequest submit = plain_request(std::move(request));
  auto submitting = submit_on(ctx, std::move(*connection), std::move(submit), rules);
  co_return co_await std::move(submitting);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_tranche_body_schema(
    const CallContext& ctx, Bytes metadata, Bytes body, std::uint32_t operation_class,
    std::uint32_t deadline_ms, std::uint16_t op, std::uint16_t min_version, bool outcome_unknown) {
  PreparedRequest request;
  request.operation = op;
  request.version = min_version;
  request.operation_class = operation_class;
  request.deadline_ms = deadline_ms;
  request.outcome_unknown = outcome_unknown;
  request.metadata = std::move(metadata);
  request.body = std::move(body);
  DispatchCallback none;
  auto submitting = submit_prepared(ctx, std::move(request), std::move(none));
  co_return co_await std::move(submitting);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_tranche_schema(const CallContext& ctx, Bytes metadata,
                                                                 std::uint32_t operation_class,
                                                                 std::uint32_t deadline_ms, std::uint16_t op,
                                                                 std::uint16_t min_version,
                                                                 bool outcome_unknown) {
  Bytes body;
  auto submitting = submit_tranche_body_schema(ctx, std::move(metadata), std::move(body), operation_class,
                                               deadline_ms, op, min_version, outcome_unknown);
  co_return co_await std::move(submitting);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_tranche_body(const CallContext& ctx, Bytes metadata,
                                                               Bytes body, std::uint32_t operation_class,
                                                               std::uint32_t deadline_ms, std::uint16_t op,
                                                               bool outcome_unknown) {
  auto submitting = submit_tranche_body_schema(ctx, std::move(metadata), std::move(body), operation_class,
                                               deadline_ms, op, 1, outcome_unknown);
  co_return co_await std::move(submitting);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_tranche(const CallContext& ctx, Bytes metadata,
                                                          std::uint32_t operation_class,
                                                          std::uint32_t deadline_ms, std::uint16_t op,
                                                          bool outcome_unknown) {
  Bytes body;
  auto submitting = submit_tranche_body_schema(ctx, std::move(metadata), std::move(body), operation_class,
                                               deadline_ms, op, 1, outcome_unknown);
  co_return co_await std::move(submitting);
}

template <typename T, typename Decode>
BrowserTask<T> IpcBrowser::finish(Completion completion, SubmittedResponse submitted, Decode decode) {
  auto decoded = decode(submitted.response);
  if (!decoded) {
    if (malformed_answer_evicts(completion.slot)) {
      co_await evict(submitted.generation);
    } else if (completion.evict_closed_after_failure) {
      co_await evict_if_closed(submitted.peer, submitted.generation);
    }
    co_return std::unexpected(malformed_answer_error(completion.slot, completion.mutation));
  }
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
  DispatchCallback none;
  return run_prepared<T>(ctx, slot, std::move(request), std::move(none), std::move(decode));
}

template <typename T, typename Encoded, typename Decode>
BrowserTask<T> IpcBrowser::run_encoded(const CallContext& ctx, PortOperation slot,
                                       tranche::Decoded<Encoded> encoded, DispatchCallback dispatch,
                                       Decode decode) {
  if (!encoded) co_return refused_request(slot);
  PreparedRequest prepared = prepared_for(slot, std::move(*encoded));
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
  auto prepared = prepare(connection->catalog_check());
  if (!prepared) co_return std::unexpected(prepared.error());
  Completion completion;
  completion.slot = slot;
  completion.rules = grant_rules(prepared->outcome_unknown);
  completion.evict_closed_after_success = true;
  const std::uint16_t version = prepared->version;
  auto decode_version = [&decode, version](OperationResponse& r) { return decode(r, version); };
  SubmitRequest submit = plain_request(std::move(*prepared));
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
  SubmitRequest request =
      OperationRequest{info.op_first, info.version_min, info.deadline_ms, std::move(metadata), {}};
  Completion completion;
  completion.slot = slot;
  completion.rules = rules;
  completion.evict_closed_after_failure = true;
  auto completing =
      complete<T>(ctx, std::move(*connection), std::move(request), completion, std::move(decode));
  co_return co_await std::move(completing);
}

// ---- Settings -----------------------------------------------------------------

BrowserTask<SettingsResponse> IpcBrowser::settings(const CallContext& ctx, SettingsRequest request) {
  constexpr PortOperation slot = PortOperation::Settings;
  auto prepared = settings::prepare_request(request);
  auto decode = [&request](OperationResponse& r) {
    return settings::decode_success(r.metadata, r.body, request);
  };
  auto running = run_encoded<SettingsResponse>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TypedSettingsResponse> IpcBrowser::typed_settings(const CallContext& ctx,
                                                              TypedSettingsRequest request) {
  constexpr PortOperation slot = PortOperation::TypedSettings;
  // The schema follows what the browser at hand offers.
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  const auto schema = settings::choose_typed_schema(request, connection->catalog_check());
  if (!schema) co_return std::unexpected(schema.error());
  auto prepared = settings::prepare_typed_request(request, *schema);
  const std::uint16_t chosen = *schema;
  auto decode = [&request, chosen](OperationResponse& r) {
    return settings::decode_typed_success(r.metadata, r.body, request, chosen);
  };
  auto running = run_encoded<TypedSettingsResponse>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

// ---- History ------------------------------------------------------------------

BrowserTask<void> IpcBrowser::history_delete_url(const CallContext& ctx, DeleteByUrl request) {
  DispatchCallback none = [] {};
  auto running = history_delete_url_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                               DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteUrlWithDispatch;
  auto encoded = history_control::encode_request(request);
  auto decode = [](OperationResponse& r) { return history_control::decode_success(r.metadata, r.body); };
  auto running = run_encoded<void>(ctx, slot, std::move(encoded), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_search(const CallContext& ctx,
                                                                  HistorySearchRequest request) {
  constexpr PortOperation slot = PortOperation::HistorySearch;
  auto encoded = history_search::encode_request(request);
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<HistoryRangePreview> IpcBrowser::history_preview_delete_range(
    const CallContext& ctx, HistoryRangePreviewRequest request) {
  constexpr PortOperation slot = PortOperation::HistoryPreviewDeleteRange;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto metadata = history_range::encode_preview_delete_range_request(request);
  auto decode = [&request](OperationResponse& r) {
    return history_range::decode_preview_delete_range_success(r.metadata, r.body, request);
  };
  auto running = run_encoded<HistoryRangePreview>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range(const CallContext& ctx, PreviewToken token) {
  DispatchCallback none = [] {};
  auto running = history_delete_range_with_dispatch(ctx, token, std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                                 DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteRangeWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto metadata = history_range::encode_delete_range_request(token);
  auto decode = [token](OperationResponse& r) {
    return history_range::decode_delete_range_success(r.metadata, r.body, token);
  };
  auto running = run_encoded<void>(ctx, slot, std::move(metadata), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_query(const CallContext& ctx,
                                                                 std::uint16_t max_results) {
  constexpr PortOperation slot = PortOperation::HistoryQuery;
  auto metadata = history::encode_query_request(max_results);
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Extensions and profiles --------------------------------------------------

BrowserTask<ExtensionsSuccess> IpcBrowser::extensions_list(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ExtensionsList;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) { return extensions::decode_success(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, extensions::encode_request());
  auto running = run_prepared<ExtensionsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<bool> IpcBrowser::developer_mode_get(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::DeveloperModeGet;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_get_or_set_success(r.metadata, r.body);
  };
  PreparedRequest prepared = prepare_request(slot, developer_mode::encode_get_request());
  auto running = run_prepared<bool>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<bool> IpcBrowser::developer_mode_set(const CallContext& ctx, bool enabled) {
  constexpr PortOperation slot = PortOperation::DeveloperModeSet;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_get_or_set_success(r.metadata, r.body);
  };
  PreparedRequest prepared = prepare_request(slot, developer_mode::encode_set_request(enabled));
  auto running = run_prepared<bool>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::extension_state_mutation(const CallContext& ctx,
                                                       ExtensionStateRequest request) {
  constexpr PortOperation slot = PortOperation::ExtensionStateMutation;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto encoded = developer_mode::encode_state_mutation_request(request);
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_state_mutation_success(r.metadata, r.body);
  };
  auto running = run_encoded<void>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<InstallResult> IpcBrowser::install_packed(const CallContext& ctx, InstallPackedRequest request) {
  constexpr PortOperation slot = PortOperation::InstallPacked;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto encoded = extension_install::encode_request(request);
  auto decode = [](OperationResponse& r) {
    return extension_install::decode_success(r.metadata, r.body, extension_install::InstallKind::Packed);
  };
  auto running = run_encoded<InstallResult>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<InstallResult> IpcBrowser::load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) {
  constexpr PortOperation slot = PortOperation::LoadUnpacked;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto encoded = extension_install::encode_request(request);
  auto decode = [](OperationResponse& r) {
    return extension_install::decode_success(r.metadata, r.body, extension_install::InstallKind::Unpacked);
  };
  auto running = run_encoded<InstallResult>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<ProfileRecord>> IpcBrowser::profiles_list(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ProfilesList;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) { return profiles::decode_success(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, profiles::encode_request());
  auto running = run_prepared<std::vector<ProfileRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Bookmarks and settings families ---------------------------------------------

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks(const CallContext& ctx, BookmarksRequest request) {
  DispatchCallback none = [] {};
  auto running = bookmarks_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks_with_dispatch(const CallContext& ctx,
                                                                  BookmarksRequest request,
                                                                  DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BookmarksWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = bookmarks::prepare_request(request);
  auto decode = [&request](OperationResponse& r) {
    return bookmarks::decode_success(r.metadata, r.body, request);
  };
  auto running =
      run_encoded<BookmarksOutcome>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<FamilyResponse> IpcBrowser::browser_family_with_dispatch(const CallContext& ctx,
                                                                     std::uint8_t family_id, bool mutating,
                                                                     std::uint8_t operation,
                                                                     nlohmann::json arguments,
                                                                     DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BrowserFamilyWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = families::prepare_request(family_id, mutating, operation, arguments);
  auto decode = [operation](OperationResponse& r) {
    return families::decode_response(r.metadata, r.body, operation);
  };
  auto running =
      run_encoded<FamilyResponse>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Raw CDP, evaluate, captures, tab groups and windows ------------------------

BrowserTask<CdpSuccess> IpcBrowser::raw_cdp(const CallContext& ctx, CdpRequest request) {
  constexpr PortOperation slot = PortOperation::RawCdp;
  auto encoded = cdp::encode_request(request);
  auto decode = [&request](OperationResponse& r) { return cdp::decode_success(r.metadata, r.body, request); };
  auto running = run_encoded<CdpSuccess>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<DevelopmentScreenshotSuccess> IpcBrowser::development_screenshot(
    const CallContext& ctx, DevelopmentScreenshotRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentScreenshot;
  auto metadata = development_screenshot::encode_request(request);
  auto decode = [&request](OperationResponse& r) {
    return development_screenshot::decode_success(r.metadata, std::move(r.body), request);
  };
  auto running = run_encoded<DevelopmentScreenshotSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TabGroupsSuccess> IpcBrowser::development_tab_groups(const CallContext& ctx,
                                                                 TabGroupRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentTabGroups;
  auto prepared = tab_groups::prepare_request(request);
  const TabGroupRequestKind kind = request.kind;
  auto decode = [kind](OperationResponse& r) { return tab_groups::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<TabGroupsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<WindowsSuccess> IpcBrowser::development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                            std::int64_t window_id) {
  constexpr PortOperation slot = PortOperation::DevelopmentWindows;
  auto prepared = windows::prepare_request(kind, window_id);
  auto decode = [kind](OperationResponse& r) { return windows::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<WindowsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<EvaluateSuccess> IpcBrowser::evaluate(const CallContext& ctx, domain::TabRef tab,
                                                  std::uint32_t generation, std::string script,
                                                  std::uint32_t timeout_ms) {
  constexpr PortOperation slot = PortOperation::Evaluate;
  const OperationInfo& info = operation_info(slot);
  auto encoded = evaluate::encode_request(tab, generation, script);
  if (!encoded) co_return refused_request(slot);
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

BrowserTask<ScreenshotCapture> IpcBrowser::screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                              std::uint32_t generation,
                                                              std::uint32_t max_width,
                                                              std::uint32_t max_height) {
  constexpr PortOperation slot = PortOperation::ScreenshotCapture;
  auto metadata = tranche::encode_screenshot_capture(tab, generation, max_width, max_height);
  auto decode = [generation, max_width, max_height](OperationResponse& r) {
    return tranche::decode_screenshot_capture(r.metadata, std::move(r.body), generation, max_width,
                                              max_height);
  };
  auto running = run_encoded<ScreenshotCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PdfCapture> IpcBrowser::pdf_capture(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, bool landscape,
                                                bool print_background, bool prefer_css_page_size) {
  constexpr PortOperation slot = PortOperation::PdfCapture;
  auto metadata =
      tranche::encode_pdf_capture(tab, generation, landscape, print_background, prefer_css_page_size);
  auto decode = [generation, landscape, print_background, prefer_css_page_size](OperationResponse& r) {
    return tranche::decode_pdf_capture(r.metadata, std::move(r.body), generation, landscape, print_background,
                                       prefer_css_page_size);
  };
  auto running = run_encoded<PdfCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<DownloadCapture> IpcBrowser::download_capture(const CallContext& ctx, domain::TabRef tab,
                                                          std::uint32_t generation, SnapshotId snapshot_id,
                                                          std::uint32_t reference) {
  constexpr PortOperation slot = PortOperation::DownloadCapture;
  auto metadata = tranche::encode_download_capture(tab, generation, snapshot_id, reference);
  auto decode = [generation](OperationResponse& r) {
    return tranche::decode_download_capture(r.metadata, std::move(r.body), generation);
  };
  auto running = run_encoded<DownloadCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Upload -------------------------------------------------------------------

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

// ---- Tabs ---------------------------------------------------------------------

BrowserTask<std::vector<TabRecord>> IpcBrowser::query_tabs(const CallContext& ctx, std::uint8_t scope) {
  constexpr PortOperation slot = PortOperation::QueryTabs;
  auto decode = [scope](OperationResponse& r) {
    return tranche::decode_tabs_query(r.metadata, r.body, scope);
  };
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_query(scope));
  auto running = run_prepared<std::vector<TabRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TabCreateSuccess> IpcBrowser::create_tab_with_options(const CallContext& ctx, std::string url,
                                                                  std::uint8_t background) {
  constexpr PortOperation slot = PortOperation::CreateTabWithOptions;
  auto metadata = tranche::encode_tabs_create(url, background);
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_create(r.metadata, r.body); };
  auto running = run_encoded<TabCreateSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::close_tab(const CallContext& ctx, domain::TabRef tab) {
  constexpr PortOperation slot = PortOperation::CloseTab;
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_close(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_close(tab));
  auto running = run_prepared<void>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<domain::TabRef> IpcBrowser::create_tab(const CallContext& ctx) {
  FailureRules rules = rules_with(true);
  rules.operation_error = create_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_create_tab_success(r.metadata, r.body); };
  Bytes metadata;
  auto running = run_direct<domain::TabRef>(ctx, PortOperation::CreateTab, std::move(metadata), rules,
                                            std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<domain::TabRef>> IpcBrowser::list_tabs(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ListTabs;
  PreparedRequest prepared = prepare_request(slot, {});
  auto looking =
      get_supporting_connection(ctx, prepared.operation, prepared.version, prepared.operation_class);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  Completion completion;
  completion.slot = slot;
  completion.rules = rules_with(prepared.outcome_unknown);
  completion.evict_closed_after_failure = true;
  auto decode = [](OperationResponse& r) { return codec::decode_tabs_list_success(r.metadata, r.body); };
  SubmitRequest submit = plain_request(std::move(prepared));
  auto completing = complete<std::vector<domain::TabRef>>(ctx, std::move(*connection), std::move(submit),
                                                          completion, std::move(decode));
  co_return co_await std::move(completing);
}

// ---- Page reading and navigation --------------------------------------------------

BrowserTask<NavigationSuccess> IpcBrowser::commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                             std::uint32_t generation, std::uint8_t kind,
                                                             std::uint8_t level, std::string url) {
  constexpr PortOperation slot = PortOperation::CommitNavigation;
  auto metadata = tranche::encode_navigation_commit(tab, generation, kind, level, url);
  auto decode = [generation, level](OperationResponse& r) {
    return tranche::decode_navigation_commit(r.metadata, r.body, generation, level);
  };
  auto running = run_encoded<NavigationSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<WaitOutcome> IpcBrowser::wait_for_condition(const CallContext& ctx, domain::TabRef tab,
                                                        std::uint32_t generation, WaitCondition condition,
                                                        std::uint32_t timeout_ms, std::uint32_t duration_ms,
                                                        std::string text) {
  constexpr PortOperation slot = PortOperation::WaitForCondition;
  auto metadata = tranche::encode_wait_condition(tab, generation, condition, timeout_ms, duration_ms, text);
  auto decode = [condition, timeout_ms](OperationResponse& r) {
    return tranche::decode_wait_condition(r.metadata, r.body, condition, timeout_ms);
  };
  auto running = run_encoded<WaitOutcome>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<AxSnapshotSuccess> IpcBrowser::snapshot_ax(const CallContext& ctx, domain::TabRef tab,
                                                       std::uint32_t generation, std::uint8_t mode,
                                                       std::uint8_t depth) {
  constexpr PortOperation slot = PortOperation::SnapshotAx;
  auto metadata = tranche::encode_ax_snapshot(tab, generation, mode, depth);
  auto decode = [generation](OperationResponse& r) {
    return tranche::decode_ax_snapshot(r.metadata, r.body, generation);
  };
  auto running = run_encoded<AxSnapshotSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<ContentReadSuccess> IpcBrowser::read_content(const CallContext& ctx, domain::TabRef tab,
                                                         std::uint32_t generation, std::uint8_t kind,
                                                         std::uint8_t options, std::string selector) {
  constexpr PortOperation slot = PortOperation::ReadContent;
  auto metadata = tranche::encode_content_read(tab, generation, kind, options, selector);
  auto decode = [kind, generation](OperationResponse& r) {
    return tranche::decode_content_read(r.metadata, r.body, kind, generation);
  };
  auto running = run_encoded<ContentReadSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) {
  constexpr PortOperation slot = PortOperation::NavigateTab;
  auto metadata = codec::encode_navigate_request(tab, url);
  if (!metadata) co_return refused_request(slot);
  FailureRules rules = rules_with(true);
  rules.operation_error = navigate_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_navigate_success(r.metadata, r.body); };
  auto running = run_direct<void>(ctx, slot, std::move(*metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PageRead> IpcBrowser::read_page(const CallContext& ctx, domain::TabRef tab) {
  FailureRules rules = rules_with(false);
  rules.operation_error = read_page_error;
  auto decode = [](OperationResponse& r) { return codec::decode_read_success(r.metadata, r.body); };
  Bytes metadata = codec::encode_read_page_request(tab);
  auto running =
      run_direct<PageRead>(ctx, PortOperation::ReadPage, std::move(metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

// ---- Act --------------------------------------------------------------------------

BrowserTask<ActOutcome> IpcBrowser::act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                        SnapshotId snapshot_id, Act request) {
  constexpr PortOperation slot = PortOperation::PerformAct;
  const act::ActV2 upgraded = act::upgrade_to_v2(std::move(request));
  auto metadata = act::encode_request_v2(tab, generation, snapshot_id, upgraded);
  auto decode = [&upgraded, generation](OperationResponse& r) -> tranche::Decoded<ActOutcome> {
    const auto decoded = act::decode_success_v2(r.metadata, r.body, upgraded, generation);
    if (!decoded) return tranche::refuse();
    return decoded->outcome();
  };
  auto running = run_encoded<ActOutcome>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Grants -------------------------------------------------------------------

BrowserTask<GrantStatus> IpcBrowser::request_grant(const CallContext& ctx, GrantRequest request) {
  auto prepare = [&request](const CatalogCheck& check) {
    return grant::prepare_request_grant(request, check);
  };
  auto decode = [](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_status_schema(r.metadata, r.body, version);
  };
  auto running =
      run_grant<GrantStatus>(ctx, PortOperation::RequestGrant, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<GrantStatus> IpcBrowser::grant_status(const CallContext& ctx, GrantId grant_id) {
  auto prepare = [grant_id](const CatalogCheck& check) {
    return grant::prepare_grant_status(grant_id, check);
  };
  auto decode = [grant_id](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_status_schema(r.metadata, r.body, version, grant_id);
  };
  auto running =
      run_grant<GrantStatus>(ctx, PortOperation::GrantStatus, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<ActiveGrantRecord>> IpcBrowser::list_active_grants(const CallContext& ctx) {
  auto prepare = [](const CatalogCheck& check) { return grant::prepare_list_active_grants(check); };
  auto decode = [](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_list_active_schema(r.metadata, r.body, version);
  };
  auto running = run_grant<std::vector<ActiveGrantRecord>>(ctx, PortOperation::ListActiveGrants,
                                                           std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::release_grant(const CallContext& ctx, GrantId grant_id) {
  auto prepare = [grant_id](const CatalogCheck& check) {
    return grant::prepare_release_grant(grant_id, check);
  };
  auto decode = [](OperationResponse& r, std::uint16_t /*version*/) {
    return grant::decode_release_success(r.metadata, r.body);
  };
  auto running = run_grant<void>(ctx, PortOperation::ReleaseGrant, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
