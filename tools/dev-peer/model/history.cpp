// History: the latest entries (0x220), search (0x811), deletion of one URL
// (0x810), and deletion of a time range through a preview token (0x812,
// 0x813). Every page an http or https URL shows is a visit.

#include "model/ops.hpp"

#include <algorithm>
#include <cctype>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

// Caps: entries per query or search, entries per preview, query bytes, the largest accepted time
// bound, and the preview token's lifetime in milliseconds (60 s).
constexpr std::uint16_t kMaxEntries = 1000;
constexpr std::uint16_t kMaxPreview = 100;
constexpr std::size_t kMaxQuery = 1024;
constexpr std::uint64_t kMaxTime = 8640000000000000;
constexpr std::uint32_t kTokenLifetimeMs = 60000;

// Visits with a URL over 16384 bytes or a title over 4096 bytes are left out of every answer. The
// sort is stable, so visits with equal times keep their history order.
std::vector<const Visit*> newest_first(const State& state) {
  std::vector<const Visit*> out;
  for (const auto& visit : state.history) {
    if (visit.url.size() <= 16384 && visit.title.size() <= 4096) out.push_back(&visit);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Visit* a, const Visit* b) { return a->last_visit_ms > b->last_visit_ms; });
  return out;
}

Bytes entries(const std::vector<const Visit*>& visits) {
  Writer out;
  for (const Visit* v : visits) {
    out.u32(v->url.size()).u32(v->title.size()).i64(v->last_visit_ms).u32(v->visit_count).u32(v->typed_count);
    out.text(v->url).text(v->title);
  }
  return out.take();
}

// The range is half-open: with start 100 and end 200, time 199 matches and 200 does not. Negative
// times never match.
bool in_range(const Visit& visit, std::uint64_t start, std::uint64_t end) {
  return visit.last_visit_ms >= 0 && static_cast<std::uint64_t>(visit.last_visit_ms) >= start &&
         static_cast<std::uint64_t>(visit.last_visit_ms) < end;
}

}  // namespace

// URLs that are not http or https are ignored. A repeat visit replaces the title, bumps the count
// and never moves the last-visit time backwards. A new URL starts with a visit count of 1 and a
// typed count of 0.
void record_visit(State& state, const std::string& url, const std::string& title) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
  const std::int64_t now = wall_ms();
  const auto it =
      std::find_if(state.history.begin(), state.history.end(), [&](const Visit& v) { return v.url == url; });
  if (it != state.history.end()) {
    it->title = title;
    it->last_visit_ms = std::max(now, it->last_visit_ms);
    ++it->visit_count;
    return;
  }
  state.history.push_back(Visit{url, title, now, 1, 0});
}

Reply history_query(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint16_t max = in.u16();
  if (!in.zeros(2) || !in.done() || !request.body.empty() || max < 1 || max > kMaxEntries)
    return bad_request();
  auto visits = newest_first(state);
  if (visits.size() > max) visits.resize(max);
  Writer out;
  out.u32(visits.size());
  return answer(out.take(), entries(visits));
}

// Flag bit 0 enables the start bound and bit 1 the end bound. An unused bound must be zero, and
// with both bounds start must be below end. Matching is a case-insensitive substring test on the
// URL or title, newest first, stopping at max.
Reply history_search(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint16_t max = in.u16();
  const std::uint8_t flags = in.u8();
  const bool reserved_zero = in.zeros(1);
  const std::int64_t start = in.i64();
  const std::int64_t end = in.i64();
  const std::string query(request.body.begin(), request.body.end());
  const bool has_start = (flags & 1) != 0;
  const bool has_end = (flags & 2) != 0;
  if (!reserved_zero || !in.done() || flags > 3 || max < 1 || max > kMaxEntries || query.empty() ||
      query.size() > kMaxQuery || query.find('\0') != std::string::npos || (!has_start && start != 0) ||
      (!has_end && end != 0) || (has_start && has_end && start >= end)) {
    return bad_request();
  }
  const std::string needle = lower(query);
  std::vector<const Visit*> found;
  for (const Visit* v : newest_first(state)) {
    if (found.size() == max) break;
    if (has_start && v->last_visit_ms < start) continue;
    if (has_end && v->last_visit_ms >= end) continue;
    if (lower(v->url).find(needle) == std::string::npos && lower(v->title).find(needle) == std::string::npos)
      continue;
    found.push_back(v);
  }
  Writer out;
  out.u32(found.size());
  return answer(out.take(), entries(found));
}

// The header must be bytes 0 and 1, then a length equal to the body size. The URL must already
// equal its normalized form. The answer is the same whether or not anything was removed.
Reply history_delete_url(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t zero = in.u8();
  const std::uint8_t one = in.u8();
  const std::uint16_t length = in.u16();
  const bool reserved_zero = in.zeros(20);
  const std::string url(request.body.begin(), request.body.end());
  if (zero != 0 || one != 1 || !reserved_zero || !in.done() || length != url.size() || url.empty() ||
      normalize_url(url) != url) {
    return bad_request();
  }
  std::erase_if(state.history, [&](const Visit& v) { return v.url == url; });
  Writer out;
  out.u8(0).u8(1).u8(1).zeros(21);
  return answer(out.take());
}

// Stores the range under a fresh token that expires after 60 s and returns up to max matching
// visits, newest first.
Reply history_preview_range(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t zero = in.u8();
  const std::uint8_t one = in.u8();
  const std::uint16_t max = in.u16();
  const std::uint64_t start = in.u64();
  const std::uint64_t end = in.u64();
  if (zero != 0 || one != 1 || !in.zeros(4) || !in.done() || !request.body.empty() || max < 1 ||
      max > kMaxPreview || start > kMaxTime || end > kMaxTime || start >= end) {
    return bad_request();
  }
  std::vector<const Visit*> found;
  bool truncated = false;
  for (const Visit* v : newest_first(state)) {
    if (!in_range(*v, start, end)) continue;
    // Truncated is set only when a further match exists past max; with max 2 and exactly 2 matches
    // it stays 0.
    if (found.size() == max) {
      truncated = true;
      break;
    }
    found.push_back(v);
  }
  const Id16 token = random_id();
  state.previews[token] =
      RangePreview{start, end, Clock::now() + std::chrono::milliseconds(kTokenLifetimeMs)};
  Writer out;
  out.u8(0).u8(1).u8(truncated ? 1 : 0).u8(0).u64(start).u64(end).bytes(token).u32(kTokenLifetimeMs);
  out.u32(found.size()).zeros(12);
  return answer(out.take(), entries(found));
}

// The metadata is 24 bytes (1 + 1 + 6 + 16), so byte 2 exists for the echoed reply. A token still
// works at exactly its expiry time.
Reply history_delete_range(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t zero = in.u8();
  const std::uint8_t two = in.u8();
  const bool reserved_zero = in.zeros(6);
  const Id16 token = in.id16();
  if (zero != 0 || two != 2 || !reserved_zero || !in.done() || !request.body.empty() || all_zero(token)) {
    return bad_request();
  }
  const auto preview = state.previews.find(token);
  if (preview == state.previews.end() || preview->second.expires < Clock::now())
    return fail(failure::Refused);
  const RangePreview range = preview->second;
  // The token is erased before deleting, so it works once. Deletion uses the stored range on the
  // current history, so visits recorded after the preview inside that range are removed too.
  state.previews.erase(preview);
  std::erase_if(state.history, [&](const Visit& v) { return in_range(v, range.start_ms, range.end_ms); });
  Bytes reply = request.metadata;
  reply[2] = 1;
  return answer(std::move(reply));
}

}  // namespace tovrin_mcp::dev_peer::model::ops
