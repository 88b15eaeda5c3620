#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "boundary/canonical_output.hpp"

namespace re2 {
class RE2;
}

namespace tovrin_mcp::boundary {

inline constexpr std::size_t kGrepPatternMaxBytes = 4096;
inline constexpr std::int64_t kGrepProgramMaxBytes = 1048576;
inline constexpr std::int64_t kGrepDfaMaxBytes = 1048576;
inline constexpr std::uint64_t kGrepDefaultLimit = 50;
inline constexpr std::uint64_t kGrepMaxLimit = 200;
inline constexpr std::size_t kGrepOutputBudget = 5000;

enum class GrepPatternError : std::uint8_t { Invalid };

// "invalid regex pattern"
[[nodiscard]] std::string_view message(GrepPatternError error);

// A compiled, case-insensitive, UTF-8 pattern.
class GrepRegex {
 public:
  GrepRegex(GrepRegex&&) noexcept;
  GrepRegex& operator=(GrepRegex&&) noexcept;
  ~GrepRegex();

  // An unanchored search: true when the pattern matches anywhere in `line`.
  [[nodiscard]] bool search(std::string_view line) const;

 private:
  friend std::expected<GrepRegex, GrepPatternError> compile_grep_regex(std::string_view pattern);
  explicit GrepRegex(std::unique_ptr<re2::RE2> regex);
  std::unique_ptr<re2::RE2> regex_;
};

// Refuses a pattern over 4096 bytes without compiling it, and one the engine
// refuses or that passes the memory bounds, with the same error.
[[nodiscard]] std::expected<GrepRegex, GrepPatternError> compile_grep_regex(std::string_view pattern);

// Absent: 50; otherwise the number rounded down and held to 0..200.
[[nodiscard]] std::uint64_t grep_limit(std::optional<double> limit);

// The matching lines of `text`, at most `limit` of them and at most 5000 bytes
// joined, long lines shortened (in mode "ax" keeping the last reference
// handle), as the text "no matches" when none is returned.
[[nodiscard]] CanonicalOutput grep_output(std::uint32_t page, std::string_view mode, const GrepRegex& regex,
                                          std::string_view text, std::uint64_t limit);

}  // namespace tovrin_mcp::boundary
