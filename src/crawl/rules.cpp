/*
 * Turns URL text into the keys the crawl works with, and keeps the page budget. URLs are parsed
 * with ada. canonical_form removes credentials and the fragment, then rewrites the query from the
 * sorted form pairs left after ignore_params. route_of turns host, path and pairs into a route
 * template and a RouteKind. canonical_route runs both on one parse, so the class comes from
 * exactly the pairs the canonical URL keeps. Budget::reserve checks a BudgetState against the
 * limits and counts through count_admission, which uncount_admission reverses.
 */
#include "crawl/rules.hpp"

#include <ada.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "background/form.hpp"
#include "domain/compact_json.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl::rules {
namespace {

using nlohmann::json;
using Url = ada::url_aggregator;

// Indexed by RouteKind's numeric value, so the order must follow the enum.
constexpr std::array<std::string_view, kRouteKinds> kKindNames = {"list", "filter", "pagination", "detail", "edit"};
// 1 MiB of engine memory for one pattern compiled by regex.
constexpr std::int64_t kPatternMaxMem = std::int64_t{1} << 20;

// Query parameter names that name an action, a page of results and an
// identifier.
constexpr std::array<std::string_view, 8> kActionNames = {"do",   "act",    "cmd",       "mode",
                                                          "task", "action", "operation", "photoaction"};
// Compared exactly with names that route_of has already lower-cased.
constexpr std::array<std::string_view, 5> kPaginationNames = {"p", "page", "start", "offset", "deb"};
constexpr std::array<std::string_view, 4> kIdentifierNames = {"id", "uuid", "ref", "num"};

template <std::size_t N>
bool listed_in(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, text) != names.end();
}

// ada keeps the trailing ':' in the protocol.
bool http_scheme(const Url& url) {
  const std::string_view scheme = url.get_protocol();
  return scheme == "http:" || scheme == "https:";
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The 8-4-4-4-12 layout: dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere.
bool uuid_segment(std::string_view segment) {
  if (segment.size() != 36) return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? segment[i] != '-' : !hex_digit(segment[i])) return false;
  }
  return true;
}

// The template of one path segment, or nothing when it stays as it is.
std::optional<std::string_view> segment_placeholder(std::string_view segment) {
  // The checks run in this order, so an all-digit segment is "{id}" at any length.
  // "deadbeefdeadbeef" becomes "{hash}", and a UUID takes "{uuid}" because its dashes fail the hex
  // test. An empty segment would give "{id}", but route_of never passes one.
  if (std::ranges::all_of(segment, ascii_digit)) return "{id}";
  if (uuid_segment(segment)) return "{uuid}";
  if (segment.size() >= 16 && std::ranges::all_of(segment, hex_digit)) return "{hash}";
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
  auto url = ada::parse<Url>(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Saturates at the largest uint32 instead of wrapping to 0.
std::uint32_t plus_one(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// std::map iterates in key byte order, which gives the JSON a stable key order.
void append_counts(const std::map<std::string, std::uint32_t>& counts, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out.push_back(',');
    first = false;
    domain::append_json_string(name, out);
    out.push_back(':');
    out.append(std::to_string(count));
  }
  out.push_back('}');
}

domain::record::Result<std::map<std::string, std::uint32_t>> read_counts(const json& value,
                                                                        domain::record::Context& context) {
  return domain::record::read_map<std::uint32_t, domain::record::read_u32>(value, context);
}

constexpr domain::record::Field kBudgetStateFields[] = {
    {"accepted", domain::record::Presence::Required,
     domain::record::assign<&BudgetState::accepted, domain::record::read_u64>},
    {"templates", domain::record::Presence::Required, domain::record::assign<&BudgetState::templates, read_counts>},
    {"kinds", domain::record::Presence::Required, domain::record::assign<&BudgetState::kinds, read_counts>},
};
constexpr domain::record::Table kBudgetState{"BudgetState", kBudgetStateFields, domain::record::UnknownKeys::Ignore};


// Sorts by name, then value (bytes), keeping equal pairs in order. A query
// has a handful of pairs: insertion needs no buffer, stable_sort would take one.
void sort_pairs(std::vector<background::FormPair>& pairs) {
  // Above 32 pairs stable_sort is used. Below that, insertion sort is also stable, because it
  // swaps only a strictly smaller pair forward.
  if (pairs.size() > 32) {
    std::ranges::stable_sort(pairs);
    return;
  }
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    for (std::size_t j = i; j > 0 && pairs[j] < pairs[j - 1]; --j) std::swap(pairs[j], pairs[j - 1]);
  }
}

// The canonical form of a parsed http(s) URL with a host (see
// canonicalize); its credentials are removed in place, and `pairs` gets the
// query pairs kept, sorted.
std::string canonical_form(Url& url, const background::Regex& ignore_params, std::vector<background::FormPair>& pairs) {
  // Credentials are cleared on the caller's url, so href below no longer holds them.
  if (url.has_credentials()) {
    url.set_username("");
    url.set_password("");
  }
  // Scheme, host, port and path as serialised; the query (only letters,
  // digits, escapes and "*-._+=&" once written) and no fragment follow.
  const std::string_view href = url.get_href();
  const ada::url_components& parts = url.get_components();
  // The path ends where the query starts, else where the fragment starts, else at the end of href;
  // omitted marks a part the URL lacks.
  const std::uint32_t path_end = parts.search_start != ada::url_components::omitted ? parts.search_start
                                 : parts.hash_start != ada::url_components::omitted
                                     ? parts.hash_start
                                     : static_cast<std::uint32_t>(href.size());
  std::string out;
  out.reserve(href.size());
  out.append(href.substr(0, path_end));
  pairs.clear();
  if (url.has_search()) {
    // form_pairs gives decoded pairs. A pair is dropped when ignore_params finds a match in its
    // decoded name.
    pairs = background::form_pairs(url.get_search());
    std::erase_if(pairs, [&](const background::FormPair& pair) { return ignore_params.search_recurring(pair.first); });
    if (!pairs.empty()) {
      sort_pairs(pairs);
      out.push_back('?');
      background::append_form(pairs, out);
    }
  }
  return out;
}

// An http(s) URL with a host, parsed.
std::optional<Url> parse_crawlable(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !http_scheme(*url) || url->get_hostname().empty()) return std::nullopt;
  return url;
}

void append_joined(std::span<const std::string_view> items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back('&');
    out.append(items[i]);
  }
}

// The route class of a URL from its host, serialised path and decoded query
// pairs (lower-cased here, in place).
Classification route_of(std::string_view host, std::string_view path, std::vector<background::FormPair>& pairs,
                        const background::Regex& sensitive_params) {
  Classification out;
  // The template starts with the lower-cased host; path segments keep their letter case.
  out.route_template.reserve(host.size() + path.size() + 32);
  out.route_template.append(host);
  background::ascii_lower_in_place(out.route_template);

  bool path_identifier = false;
  // Splits the path on '/' and writes each '/' back, so an empty segment adds only its slash. Host
  // "Shop.example" and path "/items/42" give "shop.example/items/{id}".
  while (true) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) {
      if (const auto placeholder = segment_placeholder(segment)) {
        out.route_template.append(*placeholder);
        path_identifier = true;
      } else {
        out.route_template.append(segment);
      }
    }
    if (slash == std::string_view::npos) break;
    out.route_template.push_back('/');
    path.remove_prefix(slash + 1);
  }

  // The names, in place on the stack for a usual query.
  std::array<std::string_view, 16> few_names;
  // Up to 16 names fit in the stack array, and more use a vector sized to the pair count, so there
  // is a slot for every pair. The views point into the names in pairs, which must outlive them.
  std::vector<std::string_view> many_names(pairs.size() > few_names.size() ? pairs.size() : 0);
  const std::span<std::string_view> name_slots = many_names.empty() ? std::span<std::string_view>(few_names)
                                                                      : std::span<std::string_view>(many_names);
  std::size_t name_count = 0;
  std::vector<std::string> actions;
  std::optional<RouteKind> action_kind;
  bool pagination = false;
  bool identifier_parameter = false;
  for (auto& [name, value] : pairs) {
    // Names are lowered before the sensitive check. A sensitive pair adds no name, action,
    // pagination or identifier.
    background::ascii_lower_in_place(name);
    if (sensitive_params.search_recurring(name)) continue;
    background::ascii_lower_in_place(value);
    // An action pair with a value adds "name=value" after '#'. A value starting "edit" or "modif"
    // makes the kind Edit, and a later action cannot turn it back to Detail.
    if (listed_in(name, kActionNames) && !value.empty()) {
      actions.push_back(name + "=" + value);
      if (value.starts_with("edit") || value.starts_with("modif")) {
        action_kind = RouteKind::Edit;
      } else if (!action_kind) {
        action_kind = RouteKind::Detail;
      }
    }
    if (listed_in(name, kPaginationNames)) pagination = true;
    // Besides the listed names, any name ending "_id" marks an identifier, "user_id" and "_id"
    // itself included.
    if (listed_in(name, kIdentifierNames) || (name.size() >= 3 && name.ends_with("_id"))) identifier_parameter = true;
    name_slots[name_count++] = name;
  }
  std::span<std::string_view> names = name_slots.first(name_count);
  // Sorted and deduplicated, so both "?b=1&a=2&a=3" and "?a=1&b=2" give "a&b".
  std::ranges::sort(names);
  names = names.first(static_cast<std::size_t>(std::ranges::unique(names).begin() - names.begin()));
  // Sorted so the '#' part does not depend on query order; duplicates stay.
  std::ranges::sort(actions);

  // An action comes first, then pagination, then an identifier in path or query, then any other
  // parameter, else List. "/items/42?page=2&sort=asc" is Pagination despite its {id}, with
  // template "host/items/{id}?page&sort".
  if (action_kind) {
    out.kind = *action_kind;
  } else if (pagination) {
    out.kind = RouteKind::Pagination;
  } else if (path_identifier || identifier_parameter) {
    out.kind = RouteKind::Detail;
  } else if (!names.empty()) {
    out.kind = RouteKind::Filter;
  } else {
    out.kind = RouteKind::List;
  }

  // The '?' is always written, so a template without parameters ends in '?'. The '#' part appears
  // only with actions, as in "?do#do=edit".
  out.route_template.push_back('?');
  append_joined(names, out.route_template);
  if (!actions.empty()) {
    out.route_template.push_back('#');
    std::vector<std::string_view> views(actions.begin(), actions.end());
    append_joined(views, out.route_template);
  }
  return out;
}

}  // namespace

std::string bounded_url(std::string_view url) {
  if (url.size() <= kMaxUrlBytes) return std::string(url);
  // utf8_floor cuts at or below 256 bytes without splitting a UTF-8 sequence. A 10,000-byte URL
  // becomes at most 256 bytes followed by "... (10000 bytes)".
  std::string out(url.substr(0, domain::utf8_floor(url, kQuotedUrlBytes)));
  out += "... (" + std::to_string(url.size()) + " bytes)";
  return out;
}

std::string bounded_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The result can be three bytes longer than max because of the dots.
  std::string out(text.substr(0, domain::utf8_floor(text, max)));
  out += "...";
  return out;
}

std::expected<background::Regex, std::string> regex(std::string_view pattern, std::string_view label) {
  auto compiled = background::Regex::compile(pattern, background::RegexOptions{.case_sensitive = false, .max_mem = kPatternMaxMem});
  if (!compiled) {
    return std::unexpected("invalid " + std::string(label) + " regex `" + std::string(pattern) +
                           "`: " + compiled.error());
  }
  return std::move(*compiled);
}

std::expected<background::RegexSet, std::string> regex_set(const std::vector<std::string>& patterns, std::string_view label,
                                               std::int64_t max_mem) {
  auto set = background::RegexSet::compile(patterns, background::RegexOptions{.case_sensitive = false, .max_mem = max_mem});
  // A failure that names a pattern index is that pattern's parse error. One that names no pattern
  // is reported as the shared memory cap.
  if (!set && set.error().pattern) {
    return std::unexpected("invalid " + std::string(label) + " regex `" + patterns[*set.error().pattern] +
                           "`: " + set.error().error);
  }
  if (!set) {
    return std::unexpected(std::string(label) + " patterns take more than " + std::to_string(max_mem) +
                           " bytes of engine memory together; use fewer or simpler patterns");
  }
  return std::move(*set);
}

std::optional<std::string> canonicalize(std::string_view text, const background::Regex& ignore_params) {
  auto url = parse_crawlable(text);
  if (!url) return std::nullopt;
  std::vector<background::FormPair> pairs;
  // pairs is scratch here; only the string is returned.
  return canonical_form(*url, ignore_params, pairs);
}

std::optional<std::string> host_of(std::string_view text) {
  const auto url = parse_url(text);
  // Any scheme is accepted, unlike canonicalize; a URL without a host gives nothing.
  if (!url || !url->has_hostname() || url->get_hostname().empty()) return std::nullopt;
  return background::ascii_lower(url->get_hostname());
}

std::optional<std::string> origin_of(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || !http_scheme(*url)) return std::nullopt;
  return url->get_origin();
}

std::string path_and_query(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return "/";
  std::string out(url->get_pathname());
  if (url->has_search()) {
    const std::string_view search = url->get_search();
    out.push_back('?');
    // get_search includes the leading '?', which is dropped after one has been written. An empty
    // query leaves just the '?', as in "/p?".
    if (!search.empty()) out.append(search.substr(1));
  }
  return out;
}

bool action_parameter(std::string_view name) { return listed_in(name, kActionNames); }

// kind must be one of the five enumerators, because its value indexes the table directly.
std::string_view name_of(RouteKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<RouteKind> parse_route_kind(std::string_view name) {
  // Exact and case-sensitive: "List" gives nothing.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<RouteKind>(i);
  }
  return std::nullopt;
}

domain::record::Result<RouteKind> read_route_kind(const json& value, domain::record::Context&) {
  // The index into kKindNames is the enum value.
  auto index = domain::record::read_variant(value, kKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<RouteKind>(*index);
}

std::optional<Classification> classify(std::string_view text, const background::Regex& sensitive_params) {
  const auto url = parse_url(text);
  if (!url || !url->has_hostname() || url->get_hostname().empty()) return std::nullopt;
  // No pairs are dropped or re-sorted here; route_of sorts the names itself.
  std::vector<background::FormPair> pairs = background::form_pairs(url->get_search());
  return route_of(url->get_hostname(), url->get_pathname(), pairs, sensitive_params);
}

std::optional<CanonicalRoute> canonical_route(std::string_view text, const background::Regex& ignore_params,
                                              const background::Regex& sensitive_params) {
  auto url = parse_crawlable(text);
  if (!url) return std::nullopt;
  std::vector<background::FormPair> pairs;
  std::string canonical = canonical_form(*url, ignore_params, pairs);
  // The canonical URL keeps this host and path, and its query reads back as
  // the kept pairs in sorted order; the class does not depend on their order.
  Classification route = route_of(url->get_hostname(), url->get_pathname(), pairs, sensitive_params);
  return CanonicalRoute{std::move(canonical), std::move(route), background::ascii_lower(url->get_hostname())};
}

void BudgetState::append_json(std::string& out) const {
  out.append("{\"accepted\":");
  out.append(std::to_string(accepted));
  out.append(",\"templates\":");
  append_counts(templates, out);
  out.append(",\"kinds\":");
  append_counts(kinds, out);
  out.push_back('}');
}

domain::record::Result<BudgetState> read_budget_state(const json& value, domain::record::Context& context) {
  return domain::record::read_record<BudgetState>(value, kBudgetState, context);
}

Budget Budget::from(const CrawlConfig& config) {
  Budget budget;
  budget.max_pages = config.max_pages;
  budget.per_template = config.discovery.per_template;
  // Names that parse_route_kind rejects are skipped.
  for (const auto& [name, limit] : config.discovery.per_kind) {
    if (const auto kind = parse_route_kind(name)) budget.per_kind[*kind] = limit;
  }
  return budget;
}

std::optional<std::string_view> Budget::reserve(BudgetState& state, const Classification& route) const {
  static constexpr std::array<std::string_view, kRouteKinds> kRefusals = {
      "list_budget", "filter_budget", "pagination_budget", "detail_budget", "edit_budget"};
  // Totals are checked first, then this template, then this kind. The first limit reached names
  // the refusal, and nothing is counted. With max_pages 100 and 100 pages accepted, the result is
  // "max_pages".
  if (max_pages != 0 && state.accepted >= max_pages) return "max_pages";
  const auto template_count = state.templates.find(route.route_template);
  const std::uint32_t t = template_count == state.templates.end() ? 0 : template_count->second;
  if (per_template != 0 && t >= per_template) return "route_template_budget";
  const std::string_view kind_name = name_of(route.kind);
  const auto kind_count = state.kinds.find(std::string(kind_name));
  const std::uint32_t k = kind_count == state.kinds.end() ? 0 : kind_count->second;
  // A kind without an entry has no limit. An entry of 0 refuses every URL of the kind, since every
  // count is >= 0.
  if (const auto limit = per_kind.find(route.kind); limit != per_kind.end() && k >= limit->second) {
    return kRefusals[static_cast<std::size_t>(route.kind)];
  }
  // Counting comes only after every check has passed, so a refusal leaves state unchanged.
  count_admission(state, route.route_template, route.kind);
  return std::nullopt;
}

void count_admission(BudgetState& state, const std::string& route_template, RouteKind kind) {
  ++state.accepted;
  // operator[] creates a missing key at 0, and plus_one then adds one.
  std::uint32_t& in_template = state.templates[route_template];
  in_template = plus_one(in_template);
  std::uint32_t& in_kind = state.kinds[std::string(name_of(kind))];
  in_kind = plus_one(in_kind);
}

void uncount_admission(BudgetState& state, const std::string& route_template, RouteKind kind) {
  // accepted never goes below zero.
  if (state.accepted > 0) --state.accepted;
  const auto take_one = [](std::map<std::string, std::uint32_t>& counts, const std::string& key) {
    // A count that reaches zero is erased, so counting and then uncounting one admission leaves a
    // state equal to the one before. A missing key is left alone.
    if (const auto at = counts.find(key); at != counts.end() && --at->second == 0) counts.erase(at);
  };
  take_one(state.templates, route_template);
  take_one(state.kinds, std::string(name_of(kind)));
}

}  // namespace tovrin_mcp::crawl::rules
