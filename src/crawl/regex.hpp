#pragma once

// Compiled regular expressions for patterns that come from scripts. RE2
// matches in time linear in the text whatever the pattern, and the memory
// budget bounds what one pattern may cost. Copies share one compiled program,
// which is safe to search from many threads at once.
//
// The dialect is RE2's: `\b`, `\w`, `\d` and `\s` are ASCII-only;
// case-insensitive matching folds Unicode letters; there are no
// look-arounds or back-references.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <re2/set.h>

namespace tovrin_mcp::crawl {

struct RegexOptions {
  bool case_sensitive = true;
  // RE2's budget for the compiled program and its matching caches, in bytes
  // (8 MiB is RE2's own default).
  std::int64_t max_mem = std::int64_t{8} << 20;
};

class Regex {
 public:
  // The failure is the engine's description of the fault ("missing ): (a").
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                                 const RegexOptions& options);

  // Whether the pattern matches anywhere in `text` (unless it anchors itself).
  [[nodiscard]] bool search(std::string_view text) const;
  // The same answer, remembered per thread for short texts: for names that
  // recur from one call to the next, such as query parameter names.
  [[nodiscard]] bool search_recurring(std::string_view text) const;
  [[nodiscard]] const re2::RE2& engine() const { return *engine_; }

 private:
  Regex(std::shared_ptr<const re2::RE2> engine, std::uint64_t id) : engine_(std::move(engine)), id_(id) {}
  std::shared_ptr<const re2::RE2> engine_;
  std::uint64_t id_;  // of the compilation, never reused: copies share it
};

// Many patterns searched as one: whether any of them matches anywhere in a
// text. RE2 compiles them into one program within the options' memory
// budget, a few hundred bytes a pattern where a Regex of its own takes some
// kilobytes, and one search covers them all.
class RegexSet {
 public:
  // An empty set matches nothing.
  RegexSet() = default;
  // Failures: the position of the first pattern at fault and the engine's
  // description of the fault, or nothing when the program passes the budget.
  struct Fault {
    std::optional<std::size_t> pattern;
    std::string error;
  };
  [[nodiscard]] static std::expected<RegexSet, Fault> compile(std::span<const std::string> patterns,
                                                              const RegexOptions& options);

  [[nodiscard]] bool empty() const { return !set_; }
  // Whether a pattern matches; nothing when the engine ran out of memory
  // and cannot tell.
  [[nodiscard]] std::optional<bool> search(std::string_view text) const;

 private:
  explicit RegexSet(std::shared_ptr<const re2::RE2::Set> set) : set_(std::move(set)) {}
  std::shared_ptr<const re2::RE2::Set> set_;
};

}  // namespace tovrin_mcp::crawl
