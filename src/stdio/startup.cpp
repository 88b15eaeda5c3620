#include "stdio/startup.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "async/lazy_thread_pool.hpp"
#include "async/one_thread.hpp"
#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "browser/connect/config.hpp"
#include "browser/connect/pairing_state.hpp"
#include "browser/ipc_browser.hpp"
#include "ipc/profile_binding.hpp"
#include "mcp/server.hpp"
#include "script/live_runs.hpp"
#include "stdio/cli.hpp"
#include "stdio/mcp_handler.hpp"
#include "stdio/profile.hpp"
#include "tool/service.hpp"

namespace tovrin_mcp::stdio {
namespace {

using Result = std::expected<void, StartupError>;

// How long the threads of runs still going when serving ends get to finish.
constexpr std::chrono::seconds kRunJoinBound{3};

// Threads for blocking connect steps: one for the connect, one more so that a
// connect that timed out and still runs does not hold up the next.
constexpr std::size_t kBlockingThreads = 2;

std::unexpected<StartupError> fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected(StartupError{std::move(message), std::move(causes)});
}

std::unexpected<StartupError> fail(profile_selection::ProfileError error) {
  return fail(std::move(error.message), std::move(error.causes));
}

// Where the browser is, how to recognise it, and whether to connect before
// serving: chosen from the command line alone.
struct BrowserChoice {
  browser::IpcBrowserConfig config;
  bool connect_before_serving = true;
};

std::expected<BrowserChoice, StartupError> choose_browser(const CliConfig& cli,
                                                          const ipc::v7::PairingSeed& seed) {
  if (cli.browser_socket) {
    return BrowserChoice{browser::IpcBrowserConfig::unrestricted_development(
                             browser::PeerEndpoint::explicit_path(*cli.browser_socket), seed),
                         false};
  }
  if (!cli.profile) {
    return BrowserChoice{browser::IpcBrowserConfig::unrestricted_development(
        browser::PeerEndpoint::automatic_unrestricted_development(), seed)};
  }

  std::string user_data_dir;
  if (cli.user_data_dir) {
    user_data_dir = *cli.user_data_dir;
  } else {
    auto found = profile_selection::default_user_data_dir();
    if (!found) return fail(std::move(found.error()));
    user_data_dir = std::move(*found);
  }
  auto resolution = profile_selection::resolve(user_data_dir, *cli.profile);
  if (!resolution) return fail(std::move(resolution.error()));

  auto endpoint = browser::PeerEndpoint::automatic_unrestricted_development();
  if (resolution->locator) {
    auto for_profile =
        browser::PeerEndpoint::automatic_unrestricted_development_for_profile(*resolution->locator);
    if (!for_profile)
      return fail("invalid profile locator " + profile_selection::quote(*resolution->locator));
    endpoint = std::move(*for_profile);
  }
  if (!resolution->profile_dir) {
    return BrowserChoice{browser::IpcBrowserConfig::unrestricted_development(std::move(endpoint), seed)};
  }
  auto digest = profile_selection::profile_binding(*resolution->profile_dir);
  if (!digest) return fail(std::move(digest.error()));
  // The digest of a real path is never all zero.
  const auto binding = ipc::ProfileBinding::create(*digest);
  if (!binding) return fail("profile binding digest is all zero");
  return BrowserChoice{
      browser::IpcBrowserConfig::unrestricted_development_for_profile(std::move(endpoint), *binding, seed)};
}

// Calls still running when serving ended have been cancelled; they get the
// runs' bound to finish writing their answers, so none is cut off half-way and
// nothing they hold is left to the runtime's teardown.
asio::awaitable<void> await_drain(const mcp::Server& server) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(co_await asio::this_coro::executor, kRunJoinBound);
  auto drained = server.drained();
  auto expired = bound.async_wait(asio::use_awaitable);
  co_await (std::move(drained) || std::move(expired));
}

asio::awaitable<Result> serve(CliConfig cli, async::LazyThreadPool& blocking,
                              std::shared_ptr<script::LiveRuns> live_runs) {
  const auto executor = co_await asio::this_coro::executor;

  const std::string connect_failure = cli.profile
                                          ? "browser connection failed before MCP serving; is profile " +
                                                profile_selection::quote(*cli.profile) + " open in Tovrin?"
                                          : "browser connection failed before MCP serving";

  // A key of the user's own when they named one; the development key otherwise.
  auto seed = browser::pairing_seed_from_environment();
  if (!seed) {
    std::vector<std::string> causes;
    if (seed.error().error) causes.push_back(seed.error().error.message());
    co_return fail(std::string(browser::message(seed.error().kind)), std::move(causes));
  }

  auto choice = choose_browser(cli, *seed);
  if (!choice) co_return std::unexpected(std::move(choice.error()));

  auto ipc_browser = browser::IpcBrowser::with_runtime(std::move(choice->config), executor, blocking);
  if (choice->connect_before_serving) {
    // Outside any call: this connect cannot be cancelled.
    const browser::CallContext no_cancellation{};
    auto connected = co_await ipc_browser->get_peer_and_catalog(no_cancellation);
    if (!connected) co_return fail(connect_failure, {std::string(browser::message(connected.error()))});
  }

  auto broker = broker::Broker::with_authorization_policy(
      ipc_browser, broker::AuthorizationPolicy::UnrestrictedDevelopment);
  auto development = co_await broker->create_unrestricted_development_context();
  auto tool_context = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
  auto service = tool::TovrinMcpService::new_unrestricted_development(
      std::move(broker), std::move(tool_context), executor, std::move(live_runs));
  auto handler = std::make_shared<McpHandler>(std::move(service));

  auto server = co_await mcp::Server::start(executor, std::move(handler), STDIN_FILENO, STDOUT_FILENO);
  if (!server) co_return fail("failed to start stdio MCP server", {server.error().message()});
  auto ended = co_await server->wait();
  auto drain = await_drain(*server);
  co_await asio::co_spawn(async::serial_executor(executor), std::move(drain), asio::use_awaitable);
  if (!ended) co_return fail("stdio MCP server failed", {ended.error().message()});
  co_return Result{};
}

}  // namespace

Result run_server(std::span<const std::string_view> args) {
  auto cli = parse_config(args);
  if (!cli) return fail(std::move(cli.error()));

  // The runtime: one event loop on one thread runs the transport, every call
  // and the browser connection, so a request is read, served and answered
  // without passing between threads; calls run concurrently on it as
  // coroutines. Blocking steps of a connect go to a small pool whose threads
  // start with the first connect; script runs have threads of their own. The
  // pool is declared after the io_context so that its unfinished work, which
  // may hold the io_context's executor, is dropped first.
  asio::io_context io(1);
  async::mark_one_thread(io);
  async::LazyThreadPool blocking(kBlockingThreads);

  const auto live_runs = script::LiveRuns::create();
  std::promise<Result> done;
  auto outcome = done.get_future();
  auto serving = serve(std::move(*cli), blocking, live_runs);
  asio::co_spawn(io, std::move(serving), [&done](std::exception_ptr error, Result result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = fail("stdio MCP server failed", {e.what()});
      } catch (...) {
        result = fail("stdio MCP server failed");
      }
    }
    done.set_value(std::move(result));
  });

  // The loop has a thread of its own rather than this one: when serving ends,
  // this thread waits for the script runs, which still need the loop.
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  Result result = outcome.get();

  // Script runs still going use the runtime: they are cancelled and their
  // threads joined before it stops. A thread that does not end in time leaves
  // no safe way to free what it uses, so the process ends here, with what it
  // has written flushed.
  if (!live_runs->cancel_and_join(kRunJoinBound)) {
    if (!result) {
      const std::string report = format_error_report(result.error());
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(result ? 0 : 1);
  }

  // Shutting down stops nothing explicitly: whatever still runs on the runtime
  // is dropped with it; work already running on the blocking pool finishes.
  work.reset();
  io.stop();
  loop.join();
  blocking.stop_and_join();
  return result;
}

}  // namespace tovrin_mcp::stdio
