#pragma once

// Whether the crawler may load a URL as a page (check_navigation) or let a
// request of a page pass (check_request), and if not, why. Built once per job
// from the configuration's policy and its validated allowed domains, then
// shared read-only. A refusal is one of the short reason texts below, written
// as is into the skip journal and the blocked-request counters:
//
//   navigation: "invalid_url", "unsupported_scheme", "offsite",
//               "document_or_asset", "not_allowed", "denied_pattern"
//   request:    "method_not_allowed", "denied_request_pattern"
//   read-only:  "dangerous_path", "duplicate_parameter", "dangerous_parameter",
//               "unknown_action", "dangerous_value"

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/config.hpp"
#include "crawl/regex.hpp"

namespace tovrin_mcp::crawl {

// The built-in document and asset extensions (47), used when the
// configuration gives none.
[[nodiscard]] std::span<const std::string_view> builtin_document_extensions();
// The built-in dangerous words (41) of the read-only preset.
[[nodiscard]] std::span<const std::string_view> builtin_dangerous_words();

class PolicyRules {
 public:
  // Compiles allow, deny and denyRequests, each list as one program (the
  // first bad pattern fails with its "invalid {} regex `{}`: {}" text, a
  // list past its memory bound with rules::regex_set's text).
  [[nodiscard]] static std::expected<PolicyRules, std::string> build(const PolicyConfig& policy,
                                                                     std::vector<std::string> allowed_domains);

  // Nothing when the URL is an http(s) URL inside the allowed domains (all
  // domains when none are given); else "invalid_url", "unsupported_scheme"
  // or "offsite". The first test of check_navigation.
  [[nodiscard]] std::optional<std::string_view> check_scope(std::string_view url) const;
  // Nothing when the URL may be loaded with this method as a page.
  [[nodiscard]] std::optional<std::string_view> check_navigation(std::string_view url,
                                                                 std::string_view method) const;
  // Nothing when a page's request may pass; a URL that does not parse or is
  // not http(s) passes.
  [[nodiscard]] std::optional<std::string_view> check_request(std::string_view url, std::string_view method) const;
  // The read-only preset's verdict on an http(s) URL (nothing for any other
  // text), whether or not the preset is on.
  [[nodiscard]] std::optional<std::string_view> read_only_violation(std::string_view url) const;

  // Whether `text` holds a dangerous word: a token (a run of ASCII letters
  // and digits, after lower-casing and reading "%20" as a blank) equal to a
  // built-in word or one of `terms` (lower case), or such a word directly
  // followed by "client", "member", "order", "planning", "product" or
  // "ticket" ("deleteorder", not "newsletter").
  [[nodiscard]] static bool dangerous_term(std::span<const std::string> terms, std::string_view text);

 private:
  class Url;
  PolicyRules() = default;
  [[nodiscard]] std::optional<std::string_view> scope_verdict(const Url& url) const;
  [[nodiscard]] std::optional<std::string_view> request_verdict(std::string_view text, const Url& url,
                                                                std::string_view method) const;
  [[nodiscard]] std::optional<std::string_view> read_only_verdict(const Url& url) const;

  std::vector<std::string> allowed_domains_;
  RegexSet allow_;
  RegexSet deny_;
  RegexSet deny_requests_;
  std::vector<std::string> dangerous_terms_;
  std::set<std::string, std::less<>> methods_;
  std::set<std::string, std::less<>> document_extensions_;
  bool read_only_ = false;
};

}  // namespace tovrin_mcp::crawl
