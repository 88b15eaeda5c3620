#include "tool/file_work.hpp"

#include "domain/sha256.hpp"

namespace tovrin_mcp::tool {

asio::thread_pool& file_work_pool() {
  static asio::thread_pool pool = [] {
    // The digest library keeps state per thread and frees it when the thread
    // ends, unless its own clean-up at exit already ran. Starting it before
    // the pool makes the pool's threads end first at exit.
    static_cast<void>(domain::sha256(std::string_view{}));
    return asio::thread_pool(2);
  }();
  return pool;
}

}  // namespace tovrin_mcp::tool
