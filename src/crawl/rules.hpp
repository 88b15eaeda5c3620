#pragma once

// What the crawler knows about one URL, without I/O or state of its own: its
// canonical form (the key it is deduplicated and stored under), host, origin
// and path with query, its route class (a template grouping URLs of one page
// type, and a RouteKind), and whether the page budget still admits it. Also
// the compiler of every pattern of a crawl configuration.
//
// URLs are parsed as WHATWG URLs without a base; queries are read and written
// as application/x-www-form-urlencoded text.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/config.hpp"
#include "background/regex.hpp"
#include "domain/record_reader.hpp"

namespace tovrin_mcp::crawl::rules {

// A configuration pattern (label "ignoreParams", "sensitiveParams",
// "policy.allow", "policy.deny" or "policy.denyRequests"): case-insensitive,
// UTF-8, at most 1 MiB of engine memory. Failure: "invalid {label} regex
// `{pattern}`: {engine's text}".
[[nodiscard]] std::expected<background::Regex, std::string> regex(std::string_view pattern, std::string_view label);
// The most text the policy's pattern lists (allow, deny, denyRequests) may
// hold together, checked before any of them is read.
inline constexpr std::size_t kPolicyPatternBytes = std::size_t{1} << 20;
// The most engine memory one list's patterns may take together, compiled
// as one program with its matching caches.
inline constexpr std::int64_t kPatternListMaxMem = std::int64_t{8} << 20;
// A list of configuration patterns searched as one, case-insensitive, UTF-8,
// compiled together within `max_mem` bytes. Failures: "invalid {label}
// regex `{pattern}`: {engine's text}" for the first pattern that does not
// parse, or "{label} patterns take more than {max_mem} bytes of engine
// memory together; use fewer or simpler patterns".
[[nodiscard]] std::expected<background::RegexSet, std::string> regex_set(const std::vector<std::string>& patterns,
                                                             std::string_view label,
                                                             std::int64_t max_mem = kPatternListMaxMem);

// The canonical form of an http(s) URL with a host: no fragment, user or
// password; query pairs whose decoded name `ignore_params` matches dropped,
// the rest sorted by name then value (bytes) and re-encoded, no "?" when none
// is left. Nothing for any other text.
[[nodiscard]] std::optional<std::string> canonicalize(std::string_view url, const background::Regex& ignore_params);
// The lower-case host of a URL that parses and has one.
[[nodiscard]] std::optional<std::string> host_of(std::string_view url);
// "scheme://host[:port]" of an http(s) URL (the port only when not the
// scheme's default).
[[nodiscard]] std::optional<std::string> origin_of(std::string_view url);
// The longest URL the crawl takes, in bytes of its canonical form: the
// request line the common web servers accept (Apache's 8,190 bytes, nginx's
// 8 KiB header buffers), four times the 2,048 characters the sitemap
// protocol allows. A longer link is refused with "url_too_long".
inline constexpr std::size_t kMaxUrlBytes = 8192;
// The most of a URL that a text about it (an error, a skip record, a debug
// line) quotes.
inline constexpr std::size_t kQuotedUrlBytes = 256;
// `url` when it is at most kMaxUrlBytes long, else its first kQuotedUrlBytes
// (cut at a character) and "... ({n} bytes)".
[[nodiscard]] std::string bounded_url(std::string_view url);
// A text cut to at most `max` bytes (at a character) and "..." when longer.
[[nodiscard]] std::string bounded_text(std::string_view text, std::size_t max);

// The path, and "?" with the query when the URL has one (also an empty one);
// "/" for a text that does not parse.
[[nodiscard]] std::string path_and_query(std::string_view url);

// Route classes, in frontier priority order.
enum class RouteKind : std::uint8_t { List, Filter, Pagination, Detail, Edit };
inline constexpr std::size_t kRouteKinds = 5;

// "list", "filter", "pagination", "detail", "edit".
[[nodiscard]] std::string_view name_of(RouteKind kind);
// Exactly one of the five names (case-sensitive).
[[nodiscard]] std::optional<RouteKind> parse_route_kind(std::string_view name);
// A kind in JSON: its name as a string or as a one-member object with null.
[[nodiscard]] domain::record::Result<RouteKind> read_route_kind(const nlohmann::json& value,
                                                                domain::record::Context& context);

// Whether a lower-case query parameter name names an action ("do", "act",
// "cmd", "mode", "task", "action", "operation", "photoaction").
[[nodiscard]] bool action_parameter(std::string_view name);

struct Classification {
  std::string route_template;  // "host/path/{id}?a&b#action=edit"
  RouteKind kind = RouteKind::List;
};

// The route class of a canonical URL; nothing when it does not parse or has
// no host. Query parameters whose lower-cased name `sensitive_params`
// matches play no part.
[[nodiscard]] std::optional<Classification> classify(std::string_view url, const background::Regex& sensitive_params);

struct CanonicalRoute {
  std::string url;  // canonicalize's result
  Classification route;  // classify's result for that URL
  std::string host;  // host_of that URL
};

// canonicalize, classify and host_of of its result in one parse, as the
// frontier admits a URL.
[[nodiscard]] std::optional<CanonicalRoute> canonical_route(std::string_view url, const background::Regex& ignore_params,
                                                            const background::Regex& sensitive_params);

// Admitted URLs, counted per template and per kind name. Its JSON form is
// {"accepted":n,"templates":{...},"kinds":{...}} with map keys in byte order.
struct BudgetState {
  std::uint64_t accepted = 0;
  std::map<std::string, std::uint32_t> templates;
  std::map<std::string, std::uint32_t> kinds;

  void append_json(std::string& out) const;
  friend bool operator==(const BudgetState&, const BudgetState&) = default;
};

// Reads the JSON form: all three keys required, other keys ignored.
[[nodiscard]] domain::record::Result<BudgetState> read_budget_state(const nlohmann::json& value,
                                                                    domain::record::Context& context);

// Counts one admitted URL of this template and kind in `state`, as a
// reservation does (the per-template and per-kind counts stop at their
// largest value).
void count_admission(BudgetState& state, const std::string& route_template, RouteKind kind);
// Takes back count_admission's count for an admission that did not happen.
void uncount_admission(BudgetState& state, const std::string& route_template, RouteKind kind);

struct Budget {
  std::map<RouteKind, std::uint32_t> per_kind;  // a limit of 0 refuses the kind
  std::uint64_t max_pages = 0;                  // 0: no limit
  std::uint32_t per_template = 0;               // 0: no limit

  // From maxPages and discovery's perTemplate and perKind (a validated
  // configuration: every perKind key names a kind).
  [[nodiscard]] static Budget from(const CrawlConfig& config);

  // Admits a URL of this class and counts it, or leaves `state` alone and
  // gives the reason: "max_pages", "route_template_budget" or
  // "{kind}_budget".
  [[nodiscard]] std::optional<std::string_view> reserve(BudgetState& state, const Classification& route) const;
};

}  // namespace tovrin_mcp::crawl::rules
