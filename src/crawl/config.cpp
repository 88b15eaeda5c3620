/*
 * Turns a crawl configuration's JSON value into a CrawlConfig, checks and normalises it, and
 * writes it back as compact JSON for hashing. Reading is driven by constant field tables: each
 * Field pairs a JSON key and a presence rule with an assign adapter that stores a reader's result
 * in one member, and nested records go through read_nested with their own table. Writing mirrors
 * the tables by hand, with ObjectWriter emitting braces from its constructor and destructor so
 * nesting follows C++ scope. digest hashes whatever to_json produces, so calling it after validate
 * fingerprints the rewritten allowed_domains rather than the list as given.
 */
#include "crawl/config.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "crawl/form.hpp"
#include "crawl/rules.hpp"
#include "domain/compact_json.hpp"
#include "domain/encoding.hpp"
#include "domain/record_reader.hpp"
#include "domain/sha256.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {
namespace {

namespace record = domain::record;
using nlohmann::json;
using record::assign;
using record::Context;
using record::Field;
using record::Presence;
using record::Result;
using record::Table;

constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// The position of each name must match its enum's declaration order: read_enum casts the matched
// index to the enum and name_of indexes back by the enum value, so "networkidle" at index 2 is
// WaitUntil::NetworkIdle.
constexpr std::array<std::string_view, 3> kWaitUntilNames = {"load", "domcontentloaded", "networkidle"};
constexpr std::array<std::string_view, 3> kHtmlModeNames = {"source", "rendered", "none"};
constexpr std::array<std::string_view, 3> kScreenshotNames = {"none", "viewport", "full"};

// Names is a reference to one of the arrays above; the variant reader's failure text is passed
// through unchanged.
template <class Enum, const auto& Names>
Result<Enum> read_enum(const json& value, Context&) {
  auto index = record::read_variant(value, Names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

// Adapter that fixes the element reader, so the generic list reader fits the signature assign
// expects.
Result<std::vector<std::uint16_t>> read_u16_list(const json& value, Context& context) {
  return record::read_list<std::uint16_t, record::read_u16>(value, context);
}

// Adapter for perKind, whose values must read as u32.
Result<std::map<std::string, std::uint32_t>> read_u32_map(const json& value, Context& context) {
  return record::read_map<std::uint32_t, record::read_u32>(value, context);
}

// A string, else an object holding a string `env` (its other members are
// ignored); nothing else.
Result<FieldValue> read_field_value(const json& value, Context&) {
  // A bare string is a literal value, typed into the field as given.
  if (value.is_string()) return FieldValue{FieldValue::Kind::Literal, value.get<std::string>()};
  if (value.is_object()) {
    const auto env = value.find("env");
    if (env != value.end() && env->is_string()) return FieldValue{FieldValue::Kind::Env, env->get<std::string>()};
  }
  // Anything else, including an object whose env member is missing or not a string, fails with
  // this fixed text.
  return std::unexpected(std::string("data did not match any variant of untagged enum FieldValue"));
}

Result<std::map<std::string, FieldValue>> read_field_map(const json& value, Context& context) {
  return record::read_map<FieldValue, read_field_value>(value, context);
}

constexpr Field kRetryFields[] = {
    {"times", kDefaulted, assign<&RetryConfig::times, record::read_u32>},
    {"httpCodes", kDefaulted, assign<&RetryConfig::http_codes, read_u16_list>},
    {"backoffMs", kDefaulted, assign<&RetryConfig::backoff_ms, record::read_u64>},
};
constexpr Table kRetry{"RetryConfig", kRetryFields};

constexpr Field kPolicyFields[] = {
    {"allow", kDefaulted, assign<&PolicyConfig::allow, record::read_string_list>},
    {"deny", kDefaulted, assign<&PolicyConfig::deny, record::read_string_list>},
    {"denyRequests", kDefaulted, assign<&PolicyConfig::deny_requests, record::read_string_list>},
    {"preset", kOptional, assign<&PolicyConfig::preset, record::read_string>},
    {"methods", kDefaulted, assign<&PolicyConfig::methods, record::read_string_list>},
    {"blockResourceTypes", kDefaulted, assign<&PolicyConfig::block_resource_types, record::read_string_list>},
    {"dangerousTerms", kDefaulted, assign<&PolicyConfig::dangerous_terms, record::read_string_list>},
    {"documentExtensions", kOptional, assign<&PolicyConfig::document_extensions, record::read_string_list>},
};
constexpr Table kPolicy{"PolicyConfig", kPolicyFields};

constexpr Field kDiscoveryFields[] = {
    {"followLinks", kDefaulted, assign<&DiscoveryConfig::follow_links, record::read_bool>},
    {"followGetForms", kDefaulted, assign<&DiscoveryConfig::follow_get_forms, record::read_bool>},
    {"restrictCss", kOptional, assign<&DiscoveryConfig::restrict_css, record::read_string>},
    {"ignoreParams", kOptional, assign<&DiscoveryConfig::ignore_params, record::read_string>},
    {"perTemplate", kDefaulted, assign<&DiscoveryConfig::per_template, record::read_u32>},
    {"perKind", kDefaulted, assign<&DiscoveryConfig::per_kind, read_u32_map>},
};
constexpr Table kDiscovery{"DiscoveryConfig", kDiscoveryFields};

constexpr Field kOutputFields[] = {
    {"html", kDefaulted, assign<&OutputConfig::html, read_enum<HtmlMode, kHtmlModeNames>>},
    {"text", kDefaulted, assign<&OutputConfig::text, record::read_bool>},
    {"headers", kDefaulted, assign<&OutputConfig::headers, record::read_bool>},
    {"screenshot", kDefaulted, assign<&OutputConfig::screenshot, read_enum<ScreenshotMode, kScreenshotNames>>},
    {"maxTextBytes", kDefaulted, assign<&OutputConfig::max_text_bytes, record::read_u64>},
    {"maxHtmlBytes", kDefaulted, assign<&OutputConfig::max_html_bytes, record::read_u64>},
};
constexpr Table kOutput{"OutputConfig", kOutputFields};

constexpr Field kRedactFields[] = {
    {"secrets", kDefaulted, assign<&RedactConfig::secrets, record::read_string_list>},
    {"secretEnv", kDefaulted, assign<&RedactConfig::secret_env, record::read_string_list>},
    {"sensitiveParams", kOptional, assign<&RedactConfig::sensitive_params, record::read_string>},
    {"stripQueryInHtml", kDefaulted, assign<&RedactConfig::strip_query_in_html, record::read_bool>},
};
constexpr Table kRedact{"RedactConfig", kRedactFields};

// Both url and fields are Required, but only when a login object is present at all, since login
// itself is Optional in the crawl table.
constexpr Field kLoginFields[] = {
    {"url", kRequired, assign<&LoginConfig::url, record::read_string>},
    {"fields", kRequired, assign<&LoginConfig::fields, read_field_map>},
    {"submit", kOptional, assign<&LoginConfig::submit, record::read_string>},
    {"successSelector", kOptional, assign<&LoginConfig::success_selector, record::read_string>},
};
constexpr Table kLogin{"LoginConfig", kLoginFields};

constexpr Field kViewportFields[] = {
    {"width", kRequired, assign<&Viewport::width, record::read_u32>},
    {"height", kRequired, assign<&Viewport::height, record::read_u32>},
};
constexpr Table kViewport{"Viewport", kViewportFields};

// Of the crawl's own keys only startUrls is Required; every nested record is Defaulted, so an
// absent retry, policy or output keeps the initialisers declared in the header.
constexpr Field kCrawlFields[] = {
    {"name", kOptional, assign<&CrawlConfig::name, record::read_string>},
    {"startUrls", kRequired, assign<&CrawlConfig::start_urls, record::read_string_list>},
    {"allowedDomains", kDefaulted, assign<&CrawlConfig::allowed_domains, record::read_string_list>},
    {"outputDir", kOptional, assign<&CrawlConfig::output_dir, record::read_string>},
    {"resume", kDefaulted, assign<&CrawlConfig::resume, record::read_bool>},
    {"overwrite", kDefaulted, assign<&CrawlConfig::overwrite, record::read_bool>},
    {"maxPages", kDefaulted, assign<&CrawlConfig::max_pages, record::read_u64>},
    {"maxDepth", kDefaulted, assign<&CrawlConfig::max_depth, record::read_u32>},
    {"maxDurationMs", kDefaulted, assign<&CrawlConfig::max_duration_ms, record::read_u64>},
    {"concurrency", kDefaulted, assign<&CrawlConfig::concurrency, record::read_u32>},
    {"perDomainConcurrency", kDefaulted, assign<&CrawlConfig::per_domain_concurrency, record::read_u32>},
    {"delayMs", kDefaulted, assign<&CrawlConfig::delay_ms, record::read_u64>},
    {"randomizeDelay", kDefaulted, assign<&CrawlConfig::randomize_delay, record::read_bool>},
    {"obeyRobots", kDefaulted, assign<&CrawlConfig::obey_robots, record::read_bool>},
    {"sitemaps", kDefaulted, assign<&CrawlConfig::sitemaps, record::read_bool>},
    {"userAgent", kOptional, assign<&CrawlConfig::user_agent, record::read_string>},
    {"robotsAgent", kOptional, assign<&CrawlConfig::robots_agent, record::read_string>},
    {"pageTimeoutMs", kDefaulted, assign<&CrawlConfig::page_timeout_ms, record::read_u64>},
    {"retry", kDefaulted, assign<&CrawlConfig::retry, record::read_nested<RetryConfig, kRetry>>},
    {"waitUntil", kDefaulted, assign<&CrawlConfig::wait_until, read_enum<WaitUntil, kWaitUntilNames>>},
    {"settleMs", kDefaulted, assign<&CrawlConfig::settle_ms, record::read_u64>},
    {"policy", kDefaulted, assign<&CrawlConfig::policy, record::read_nested<PolicyConfig, kPolicy>>},
    {"discovery", kDefaulted, assign<&CrawlConfig::discovery, record::read_nested<DiscoveryConfig, kDiscovery>>},
    {"output", kDefaulted, assign<&CrawlConfig::output, record::read_nested<OutputConfig, kOutput>>},
    {"redact", kDefaulted, assign<&CrawlConfig::redact, record::read_nested<RedactConfig, kRedact>>},
    {"login", kOptional, assign<&CrawlConfig::login, record::read_nested<LoginConfig, kLogin>>},
    {"extract", kOptional, assign<&CrawlConfig::extract, record::read_string>},
    {"viewport", kOptional, assign<&CrawlConfig::viewport, record::read_nested<Viewport, kViewport>>},
    {"debug", kDefaulted, assign<&CrawlConfig::debug, record::read_bool>},
    {"recycleTabsAfter", kDefaulted, assign<&CrawlConfig::recycle_tabs_after, record::read_u32>},
};
constexpr Table kCrawl{"CrawlConfig", kCrawlFields};

// ---- Validation ----------------------------------------------------------------

bool valid_crawl_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// ---- Writing ---------------------------------------------------------------------

// Appends members of one JSON object in the order they are given.
class ObjectWriter {
 public:
  // The opening brace is written at construction and the closing one at destruction, so a nested
  // writer must go out of scope before its parent writes another key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_.push_back('}'); }

  // Writes a comma before every key but the first, then the quoted name and a colon, and hands
  // back the buffer so the caller appends exactly one value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    domain::append_json_string(name, out_);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view name, std::string_view value) { domain::append_json_string(value, key(name)); }
  // An absent value still writes its key with null, so every key appears in the output whether set
  // or not.
  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      string(name, *value);
    } else {
      key(name).append("null");
    }
  }
  void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  // Takes u64 so u16 and u32 members widen without loss.
  void number(std::string_view name, std::uint64_t value) { key(name).append(std::to_string(value)); }
  void strings(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out.push_back(',');
      domain::append_json_string(values[i], out);
    }
    out.push_back(']');
  }

 private:
  // Holds a reference, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
};

void write_retry(const RetryConfig& retry, std::string& out) {
  ObjectWriter w(out);
  w.number("times", retry.times);
  // Written inline because the codes are numbers and strings() only quotes text.
  std::string& codes = w.key("httpCodes");
  codes.push_back('[');
  for (std::size_t i = 0; i < retry.http_codes.size(); ++i) {
    if (i != 0) codes.push_back(',');
    codes.append(std::to_string(retry.http_codes[i]));
  }
  codes.push_back(']');
  w.number("backoffMs", retry.backoff_ms);
}

void write_policy(const PolicyConfig& policy, std::string& out) {
  ObjectWriter w(out);
  w.strings("allow", policy.allow);
  w.strings("deny", policy.deny);
  w.strings("denyRequests", policy.deny_requests);
  w.optional_string("preset", policy.preset);
  w.strings("methods", policy.methods);
  w.strings("blockResourceTypes", policy.block_resource_types);
  w.strings("dangerousTerms", policy.dangerous_terms);
  // Absent is written as null and an empty list as [], so the two settings produce different JSON
  // and different digests.
  if (policy.document_extensions) {
    w.strings("documentExtensions", *policy.document_extensions);
  } else {
    w.key("documentExtensions").append("null");
  }
}

void write_discovery(const DiscoveryConfig& discovery, std::string& out) {
  ObjectWriter w(out);
  w.boolean("followLinks", discovery.follow_links);
  w.boolean("followGetForms", discovery.follow_get_forms);
  w.optional_string("restrictCss", discovery.restrict_css);
  w.optional_string("ignoreParams", discovery.ignore_params);
  w.number("perTemplate", discovery.per_template);
  // Declared after w, so it is destroyed first and closes perKind before w closes the outer
  // object; std::map iterates keys in sorted order, keeping the output stable for the digest.
  ObjectWriter kinds(w.key("perKind"));
  for (const auto& [kind, limit] : discovery.per_kind) kinds.number(kind, limit);
}

void write_output(const OutputConfig& output, std::string& out) {
  ObjectWriter w(out);
  w.string("html", name_of(output.html));
  w.boolean("text", output.text);
  w.boolean("headers", output.headers);
  w.string("screenshot", name_of(output.screenshot));
  w.number("maxTextBytes", output.max_text_bytes);
  w.number("maxHtmlBytes", output.max_html_bytes);
}

void write_redact(const RedactConfig& redact, std::string& out) {
  ObjectWriter w(out);
  w.strings("secrets", redact.secrets);
  w.strings("secretEnv", redact.secret_env);
  w.optional_string("sensitiveParams", redact.sensitive_params);
  w.boolean("stripQueryInHtml", redact.strip_query_in_html);
}

void write_login(const LoginConfig& login, std::string& out) {
  ObjectWriter w(out);
  w.string("url", login.url);
  {
    ObjectWriter fields(w.key("fields"));
    for (const auto& [selector, value] : login.fields) {
      if (value.kind == FieldValue::Kind::Literal) {
        // Env values are written as {"env": name}, so only the variable's name, never its value,
        // reaches the JSON and the digest.
        fields.string(selector, value.text);
      } else {
        ObjectWriter env(fields.key(selector));
        env.string("env", value.text);
      }
    }
  }
  w.optional_string("submit", login.submit);
  w.optional_string("successSelector", login.success_selector);
}

// Keys follow CrawlConfig's declaration order; each nested record is written by passing w.key(...)
// as its output, so its whole object becomes that key's value.
void write_config(const CrawlConfig& config, std::string& out) {
  ObjectWriter w(out);
  w.optional_string("name", config.name);
  w.strings("startUrls", config.start_urls);
  w.strings("allowedDomains", config.allowed_domains);
  w.optional_string("outputDir", config.output_dir);
  w.boolean("resume", config.resume);
  w.boolean("overwrite", config.overwrite);
  w.number("maxPages", config.max_pages);
  w.number("maxDepth", config.max_depth);
  w.number("maxDurationMs", config.max_duration_ms);
  w.number("concurrency", config.concurrency);
  w.number("perDomainConcurrency", config.per_domain_concurrency);
  w.number("delayMs", config.delay_ms);
  w.boolean("randomizeDelay", config.randomize_delay);
  w.boolean("obeyRobots", config.obey_robots);
  w.boolean("sitemaps", config.sitemaps);
  w.optional_string("userAgent", config.user_agent);
  w.optional_string("robotsAgent", config.robots_agent);
  w.number("pageTimeoutMs", config.page_timeout_ms);
  write_retry(config.retry, w.key("retry"));
  w.string("waitUntil", name_of(config.wait_until));
  w.number("settleMs", config.settle_ms);
  write_policy(config.policy, w.key("policy"));
  write_discovery(config.discovery, w.key("discovery"));
  write_output(config.output, w.key("output"));
  write_redact(config.redact, w.key("redact"));
  if (config.login) {
    write_login(*config.login, w.key("login"));
  } else {
    w.key("login").append("null");
  }
  w.optional_string("extract", config.extract);
  if (config.viewport) {
    // Scoped to the if block so the viewport object closes before debug is written.
    ObjectWriter viewport(w.key("viewport"));
    viewport.number("width", config.viewport->width);
    viewport.number("height", config.viewport->height);
  } else {
    w.key("viewport").append("null");
  }
  w.boolean("debug", config.debug);
  w.number("recycleTabsAfter", config.recycle_tabs_after);
}

}  // namespace

// Inverse of read_enum: the enum's underlying value is the index into its name array.
std::string_view name_of(WaitUntil value) { return kWaitUntilNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(HtmlMode value) { return kHtmlModeNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(ScreenshotMode value) { return kScreenshotNames[static_cast<std::size_t>(value)]; }

std::vector<std::string> default_methods() { return {"GET", "HEAD", "OPTIONS"}; }

// Fails with the first reading error the record reader reports, nested tables included.
std::expected<CrawlConfig, std::string> read_crawl_config(const json& value) {
  return record::read_record<CrawlConfig>(value, kCrawl);
}

// Every check runs before allowed_domains is touched, so a configuration that fails is returned
// unchanged; the first failing check's text is the result.
std::expected<void, std::string> CrawlConfig::validate() {
  if (start_urls.empty()) return std::unexpected(std::string("crawl needs at least one start URL"));
  for (const std::string& url : start_urls) {
    // origin_of yields nothing for any URL that is not http or https, so a single such start URL
    // rejects the crawl.
    if (!rules::origin_of(url)) return std::unexpected("start URL must be http(s): " + url);
  }
  if (name && !valid_crawl_name(*name)) {
    return std::unexpected(std::string("name must be 1-64 letters, digits, '.', '_' or '-'"));
  }
  // Inclusive ranges: concurrency 1..32, perDomainConcurrency 1 or more with no upper bound here.
  if (concurrency == 0 || concurrency > 32) return std::unexpected(std::string("concurrency must be 1..32"));
  if (per_domain_concurrency == 0) return std::unexpected(std::string("perDomainConcurrency must be at least 1"));
  // Inclusive bounds, so the default of 20000 passes and 999 or 25001 fail.
  if (page_timeout_ms < 1000 || page_timeout_ms > 25000) {
    return std::unexpected(std::string("pageTimeoutMs must be 1000..25000"));
  }
  if (retry.times > 10) return std::unexpected(std::string("retry.times must be 0..10"));
  // An absent preset passes; any present value other than "readOnly" fails.
  if (policy.preset && *policy.preset != "readOnly") {
    return std::unexpected(std::string("policy.preset must be 'readOnly'"));
  }
  // Only the kind names are checked here; their limits are taken as read.
  for (const auto& [kind, limit] : discovery.per_kind) {
    if (!rules::parse_route_kind(kind)) return std::unexpected("unknown route kind in perKind: " + kind);
  }
  // Read before any of them is compiled: a pattern of a few bytes takes
  // some hundred times that once read.
  std::size_t pattern_bytes = 0;
  // Sums the lengths of every pattern in the three lists, so the limit bounds their total rather
  // than any one list.
  for (const auto* list : {&policy.allow, &policy.deny, &policy.deny_requests}) {
    for (const std::string& pattern : *list) pattern_bytes += pattern.size();
  }
  if (pattern_bytes > rules::kPolicyPatternBytes) {
    return std::unexpected("policy.allow, policy.deny and policy.denyRequests hold " + std::to_string(pattern_bytes) +
                           " bytes of patterns; together they may hold at most " +
                           std::to_string(rules::kPolicyPatternBytes));
  }
  // Given domains are trimmed, stripped of every leading dot and lower-cased in place: "
  // ..Example.COM" becomes "example.com".
  if (!allowed_domains.empty()) {
    for (std::string& entry : allowed_domains) {
      std::string_view trimmed = domain::trim_white_space(entry);
      while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
      std::string normal(trimmed);
      ascii_lower_in_place(normal);
      entry = std::move(normal);
    }
  } else {
    // With no domains given, the hosts of the start URLs and the login URL form the list; URLs
    // without a host add nothing.
    for (const std::string& url : start_urls) {
      if (auto host = rules::host_of(url)) allowed_domains.push_back(std::move(*host));
    }
    if (login) {
      if (auto host = rules::host_of(login->url)) allowed_domains.push_back(std::move(*host));
    }
    // Sorting then unique drops repeats, so two start URLs on one host yield a single entry.
    std::ranges::sort(allowed_domains);
    const auto repeats = std::ranges::unique(allowed_domains);
    allowed_domains.erase(repeats.begin(), repeats.end());
  }
  return {};
}

std::string CrawlConfig::to_json() const {
  std::string out;
  write_config(*this, out);
  return out;
}

// The five run-control settings are reset to fixed values on a copy, so a resumed crawl may change
// them and keep the same digest, while changing, say, concurrency yields a new one.
std::string CrawlConfig::digest() const {
  CrawlConfig fixed = *this;
  fixed.resume = false;
  fixed.overwrite = false;
  fixed.max_pages = 0;
  fixed.max_duration_ms = 0;
  fixed.debug = false;
  const domain::Sha256Digest sum = domain::sha256(fixed.to_json());
  // Only the first 12 of SHA-256's 32 bytes are kept, giving the 24 hex digits the header
  // promises.
  return domain::to_hex(std::span(sum.data(), 12));
}

}  // namespace tovrin_mcp::crawl
