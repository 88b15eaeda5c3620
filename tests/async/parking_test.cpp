// A coroutine that waits for ever on a primitive of an object it keeps alive
// is dropped with its execution context, as a pending timer or socket
// operation of the context is, and the object with it.

#include <memory>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"

namespace tovrin_mcp::async {
namespace {

struct Owner {
  Signal signal;
  AsyncMutex mutex;
  Semaphore permits{1};
};

enum class Wait { Signal, Mutex, Permit };

asio::awaitable<void> wait_on(std::shared_ptr<Owner> owner, Wait wait) {
  switch (wait) {
    case Wait::Signal:
      co_await owner->signal.wait();
      break;
    case Wait::Mutex: {
      auto held = owner->mutex.try_lock();
      auto locking = owner->mutex.async_lock(asio::use_awaitable);
      (void)co_await std::move(locking);
      break;
    }
    case Wait::Permit: {
      auto held = owner->permits.try_acquire();
      auto acquiring = owner->permits.acquire();
      (void)co_await std::move(acquiring);
      break;
    }
  }
}

TEST(ParkingTest, AWaiterThatKeepsItsPrimitiveAliveGoesWithItsContext) {
  for (const Wait wait : {Wait::Signal, Wait::Mutex, Wait::Permit}) {
    std::weak_ptr<Owner> watched;
    {
      asio::io_context context(1);
      auto owner = std::make_shared<Owner>();
      watched = owner;
      // On a strand too, as the crawl's tasks run.
      asio::co_spawn(asio::make_strand(context), wait_on(owner, wait), asio::detached);
      asio::co_spawn(context, wait_on(std::move(owner), wait), asio::detached);
      while (context.poll() > 0) {
      }
      EXPECT_FALSE(watched.expired()) << static_cast<int>(wait);
    }
    EXPECT_TRUE(watched.expired()) << static_cast<int>(wait);
  }
}

}  // namespace
}  // namespace tovrin_mcp::async
