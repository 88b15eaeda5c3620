// What a page shows: the indented accessibility snapshot with its [ref=eN]
// handles, the markdown, text, links and console reads, and when a text or
// selector first shows (for waits). Elements with appear_after_ms are absent
// until that long after the page loaded.

#include "model/ops.hpp"

#include <algorithm>
#include <functional>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

bool one_of(std::string_view role, std::initializer_list<std::string_view> roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Roles whose name is their text ("- paragraph: Hello").
bool text_like(const Element& e) {
  return one_of(e.role, {"paragraph", "text", "listitem", "cell", "code", "status", "alert"});
}

// One line of text: no line breaks, and nothing that reads as a handle.
std::string clean(std::string_view text) {
  std::string out;
  for (const char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  // Inserting a space after "[ref" stops page text from forging a handle. Example: "a [ref=e1]"
  // becomes "a [ref =e1]". The search resumes one byte past each match, so every occurrence is
  // changed.
  for (std::size_t at = out.find("[ref="); at != std::string::npos; at = out.find("[ref=", at + 1)) {
    out.insert(at + 4, " ");
  }
  return out;
}

// Wraps the cleaned name in double quotes and escapes each quote or backslash with a backslash;
// for example, a"b becomes "a\"b".
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : clean(name)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Compares against milliseconds since the page loaded, so an element with appear_after_ms 0 is
// visible from the start.
bool visible(const Element& e, std::uint32_t elapsed) {
  return e.appear_after_ms <= elapsed;
}

// Builds `- role "name" [level=N] [checked] [disabled] [ref=eN]`, then appends a tail. A text-like
// role puts its name after a colon instead of in quotes; otherwise a non-empty value goes after
// the colon. A bare colon is added only when children follow and there is no other tail. Example:
// a button named Save with ref 3 and no value gives `- button "Save" [ref=e3]`.
std::string snapshot_line(const Element& e, std::optional<std::size_t> ref, bool with_children) {
  std::string line = "- " + e.role;
  if (!e.name.empty() && !text_like(e)) line += " " + quote_name(e.name);
  if (e.role == "heading" && e.level > 0) line += " [level=" + std::to_string(e.level) + "]";
  if (e.checked) line += " [checked]";
  if (e.disabled) line += " [disabled]";
  if (ref) line += " [ref=e" + std::to_string(*ref) + "]";
  if (text_like(e) && !e.name.empty()) {
    line += ": " + clean(e.name);
  } else if (!e.value.empty()) {
    line += ": " + clean(e.value);
  } else if (with_children) {
    line += ":";
  }
  return line;
}

// Depth-first, pre-order walk. An invisible element is skipped along with its whole subtree, path
// holds the child indices from the root, and level starts at the caller's value.
struct Walker {
  std::uint32_t elapsed;
  std::function<void(const Element&, const std::vector<std::size_t>&, std::size_t level)> visit;

  void walk(const std::vector<Element>& elements, std::vector<std::size_t>& path, std::size_t level) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Element& e = elements[i];
      if (!visible(e, elapsed)) continue;
      path.push_back(i);
      visit(e, path, level);
      // path is shared across the walk and restored after each child, so a visit that keeps the
      // path must copy it.
      walk(e.children, path, level + 1);
      path.pop_back();
    }
  }
};

// Decides whether a snapshot line will be followed by indented child lines.
bool has_visible_child(const Element& e, std::uint32_t elapsed) {
  return std::any_of(e.children.begin(), e.children.end(),
                     [&](const Element& c) { return visible(c, elapsed); });
}

// Depth-first, pre-order search that returns the first visible element whose selector matches
// exactly. Descendants of invisible elements are never reached.
const Element* find_by_selector(const std::vector<Element>& elements, const std::string& selector,
                                std::uint32_t elapsed) {
  for (const auto& e : elements) {
    if (!visible(e, elapsed)) continue;
    if (e.selector == selector) return &e;
    if (const auto* inner = find_by_selector(e.children, selector, elapsed)) return inner;
  }
  return nullptr;
}

// Heading levels are clamped to 1..6, so level 0 gives "#" and level 9 gives "######". A link is
// tested before the checkbox roles, so an href always wins.
std::string markdown_line(const Element& e) {
  if (e.role == "heading") {
    return std::string(static_cast<std::size_t>(std::clamp(e.level, 1, 6)), '#') + " " + clean(e.name);
  }
  if (!e.href.empty()) return "[" + clean(e.name) + "](" + e.href + ")";
  if (e.role == "checkbox" || e.role == "radio" || e.role == "switch") {
    return std::string(e.checked ? "[x] " : "[ ] ") + clean(e.name);
  }
  if (!e.value.empty()) return clean(e.name) + ": " + clean(e.value);
  return clean(e.name);
}

// Joins name and value with a space when both are present, and uses whichever one exists
// otherwise.
std::string text_line(const Element& e) {
  if (!e.value.empty()) return e.name.empty() ? clean(e.value) : clean(e.name) + " " + clean(e.value);
  return clean(e.name);
}

}  // namespace

// A file input counts as interactive whatever its role.
bool is_interactive(const Element& e) {
  return e.file_input ||
         one_of(e.role, {"link", "button", "textbox", "searchbox", "checkbox", "radio", "combobox", "listbox",
                         "option", "switch", "slider", "spinbutton", "tab", "menuitem"});
}

// Follows a path of child indices from the page root. It returns nullptr when any index is out of
// range and also for an empty path. It does not check visibility.
Element* element_at(Page& page, const std::vector<std::size_t>& path) {
  std::vector<Element>* level = &page.elements;
  Element* e = nullptr;
  for (const auto index : path) {
    if (index >= level->size()) return nullptr;
    e = &(*level)[index];
    level = &e->children;
  }
  return e;
}

Rendered render_snapshot(const Page& page, std::uint8_t mode, std::uint8_t depth, std::uint32_t elapsed) {
  struct Line {
    std::string text;
    std::optional<std::vector<std::size_t>> ref;
  };
  std::vector<Line> lines;
  // A snapshot numbers at most this many handles; later elements go without one.
  constexpr std::size_t kMaxRefs = 4096;
  std::size_t ref_count = 0;
  Walker walker{elapsed, {}};
  walker.visit = [&](const Element& e, const std::vector<std::size_t>& path, std::size_t level) {
    // Depth 0 asks for the whole tree.
    const bool within = depth == 0 || level <= depth;
    if (!within) return;
    // Mode 2 lists only interactive elements, without indentation. A return from visit does not
    // stop the walker, so the children of skipped or too-deep elements are still visited.
    if (mode == 2 && !is_interactive(e)) return;
    // Handles are numbered in the order the lines are written.
    const bool interactive = is_interactive(e) && ref_count < kMaxRefs;
    if (interactive) ++ref_count;
    const auto ref = interactive ? std::optional<std::size_t>(ref_count) : std::nullopt;
    // A trailing colon is written only when children will actually be printed: visible ones, at a
    // level below the depth limit, and not in mode 2.
    const bool nested = mode != 2 && (depth == 0 || level < depth) && has_visible_child(e, elapsed);
    // Level starts at 1, so top-level lines have no indent and each deeper level adds two spaces.
    const std::string indent = mode == 2 ? "" : std::string(2 * (level - 1), ' ');
    lines.push_back({indent + snapshot_line(e, ref, nested) + "\n",
                     interactive ? std::optional<std::vector<std::size_t>>(path) : std::nullopt});
  };
  std::vector<std::size_t> path;
  walker.walk(page.elements, path, 1);

  Rendered out;
  // total_length counts every line, including lines cut off below.
  for (const auto& line : lines) out.total_length += line.text.size();
  for (const auto& line : lines) {
    // Cut at a line end; the first line is always kept.
    if (out.text.size() + line.text.size() > page.snapshot_limit && !out.text.empty()) {
      out.truncated = true;
      break;
    }
    out.text += line.text;
    if (line.ref) out.refs.push_back(*line.ref);
  }
  if (out.text.size() == out.total_length) out.truncated = false;
  return out;
}

// Kind 4 lists the console and ignores the selector. Page-level markdown or text overrides are
// used only when there is no selector. Everything else is produced by walking the elements.
Content render_content(const Page& page, std::uint8_t kind, const std::string& selector,
                       std::uint32_t elapsed) {
  Content out;
  if (kind == 4) {
    for (const auto& entry : page.console) out.text += "[" + entry.level + "] " + clean(entry.text) + "\n";
    out.items = static_cast<std::uint32_t>(page.console.size());
    return out;
  }
  if (selector.empty() && kind == 1 && page.markdown) {
    out.text = *page.markdown;
    return out;
  }
  if (selector.empty() && kind == 2 && page.text) {
    out.text = *page.text;
    return out;
  }
  std::vector<Element> scope;
  if (selector.empty()) {
    // With a selector, the scope is just the matched element and its subtree. When nothing
    // matches, the scope is empty and the text comes out empty.
    scope = page.elements;
  } else if (const auto* root = find_by_selector(page.elements, selector, elapsed)) {
    scope.push_back(*root);
  }
  Walker walker{elapsed, {}};
  walker.visit = [&](const Element& e, const std::vector<std::size_t>&, std::size_t) {
    std::string line;
    // items stays 0 for kinds 1 to 3. Kind 3 writes only elements that have an href.
    if (kind == 1) {
      line = markdown_line(e);
    } else if (kind == 2) {
      line = text_line(e);
    } else if (kind == 3 && !e.href.empty()) {
      line = "[" + clean(e.name) + "](" + e.href + ")";
    }
    if (!line.empty()) out.text += line + "\n";
  };
  std::vector<std::size_t> path;
  walker.walk(scope, path, 1);
  return out;
}

// Condition 2 returns 0 when the page-level text already contains the needle. Otherwise an element
// shows at the later of its own appear_after_ms and its ancestors' times; for example, a child at
// 100 under a parent at 300 shows at 300. The earliest match wins. Condition 2 matches name or
// value substrings, and condition 3 matches selectors exactly.
std::optional<std::uint32_t> first_seen(const Page& page, std::uint8_t condition, const std::string& needle) {
  if (condition == 2 && page.text && page.text->find(needle) != std::string::npos) return 0;
  std::optional<std::uint32_t> best;
  std::function<void(const std::vector<Element>&, std::uint32_t)> walk =
      [&](const std::vector<Element>& elements, std::uint32_t shown) {
        for (const auto& e : elements) {
          const std::uint32_t at = std::max(shown, e.appear_after_ms);
          const bool hit = condition == 3 ? e.selector == needle
                                          : (e.name.find(needle) != std::string::npos ||
                                             e.value.find(needle) != std::string::npos);
          if (hit && (!best || at < *best)) best = at;
          walk(e.children, at);
        }
      };
  walk(page.elements, 0);
  return best;
}

}  // namespace tovrin_mcp::dev_peer::model::ops
