/*
 * Parses and edits URLs and form-encoded queries with ada's url_aggregator and url_search_params,
 * for C++ callers and for scripts through four synchronous engine globals. parse and with_part
 * give an optional Url; parts_of turns it into eleven strings and parts_array into an engine array
 * of eleven strings, both through for_each_url_part so the order lives in one place. form_params
 * feeds both parse_form and the form_parse host, while form_serialize goes the other way, reading
 * engine arrays into url_search_params. The engine helpers answer std::expected so an engine
 * exception becomes a HostError, and each path frees the engine values it already made before it
 * gives up.
 */
#include "script/url_hosts.hpp"

#include <cstdint>
#include <span>

#include <ada.h>

#include "domain/utf8.hpp"
#include "script/engine.hpp"
#include "script/host.hpp"

namespace tovrin_mcp::script {

namespace {

using Url = ada::url_aggregator;

// Calls `part` with each of the eleven parts in order; the views live as
// long as `url` and the call.
template <typename Part>
void for_each_url_part(const Url& url, Part&& part) {
  part(url.get_href());
  // get_origin gives a std::string rather than a view, so it is held here; the view passed on
  // stays valid only until this function returns.
  const std::string origin = url.get_origin();
  part(std::string_view(origin));
  part(url.get_protocol());
  part(url.get_username());
  part(url.get_password());
  part(url.get_host());
  part(url.get_hostname());
  part(url.get_port());
  part(url.get_pathname());
  part(url.get_search());
  part(url.get_hash());
}

UrlParts parts_of(const Url& url) {
  UrlParts parts;
  std::size_t index = 0;
  // index runs from 0 to 10, one step per call of for_each_url_part, so a part added there needs
  // kUrlPartCount raised to match.
  for_each_url_part(url, [&](std::string_view part) { parts[index++] = std::string(part); });
  return parts;
}

std::optional<Url> parse(std::string_view input, std::optional<std::string_view> base) {
  if (!base) {
    auto url = ada::parse<Url>(input);
    if (!url) return std::nullopt;
    return std::move(*url);
  }
  const auto base_url = ada::parse<Url>(*base);
  if (!base_url) return std::nullopt;
  // The base must parse on its own first, so a bad base gives nothing even for an absolute input;
  // base_url outlives the call that points at it.
  auto url = ada::parse<Url>(input, &*base_url);
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::optional<Url> with_part(std::string_view href, std::string_view field, std::string_view value) {
  // href must parse even when field is "href", whose value then replaces the whole URL.
  auto url = parse(href, std::nullopt);
  if (!url) return std::nullopt;
  // The setters' own answers are ignored: a refused value leaves the URL as
  // it was.
  if (field == "href") return parse(value, std::nullopt);
  if (field == "protocol") {
    static_cast<void>(url->set_protocol(value));
  } else if (field == "username") {
    static_cast<void>(url->set_username(value));
  } else if (field == "password") {
    static_cast<void>(url->set_password(value));
  } else if (field == "host") {
    static_cast<void>(url->set_host(value));
  } else if (field == "hostname") {
    static_cast<void>(url->set_hostname(value));
  } else if (field == "port") {
    static_cast<void>(url->set_port(value));
  } else if (field == "pathname") {
    static_cast<void>(url->set_pathname(value));
  } else if (field == "search") {
    // set_search and set_hash give no answer to ignore, so they are called without the cast.
    url->set_search(value);
  } else if (field == "hash") {
    url->set_hash(value);
  } else {
    // Field names are matched exactly, so "Port", "origin" or any other name gives nothing.
    return std::nullopt;
  }
  return url;
}

ada::url_search_params form_params(std::string_view query) {
  // The parser drops one leading "?" of what it is given; the query's own
  // "?" belongs to its first name, so an empty piece, which the parser
  // drops, goes before it.
  if (!query.starts_with('?')) return ada::url_search_params(query);
  // Example: "?a=1" becomes "&?a=1"; the leading "&" starts an empty piece that is dropped, and
  // the first pair is name "?a" with value "1".
  std::string guarded;
  guarded.reserve(query.size() + 1);
  guarded.push_back('&');
  guarded.append(query);
  return ada::url_search_params(guarded);
}

// ---- Engine values ---------------------------------------------------------

HostError pending_error(JSContext* ctx) {
  // Only called right after an engine call has reported an exception, so the context holds one to
  // take.
  return HostError{ErrorClass::Error, caught_text(ctx)};
}

// A new engine string of valid UTF-8 text.
std::expected<JSValue, HostError> new_string(JSContext* ctx, std::string_view text) {
  JSValue value = JS_NewStringLen(ctx, text.data(), text.size());
  // The length is passed, so the view's text need not end in a NUL.
  if (JS_IsException(value)) return std::unexpected(pending_error(ctx));
  return value;
}

// A new array holding `values`, which it takes over (also on failure).
std::expected<Value, HostError> new_array(JSContext* ctx, std::span<JSValue> values) {
  JSValue array = JS_NewArrayFrom(ctx, static_cast<int>(values.size()), values.data());
  if (JS_IsException(array)) return std::unexpected(pending_error(ctx));
  return Value(ctx, array);
}

void free_all(JSContext* ctx, std::span<JSValue> values) {
  for (JSValue value : values) JS_FreeValue(ctx, value);
}

std::expected<Value, HostError> parts_array(JSContext* ctx, const Url& url) {
  // On failure only the first `made` slots hold strings, so only those are freed.
  std::array<JSValue, kUrlPartCount> values{};
  std::size_t made = 0;
  std::optional<HostError> failed;
  for_each_url_part(url, [&](std::string_view part) {
    // for_each_url_part cannot be stopped early, so after the first failure the remaining parts
    // are skipped here.
    if (failed) return;
    auto value = new_string(ctx, part);
    if (!value) {
      failed = std::move(value.error());
      return;
    }
    values[made++] = *value;
  });
  if (failed) {
    free_all(ctx, std::span(values.data(), made));
    return std::unexpected(std::move(*failed));
  }
  // On success all eleven strings pass to new_array, which owns them from there.
  return new_array(ctx, values);
}

std::expected<Value, HostError> parts_or_undefined(JSContext* ctx, const std::optional<Url>& url) {
  if (!url) return Value(ctx, JS_UNDEFINED);
  return parts_array(ctx, *url);
}

std::expected<Value, HostError> pair_array(JSContext* ctx, std::string_view name, std::string_view value) {
  std::array<JSValue, 2> values{};
  // Percent-decoded names and values may be invalid UTF-8, as from "%FF", so they are decoded with
  // replacement before new_string, which expects valid text.
  auto first = new_string(ctx, domain::utf8_decode_replacing(name));
  if (!first) return std::unexpected(std::move(first.error()));
  values[0] = *first;
  auto second = new_string(ctx, domain::utf8_decode_replacing(value));
  if (!second) {
    // new_array never saw the first string, so it is freed here by hand.
    JS_FreeValue(ctx, values[0]);
    return std::unexpected(std::move(second.error()));
  }
  values[1] = *second;
  return new_array(ctx, values);
}

// A property of `object` at `index`, or the engine's exception as an error.
std::expected<Value, HostError> element(JSContext* ctx, JSValueConst object, std::int64_t index) {
  // A missing index answers undefined, not an error; only a throwing getter gives the error path.
  JSValue value = JS_GetPropertyInt64(ctx, object, index);
  if (JS_IsException(value)) return std::unexpected(pending_error(ctx));
  return Value(ctx, value);
}

std::expected<std::int64_t, HostError> length_of(JSContext* ctx, JSValueConst array) {
  std::int64_t length = 0;
  // A negative answer means an exception is pending, whose text becomes the error.
  if (JS_GetLength(ctx, array, &length) < 0) return std::unexpected(pending_error(ctx));
  return length;
}

// ---- The host functions ----------------------------------------------------

std::expected<Value, HostError> url_parse(const HostArgs& args) {
  const auto input = args.string(0);
  if (!input) return std::unexpected(input.error());
  std::optional<std::string> base;
  // An absent or undefined base both mean no base at all.
  if (args.size() > 1 && !JS_IsUndefined(args.at(1))) {
    auto text = args.string(1);
    if (!text) return std::unexpected(std::move(text.error()));
    base = std::move(*text);
  }
  // The optional string becomes an optional view for the call; base outlives it.
  return parts_or_undefined(args.context(), parse(*input, base));
}

std::expected<Value, HostError> url_set(const HostArgs& args) {
  const auto href = args.string(0);
  if (!href) return std::unexpected(href.error());
  const auto field = args.string(1);
  if (!field) return std::unexpected(field.error());
  const auto value = args.string(2);
  if (!value) return std::unexpected(value.error());
  // Undefined comes back when href does not parse, the field is unknown, or a new href does not
  // parse.
  return parts_or_undefined(args.context(), with_part(*href, *field, *value));
}

std::expected<Value, HostError> form_parse(const HostArgs& args) {
  const auto query = args.string(0);
  if (!query) return std::unexpected(query.error());
  JSContext* ctx = args.context();
  const ada::url_search_params params = form_params(*query);
  std::vector<JSValue> pairs;
  pairs.reserve(params.size());
  // Each pair is released from its Value into the vector, which owns it until new_array takes them
  // all; on a failure free_all frees the pairs made so far.
  for (const auto& [name, value] : params) {
    auto pair = pair_array(ctx, name, value);
    if (!pair) {
      free_all(ctx, pairs);
      return std::unexpected(std::move(pair.error()));
    }
    pairs.push_back(pair->release());
  }
  return new_array(ctx, pairs);
}

std::expected<Value, HostError> form_serialize(const HostArgs& args) {
  JSContext* ctx = args.context();
  const JSValueConst pairs = args.at(0);
  // Only the outer value must be an array; inner items that are not are skipped.
  if (!JS_IsArray(pairs))
    return std::unexpected(HostError{ErrorClass::TypeError, "argument 0 is not an array"});
  const auto count = length_of(ctx, pairs);
  if (!count) return std::unexpected(count.error());
  ada::url_search_params params;
  // The length is read once; an index past a shrunken array answers undefined, which is no array
  // and is skipped.
  for (std::int64_t i = 0; i < *count; ++i) {
    const auto pair = element(ctx, pairs, i);
    if (!pair) return std::unexpected(pair.error());
    if (!JS_IsArray(pair->get())) continue;
    const auto size = length_of(ctx, pair->get());
    if (!size) return std::unexpected(size.error());
    if (*size != 2) continue;
    const auto name = element(ctx, pair->get(), 0);
    if (!name) return std::unexpected(name.error());
    const auto value = element(ctx, pair->get(), 1);
    if (!value) return std::unexpected(value.error());
    // No conversion is tried: [["a", 1]] is skipped for the number, [["a","b","c"]] already for
    // its size.
    if (!JS_IsString(name->get()) || !JS_IsString(value->get())) continue;
    const auto name_text = string_from_js(ctx, name->get());
    if (!name_text) return std::unexpected(HostError{ErrorClass::Error, name_text.error()});
    const auto value_text = string_from_js(ctx, value->get());
    if (!value_text) return std::unexpected(HostError{ErrorClass::Error, value_text.error()});
    // append keeps duplicates and order; to_string encodes by form rules, so [["a b","c&d"]] gives
    // "a+b=c%26d".
    params.append(*name_text, *value_text);
  }
  const std::string text = params.to_string();
  auto value = new_string(ctx, text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Value(ctx, *value);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view input, std::optional<std::string_view> base) {
  const auto url = parse(input, base);
  if (!url) return std::nullopt;
  return parts_of(*url);
}

std::optional<UrlParts> set_url_part(std::string_view href, std::string_view field, std::string_view value) {
  const auto url = with_part(href, field, value);
  if (!url) return std::nullopt;
  return parts_of(*url);
}

FormPairs parse_form(std::string_view query) {
  const ada::url_search_params params = form_params(query);
  FormPairs pairs;
  pairs.reserve(params.size());
  for (const auto& [name, value] : params) {
    // Decoded with replacement, as pair_array does, so C++ callers and scripts see the same text.
    pairs.emplace_back(domain::utf8_decode_replacing(name), domain::utf8_decode_replacing(value));
  }
  return pairs;
}

std::expected<void, std::string> install_url_hosts(JSContext* ctx) {
  // Each entry gives the global's name, its function length and its host.
  const std::array<std::tuple<std::string_view, int, SyncValueHost>, 4> hosts{{
      {kUrlParseGlobal, 2, &url_parse},
      {kUrlSetGlobal, 3, &url_set},
      {kFormParseGlobal, 1, &form_parse},
      {kFormSerializeGlobal, 1, &form_serialize},
  }};
  for (const auto& [name, length, host] : hosts) {
    // Stops at the first failure; globals installed before it stay in place.
    if (auto installed = install_sync_value(ctx, name, length, host); !installed) return installed;
  }
  return {};
}

}  // namespace tovrin_mcp::script
