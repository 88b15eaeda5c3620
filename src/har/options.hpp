#pragma once

// The options of a HAR recording (the one argument of browser.har.start):
// how they are read from the script's JSON value, checked once, and the two
// objects every recording derives from them: the Filter that decides which
// requests are recorded (applied by the assembler) and the Sanitizer that
// masks credentials and secrets in every finished entry.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/redact.hpp"
#include "background/regex.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::har {

// Which response bodies a recording fetches: every one (within the size
// limits), only those whose MIME type counts as text, or none.
enum class BodyMode : std::uint8_t { All, Text, None };

[[nodiscard]] std::string_view name_of(BodyMode mode);

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 10'485'760;
inline constexpr std::uint64_t kMostMaxBodyBytes = 209'715'200;

// The parameter-name pattern `sensitiveParams: true` stands for.
inline constexpr std::string_view kBuiltinSensitiveParams =
    "(?i)^tok_|token|csrf|session|password|passe|secret|auth|signature|nonce|sid$|(?:^|_)key(?:$|_)";

// The header names whose values `sanitize` masks.
inline constexpr std::string_view kStandardSecretHeaders[] = {"cookie", "set-cookie", "authorization",
                                                              "proxy-authorization"};

struct RedactConfig {
  std::vector<std::string> headers;     // further header names to mask (any letter case)
  std::vector<std::string> secrets;     // literal secret values
  std::vector<std::string> secret_env;  // environment variables holding literal secrets
  // null or false: no parameter redaction; true: the built-in pattern; a
  // text: a pattern of parameter names. Anything else fails the check.
  nlohmann::json sensitive_params;
};

// Requests a recording keeps: the URL must match `url_filter` (when given)
// and not `deny`, and the resource type, in lower case, must be in
// `resource_types` (when given; an empty set keeps nothing).
struct Filter {
  std::optional<background::Regex> url_filter;
  std::optional<background::Regex> deny;
  std::optional<std::set<std::string, std::less<>>> resource_types;

  [[nodiscard]] bool keeps(std::string_view url, std::string_view resource_type) const;
};

// What a finished entry loses before it is written.
struct Sanitizer {
  // The literal secrets and the parameter pattern; absent when neither is in
  // force.
  std::optional<background::Redactor> redactor;
  // The parameter pattern the redactor was given, when one is in force: it
  // also masks form fields of posted bodies.
  std::optional<background::Regex> sensitive_params;
  std::set<std::string, std::less<>> header_names;  // lower case
  bool redact_cookies = false;
  // A parameter pattern is in force: URLs, query lists, form bodies and the
  // URLs of "referer" and "location" headers are masked through `redactor`.
  bool redact_urls = false;
};

struct HarConfig {
  std::optional<std::vector<std::uint32_t>> pages;
  bool all = false;
  BodyMode bodies = BodyMode::All;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  bool websockets = true;
  bool sanitize = true;
  RedactConfig redact;
  std::optional<std::string> url_filter;
  std::optional<std::string> deny;
  std::optional<std::vector<std::string>> resource_types;
  bool disable_cache = false;
  std::optional<std::string> output_dir;
  std::optional<std::uint64_t> max_duration_ms;
  std::optional<std::string> name;

  // Every check in order, then the filter and the sanitizer; the failure is
  // the text the script sees.
  [[nodiscard]] std::expected<std::pair<Filter, Sanitizer>, std::string> validate() const;
  [[nodiscard]] std::expected<Filter, std::string> filter() const;
  // Reads the environment variables `redact.secretEnv` names.
  [[nodiscard]] std::expected<Sanitizer, std::string> sanitizer() const;
};

// Reads the options from an object (by key) or an array (by position); the
// failure is the JSON reader's text, which the start operation puts after
// "invalid har options: ".
[[nodiscard]] std::expected<HarConfig, std::string> read_har_config(const nlohmann::json& value);

// A pattern of an option, with the engine's defaults (case-sensitive unless
// the pattern says otherwise, searched anywhere). Failure: "invalid {option}
// regex: {the engine's description}".
[[nodiscard]] std::expected<background::Regex, std::string> regex(std::string_view pattern, std::string_view option);

}  // namespace tovrin_mcp::har
