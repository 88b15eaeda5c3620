#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

// What the connection's visual tooling keeps between calls. For now that is
// the set of pages this connection opened itself (tabs "new"), which the tabs
// tool's `mine` filter reads; the persistent raw-CDP scope and the capture
// folder join it with the visual tools.
namespace tovrin_mcp::visual {

class VisualState {
 public:
  VisualState() = default;
  VisualState(const VisualState&) = delete;
  VisualState& operator=(const VisualState&) = delete;

  // Remembers a page id as opened by this connection. The set only grows:
  // page ids are never reused, so a closed page can never match again.
  void record_mine(std::uint32_t page);
  [[nodiscard]] bool is_mine(std::uint32_t page) const;

 private:
  mutable std::mutex mine_mutex_;  // the "visual mine mutex"; held for one insert or look-up
  std::unordered_set<std::uint32_t> mine_;
};

}  // namespace tovrin_mcp::visual
