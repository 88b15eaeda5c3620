#include "visual/visual_state.hpp"

namespace tovrin_mcp::visual {

void VisualState::record_mine(std::uint32_t page) {
  const std::lock_guard lock(mine_mutex_);
  mine_.insert(page);
}

bool VisualState::is_mine(std::uint32_t page) const {
  const std::lock_guard lock(mine_mutex_);
  return mine_.contains(page);
}

}  // namespace tovrin_mcp::visual
