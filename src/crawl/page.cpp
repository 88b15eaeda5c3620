/*
 * Builds the browser-free parts of a crawl's page handling: JavaScript texts the page or the crawl
 * loop runs, and small helpers that read headers, records, sitemaps and the workers' finish
 * reasons. The script builders insert caller values only as JSON literals, which compact_json
 * produces. links_script is the core that record_script embeds; the login scripts are meant to be
 * used in fill, submit, check order. The other helpers are pure functions over strings and JSON.
 */
#include "crawl/page.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "domain/compact_json.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl::engine {

namespace {

using nlohmann::json;

// Serialises `text` as a JSON string, quotes and escapes included, so that it can stand as a
// JavaScript string literal inside the scripts.
std::string json_string(std::string_view text) {
  return domain::compact_json(json(std::string(text)));
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. For example, "&amp;amp;" with "&amp;" to "&" gives "&amp;".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Returns a reference to a static null rather than a temporary, so callers may keep the reference
// for as long as `object` lives.
const json& record_field(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  // Compares ASCII letters only, without regard to case; other bytes must match exactly.
  // std::ranges::equal also rejects names of different lengths, so a prefix of a name never
  // matches.
  const auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) == lower(y);
    });
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) return value;
  }
  return std::nullopt;
}

// Only links honour `restrict`; forms, scripts and meta data always come from the whole document.
// Links are resolved through el.href and kept once each, and shadow roots are searched
// recursively. A GET form whose URL cannot be built is skipped silently by the empty catch.
std::string links_script(std::optional<std::string_view> restrict_css, bool follow_get_forms) {
  std::string script = "(() => {\n  const restrict = ";
  script += restrict_css ? json_string(*restrict_css) : std::string("null");
  script += ";\n  const followGetForms = ";
  script += follow_get_forms ? "true" : "false";
  script += R"JS(;
  const skip = /^(mailto|tel|javascript|data|blob):/i;
  const links = [];
  const added = new Set();
  const collect = (root) => {
    for (const el of root.querySelectorAll('a[href], area[href]')) {
      const raw = (el.getAttribute('href') || '').trim();
      if (!raw || skip.test(raw)) continue;
      const href = el.href;
      if (typeof href !== 'string' || !href || added.has(href)) continue;
      added.add(href);
      links.push(href);
    }
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) collect(el.shadowRoot);
    }
  };
  const roots = restrict === null ? [document] : Array.from(document.querySelectorAll(restrict));
  for (const root of roots) collect(root);
  const forms = [];
  const getForms = [];
  for (const form of Array.from(document.forms)) {
    const method = (form.getAttribute('method') || 'GET').toUpperCase();
    const fields = [];
    for (const el of Array.from(form.elements)) {
      if (!el.name) continue;
      fields.push({name: el.name, type: String(el.type || el.tagName).toLowerCase()});
    }
    forms.push({action: form.action, method, fields});
    if (!followGetForms || method !== 'GET') continue;
    try {
      const target = new URL(form.getAttribute('action') || location.href, location.href);
      target.search = '';
      target.hash = '';
      for (const [key, value] of new FormData(form)) {
        if (typeof value === 'string') target.searchParams.append(key, value);
      }
      getForms.push(target.href);
    } catch (e) {}
  }
  const meta = (name) => {
    for (const el of document.querySelectorAll('meta[name]')) {
      if (el.getAttribute('name').toLowerCase() === name) return el.getAttribute('content') || '';
    }
    return '';
  };
  const canonical = document.querySelector('link[rel="canonical"]');
  const scripts = [];
  for (const el of Array.from(document.scripts)) if (el.src) scripts.push(el.src);
  const root = document.documentElement;
  return JSON.stringify({
    url: location.href,
    title: document.title,
    links,
    getForms,
    forms,
    scripts,
    generator: meta('generator'),
    robots: meta('robots'),
    canonical: canonical ? canonical.href : '',
    lang: root ? root.getAttribute('lang') || '' : ''
  });
})())JS";
  return script;
}

std::string record_script(std::optional<std::string_view> restrict_css, bool follow_get_forms,
                          std::optional<std::uint64_t> html_units, std::optional<std::uint64_t> text_units) {
  // "e" holds the links script's value, which is already a JSON text, so the caller parses it a
  // second time. Because it sits outside any try, an exception there fails the whole script.
  std::string script = "(() => {\nconst out = {e: ";
  script += links_script(restrict_css, follow_get_forms);
  script += "};\n";
  // The address the document was loaded from, which pushState leaves alone:
  // it tells the document read from another one loaded in its place.
  script += "try { const loaded = performance.getEntriesByType('navigation')[0]; "
            "if (loaded) out.d = loaded.name; } catch (e) {}\n";
  // slice() counts UTF-16 units, not bytes, so the byte limit is applied later by truncate.
  if (html_units) {
    script += "try { out.h = (document.documentElement ? document.documentElement.outerHTML : '').slice(0, ";
    script += std::to_string(*html_units);
    script += "); } catch (e) {}\n";
  }
  if (text_units) {
    script += "try { out.t = (document.body ? document.body.innerText : '').slice(0, ";
    script += std::to_string(*text_units);
    script += "); } catch (e) {}\n";
  }
  script += "return out;\n})()";
  return script;
}

bool same_document(std::string_view loaded, std::string_view fetched) {
  const auto without_fragment = [](std::string_view url) { return url.substr(0, url.find('#')); };
  return without_fragment(loaded) == without_fragment(fetched);
}

std::string truncate(std::string_view text, std::uint64_t max) {
  // A max of 0 means no limit. Otherwise the prefix length comes from domain::utf8_floor, so the
  // cut does not split a multi-byte character.
  if (max == 0 || text.size() <= max) return std::string(text);
  return std::string(text.substr(0, domain::utf8_floor(text, static_cast<std::size_t>(max))));
}

bool is_html(const std::optional<std::string_view>& content_type) {
  // The match is a case-sensitive substring test: "application/xhtml+xml" qualifies, "text/HTML"
  // does not, and a missing header counts as HTML.
  return !content_type || content_type->find("html") != std::string_view::npos ||
         content_type->find("xml") != std::string_view::npos;
}

std::uint64_t slice_units(std::uint64_t max_bytes, std::uint64_t body_limit) {
  // For example, body_limit 30 gives a third of 10: max_bytes 5 yields 5, while max_bytes 0 or 20
  // yields 10.
  const std::uint64_t third = body_limit / 3;
  return max_bytes != 0 && max_bytes <= third ? max_bytes : third;
}

std::string login_fill_script(const json& fields) {
  std::string script = "(() => {\n  const fields = ";
  script += domain::compact_json(fields);
  // Stops at the first selector that matches nothing, so fields earlier in the list stay filled.
  // The events bubble so that framework listeners see the new value.
  script += R"JS(;
  for (const [selector, value] of Object.entries(fields)) {
    const el = document.querySelector(selector);
    if (!el) return 'missing login field ' + selector;
    el.focus();
    el.value = value;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  return 'ok';
})())JS";
  return script;
}

std::string login_submit_script(const std::optional<std::string>& submit, std::string_view first_field) {
  std::string script = "(() => {\n  const submit = ";
  script += submit ? json_string(*submit) : std::string("null");
  script += ";\n  const first = ";
  script += json_string(first_field);
  // requestSubmit runs validation and submit handlers; submit() is the fallback where
  // requestSubmit is missing. An empty first_field makes `first` falsy and yields the "not in a
  // form" message.
  script += R"JS(;
  if (submit !== null) {
    const button = document.querySelector(submit);
    if (!button) return 'missing submit button';
    button.click();
    return 'ok';
  }
  const field = first ? document.querySelector(first) : null;
  if (!field || !field.form) return 'login field is not in a form';
  if (typeof field.form.requestSubmit === 'function') field.form.requestSubmit();
  else field.form.submit();
  return 'ok';
})())JS";
  return script;
}

std::string login_check_script(const std::optional<std::string>& success_selector, std::string_view first_field) {
  // The expression yields a boolean. Without a success selector, success means the first login
  // field is no longer present.
  if (success_selector) return "!!document.querySelector(" + json_string(*success_selector) + ")";
  return "!document.querySelector(" + json_string(first_field) + ")";
}

std::string extract_script(std::string_view script) {
  // The async wrapper lets the user script use await and return a value; the expression evaluates
  // to a promise.
  std::string out = "(async () => {\n";
  out += script;
  out += "\n})()";
  return out;
}

Sitemap read_sitemap(std::string_view text) {
  // (?is) makes the match case-insensitive and lets '.' cross newlines; the lazy group with \s*
  // around it trims whitespace from each location. Index detection uses a case-sensitive find, and
  // "&amp;" is the only entity decoded.
  static const re2::RE2 kLoc(R"((?is)<loc>\s*(.*?)\s*</loc>)");
  Sitemap sitemap;
  sitemap.index = text.find("<sitemapindex") != std::string_view::npos;
  re2::StringPiece input(text.data(), text.size());
  std::string loc;
  while (re2::RE2::FindAndConsume(&input, kLoc, &loc)) {
    sitemap.locs.push_back(replace_all(std::move(loc), "&amp;", "&"));
  }
  return sitemap;
}

std::string finish_reason(std::span<const std::optional<std::string>> reasons) {
  for (const auto& reason : reasons) {
    // Returns the first reason that is set; unset entries are skipped.
    if (reason) return *reason;
  }
  return "finished";
}

}  // namespace tovrin_mcp::crawl::engine
