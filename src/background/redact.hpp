#pragma once

// Masks secrets in everything the crawler writes and in HAR recordings: plain
// text, URLs, HTML documents and JSON values. Every removed piece becomes
// "[REDACTED]". A Redactor is built once and used read-only from any number
// of threads. The built-in patterns are compiled once per process, on the
// first Redactor, and shared by all.
//
// What it knows:
// - literal secrets: exact texts that must never appear;
// - the sensitive-parameter pattern: names of query parameters and form
//   fields whose values are secret (the caller compiles it);
// - built-in patterns for HTML and script text: password inputs, attribute
//   values, URL attributes, quoted key-value pairs and query parameters with
//   secret-looking names.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "background/regex.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::background {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  // Secrets of 2 bytes or less are dropped; the rest are tried longest first
  // (equal lengths in the given order), so a secret holding a shorter one is
  // replaced whole.
  Redactor(std::vector<std::string> secrets, Regex sensitive_params, bool strip_query_in_html);

  // Every occurrence of every literal secret replaced (exact bytes).
  [[nodiscard]] std::string text(std::string_view text) const;
  // A URL with the values of sensitive query parameters masked (the query is
  // re-encoded as form-urlencoded text), the password removed, then text().
  // A text that does not parse gets text() alone.
  [[nodiscard]] std::string url(std::string_view url) const;
  // An HTML document after five passes: sensitive input, meta, textarea and
  // button tags get their value and content attributes masked; URL
  // attributes lose secret-looking query values (or their whole query and
  // fragment when stripping); quoted key-value pairs and query parameters
  // with secret-looking names are masked; then text(). Bytes that are not
  // UTF-8 are read as U+FFFD first.
  [[nodiscard]] std::string html(std::string_view html) const;
  // Every string of the value, at any depth, replaced by text() of it; keys,
  // numbers, booleans and null stay.
  void json(nlohmann::json& value) const;

  [[nodiscard]] const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  struct Patterns;
  [[nodiscard]] static std::shared_ptr<const Patterns> shared_patterns();
  [[nodiscard]] std::string replace_secrets(std::string_view text) const;
  std::vector<std::string> secrets_;
  Regex sensitive_;
  std::shared_ptr<const Patterns> patterns_;
  bool strip_query_in_html_ = false;
};

}  // namespace tovrin_mcp::background
