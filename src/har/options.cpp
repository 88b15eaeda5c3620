/*
 * Turns the JSON options of a HAR recording into a HarConfig, checks them and derives the Filter
 * and Sanitizer a recording works with. read_har_config hands the value to the generic record
 * reader with the kHar table. That table's "redact" entry reads a nested RedactConfig through
 * kRedact. validate() runs its checks in a fixed order and returns the first failure. Only then
 * does it build the filter and, after it, the sanitizer. The sanitizer is the only step that reads
 * the process environment, through the variables named in redact.secretEnv.
 */
#include "har/options.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "background/form.hpp"
#include "domain/record_reader.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::har {
namespace {

namespace record = domain::record;
using nlohmann::json;
using record::assign;
using record::Context;
using record::Field;
using record::Presence;
using record::Result;
using record::Table;

// Every kOptional entry below fills a std::optional member of HarConfig. Every kDefaulted entry
// fills a member that has an initializer in the struct.
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// The order must match BodyMode's enumerators (All, Text, None). read_body_mode casts an index
// into this array to the enum, and name_of indexes the array with the enum, so reordering either
// side breaks both.
constexpr std::array<std::string_view, 3> kBodyModeNames = {"all", "text", "none"};

// The result is the matched name's position. For example, "text" gives index 1, which is
// BodyMode::Text.
Result<BodyMode> read_body_mode(const json& value, Context&) {
  auto index = record::read_variant(value, kBodyModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<BodyMode>(*index);
}

// Each id is read as a u32. Whether the list is empty, or holds a 0, is left to validate().
Result<std::vector<std::uint32_t>> read_page_ids(const json& value, Context& context) {
  return record::read_list<std::uint32_t, record::read_u32>(value, context);
}

// sensitiveParams is read with read_any because it may be null, a boolean or a string. sanitizer()
// decides which of these is accepted.
constexpr Field kRedactFields[] = {
    {"headers", kDefaulted, assign<&RedactConfig::headers, record::read_string_list>},
    {"secrets", kDefaulted, assign<&RedactConfig::secrets, record::read_string_list>},
    {"secretEnv", kDefaulted, assign<&RedactConfig::secret_env, record::read_string_list>},
    {"sensitiveParams", kDefaulted, assign<&RedactConfig::sensitive_params, record::read_any>},
};
constexpr Table kRedact{"RedactConfig", kRedactFields};

constexpr Field kHarFields[] = {
    {"pages", kOptional, assign<&HarConfig::pages, read_page_ids>},
    {"all", kDefaulted, assign<&HarConfig::all, record::read_bool>},
    {"bodies", kDefaulted, assign<&HarConfig::bodies, read_body_mode>},
    {"maxBodyBytes", kDefaulted, assign<&HarConfig::max_body_bytes, record::read_u64>},
    {"websockets", kDefaulted, assign<&HarConfig::websockets, record::read_bool>},
    {"sanitize", kDefaulted, assign<&HarConfig::sanitize, record::read_bool>},
    {"redact", kDefaulted, assign<&HarConfig::redact, record::read_nested<RedactConfig, kRedact>>},
    {"urlFilter", kOptional, assign<&HarConfig::url_filter, record::read_string>},
    {"deny", kOptional, assign<&HarConfig::deny, record::read_string>},
    {"resourceTypes", kOptional, assign<&HarConfig::resource_types, record::read_string_list>},
    {"disableCache", kDefaulted, assign<&HarConfig::disable_cache, record::read_bool>},
    {"outputDir", kOptional, assign<&HarConfig::output_dir, record::read_string>},
    {"maxDurationMs", kOptional, assign<&HarConfig::max_duration_ms, record::read_u64>},
    {"name", kOptional, assign<&HarConfig::name, record::read_string>},
};
constexpr Table kHar{"HarConfig", kHarFields};

// The character ranges are ASCII only. For example, "run_1" passes, "run.1" fails on the dot, and
// "" or a 65-character name fails on length.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only for fixed texts. A message that carries a number is built with std::unexpected directly.
std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// The mode must be one of the three enumerators, since it indexes the three-element array without
// a check.
std::string_view name_of(BodyMode mode) { return kBodyModeNames[static_cast<std::size_t>(mode)]; }

std::expected<HarConfig, std::string> read_har_config(const json& value) {
  return record::read_record<HarConfig>(value, kHar);
}

// case_sensitive is set, but a pattern can still switch case off by itself, as
// kBuiltinSensitiveParams does with its leading "(?i)".
std::expected<background::Regex, std::string> regex(std::string_view pattern, std::string_view option) {
  auto compiled = background::Regex::compile(pattern, background::RegexOptions{.case_sensitive = true});
  if (!compiled) return std::unexpected("invalid " + std::string(option) + " regex: " + compiled.error());
  return std::move(*compiled);
}

// The checks run in this order: urlFilter must find a match anywhere in the URL, deny must not,
// and then the resource type is looked up. For example, with resource_types {"xhr"}, a type of
// "XHR" is lowered to "xhr" and kept. The set's entries were lowered in filter().
bool Filter::keeps(std::string_view url, std::string_view resource_type) const {
  if (url_filter && !url_filter->search(url)) return false;
  if (deny && deny->search(url)) return false;
  if (!resource_types) return true;
  if (resource_types->empty()) return false;
  return resource_types->contains(background::ascii_lower(resource_type));
}

// Checks run top to bottom, so a config with two faults reports the earlier one. Compiling the
// filter comes before the sanitizer, so a bad urlFilter regex is reported before an unset
// secretEnv variable.
std::expected<std::pair<Filter, Sanitizer>, std::string> HarConfig::validate() const {
  if (!pages && !all) return refused("pass pages: [pageId, ...] or all: true to choose what to record");
  if (pages && all) return refused("pass either pages or all: true, not both");
  // Page id 0 is refused wherever it appears. For example, pages [3, 0] fails just as [] does.
  if (pages && (pages->empty() || std::find(pages->begin(), pages->end(), 0U) != pages->end())) {
    return refused("pages must be a non-empty list of page ids");
  }
  // Only an upper bound applies here; 0 is not refused by this check.
  if (max_body_bytes > kMostMaxBodyBytes) {
    return std::unexpected("maxBodyBytes must be at most " + std::to_string(kMostMaxBodyBytes));
  }
  // An absent maxDurationMs means no limit. Only an explicit 0 is refused.
  if (max_duration_ms && *max_duration_ms == 0) return refused("maxDurationMs must be positive");
  // The system would cut the name at a NUL and write to another directory.
  if (output_dir && output_dir->find('\0') != std::string::npos) {
    return refused("outputDir must not contain a NUL byte");
  }
  // "Absolute" here means only that the text starts with '/'.
  if (output_dir && !output_dir->starts_with('/')) return refused("outputDir must be an absolute path");
  if (name && !valid_name(*name)) return refused("name must be 1-64 letters, digits, '-' or '_'");
  auto built_filter = filter();
  if (!built_filter) return std::unexpected(std::move(built_filter.error()));
  auto built_sanitizer = sanitizer();
  if (!built_sanitizer) return std::unexpected(std::move(built_sanitizer.error()));
  return std::pair{std::move(*built_filter), std::move(*built_sanitizer)};
}

// Each pattern is compiled with its option name for the error text. The resource types are lowered
// into a set, so duplicates and case variants collapse into one entry. An empty list yields an
// empty set, which keeps no request.
std::expected<Filter, std::string> HarConfig::filter() const {
  Filter out;
  if (url_filter) {
    auto compiled = regex(*url_filter, "urlFilter");
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.url_filter = std::move(*compiled);
  }
  if (deny) {
    auto compiled = regex(*deny, "deny");
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.deny = std::move(*compiled);
  }
  if (resource_types) {
    out.resource_types.emplace();
    for (const std::string& type : *resource_types) out.resource_types->insert(background::ascii_lower(type));
  }
  return out;
}

std::expected<Sanitizer, std::string> HarConfig::sanitizer() const {
  Sanitizer out;
  // The four standard headers are added only with sanitize. The names in redact.headers below are
  // added either way, in lower case.
  if (sanitize) {
    for (const std::string_view header : kStandardSecretHeaders) out.header_names.emplace(header);
  }
  for (const std::string& header : redact.headers) out.header_names.insert(background::ascii_lower(header));

  // The literal secrets are joined by the value of each redact.secretEnv variable. One unset
  // variable, or one whose value is not valid UTF-8, fails the whole sanitizer with a message
  // naming that variable.
  std::vector<std::string> secrets = redact.secrets;
  for (const std::string& variable : redact.secret_env) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || !domain::valid_utf8(value)) {
      return std::unexpected("redact.secretEnv: " + variable + " is not set in the helper's environment");
    }
    secrets.emplace_back(value);
  }

  const json& sensitive = redact.sensitive_params;
  if (sensitive.is_null() || (sensitive.is_boolean() && !sensitive.get<bool>())) {
    // No parameter pattern: a redactor only for the literal secrets, with a
    // pattern that matches no name.
    if (!secrets.empty()) {
      auto nothing = regex("$^", "sensitiveParams");
      if (!nothing) return std::unexpected(std::move(nothing.error()));
      // In this case sensitive_params stays empty and redact_urls stays false. URLs and form
      // bodies keep their parameters, and only the literal secrets are masked.
      out.redactor.emplace(std::move(secrets), std::move(*nothing), false);
    }
  } else if (sensitive.is_boolean() || sensitive.is_string()) {
    // true stands for the built-in pattern, and a string is taken as the pattern itself. Both
    // cases switch on URL redaction.
    auto compiled = regex(sensitive.is_string() ? std::string_view(sensitive.get_ref<const std::string&>())
                                                : kBuiltinSensitiveParams,
                          "sensitiveParams");
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // The compiled pattern is copied into sensitive_params before it is moved into the redactor.
    // Swapping these two lines would copy a moved-from object.
    out.sensitive_params = *compiled;
    out.redactor.emplace(std::move(secrets), std::move(*compiled), false);
    out.redact_urls = true;
  } else {
    // Numbers, arrays and objects end up here.
    return refused("redact.sensitiveParams must be a boolean or a regex string");
  }
  // Cookie masking follows sanitize alone, whatever the redact settings are.
  out.redact_cookies = sanitize;
  return out;
}

}  // namespace tovrin_mcp::har
