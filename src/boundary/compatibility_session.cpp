/*
 * Keeps one connection's per-page diff baselines under a byte budget, along with its label.
 * Baselines live in a map keyed by page. Every store or removal adjusts a running byte total, so
 * it always equals the summed sizes of the stored texts. Eviction finds the smallest sequence
 * number by a linear scan of the map.
 */
#include "boundary/compatibility_session.hpp"

#include <utility>

namespace tovrin_mcp::boundary {

const DiffBaseline* CompatibilitySession::diff_baseline(PageId page) const {
  const auto it = diff_baselines_.find(page);
  return it == diff_baselines_.end() ? nullptr : &it->second;
}

void CompatibilitySession::advance_diff_baseline(PageId page, DiffBaseline baseline) {
  // The counter is pre-incremented, so the first sequence is 1. The entry stored here always holds
  // the highest number, which makes it the last one evicted.
  baseline.sequence = ++diff_sequence_;
  remove_diff_baseline(page);
  // Removing the old entry first keeps the byte total from counting the page twice.
  baseline_bytes_ += baseline.text.size();
  diff_baselines_.emplace(page, std::move(baseline));

  while (baseline_bytes_ > kDiffBaselineBudget && !diff_baselines_.empty()) {
    auto oldest = diff_baselines_.begin();
    for (auto it = diff_baselines_.begin(); it != diff_baselines_.end(); ++it) {
      if (it->second.sequence < oldest->second.sequence) oldest = it;
    }
    baseline_bytes_ -= oldest->second.text.size();
    diff_baselines_.erase(oldest);
  }
}

void CompatibilitySession::remove_diff_baseline(PageId page) {
  const auto it = diff_baselines_.find(page);
  if (it == diff_baselines_.end()) return;
  baseline_bytes_ -= it->second.text.size();
  diff_baselines_.erase(it);
}

std::string CompatibilitySession::rename(std::string label) {
  // The old label is moved out before being overwritten, so the caller receives it without a copy.
  std::string previous = label_.empty() ? std::string("session") : std::move(label_);
  label_ = std::move(label);
  return previous;
}

std::string CompatibilitySession::display_name() const {
  std::string name = prefix_.empty() ? std::string("tovrin-mcp") : prefix_;
  name += '/';
  name += label_.empty() ? std::string("session") : label_;
  return name;
}

}  // namespace tovrin_mcp::boundary
