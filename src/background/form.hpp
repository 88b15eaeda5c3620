#pragma once

// Query text in the application/x-www-form-urlencoded form of the WHATWG URL
// standard, as the crawl rules and the redactor read and write it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_mcp::background {

using FormPair = std::pair<std::string, std::string>;

// The pairs of a query, in order: split at "&" (empty pieces dropped), name
// and value split at the first "=", "+" read as a space, percent escapes
// decoded and the bytes read as UTF-8 (ill-formed parts become U+FFFD). One
// leading "?" (a URL's search component) is skipped.
[[nodiscard]] std::vector<FormPair> form_pairs(std::string_view query);

// "name=value" pairs joined by "&" (the "=" also for an empty value): a space
// becomes "+", and every byte but ASCII letters, digits, "*", "-", "." and "_"
// a percent escape with upper-case hex.
[[nodiscard]] std::string form_serialize(const std::vector<FormPair>& pairs);
// The same text added to the end of `out`.
void append_form(const std::vector<FormPair>& pairs, std::string& out);

// A copy with "A".."Z" mapped to "a".."z" and every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The same, in place.
void ascii_lower_in_place(std::string& text);

}  // namespace tovrin_mcp::background
