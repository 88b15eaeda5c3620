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
#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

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

}  // namespace tovrin_mcp::crawl
