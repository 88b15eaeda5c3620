// Page reading and navigation: navigation commits (0x210), waits (0x211),
// accessibility snapshots (0x300) and content reads (0x400).

#include "model/ops.hpp"
#include "model/page_wire.hpp"

#include <algorithm>
#include <limits>

namespace tovrin_mcp::dev_peer::model::ops {

// Kinds come from parse_navigation. Kind 1 loads a URL, kind 2 steps back, kind 3 steps forward,
// and the default branch re-shows the current URL; only kind 4 reaches the default, since parsing
// refuses kinds outside 1..4.
Reply commit_navigation(State& state, const Request& request) {
  const auto parsed = page_wire::parse_navigation(request);
  if (!parsed) return bad_request();
  auto tab = tab_at(state, parsed->head.tab, parsed->head.generation);
  if (!tab) return std::move(tab.error());
  Tab& t = **tab;
  // Every branch advances the generation, so a tab already at the maximum is refused with
  // DocumentChanged instead of letting its generation wrap to 0.
  if (t.generation == std::numeric_limits<std::uint32_t>::max()) return fail(failure::DocumentChanged);
  switch (parsed->kind) {
    case 1: {
      // The URL must be valid UTF-8 and must normalize. The limit is checked again after
      // normalization because the normalized form can be longer than the raw input.
      const auto target = valid_utf8(parsed->url) ? normalize_url(parsed->url) : std::nullopt;
      if (!target || target->size() > kUrlLimit) return fail(failure::InvalidUrl);
      navigate(state, t, *target);
      break;
    }
    case 2:
    case 3: {
      // Back and forward act as mirrored stacks. Example: with back [a, b] and current c, going
      // back pushes c onto forward, pops b, shows b, and leaves back [a].
      auto& from = parsed->kind == 2 ? t.back : t.forward;
      auto& to = parsed->kind == 2 ? t.forward : t.back;
      if (from.empty()) return fail(failure::NavigationUnavailable);
      to.push_back(t.url);
      // The target is copied out before pop_back removes it.
      const std::string target = from.back();
      from.pop_back();
      show(state, t, target);
      ++t.generation;
      break;
    }
    default:
      show(state, t, t.url);
      ++t.generation;
      break;
  }
  // The model's pages are complete at once, so every navigation reaches the last level.
  return page_wire::navigation_answer(t.generation, 3, t.url, t.page.title);
}

// Works out how long the wait would take instead of sleeping. The reply is then delayed by that
// many milliseconds through after().
Reply wait_for_condition(State& state, const Request& request) {
  const auto parsed = page_wire::parse_wait(request);
  if (!parsed) return bad_request();
  auto tab = tab_at(state, parsed->head.tab, parsed->head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;

  bool satisfied = true;
  std::uint32_t elapsed = 0;
  if (parsed->condition == 1) {
    // Condition 1 is a plain pause: the requested duration, capped at the timeout.
    elapsed = std::min(parsed->duration_ms, parsed->timeout_ms);
  } else {
    const std::uint32_t now = elapsed_ms(t);
    const auto seen = first_seen(t.page, parsed->condition, parsed->needle);
    // Example: an element appears 500 ms after load and the page loaded 200 ms ago. A timeout of
    // 300 or more gives satisfied after 300 ms, while a timeout of 100 gives unsatisfied after 100
    // ms. If the element is already shown, the answer comes at once.
    if (seen && *seen <= now) {
      elapsed = 0;
    } else if (seen && *seen - now <= parsed->timeout_ms) {
      elapsed = *seen - now;
    } else {
      satisfied = false;
      elapsed = parsed->timeout_ms;
    }
  }
  return page_wire::wait_answer(satisfied, parsed->condition, elapsed, t.generation)
      .after(std::chrono::milliseconds(elapsed));
}

// Renders the tab's accessibility tree and stores the handle paths under a new snapshot id, so
// later requests can resolve eN references against this generation.
Reply snapshot_ax(State& state, const Request& request) {
  const auto parsed = page_wire::parse_snapshot(request);
  if (!parsed) return bad_request();
  auto tab = tab_at(state, parsed->head.tab, parsed->head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;
  Rendered rendered = render_snapshot(t.page, parsed->mode, parsed->depth, elapsed_ms(t));
  // Counted before the refs are moved into the stored snapshot.
  const std::size_t ref_count = rendered.refs.size();
  const Snapshot& snapshot = remember_snapshot(state, t.id, t.generation, std::move(rendered.refs));
  return page_wire::snapshot_answer({snapshot.id, t.generation, parsed->mode, parsed->depth, rendered.truncated,
                                     ref_count, t.url, t.page.title, rendered.total_length,
                                     std::move(rendered.text)});
}

// Reads the page as markdown, text, links or console, depending on the parsed kind, optionally
// limited to the element a selector names.
Reply read_content(State& state, const Request& request) {
  const auto parsed = page_wire::parse_content(request);
  if (!parsed) return bad_request();
  auto tab = tab_at(state, parsed->head.tab, parsed->head.generation);
  if (!tab) return std::move(tab.error());
  const Tab& t = **tab;
  const Content content = render_content(t.page, parsed->kind, parsed->selector, elapsed_ms(t));
  return page_wire::content_answer(parsed->kind, t.generation, t.page.title, content.text, content.items);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
