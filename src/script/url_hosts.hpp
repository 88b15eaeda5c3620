#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quickjs.h>

// URLs and form-encoded queries for scripts, by the URL standard's parser,
// setters and application/x-www-form-urlencoded rules. Texts come in as
// UTF-8 (the engine's strings, with unpaired surrogates replaced) and go back
// as new engine strings.
namespace tovrin_mcp::script {

inline constexpr std::size_t kUrlPartCount = 11;

// The values of the URL standard's getters href, origin ("null" when
// opaque), protocol, username, password, host, hostname, port, pathname,
// search and hash, in that order; a bare "?" or "#" gives an empty search
// or hash.
using UrlParts = std::array<std::string, kUrlPartCount>;

// `input` parsed as an absolute URL, or against `base` (itself parsed as an
// absolute URL first). Nothing when either does not parse.
[[nodiscard]] std::optional<UrlParts> parse_url(std::string_view input,
                                                std::optional<std::string_view> base = std::nullopt);

// `href` with the setter of `field` applied to `value`. "href" replaces the
// whole URL by `value` parsed as an absolute URL; for protocol, username,
// password, host, hostname, port, pathname, search and hash a value the
// setter refuses or ignores leaves the URL as it was. Nothing when `href`
// (or the new href) does not parse, or for any other field.
[[nodiscard]] std::optional<UrlParts> set_url_part(std::string_view href, std::string_view field,
                                                   std::string_view value);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The name-value pairs of an application/x-www-form-urlencoded text, in
// order: split at "&" with empty pieces dropped, each piece at its first
// "=", "+" read as a space, percent-decoded, invalid UTF-8 replaced. A
// leading "?" is part of the first name.
[[nodiscard]] FormPairs parse_form(std::string_view query);

inline constexpr std::string_view kUrlParseGlobal = "__tovrinMcpUrlParse";
inline constexpr std::string_view kUrlSetGlobal = "__tovrinMcpUrlSet";
inline constexpr std::string_view kFormParseGlobal = "__tovrinMcpFormParse";
inline constexpr std::string_view kFormSerializeGlobal = "__tovrinMcpFormSerialize";

// Installs the four URL and form globals:
// __tovrinMcpUrlParse(input, base?) and __tovrinMcpUrlSet(href, field,
// value) answer the eleven parts as a new array of strings, or undefined;
// __tovrinMcpFormParse(query) answers a new array of [name, value] arrays;
// __tovrinMcpFormSerialize(pairs) answers the form-encoded text of the inner
// arrays that hold exactly two strings, skipping any other. Failure: the
// error text.
[[nodiscard]] std::expected<void, std::string> install_url_hosts(JSContext* ctx);

}  // namespace tovrin_mcp::script
