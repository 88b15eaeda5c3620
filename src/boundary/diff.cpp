/*
 * Compares two page snapshots line by line, treating lines as equal when they differ only in
 * reference numbers, and renders the result under a byte budget. Three cases send the whole
 * current text through full_diff_fallback: no baseline, a truncated or oversized text, or a
 * different document. Otherwise the common prefix and suffix are trimmed, and the middle is
 * reported as one removed block followed by one added block. All output goes through DiffRenderer,
 * while the added and removed counts always describe the whole change.
 */
#include "boundary/diff.hpp"

#include <algorithm>
#include <vector>

#include "boundary/text_lines.hpp"

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;


// Copies the line into `out`, turning each marker followed by digits and a closing ']' into
// "[ref]". This also applies when there are zero digits. A marker not closed by ']' right after
// its digits is copied unchanged, and scanning resumes just past it.
void append_diff_key(std::string& out, std::string_view line) {
  std::size_t from = 0;
  while (true) {
    const auto open = line.find(kRefMarkerOpen, from);
    if (open == std::string_view::npos) break;
    std::size_t digits_end = open + kRefMarkerOpen.size();
    while (digits_end < line.size() && line[digits_end] >= '0' && line[digits_end] <= '9') ++digits_end;
    out.append(line.substr(from, open - from));
    if (digits_end < line.size() && line[digits_end] == ']') {
      out.append("[ref]");
      from = digits_end + 1;
    } else {
      out.append(kRefMarkerOpen);
      from = open + kRefMarkerOpen.size();
    }
  }
  out.append(line.substr(from));
}

// Compares the keys of two lines, reusing two scratch buffers instead of
// keeping keys for a whole text.
class KeyComparer {
 public:
  bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // When neither line has a marker, each key is the line itself, so byte-inequality already
    // settles it and no key is built.
    if (a.find(kRefMarkerOpen) == std::string_view::npos && b.find(kRefMarkerOpen) == std::string_view::npos) {
      return false;
    }
    left_.clear();
    right_.clear();
    append_diff_key(left_, a);
    append_diff_key(right_, b);
    return left_ == right_;
  }

 private:
  std::string left_;
  std::string right_;
};

// Builds the text from output lines in order and stops taking lines once the
// budget is passed.
class DiffRenderer {
 public:
  // False once a line did not fit; that line and all later ones are dropped.
  bool push(char sign, std::string_view line) {
    if (truncated_) return false;
    std::size_t length = 1 + line.size();
    std::size_t keep = line.size();
    // Here sign plus line is over kLongLine, so the line is cut at a UTF-8 boundary below
    // kShortenedHead - 1 and the ellipsis is appended.
    const bool shorten = length > kLongLine;
    if (shorten) {
      // The sign is one ASCII byte, so a boundary of the line is one of the
      // output line shifted by one.
      keep = utf8_floor(line, kShortenedHead - 1);
      length = 1 + keep + kEllipsis.size();
    }
    const std::size_t separator = lines_ == 0 ? 0 : 1;
    // The newline is counted only between lines, so the budget matches the joined text exactly.
    // The first line that does not fit ends the output, even if a shorter later line would have
    // fit.
    if (total_ + separator + length > kDiffOutputBudget) {
      truncated_ = true;
      return false;
    }
    total_ += separator + length;
    if (separator != 0) text_.push_back('\n');
    text_.push_back(sign);
    text_.append(line.substr(0, keep));
    if (shorten) text_.append(kEllipsis);
    ++lines_;
    return true;
  }

  CanonicalOutput finish(std::uint32_t page, std::uint64_t removed, std::uint64_t added, bool url_changed,
                         bool line_diff_skipped, const DiffBaseline* previous) && {
    json structured = json::object();
    structured["page"] = page;
    // Always true here, because format_diff returns the unchanged case without rendering.
    structured["changed"] = true;
    structured["added"] = added;
    structured["removed"] = removed;
    if (line_diff_skipped) structured["lineDiffSkipped"] = true;
    if (url_changed) {
      structured["urlChanged"] = true;
      if (previous != nullptr && !previous->url.empty()) structured["beforeUrl"] = previous->url;
    }
    if (truncated_) structured["truncated"] = true;
    return {std::move(text_), std::move(structured)};
  }

 private:
  std::string text_;
  std::size_t total_ = 0;
  std::size_t lines_ = 0;
  bool truncated_ = false;
};

bool same_document(const DiffBaseline& a, const DiffBaseline& b) {
  // Sequence and the truncated flag are left out, so only tab, generation, epoch and URL decide
  // whether two texts may be line-diffed.
  return a.tab == b.tab && a.generation == b.generation && a.epoch == b.epoch && a.url == b.url;
}

// The lines of a text, or nothing when there are more than `max_lines`.
bool split_lines(std::string_view text, std::size_t max_lines, std::vector<std::string_view>& lines) {
  // Returns false when line max_lines + 1 appears, leaving `lines` partly filled. The views point
  // into `text`, which must outlive them.
  LineCursor cursor(text);
  std::string_view line;
  while (cursor.next(line)) {
    if (lines.size() == max_lines) return false;
    lines.push_back(line);
  }
  return true;
}

}  // namespace

std::string diff_key(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  append_diff_key(key, line);
  return key;
}

CanonicalOutput render_diff(std::uint32_t page, std::span<const DiffLine> lines, std::uint64_t removed,
                            std::uint64_t added, bool url_changed, bool line_diff_skipped,
                            const DiffBaseline* previous) {
  DiffRenderer renderer;
  for (const auto& line : lines) {
    if (!renderer.push(line.sign, line.line)) break;
  }
  return std::move(renderer).finish(page, removed, added, url_changed, line_diff_skipped, previous);
}

CanonicalOutput full_diff_fallback(std::uint32_t page, const DiffBaseline& current,
                                   const DiffBaseline* previous, bool url_changed, bool line_diff_skipped) {
  DiffRenderer renderer;
  // Every line is counted as added even after the renderer stops taking lines. `added` is
  // therefore the full line count, and removed is always 0.
  LineCursor cursor(current.text);
  std::string_view line;
  std::uint64_t added = 0;
  bool taking = true;
  while (cursor.next(line)) {
    ++added;
    if (taking) taking = renderer.push('+', line);
  }
  auto output = std::move(renderer).finish(page, 0, added, url_changed, line_diff_skipped, previous);
  // afterUrl is set here because finish only sees the previous baseline's URL.
  if (url_changed && !current.url.empty()) output.structured["afterUrl"] = current.url;
  return output;
}

CanonicalOutput format_diff(std::uint32_t page, const DiffBaseline* previous, const DiffBaseline& current) {
  if (previous == nullptr) return full_diff_fallback(page, current, nullptr, false, false);
  if (previous->truncated || current.truncated)
    return full_diff_fallback(page, current, previous, false, true);
  // urlChanged is also set when only the tab, generation or epoch differ and the URL itself is the
  // same.
  if (!same_document(*previous, current)) return full_diff_fallback(page, current, previous, true, false);

  std::vector<std::string_view> before;
  std::vector<std::string_view> after;
  // The byte checks come before splitting, so oversized texts are never split at all.
  if (previous->text.size() > kDiffMaxBytes || current.text.size() > kDiffMaxBytes ||
      !split_lines(previous->text, kDiffMaxLines, before) ||
      !split_lines(current.text, kDiffMaxLines, after)) {
    return full_diff_fallback(page, current, previous, false, true);
  }

  const std::size_t f = before.size();
  const std::size_t g = after.size();
  KeyComparer keys;
  std::size_t p = 0;
  while (p < std::min(f, g) && keys.equal(before[p], after[p])) ++p;
  // Equal keys on every line report no change, even when reference numbers were renumbered.
  if (p == f && f == g) {
    return {"no change since last snapshot", json{{"page", page}, {"changed", false}}};
  }
  std::size_t s = 0;
  while (s < f - p && s < g - p && keys.equal(before[f - 1 - s], after[g - 1 - s])) ++s;

  DiffRenderer renderer;
  const auto emit = [&renderer](char sign, std::span<const std::string_view> lines) {
    for (const auto line : lines) {
      if (!renderer.push(sign, line)) return false;
    }
    return true;
  };
  const std::span<const std::string_view> old_lines(before);
  const std::span<const std::string_view> new_lines(after);
  const std::size_t context_from = p > kDiffContextLines ? p - kDiffContextLines : 0;
  const std::size_t context_to = std::min(g, g - s + kDiffContextLines);
  // The && chain stops at the first block the renderer refuses. Its result is discarded because
  // finish reads the truncated flag instead.
  static_cast<void>(emit(' ', old_lines.subspan(context_from, p - context_from)) &&
                    emit('-', old_lines.subspan(p, f - s - p)) &&
                    emit('+', new_lines.subspan(p, g - s - p)) &&
                    emit(' ', new_lines.subspan(g - s, context_to - (g - s))));
  // The counts are the sizes of the trimmed middle blocks, not of the lines actually rendered.
  return std::move(renderer).finish(page, f - s - p, g - s - p, false, false, previous);
}

}  // namespace tovrin_mcp::boundary
