#pragma once

#include <functional>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace tovrin_mcp::async::detail {

// Type-erases an Asio completion handler of signature void(std::error_code)
// so that it can be completed from any thread: it then runs on its own
// associated executor, which counts as busy until then.
template <typename Handler>
std::move_only_function<void(std::error_code)> make_completion(Handler handler) {
  auto executor =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), executor = std::move(executor)](std::error_code ec) mutable {
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  };
}

}  // namespace tovrin_mcp::async::detail
