#include "browser/wire/pages.hpp"

#include <limits>

namespace tovrin_mcp::browser {
namespace tranche {
namespace {

constexpr std::size_t kPageHead = 28;  // tab value and generation
constexpr std::size_t kSnapshotAnswerHead = 44;
constexpr std::size_t kContentAnswerHead = 24;
constexpr std::size_t kNavigationAnswerHead = 16;
constexpr std::uint32_t kNoItemCount = 0xFFFFFFFF;

// The options a content kind allows; bit 0 is the selector flag.
std::uint8_t allowed_content_options(std::uint8_t kind) {
  switch (kind) {
    case kContentMarkdown:
      return 0x0F;
    case kContentText:
    case kContentLinks:
      return 0x01;
    default:
      return 0x00;
  }
}

bool valid_condition(WaitCondition condition) {
  return condition == WaitCondition::Time || condition == WaitCondition::Text ||
         condition == WaitCondition::Selector;
}

// A body that may be cut short: the declared total is at least what came, and
// the truncated flag says exactly whether it is more.
bool consistent_truncation(std::uint64_t total_length, std::size_t received, bool truncated) {
  return total_length >= received && truncated == (total_length > received);
}

}  // namespace

std::optional<std::uint32_t> sequential_reference_count(std::string_view text) {
  static constexpr std::string_view kMarker = "[ref=e";
  std::uint32_t found = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kMarker, pos)) != std::string_view::npos) {
    const std::size_t digits_start = pos + kMarker.size();
    const std::size_t close = text.find(']', digits_start);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(digits_start, close - digits_start);
    // One to ten digits without a leading zero; no sign, nothing else.
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (value != std::uint64_t{found} + 1) return std::nullopt;
    found = static_cast<std::uint32_t>(value);
    pos = close + 1;
  }
  return found;
}

Decoded<Bytes> encode_ax_snapshot(const domain::TabRef& tab, std::uint32_t generation, std::uint8_t mode,
                                  std::uint8_t depth) {
  if (depth > kMaxSnapshotDepth) return refuse();
  Writer w = page_head(32, tab, generation);
  w.u8(mode).u8(depth).zeros(2);
  return std::move(w).take();
}

Decoded<AxSnapshotSuccess> decode_ax_snapshot(ByteView metadata, ByteView body, std::uint32_t generation) {
  if (metadata.size() < kSnapshotAnswerHead ||
      metadata.size() > kSnapshotAnswerHead + kUrlLimit + kTitleLimit) {
    return refuse();
  }
  const Fields f(metadata);
  AxSnapshotSuccess out;
  out.snapshot_id = f.bytes16(0);
  out.generation = f.u32(16);
  out.mode = f.u8(20);
  out.depth = f.u8(21);
  const std::uint8_t flags = f.u8(22);
  out.reference_count = f.u32(24);
  out.total_length = f.u64(36);
  if (all_zero(out.snapshot_id) || out.generation == 0 || out.generation != generation) return refuse();
  if (out.mode != kSnapshotModeFull && out.mode != kSnapshotModeInteractive) return refuse();
  if (out.depth > kMaxSnapshotDepth || flags > 7 || f.u8(23) != 0) return refuse();
  if (out.reference_count > kMaxSnapshotReferences) return refuse();
  out.truncated = (flags & 1) != 0;
  out.state_bit1 = (flags & 2) != 0;
  out.state_bit2 = (flags & 4) != 0;
  auto texts = split_strings(metadata, kSnapshotAnswerHead, f.u32(28), f.u32(32));
  if (!texts) return refuse();

  if (body.size() > kSnapshotTextLimit || !valid_utf8(body)) return refuse();
  if (!consistent_truncation(out.total_length, body.size(), out.truncated)) return refuse();
  // A cut snapshot ends at a line boundary.
  if (out.truncated && (body.empty() || body.back() != '\n')) return refuse();
  const std::string_view text = as_text(body);
  if (sequential_reference_count(text) != out.reference_count) return refuse();

  out.url = std::move(texts->first);
  out.title = std::move(texts->second);
  out.text = std::string(text);
  return out;
}

Decoded<Bytes> encode_content_read(const domain::TabRef& tab, std::uint32_t generation, std::uint8_t kind,
                                   std::uint8_t options, std::string_view selector) {
  if ((options & ~allowed_content_options(kind)) != 0) return refuse();
  if (((options & kContentOptionSelector) != 0) == selector.empty()) return refuse();
  if (selector.size() > kSelectorLimit || !valid_utf8(selector)) return refuse();
  Writer w = page_head(36 + selector.size(), tab, generation);
  w.u8(kind).u8(options).zeros(2).u32(static_cast<std::uint32_t>(selector.size())).text(selector);
  return std::move(w).take();
}

Decoded<ContentReadSuccess> decode_content_read(ByteView metadata, ByteView body, std::uint8_t kind,
                                                std::uint32_t generation) {
  if (metadata.size() < kContentAnswerHead || metadata.size() > kContentAnswerHead + kTextLimit)
    return refuse();
  const Fields f(metadata);
  ContentReadSuccess out;
  out.kind = f.u8(0);
  const std::uint8_t flags = f.u8(1);
  out.generation = f.u32(4);
  out.total_length = f.u64(8);
  const std::uint32_t item_count = f.u32(16);
  const std::uint32_t header_length = f.u32(20);
  if (out.kind < kContentMarkdown || out.kind > kContentConsole || out.kind != kind) return refuse();
  if (flags > 3 || !f.zero(2, 2)) return refuse();
  if (out.generation == 0 || out.generation != generation) return refuse();
  if (out.kind == kContentConsole) {
    if (item_count > kMaxConsoleItems) return refuse();
    out.item_count = item_count;
  } else if (item_count != kNoItemCount) {
    return refuse();
  }
  if (metadata.size() - kContentAnswerHead != header_length) return refuse();
  auto header = utf8(f.from(kContentAnswerHead));
  if (!header) return refuse();
  out.truncated = (flags & 1) != 0;
  out.state_bit1 = (flags & 2) != 0;

  if (body.size() > kContentLimit || !valid_utf8(body)) return refuse();
  if (!consistent_truncation(out.total_length, body.size(), out.truncated)) return refuse();
  out.header_text = std::move(*header);
  out.content = std::string(as_text(body));
  return out;
}

Decoded<Bytes> encode_navigation_commit(const domain::TabRef& tab, std::uint32_t generation,
                                        std::uint8_t kind, std::uint8_t level, std::string_view url) {
  if (url.size() > kUrlLimit || !valid_utf8(url)) return refuse();
  // A URL is given exactly when loading one.
  if ((kind == kNavigateUrl) == url.empty()) return refuse();
  Writer w = page_head(36 + url.size(), tab, generation);
  w.u8(kind).u8(level).zeros(2).u32(static_cast<std::uint32_t>(url.size())).text(url);
  return std::move(w).take();
}

Decoded<NavigationSuccess> decode_navigation_commit(ByteView metadata, ByteView body,
                                                    std::uint32_t generation, std::uint8_t level) {
  // The new document's generation is one more than the request's, so a
  // request at the last generation can have no valid answer.
  if (!body.empty() || generation == std::numeric_limits<std::uint32_t>::max()) return refuse();
  if (metadata.size() < kNavigationAnswerHead) return refuse();
  const Fields f(metadata);
  NavigationSuccess out;
  out.generation = f.u32(0);
  out.level = f.u8(4);
  const std::uint8_t flags = f.u8(5);
  if (out.generation != generation + 1) return refuse();
  if (out.level < 1 || out.level > 3 || out.level < level) return refuse();
  if (flags > 7 || !f.zero(6, 2)) return refuse();
  out.state_bit0 = (flags & 1) != 0;
  out.state_bit1 = (flags & 2) != 0;
  out.state_bit2 = (flags & 4) != 0;
  auto texts = split_strings(metadata, kNavigationAnswerHead, f.u32(8), f.u32(12));
  if (!texts) return refuse();
  out.url = std::move(texts->first);
  out.title = std::move(texts->second);
  return out;
}

Decoded<Bytes> encode_wait_condition(const domain::TabRef& tab, std::uint32_t generation,
                                     WaitCondition condition, std::uint32_t timeout_ms,
                                     std::uint32_t duration_ms, std::string_view text) {
  if (!valid_condition(condition) || timeout_ms < 1 || timeout_ms > kMaxWaitTimeoutMs) return refuse();
  if (condition == WaitCondition::Time) {
    if (duration_ms > kMaxWaitTimeoutMs || !text.empty()) return refuse();
  } else if (duration_ms != 0 || text.empty() || text.size() > kSelectorLimit || !valid_utf8(text)) {
    return refuse();
  }
  Writer w = page_head(44 + text.size(), tab, generation);
  w.u8(static_cast<std::uint8_t>(condition))
      .zeros(3)
      .u32(timeout_ms)
      .u32(duration_ms)
      .u32(static_cast<std::uint32_t>(text.size()))
      .text(text);
  return std::move(w).take();
}

Decoded<WaitOutcome> decode_wait_condition(ByteView metadata, ByteView body, WaitCondition condition,
                                           std::uint32_t timeout_ms) {
  if (!body.empty() || metadata.size() != 12) return refuse();
  const Fields f(metadata);
  const std::uint8_t satisfied = f.u8(0);
  WaitOutcome out;
  out.elapsed_ms = f.u32(4);
  out.generation = f.u32(8);
  if (satisfied > 1 || (condition == WaitCondition::Time && satisfied != 1)) return refuse();
  if (!valid_condition(condition) || f.u8(1) != static_cast<std::uint8_t>(condition) || !f.zero(2, 2)) {
    return refuse();
  }
  if (out.elapsed_ms > timeout_ms || out.generation == 0) return refuse();
  out.condition = condition;
  out.satisfied = satisfied == 1;
  return out;
}

}  // namespace tranche

namespace codec {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

Bytes encode_read_page_request(const domain::TabRef& tab) {
  tranche::Writer w(24);
  w.tab(tab);
  return std::move(w).take();
}

Decoded<PageRead> decode_read_success(ByteView metadata, ByteView body) {
  if (metadata.size() < 12) return refuse();
  const Fields f(metadata);
  const std::uint8_t flag = f.u8(0);
  if (flag > 1 || !f.zero(1, 3)) return refuse();
  auto texts = tranche::split_strings(metadata, 12, f.u32(4), f.u32(8));
  if (!texts) return refuse();
  if (body.size() > tranche::kPageReadTextLimit || !tranche::valid_utf8(body)) return refuse();
  PageRead out;
  out.url = std::move(texts->first);
  out.title = std::move(texts->second);
  out.text = std::string(tranche::as_text(body));
  out.flag = flag == 1;
  return out;
}

Decoded<Bytes> encode_navigate_request(const domain::TabRef& tab, std::string_view url) {
  if (url.size() > std::numeric_limits<std::uint32_t>::max() || !tranche::valid_utf8(url)) return refuse();
  tranche::Writer w(28 + url.size());
  w.tab(tab).u32(static_cast<std::uint32_t>(url.size())).text(url);
  return std::move(w).take();
}

Decoded<void> decode_navigate_success(ByteView metadata, ByteView body) {
  if (!metadata.empty() || !body.empty()) return refuse();
  return {};
}

}  // namespace codec
}  // namespace tovrin_mcp::browser
