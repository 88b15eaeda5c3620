#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

// The registries of background work that outlives the call starting it: HAR
// recordings and crawl jobs. Both start empty and remember the executor
// their tasks will be spawned on; the jobs themselves come with network
// capture and the crawler.
namespace tovrin_mcp::stdio::service {

class HarRegistry {
 public:
  // `runtime`: none when the service was built outside a runtime, in which
  // case recordings cannot start.
  explicit HarRegistry(std::optional<asio::any_io_executor> runtime) : runtime_(std::move(runtime)) {}
  HarRegistry(const HarRegistry&) = delete;
  HarRegistry& operator=(const HarRegistry&) = delete;

  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }

 private:
  const std::optional<asio::any_io_executor> runtime_;
};

class CrawlRegistry {
 public:
  explicit CrawlRegistry(std::optional<asio::any_io_executor> runtime) : runtime_(std::move(runtime)) {}
  CrawlRegistry(const CrawlRegistry&) = delete;
  CrawlRegistry& operator=(const CrawlRegistry&) = delete;

  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }

 private:
  const std::optional<asio::any_io_executor> runtime_;
};

}  // namespace tovrin_mcp::stdio::service
