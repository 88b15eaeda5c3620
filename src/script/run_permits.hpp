#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

// The limit on concurrent script runs. A run takes a permit without waiting
// (none free: the run is refused at once) and its worker thread keeps it
// until the run has ended, possibly after the tool call that started it.
namespace tovrin_mcp::script {

inline constexpr std::size_t kRunPermitCount = 4;

class RunPermits : public std::enable_shared_from_this<RunPermits> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Gives its permit back when destroyed; keeps the pool alive meanwhile.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class RunPermits;
    explicit Permit(std::shared_ptr<RunPermits> pool) : pool_(std::move(pool)) {}
    void release() noexcept;

    std::shared_ptr<RunPermits> pool_;
  };

  RunPermits(Private, std::size_t count) : available_(count) {}

  [[nodiscard]] static std::shared_ptr<RunPermits> create(std::size_t count);

  // A permit when one is free; nothing otherwise. Never waits.
  [[nodiscard]] std::optional<Permit> try_acquire();
  [[nodiscard]] std::size_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> available_;
};

}  // namespace tovrin_mcp::script
