/*
 * Turns a URL query into name/value pairs and back through ada's URLSearchParams, and lower-cases
 * ASCII text.
 */
#include "crawl/form.hpp"

#include <ada.h>

#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

std::vector<FormPair> form_pairs(std::string_view query) {
  std::vector<FormPair> pairs;
  // An empty query or a lone "?" gives no pairs without building a parser.
  if (query.empty() || query == "?") return pairs;
  // The parser skips the one leading "?" of a search component itself.
  ada::url_search_params params(query);
  pairs.reserve(params.size());
  for (const auto& [name, value] : params) {
    FormPair& pair = pairs.emplace_back(name, value);
    // Decoded percent-escapes can form bytes that are not UTF-8; such a name or value is passed
    // through utf8_decode_replacing, so every pair holds valid UTF-8.
    if (!domain::valid_utf8(pair.first)) pair.first = domain::utf8_decode_replacing(pair.first);
    if (!domain::valid_utf8(pair.second)) pair.second = domain::utf8_decode_replacing(pair.second);
  }
  return pairs;
}

std::string form_serialize(const std::vector<FormPair>& pairs) {
  ada::url_search_params params;
  for (const auto& [name, value] : pairs) params.append(name, value);
  return params.to_string();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; bytes of multibyte UTF-8 sequences lie outside that range and stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovrin_mcp::crawl
