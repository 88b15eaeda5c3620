/*
 * Compiles case-insensitive RE2 patterns under size and memory bounds and searches snapshot text
 * line by line. compile_grep_regex is the only route to a GrepRegex. grep_limit turns the optional
 * numeric argument into a match cap. grep_output makes one pass over the text, shaping each match,
 * and stops at the cap or at the byte budget, whichever is reached first.
 */
#include "boundary/grep.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "boundary/text_lines.hpp"

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;


// A long snapshot line keeps its last reference handle, so the agent can act
// on a match even when the middle of the line is dropped.
std::string shape_line(std::string_view mode, std::string_view line) {
  if (line.size() <= kLongLine) return std::string(line);
  if (mode == "ax" && line.back() == ']') {
    const auto marker = line.rfind(kRefMarkerOpen);
    // The tail runs from the last marker to the end and is kept only if it is shorter than
    // kLongLine. The head then shrinks so that head plus tail stays within kShortenedHead, and the
    // head becomes empty for a tail at least that long.
    if (marker != std::string_view::npos && line.size() - marker < kLongLine) {
      const auto tail = line.substr(marker);
      const std::size_t head_max = tail.size() >= kShortenedHead ? 0 : kShortenedHead - tail.size();
      std::string shaped(line.substr(0, utf8_floor(line, head_max)));
      shaped.append(kEllipsis);
      shaped.append(tail);
      return shaped;
    }
  }
  // Other long lines keep a UTF-8-floored head of at most kShortenedHead bytes, followed by the
  // ellipsis.
  std::string shaped(line.substr(0, utf8_floor(line, kShortenedHead)));
  shaped.append(kEllipsis);
  return shaped;
}

}  // namespace

std::string_view message(GrepPatternError error) {
  switch (error) {
    case GrepPatternError::Invalid:
      return "invalid regex pattern";
  }
  // Reached only for a value outside the enumerators, and it gives the same message.
  return "invalid regex pattern";
}

GrepRegex::GrepRegex(std::unique_ptr<re2::RE2> regex) : regex_(std::move(regex)) {}
GrepRegex::GrepRegex(GrepRegex&&) noexcept = default;
GrepRegex& GrepRegex::operator=(GrepRegex&&) noexcept = default;
GrepRegex::~GrepRegex() = default;

bool GrepRegex::search(std::string_view line) const {
  // No submatches are requested, so RE2 only has to decide whether any match exists in the line.
  return regex_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED,
                       nullptr, 0);
}

std::expected<GrepRegex, GrepPatternError> compile_grep_regex(std::string_view pattern) {
  // Checked before compiling, so an oversized pattern never reaches RE2.
  if (pattern.size() > kGrepPatternMaxBytes) return std::unexpected(GrepPatternError::Invalid);
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  // RE2 keeps one budget for its compiled programs and their lazy DFA
  // caches. The sum of the two bounds caps the forward program at about
  // 1 MiB of instructions and leaves about 1 MiB of cache to a small one.
  options.set_max_mem(kGrepProgramMaxBytes + kGrepDfaMaxBytes);
  auto regex = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 also leaves ok() false when the compiled program exceeds max_mem, so a too-large pattern
  // gets the same error as a malformed one.
  if (!regex->ok()) return std::unexpected(GrepPatternError::Invalid);
  return GrepRegex(std::move(regex));
}

std::uint64_t grep_limit(std::optional<double> limit) {
  if (!limit) return kGrepDefaultLimit;
  // Flooring comes first. So 2.9 gives 2, -0.5 floors to -1 and gives 0, NaN gives 0, positive
  // infinity gives 200, and negative infinity gives 0.
  const double floored = std::floor(*limit);
  if (std::isnan(floored) || floored < 0) return 0;
  if (floored > static_cast<double>(kGrepMaxLimit)) return kGrepMaxLimit;
  return static_cast<std::uint64_t>(floored);
}

CanonicalOutput grep_output(std::uint32_t page, std::string_view mode, const GrepRegex& regex,
                            std::string_view text, std::uint64_t limit) {
  json matches = json::array();
  std::string joined;
  std::size_t total = 0;
  bool truncated = false;
  LineCursor cursor(text);
  std::string_view line;
  while (cursor.next(line)) {
    if (!regex.search(line)) continue;
    // With limit 0, the first match sets truncated and returns nothing. Truncation is flagged only
    // when a further match exists, not when the cap is reached on the last matching line.
    if (matches.size() == limit) {
      truncated = true;
      break;
    }
    std::string shaped = shape_line(mode, line);
    const std::size_t separator = matches.empty() ? 0 : 1;
    // Separators count toward the budget. A match that would overflow ends the search instead of
    // being skipped.
    if (total + separator + shaped.size() > kGrepOutputBudget) {
      truncated = true;
      break;
    }
    total += separator + shaped.size();
    if (separator != 0) joined.push_back('\n');
    joined.append(shaped);
    matches.push_back(std::move(shaped));
  }
  const std::size_t count = matches.size();
  // Only the text changes here, while matches stays an empty array. Truncated can still be set,
  // for example when limit is 0.
  if (count == 0) joined = "no matches";
  json structured = json::object();
  structured["page"] = page;
  structured["over"] = std::string(mode);
  structured["count"] = count;
  structured["matches"] = std::move(matches);
  if (truncated) structured["truncated"] = true;
  return {std::move(joined), std::move(structured)};
}

}  // namespace tovrin_mcp::boundary
