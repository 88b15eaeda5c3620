/*
 * Keeps one service per Asio execution context that holds weak references to the primitives that
 * parked a waiter there, and on the context's shutdown drops what each still-living primitive has
 * parked. park_in creates the service on first use and adds the primitive to it.
 */
#include "async/parking.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovrin_mcp::async::detail {

namespace {

// What an execution context has to drop when it shuts down.
class ParkingLots final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkingLots(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Parking>& parking) {
    const std::lock_guard lock(mutex_);
    // After shutdown nothing is listed, so a late addition is ignored.
    if (shut_) return;
    // Prunes only when the list reaches the threshold, then sets it to twice the survivors, at
    // least 64: 64 entries with 40 alive gives 80.
    if (lots_.size() >= prune_at_) {
      std::erase_if(lots_, [](const std::weak_ptr<Parking>& listed) { return listed.expired(); });
      prune_at_ = std::max<std::size_t>(kFirstPrune, lots_.size() * 2);
    }
    lots_.push_back(parking);
  }

 private:
  static constexpr std::size_t kFirstPrune = 64;

  void shutdown() override {
    std::vector<std::weak_ptr<Parking>> lots;
    {
      const std::lock_guard lock(mutex_);
      shut_ = true;
      // The list is taken out under the lock, so drop_parked runs without this mutex held.
      lots.swap(lots_);
    }
    for (const std::weak_ptr<Parking>& listed : lots) {
      if (const auto parking = listed.lock()) parking->drop_parked();
    }
  }

  std::mutex mutex_;
  bool shut_ = false;
  std::size_t prune_at_ = kFirstPrune;
  std::vector<std::weak_ptr<Parking>> lots_;
};

}  // namespace

void park_in(asio::execution_context& context, const std::shared_ptr<Parking>& parking) {
  asio::use_service<ParkingLots>(context).add(parking);
}

}  // namespace tovrin_mcp::async::detail
