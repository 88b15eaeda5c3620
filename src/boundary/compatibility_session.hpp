#pragma once

// The per-connection session the tool context guards: the page registry, the
// diff baselines and the session's name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "boundary/diff.hpp"
#include "boundary/page_registry.hpp"

namespace tovrin_mcp::boundary {

// The snapshot texts of all stored baselines together stay within this.
inline constexpr std::size_t kDiffBaselineBudget = 16777216;

// CompatibilitySession: what one MCP connection keeps between tool calls.
class CompatibilitySession {
 public:
  [[nodiscard]] PageRegistry& registry() { return registry_; }
  [[nodiscard]] const PageRegistry& registry() const { return registry_; }

  // The page's stored baseline, or null.
  [[nodiscard]] const DiffBaseline* diff_baseline(PageId page) const;
  // Stores the baseline under the next sequence number, replacing the page's
  // older one, then drops the least recently advanced baselines until the
  // texts fit the budget again (which may drop this one too, when its own text
  // is over the budget).
  void advance_diff_baseline(PageId page, DiffBaseline baseline);
  void remove_diff_baseline(PageId page);
  [[nodiscard]] std::size_t diff_baseline_count() const { return diff_baselines_.size(); }
  // The bytes of the stored snapshot texts.
  [[nodiscard]] std::size_t diff_baseline_bytes() const { return baseline_bytes_; }

  // Stores the new label as given (the caller checks and normalises it) and
  // returns the old one, or "session" when there was none.
  std::string rename(std::string label);
  [[nodiscard]] const std::string& label() const { return label_; }
  // Empty while unset; shown as "tovrin-mcp".
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  // "<prefix>/<label>", with "tovrin-mcp" and "session" for empty parts.
  [[nodiscard]] std::string display_name() const;

 private:
  PageRegistry registry_;
  std::unordered_map<PageId, DiffBaseline> diff_baselines_;
  std::size_t baseline_bytes_ = 0;
  std::uint64_t diff_sequence_ = 0;
  std::string prefix_;  // nothing sets it yet; shown as "tovrin-mcp" while empty
  std::string label_;
};

}  // namespace tovrin_mcp::boundary
