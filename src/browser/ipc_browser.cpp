/*
 * Connects to the browser over IPC, caches one connection and sends requests on it.
 * get_peer_and_catalog returns the cached connection while open; otherwise it spawns connect_task
 * on the runtime, whose connect_once loads the pairing state, opens the socket, handshakes and
 * pins the presented binding, and sends its result over a one-shot channel, raced against the
 * call's cancellation when there is one. Each connection gets a generation number, and evict
 * removes only the one whose generation it is given. submit_prepared checks support and runs the
 * mutation's dispatch callback; submit_on sends and evicts as the failure rules say.
 */
#include "browser/ipc_browser.hpp"

#include "async/one_thread.hpp"
#include "async/oneshot.hpp"
#include "async/race.hpp"
#include "browser/connect/endpoint_connect.hpp"
#include "browser/ipc_browser/run.hpp"
#include "domain/ids.hpp"
#include "ipc/v7/actor/connect.hpp"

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
using actor::OperationRequest;
using actor::OperationResponse;
using actor::PeerHandle;
using asio::experimental::as_tuple;
using async::OneShotReceiver;
using async::OneShotSender;

// ---- Connect ----------------------------------------------------------------

struct NewConnection {
  // What a successful handshake yields: the peer to send on, the operations the browser
  // advertises, and its limit on requests in flight, all cached by get_peer_and_catalog.
  PeerHandle peer;
  OperationCatalog catalog;
  std::uint16_t max_concurrent_requests = 0;
};

using ConnectResult = std::expected<NewConnection, BrowserError>;
// What the connect task hands back; nothing when it failed abnormally.
using ConnectOutcome = std::optional<ConnectResult>;

// One authenticated connection for `config`. Between its steps it stops when
// the caller that started it has given up (`caller` closed): whatever it
// made by then is dropped, which ends the connection's tasks.
asio::awaitable<ConnectResult> connect_once(std::shared_ptr<const IpcBrowserConfig> config,
                                            asio::thread_pool& pool,
                                            const async::OneShotSender<ConnectOutcome>& caller) {
  // Each is_closed check follows an await: once the caller has closed its receiver, returning
  // Cancelled drops the loaded signer or opened socket, and nobody receives that result.
  auto loading = config->pairing_state->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (caller.is_closed()) co_return std::unexpected(BrowserError::Cancelled);

  // The binding the handshake demands, as the configured mode derives it from the pinned one, if
  // any.
  const std::optional<ipc::ProfileBinding> expected =
      config->profile_binding.expected_binding(loaded->pinned);
  // A fresh random nonce for each attempt.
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
  // A handshake failure keeps only its kind, mapped to a browser error.
  if (!connection) co_return std::unexpected(map_connect_error(connection.error()));

  // In pinned mode the binding the browser presented is recorded, so later connects load it as the
  // pinned one.
  if (config->profile_binding.kind() == ProfileBindingMode::Kind::Pinned) {
    // The browser's hello never carries an all-zero binding (the handshake
    // refuses one), so this only guards the conversion.
    const auto presented = ipc::ProfileBinding::create(connection->info.profile_binding);
    if (!presented) co_return std::unexpected(BrowserError::Unavailable);
    auto pinning = config->pairing_state->pin_profile(*presented);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(pinned.error());
  }
  co_return NewConnection{std::move(connection->peer), std::move(connection->info.catalog),
                          connection->info.max_concurrent_requests};
}

asio::awaitable<void> connect_task(std::shared_ptr<const IpcBrowserConfig> config, asio::thread_pool& pool,
                                   async::OneShotSender<ConnectOutcome> caller) {
  auto connecting = connect_once(std::move(config), pool, caller);
  ConnectResult result = co_await std::move(connecting);
  caller.send(ConnectOutcome(std::move(result)));
}

struct ConnectWait {
  bool cancelled = false;
  ConnectOutcome outcome;  // nothing: the task ended without a result
};

// A channel error, such as the task ending without sending, leaves outcome empty, which
// get_peer_and_catalog reports as Unavailable.
ConnectWait received(std::error_code ec, ConnectOutcome value) {
  ConnectWait wait;
  if (!ec) wait.outcome = std::move(value);
  return wait;
}

// Runs on a strand: both branches complete there.
asio::awaitable<ConnectWait> race_connect(asio::any_io_executor strand,
                                          async::OneShotReceiver<ConnectOutcome>& receiver,
                                          std::shared_ptr<BrowserCancellation> cancellation) {
  auto receive = [&receiver](auto token) { return receiver.async_receive(std::move(token)); };
  auto cancel = [cancellation](auto token) { return cancellation->cancelled(std::move(token)); };
  // Completes with whichever finishes first: the connect result or the cancellation.
  auto group = async::race_on(strand, std::move(receive), std::move(cancel));
  auto [order, ec, value, cancel_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The receive finished, with a value or with channel_closed when the task ended without sending;
  // either way the connect is over and the cancellation no longer matters.
  if (!ec || ec == asio::experimental::error::channel_closed) co_return received(ec, std::move(value));
  // The wait was cancelled; a result that arrived meanwhile still wins.
  if (auto late = receiver.try_receive()) co_return received({}, std::move(*late));
  ConnectWait wait;
  wait.cancelled = true;
  co_return wait;
}

}  // namespace

using namespace ipc_browser_detail;

// ---- BrowserConnection --------------------------------------------------------

bool BrowserConnection::supports(std::uint16_t operation, std::uint16_t min_version,
                                 std::uint32_t operation_class) const {
  // A connection without a catalog, as get_peer returns it, supports nothing.
  return catalog && ipc::v7::catalog_supports_operation(*catalog, operation, min_version, operation_class);
}

CatalogCheck BrowserConnection::catalog_check() const {
  // The lambda holds its own reference to the catalog, so the check stays valid after this
  // connection object is gone.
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

std::shared_ptr<IpcBrowser> IpcBrowser::with_runtime(IpcBrowserConfig config, asio::any_io_executor runtime,
                                                     async::LazyThreadPool& blocking) {
  return std::make_shared<IpcBrowser>(Private{}, std::move(config), std::move(runtime), blocking);
}

IpcBrowser::IpcBrowser(Private, IpcBrowserConfig config, asio::any_io_executor runtime,
                       async::LazyThreadPool& blocking)
    : config_(std::make_shared<const IpcBrowserConfig>(std::move(config))),
      runtime_(std::move(runtime)),
      lazy_blocking_(&blocking) {}

asio::thread_pool& IpcBrowser::blocking_pool() {
  // Uses the lazy pool when that constructor was used, else the plain pool.
  return lazy_blocking_ != nullptr ? lazy_blocking_->get() : *blocking_;
}

IpcBrowser::~IpcBrowser() = default;

bool IpcBrowser::development_refused() const {
  // Refuses development operations unless the profile binding mode allows them.
  return !config_->profile_binding.allows_development_operations();
}

BrowserError IpcBrowser::cancelled_before_browser_request(
    const std::shared_ptr<BrowserCancellation>& cancellation) {
  return browser::cancelled_before_browser_request(cancellation);
}

// ---- Connection cache ---------------------------------------------------------

BrowserTask<BrowserConnection> IpcBrowser::get_peer_and_catalog(const CallContext& ctx) {
  const std::shared_ptr<BrowserCancellation> cancellation = ctx.cancellation;

  async::AsyncMutex::Guard guard;
  // Three ways to the lock: at once if free; with a cancellation, a wait it can end; otherwise a
  // plain wait.
  if (auto free = connection_mutex_.try_lock()) {
    // A free lock is taken at once, also under a cancellation that is set.
    guard = std::move(*free);
  } else if (cancellation) {
    auto locking = lock_unless_cancelled(connection_mutex_, cancellation);
    auto locked = co_await std::move(locking);
    // A cancellation that ends the wait gives its error before any request reaches the browser.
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
    // A set cancellation does not stop a live cached connection from being returned; it is checked
    // only before a new connect starts.
    co_return BrowserConnection{connection_->peer, connection_->generation, connection_->catalog};
  }
  if (cancellation && cancellation->is_cancelled()) {
    co_return std::unexpected(cancelled_before_browser_request(cancellation));
  }

  // The connect runs as a task of its own on the runtime, so a lookup made
  // from another context still creates the connection's tasks there; the
  // lock stays held until it is done.
  auto [sender, receiver] = async::make_oneshot<ConnectOutcome>(runtime_);
  auto connecting = connect_task(config_, blocking_pool(), std::move(sender));
  // Detached, so the task outlives this call if the caller gives up, and stops at its next step
  // once the receiver is closed.
  asio::co_spawn(runtime_, std::move(connecting), asio::detached);

  ConnectOutcome outcome;
  if (cancellation) {
    ConnectWait wait;
    // A result already waiting is taken without building a strand and a race.
    if (auto ready = receiver.try_receive()) {
      wait.outcome = std::move(*ready);
    } else {
      // A serial executor over the current one, so both race branches and the result complete on a
      // single strand.
      const asio::any_io_executor strand = async::serial_executor(co_await asio::this_coro::executor);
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
    // Without a cancellation, waits for the connect to finish; an error leaves outcome empty.
    auto [ec, value] = co_await receiver.async_receive(as_tuple(asio::use_awaitable));
    if (!ec) outcome = std::move(value);
  }

  // No outcome means the task ended without a result; an error outcome carries the connect's own
  // failure.
  if (!outcome) co_return std::unexpected(BrowserError::Unavailable);
  if (!*outcome) co_return std::unexpected(outcome->error());

  // Each connect takes a new generation, so evicting a stale generation leaves a newer connection
  // alone.
  const std::uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
  auto catalog = std::make_shared<const OperationCatalog>(std::move((*outcome)->catalog));
  // Replaces any earlier cached connection, closed or not.
  connection_.emplace(CachedConnection{generation, std::move((*outcome)->peer), catalog});
  // The request limit follows the newly cached connection.
  open_request_limit_.store((*outcome)->max_concurrent_requests, std::memory_order_relaxed);
  co_return BrowserConnection{connection_->peer, generation, std::move(catalog)};
}

BrowserTask<BrowserConnection> IpcBrowser::get_peer(const CallContext& ctx) {
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  // Drops the catalog from the returned copy only, so supports on it answers false; the cache
  // keeps its catalog.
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
  // A live connection whose browser does not advertise this operation at this version and class
  // fails with Unsupported before anything is sent.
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
    // Copies the peer only if the cached connection is still the one of this generation.
    if (connection_ && connection_->generation == generation) peer = connection_->peer;
  }
  if (!peer) co_return;
  // Closing waits for the coordinator, never under the lock.
  co_await peer->poison();
  // Drops this handle before locking again.
  peer.reset();
  {
    auto [ec, guard] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Checked again after the await: a reconnect made meanwhile has a new generation and stays.
    if (connection_ && connection_->generation == generation) connection_.reset();
  }
}

asio::awaitable<void> IpcBrowser::evict_if_closed(PeerHandle peer, std::uint64_t generation) {
  // An open peer is left cached; only one with a close reason is evicted.
  if (peer.close_reason()) co_await evict(generation);
}

asio::awaitable<void> IpcBrowser::abort_raw_cdp_scope(const CallContext& /*ctx*/) {
  std::optional<std::uint64_t> generation;
  {
    auto [ec, guard] = co_await connection_mutex_.async_lock(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (connection_) generation = connection_->generation;
  }
  // Evicts whatever connection is current, by its generation.
  if (generation) co_await evict(*generation);
}

// ---- Submission ---------------------------------------------------------------

BrowserTask<SubmittedResponse> IpcBrowser::submit_on(const CallContext& ctx, BrowserConnection connection,
                                                     SubmitRequest request, FailureRules rules) {
  auto submitting =
      submit_request(connection.peer, std::move(request), ctx.cancellation, rules.outcome_unknown);
  auto result = co_await std::move(submitting);
  if (result) {
    // A success carries the peer and generation, so the caller can later evict exactly this
    // connection.
    co_return SubmittedResponse{std::move(*result), std::move(connection.peer), connection.generation};
  }
  const MappedFailure mapped = map_submit_failure(result.error(), rules);
  // Failures the rules mark for eviction poison and remove this connection before the error
  // returns.
  if (mapped.evict) co_await evict(connection.generation);
  co_return std::unexpected(mapped.error);
}

BrowserTask<SubmittedResponse> IpcBrowser::submit_prepared(const CallContext& ctx, PreparedRequest request,
                                                           DispatchCallback dispatch) {
  // Lookup and support check come first, so an unavailable or unsupporting browser fails before
  // the dispatch callback runs.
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
  // Cleared on every path, so a callback given with a non-mutating request is dropped unrun.
  dispatch = nullptr;
  const FailureRules rules = rules_with(request.outcome_unknown);
  SubmitRequest submit = plain_request(std::move(request));
  auto submitting = submit_on(ctx, std::move(*connection), std::move(submit), rules);
  co_return co_await std::move(submitting);
}

}  // namespace tovrin_mcp::browser
