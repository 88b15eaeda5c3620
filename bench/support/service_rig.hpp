#pragma once

// The server's side of a benchmark that drives the stand-in in this process:
// the server's own runtime (one loop on one thread, marked as such, so that
// no strand is made on it), a blocking pool of two, the browser client on the
// stand-in's socket, the broker with one development session and a tool
// service of its own. `run` hands a task to the loop and waits for its result
// on the calling thread.
#include <pthread.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "async/one_thread.hpp"
#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "browser/ipc_browser.hpp"
#include "support/standin.hpp"
#include "tool/service.hpp"

namespace tovrin_bench {

namespace detail {
template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

class ServiceRig {
 public:
  // `thread_name`, when given, names every thread of the loop and the pool,
  // so that their CPU time can be read apart from the stand-in's.
  explicit ServiceRig(const std::string& socket, const char* thread_name = nullptr) {
    tovrin_mcp::async::mark_one_thread(io_);
    threads_.emplace_back([this, thread_name] {
      if (thread_name != nullptr) ::pthread_setname_np(::pthread_self(), thread_name);
      io_.run();
    });
    if (thread_name != nullptr) name_pool(thread_name);
    client_ = tovrin_mcp::browser::IpcBrowser::with_runtime(
        tovrin_mcp::browser::IpcBrowserConfig::unrestricted_development(
            tovrin_mcp::browser::PeerEndpoint::explicit_path(socket), StandIn::seed()),
        io_.get_executor(), pool_);
    broker_ = tovrin_mcp::broker::Broker::with_authorization_policy(
        client_, tovrin_mcp::broker::AuthorizationPolicy::UnrestrictedDevelopment);
    session_.emplace(run(broker_->create_unrestricted_development_context()));
    service_.emplace(tovrin_mcp::tool::TovrinMcpService::new_unrestricted_development(
        broker_, tool_context(), io_.get_executor()));
  }
  ~ServiceRig() {
    service_.reset();
    broker_.reset();
    client_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, detail::store(std::move(task), &out), asio::use_future).get();
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

  // A tool context of the development session, apart from the service's.
  [[nodiscard]] std::unique_ptr<tovrin_mcp::boundary::ToolContext> tool_context() const {
    return std::make_unique<tovrin_mcp::boundary::ToolContext>(session_->client_id, session_->session);
  }
  // Opens `url` in a new tab and binds it to a page id of `tools`' registry.
  std::pair<std::uint32_t, tovrin_mcp::domain::TabRef> open(const std::string& url,
                                                            tovrin_mcp::boundary::ToolContext& tools) {
    auto created = run(client_->create_tab_with_options({}, url, 0));
    if (!created) std::abort();
    auto registry = run(tools.compatibility());
    return {*registry->registry().upsert(created->tab), created->tab};
  }
  // The same, bound in the service's own registry.
  std::pair<std::uint32_t, tovrin_mcp::domain::TabRef> open(const std::string& url) {
    return open(url, service_->tool_context());
  }

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] std::vector<std::thread>& loop_threads() { return threads_; }
  [[nodiscard]] tovrin_mcp::browser::IpcBrowser& client() const { return *client_; }
  [[nodiscard]] tovrin_mcp::broker::Broker& broker() const { return *broker_; }
  [[nodiscard]] const tovrin_mcp::tool::TovrinMcpService& service() const { return *service_; }

 private:
  static constexpr int kPoolThreads = 2;

  // Each pool thread takes the name while all of them are held, so that no
  // thread names itself twice.
  void name_pool(const char* name) {
    std::vector<std::promise<void>> named(kPoolThreads);
    std::promise<void> go;
    std::shared_future<void> release = go.get_future().share();
    for (auto& one : named) {
      asio::post(pool_, [&one, release, name] {
        ::pthread_setname_np(::pthread_self(), name);
        one.set_value();
        release.wait();
      });
    }
    for (auto& one : named) one.get_future().wait();
    go.set_value();
  }

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{kPoolThreads};
  std::shared_ptr<tovrin_mcp::browser::IpcBrowser> client_;
  std::shared_ptr<tovrin_mcp::broker::Broker> broker_;
  std::optional<tovrin_mcp::broker::DevelopmentContext> session_;
  std::optional<tovrin_mcp::tool::TovrinMcpService> service_;
};

}  // namespace tovrin_bench
