#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "boundary/canonical_output.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::boundary {

// The stored snapshot of one page that the next diff compares against.
struct DiffBaseline {
  std::string url;
  std::string text;
  domain::TabRef tab;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;  // not compared
  std::uint32_t generation = 0;
  bool truncated = false;
};

inline constexpr std::size_t kDiffContextLines = 3;
inline constexpr std::size_t kDiffMaxLines = 20000;
inline constexpr std::size_t kDiffMaxBytes = 2097152;
inline constexpr std::size_t kDiffOutputBudget = 20000;

// One output line: its sign (' ', '-' or '+') and the snapshot line.
struct DiffLine {
  char sign = ' ';
  std::string_view line;
};

// The line with every "[ref=e<digits>]" replaced by "[ref]", so lines that
// differ only in element numbering compare equal.
[[nodiscard]] std::string diff_key(std::string_view line);

// The diff of the current snapshot against the previous one (none: `previous`
// is null), with three lines of context, reference numbers ignored, and the
// whole current text as added when the line diff cannot or should not run.
[[nodiscard]] CanonicalOutput format_diff(std::uint32_t page, const DiffBaseline* previous,
                                          const DiffBaseline& current);

// Text and structured result from prepared output lines: lines over 500 bytes
// are shortened, and lines past the 20000-byte budget are dropped and flagged
// "truncated". The counts describe the whole change.
[[nodiscard]] CanonicalOutput render_diff(std::uint32_t page, std::span<const DiffLine> lines,
                                          std::uint64_t removed, std::uint64_t added, bool url_changed,
                                          bool line_diff_skipped, const DiffBaseline* previous);

// Every line of the current snapshot as added.
[[nodiscard]] CanonicalOutput full_diff_fallback(std::uint32_t page, const DiffBaseline& current,
                                                 const DiffBaseline* previous, bool url_changed,
                                                 bool line_diff_skipped);

}  // namespace tovrin_mcp::boundary
