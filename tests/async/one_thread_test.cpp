#include "async/one_thread.hpp"

#include "async/channel.hpp"
#include "async/race.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <thread>
#include <typeinfo>

namespace tovrin_mcp::async {
namespace {

using AnyStrand = asio::strand<asio::any_io_executor>;

bool is_a_strand(const asio::any_io_executor& executor) { return executor.target_type() == typeid(AnyStrand); }

TEST(OneThreadLoop, OnlyAMarkedLoopServesAsItsOwnStrand) {
  asio::io_context plain;
  asio::io_context marked;
  mark_one_thread(marked);
  asio::thread_pool pool(1);

  const asio::any_io_executor on_plain = serial_executor(plain.get_executor());
  EXPECT_TRUE(is_a_strand(on_plain));
  EXPECT_TRUE(is_serial(on_plain));
  EXPECT_FALSE(is_serial(plain.get_executor()));
  EXPECT_FALSE(on_one_thread_loop(plain.get_executor()));

  const asio::any_io_executor on_marked = serial_executor(marked.get_executor());
  EXPECT_EQ(on_marked, asio::any_io_executor(marked.get_executor()));
  EXPECT_TRUE(is_serial(marked.get_executor()));
  EXPECT_TRUE(on_one_thread_loop(marked.get_executor()));
  // A strand made some other way stays what it is.
  EXPECT_TRUE(is_serial(asio::make_strand(marked.get_executor())));

  const asio::any_io_executor on_pool = serial_executor(pool.get_executor());
  EXPECT_TRUE(is_a_strand(on_pool));
  EXPECT_FALSE(is_serial(pool.get_executor()));
  pool.join();
}

// Seen from a handler of the loop, from a second thread while that handler
// runs, and from outside any handler.
struct Sightings {
  bool in_handler = false;
  bool from_other_thread = true;
};

Sightings look_from(asio::io_context& io, const asio::any_io_executor& serial) {
  Sightings seen;
  asio::post(serial, [&] {
    seen.in_handler = running_serially_here(serial);
    std::thread other([&] { seen.from_other_thread = running_serially_here(serial); });
    other.join();
  });
  io.run();
  return seen;
}

TEST(OneThreadLoop, WorkRunsSeriallyHereOnlyOnTheLoopThreadOrTheStrand) {
  asio::io_context marked;
  mark_one_thread(marked);
  EXPECT_FALSE(running_serially_here(marked.get_executor())) << "outside every handler";
  const Sightings on_loop = look_from(marked, marked.get_executor());
  EXPECT_TRUE(on_loop.in_handler);
  EXPECT_FALSE(on_loop.from_other_thread);

  asio::io_context plain;
  const asio::any_io_executor strand = serial_executor(plain.get_executor());
  const Sightings on_strand = look_from(plain, strand);
  EXPECT_TRUE(on_strand.in_handler);
  EXPECT_FALSE(on_strand.from_other_thread);

  // A context that is not marked may have other threads: its plain executor
  // never counts as serial.
  asio::io_context unmarked;
  EXPECT_FALSE(look_from(unmarked, unmarked.get_executor()).in_handler);
}

// The executor on_a_strand hands to its task, awaited from a coroutine on
// `caller`.
asio::any_io_executor handed_to_task(asio::io_context& io, const asio::any_io_executor& caller) {
  asio::any_io_executor handed;
  auto run = [&]() -> asio::awaitable<void> {
    co_await on_a_strand(io.get_executor(), [&](asio::any_io_executor strand) -> asio::awaitable<void> {
      handed = strand;
      co_return;
    });
  };
  asio::co_spawn(caller, run(), asio::detached);
  io.run();
  return handed;
}

TEST(OneThreadLoop, ARaceFromTheLoopRunsThereWithoutAStrand) {
  asio::io_context marked;
  mark_one_thread(marked);
  EXPECT_EQ(handed_to_task(marked, marked.get_executor()), asio::any_io_executor(marked.get_executor()));

  asio::io_context plain;
  EXPECT_TRUE(is_a_strand(handed_to_task(plain, plain.get_executor())));
  asio::io_context again;
  const asio::any_io_executor strand = asio::make_strand(again.get_executor());
  EXPECT_EQ(handed_to_task(again, strand), strand) << "the caller's own strand";
}

// A consumer waiting with the loop's own executor is woken in place from the
// loop thread, and by a post from any other thread.
TEST(OneThreadLoop, AWakeUpOnTheLoopThreadRunsTheConsumerBeforeNotifyReturns) {
  asio::io_context io;
  mark_one_thread(io);
  auto wake = std::make_shared<Notifier>(serial_executor(io.get_executor()));
  int woken = 0;
  auto wait = [&] {
    wake->async_wait([&](std::error_code ec) {
      if (!ec) ++woken;
    });
  };

  wait();
  int woken_when_notify_returned = -1;
  asio::post(io, [&] {
    wake->notify();
    woken_when_notify_returned = woken;
  });
  io.run();
  EXPECT_EQ(woken_when_notify_returned, 1);

  io.restart();
  wait();
  std::thread([&] { wake->notify(); }).join();
  EXPECT_EQ(woken, 1) << "posted to the loop, not run on the notifying thread";
  io.run();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace tovrin_mcp::async
