#pragma once

// A crawl's configuration: the one argument of browser.crawl.start. Read from
// the script's JSON value (read_crawl_config), checked and normalised once
// (CrawlConfig::validate), and fingerprinted (CrawlConfig::digest) so that a
// resumed crawl can prove it runs with the same settings. Every record keeps
// its defaults in its member initialisers; the texts of reading failures are
// those of domain/record_reader.hpp.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

enum class WaitUntil : std::uint8_t { Load, DomContentLoaded, NetworkIdle };
enum class HtmlMode : std::uint8_t { Source, Rendered, None };
enum class ScreenshotMode : std::uint8_t { None, Viewport, Full };

// "load", "domcontentloaded", "networkidle"; "source", ...; "none", ...
[[nodiscard]] std::string_view name_of(WaitUntil value);
[[nodiscard]] std::string_view name_of(HtmlMode value);
[[nodiscard]] std::string_view name_of(ScreenshotMode value);

// The pattern of query parameter names dropped from canonical URLs when the
// configuration names none.
inline constexpr std::string_view kDefaultIgnoreParams = "^(utm_[a-z]+|fbclid|gclid|msclkid|mc_cid|mc_eid|_ga)$";
// The pattern of parameter names whose values are masked when the
// configuration names none.
inline constexpr std::string_view kDefaultSensitiveParams =
    "^tok_|token|csrf|session|password|passe|secret|auth|signature|nonce|sid$|(?:^|_)key(?:$|_)";

struct RetryConfig {
  std::uint32_t times = 2;
  std::vector<std::uint16_t> http_codes = {500, 502, 503, 504, 522, 524, 408, 429};
  std::uint64_t backoff_ms = 1000;
};

// "GET", "HEAD", "OPTIONS".
[[nodiscard]] std::vector<std::string> default_methods();

struct PolicyConfig {
  std::vector<std::string> allow;         // navigation URL patterns allowed
  std::vector<std::string> deny;          // navigation URL patterns refused
  std::vector<std::string> deny_requests; // request URL patterns blocked
  std::optional<std::string> preset;      // only "readOnly" passes validation
  std::vector<std::string> methods = default_methods();
  std::vector<std::string> block_resource_types;
  std::vector<std::string> dangerous_terms;  // added to the built-in words
  std::optional<std::vector<std::string>> document_extensions;  // absent: the built-in list
};

struct DiscoveryConfig {
  bool follow_links = true;
  bool follow_get_forms = true;
  std::optional<std::string> restrict_css;
  std::optional<std::string> ignore_params;  // absent: kDefaultIgnoreParams
  std::uint32_t per_template = 0;            // 0: no limit
  std::map<std::string, std::uint32_t> per_kind;  // route-kind name to limit
};

struct OutputConfig {
  HtmlMode html = HtmlMode::Source;
  bool text = true;
  bool headers = true;
  ScreenshotMode screenshot = ScreenshotMode::None;
  std::uint64_t max_text_bytes = 0;
  std::uint64_t max_html_bytes = 0;
};

struct RedactConfig {
  std::vector<std::string> secrets;
  std::vector<std::string> secret_env;  // environment variable names
  std::optional<std::string> sensitive_params;  // absent: kDefaultSensitiveParams
  bool strip_query_in_html = false;
};

// A login field's value: typed as given, or taken from the server's
// environment variable `env` when the crawl starts (and then masked in all
// output like a secret).
struct FieldValue {
  enum class Kind : std::uint8_t { Literal, Env };
  Kind kind = Kind::Literal;
  std::string text;  // the value, or the variable's name

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

struct LoginConfig {
  std::string url;
  std::map<std::string, FieldValue> fields;  // CSS selector to value
  std::optional<std::string> submit;
  std::optional<std::string> success_selector;
};

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CrawlConfig {
  std::optional<std::string> name;
  std::vector<std::string> start_urls;
  std::vector<std::string> allowed_domains;
  std::optional<std::string> output_dir;
  bool resume = false;
  bool overwrite = false;
  std::uint64_t max_pages = 0;
  std::uint32_t max_depth = 0;
  std::uint64_t max_duration_ms = 0;
  std::uint32_t concurrency = 1;
  std::uint32_t per_domain_concurrency = 1;
  std::uint64_t delay_ms = 0;
  bool randomize_delay = true;
  bool obey_robots = false;
  bool sitemaps = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> robots_agent;
  std::uint64_t page_timeout_ms = 20000;
  RetryConfig retry;
  WaitUntil wait_until = WaitUntil::Load;
  std::uint64_t settle_ms = 0;
  PolicyConfig policy;
  DiscoveryConfig discovery;
  OutputConfig output;
  RedactConfig redact;
  std::optional<LoginConfig> login;
  std::optional<std::string> extract;
  std::optional<Viewport> viewport;
  bool debug = false;
  std::uint32_t recycle_tabs_after = 500;

  // Checks what reading cannot and rewrites allowed_domains into its normal
  // form; the failure is the text the script sees.
  [[nodiscard]] std::expected<void, std::string> validate();
  // 24 lower-case hexadecimal digits naming the settings a resumed crawl must
  // share (all but resume, overwrite, maxPages, maxDurationMs and debug).
  [[nodiscard]] std::string digest() const;
  // Compact JSON: every key in declared order, absent values as null.
  [[nodiscard]] std::string to_json() const;
};

// Reads a configuration; the failure is the reader's text (the start
// operation puts "invalid crawl config: " in front of it).
[[nodiscard]] std::expected<CrawlConfig, std::string> read_crawl_config(const nlohmann::json& value);

}  // namespace tovrin_mcp::crawl
