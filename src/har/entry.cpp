/*
 * Builds HAR entries from finished request hops and completes them once a body outcome is known.
 * build_entry reads the hop's CDP request and response objects and prefers the raw headers of
 * ExtraInfo records when given. From them it works out status, sizes, cookies, post data, redirect
 * target and phase timings, and returns a Done holding the entry plus what a body fetch needs.
 * Done::into_entry then attaches the body or a remark about it and applies the Sanitizer in order:
 * header and cookie values, then URL redaction with the query list rebuilt, form fields and
 * URL-valued headers, and last the redactor over the whole entry. Fields are read leniently: a
 * missing or mistyped field gives a default, never a failure.
 */
#include "har/entry.hpp"

#include <ada.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "background/form.hpp"
#include "domain/compact_json.hpp"
#include "domain/timestamp.hpp"
#include "domain/utf8.hpp"
#include "har/fields.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;

// A static null returned by reference from member_or_null, so the reference stays valid after the
// call.
const json kNull;

using fields::member;
using fields::non_negative_integer;
using fields::number_at;
using fields::string_at;
using fields::text_at;

const json& member_or_null(const json& object, std::string_view key) {
  const json* found = member(object, key);
  return found == nullptr ? kNull : *found;
}

bool true_at(const json& object, std::string_view key) { return fields::bool_at(object, key).value_or(false); }

// Only A to Z are folded; every other byte, UTF-8 included, must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// ---- Building ----------------------------------------------------------------

json name_value(json name, json value) {
  json pair(json::value_t::object);
  pair.emplace("name", std::move(name));
  pair.emplace("value", std::move(value));
  return pair;
}

// Rounds to thousandths: 12.34567 becomes 12.346.
double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

// The "value" of the first header whose "name" is `name` in any letter case:
// the header's string, "" when its value is no string; nothing without one.
std::optional<std::string> header_value(const json& headers, std::string_view name) {
  // `headers` is a list of {name, value} objects; the first match wins, so of two Location headers
  // only the first is used.
  for (const json& header : headers) {
    const std::string* header_name = string_at(header, "name");
    if (header_name == nullptr || !equal_ignoring_ascii_case(*header_name, name)) continue;
    const std::string* value = string_at(header, "value");
    return value == nullptr ? std::string() : *value;
  }
  return std::nullopt;
}

// Maps "h2" to "HTTP/2.0" and "h3" or "quic" to "HTTP/3.0", and upper-cases "http/1.1" to
// "HTTP/1.1". Any other protocol is returned lower-cased, and an absent one gives "".
std::string http_version(const json& response) {
  const std::string* protocol = string_at(response, "protocol");
  if (protocol == nullptr || protocol->empty()) return {};
  std::string lowered = background::ascii_lower(*protocol);
  if (lowered == "h2" || lowered == "http/2" || lowered == "http/2.0") return "HTTP/2.0";
  if (lowered == "h3" || lowered == "quic" || lowered == "http/3") return "HTTP/3.0";
  if (lowered.size() >= 5 && lowered.starts_with("http/")) {
    for (char& c : lowered) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return lowered;
}

// Splits `text` at every `separator` and hands each piece to `each`.
template <class Each>
void split_each(std::string_view text, char separator, Each&& each) {
  // Empty text yields one empty piece, and "a;;b" yields "a", "" and "b"; callers skip empty names
  // themselves.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

// A piece split at its first "=": the whole piece and "" without one.
std::pair<std::string_view, std::string_view> split_at_equals(std::string_view piece) {
  // Splits at the first "=" only, so "a=b=c" gives "a" and "b=c".
  const std::size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return {piece, {}};
  return {piece.substr(0, equals), piece.substr(equals + 1)};
}

// Calls `each` with the value of every header whose "name" is `name` in
// any letter case and whose "value" is a string.
template <class Each>
void each_header_value(const json& headers, std::string_view name, Each&& each) {
  for (const json& header : headers) {
    const std::string* header_name = string_at(header, "name");
    if (header_name == nullptr || !equal_ignoring_ascii_case(*header_name, name)) continue;
    if (const std::string* value = string_at(header, "value")) each(*value);
  }
}

// Every Cookie header is split at ";": "a=1; b" gives a with "1" and b with "", and a piece such
// as "=x" without a name is skipped.
json request_cookies(const json& headers) {
  json cookies = json::array();
  each_header_value(headers, "cookie", [&](const std::string& value) {
    split_each(value, ';', [&](std::string_view piece) {
      const auto [cookie_name, cookie_value] = split_at_equals(domain::trim_white_space(piece));
      if (cookie_name.empty()) return;
      cookies.push_back(name_value(std::string(cookie_name), std::string(cookie_value)));
    });
  });
  return cookies;
}

// The first piece is the cookie itself and the rest are attributes. When the first piece has no
// name, the whole line gives nothing. Attributes other than the six named below, such as Max-Age,
// are dropped.
std::optional<json> set_cookie(std::string_view line) {
  std::optional<json> cookie;
  bool first = true;
  split_each(line, ';', [&](std::string_view piece) {
    if (first) {
      first = false;
      const auto [name, value] = split_at_equals(domain::trim_white_space(piece));
      if (name.empty()) return;
      cookie = name_value(std::string(domain::trim_white_space(name)), std::string(domain::trim_white_space(value)));
      return;
    }
    if (!cookie) return;
    const auto [key, value] = split_at_equals(domain::trim_white_space(piece));
    if (key.empty()) return;
    const std::string lowered = background::ascii_lower(key);
    if (lowered == "path") {
      (*cookie)["path"] = std::string(value);
    } else if (lowered == "domain") {
      (*cookie)["domain"] = std::string(value);
    } else if (lowered == "expires") {
      (*cookie)["expires"] = std::string(value);
    } else if (lowered == "samesite") {
      (*cookie)["sameSite"] = std::string(value);
    } else if (lowered == "secure") {
      (*cookie)["secure"] = true;
    } else if (lowered == "httponly") {
      (*cookie)["httpOnly"] = true;
    }
  });
  return cookie;
}

json response_cookies(const json& headers) {
  json cookies = json::array();
  each_header_value(headers, "set-cookie", [&](const std::string& value) {
    if (auto cookie = set_cookie(value)) cookies.push_back(std::move(*cookie));
  });
  return cookies;
}

// Standard base64 with its padding, appended to `out`; false when the text
// is not that.
bool append_base64_decoded(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  // Room for the decoded upper bound plus 3; for example, 8 characters leave room for 9 bytes. On
  // failure `out` is cut back to its old size, so no partial bytes stay.
  out.resize(start + text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  const bool ok = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + start), out.size() - start,
                                    text.data(), text.size(), nullptr, &length, &end,
                                    sodium_base64_VARIANT_ORIGINAL) == 0 &&
                  end == text.data() + text.size();
  out.resize(ok ? start + length : start);
  return ok;
}

// A "postData" string is used as given. Otherwise the base64 "bytes" of each entry are joined,
// skipping entries without them, and one undecodable piece or a result that is not UTF-8 gives no
// text, so the entry then has no postData.
std::optional<std::string> post_data_text(const json& request) {
  if (const std::string* text = string_at(request, "postData")) return *text;
  const json* entries = member(request, "postDataEntries");
  if (entries == nullptr || !entries->is_array()) return std::nullopt;
  std::string text;
  for (const json& element : *entries) {
    const std::string* bytes = string_at(element, "bytes");
    if (bytes == nullptr) continue;
    if (!append_base64_decoded(*bytes, text)) return std::nullopt;
  }
  if (!domain::valid_utf8(text)) return std::nullopt;
  return text;
}

json form_params(std::string_view text) {
  json params = json::array();
  // The pairs of a form body; the reader skips one "?" as a URL's query
  // would have it, so a body that starts with one keeps it.
  std::string prefixed;
  if (text.starts_with('?')) {
    prefixed = "?";
    prefixed.append(text);
    text = prefixed;
  }
  for (auto& [name, value] : background::form_pairs(text)) params.push_back(name_value(std::move(name), std::move(value)));
  return params;
}

constexpr std::string_view kFormUrlencoded = "application/x-www-form-urlencoded";

// NaN, zero and negatives give 0, values of 2^64 or more saturate, and fractions are truncated.
std::uint64_t truncate_to_u64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

struct Timings {
  json timings;
  double time = 0.0;
};

// Without a timing whose requestTime is positive, the whole span is counted as "blocked" and the
// other phases are unknown (-1) or 0: a timestamp of 10.0 ending at 10.25 gives blocked 250 and
// time 250.
Timings timings_of(const Hop& hop) {
  const double end = hop.end_timestamp.value_or(hop.timestamp);
  // A response served from the memory cache carries the timing of the
  // request that first fetched it: the hit's own times are its events'.
  const json* timing = hop.response && !hop.from_cache ? member(*hop.response, "timing") : nullptr;
  const std::optional<double> request_time = timing != nullptr ? number_at(*timing, "requestTime") : std::nullopt;
  if (!request_time || !(*request_time > 0)) {
    const double blocked = round3(std::max((end - hop.timestamp) * 1000.0, 0.0));
    json timings(json::value_t::object);
    timings.emplace("blocked", blocked);
    timings.emplace("dns", -1);
    timings.emplace("ssl", -1);
    timings.emplace("connect", -1);
    timings.emplace("send", 0);
    timings.emplace("wait", 0);
    timings.emplace("receive", 0);
    timings.emplace("_blocked_queueing", -1);
    return {std::move(timings), blocked};
  }
  const auto at = [&](std::string_view key) { return number_at(*timing, key).value_or(-1.0); };
  const double rt = *request_time;
  // Queueing is the gap in ms between the hop's own timestamp and the timing's requestTime, both
  // in seconds, and never below 0.
  const double queue = std::max((rt - hop.timestamp) * 1000.0, 0.0);
  double first = std::numeric_limits<double>::infinity();
  // The phase values are ms offsets from requestTime, with negative meaning unknown; blocking runs
  // until the earliest known start among dns, connect and send, or 0 when none is known.
  for (const double start : {at("dnsStart"), at("connectStart"), at("sendStart")}) {
    if (start >= 0) first = std::min(first, start);
  }
  if (std::isinf(first)) first = 0.0;
  // For example, queue 5 and dnsStart 2 give blocked 7.
  const double blocked = queue + first;
  const auto span = [&](std::string_view from, std::string_view to) {
    const double a = at(from);
    const double b = at(to);
    return a >= 0 && b >= 0 ? b - a : -1.0;
  };
  const double dns = span("dnsStart", "dnsEnd");
  const double ssl = span("sslStart", "sslEnd");
  const double connect = span("connectStart", "connectEnd");
  const double send_start = std::max(at("sendStart"), 0.0);
  const double send_end = std::max(at("sendEnd"), 0.0);
  const double send = std::max(send_end - send_start, 0.0);
  // Header arrival is held no earlier than the end of sending, so `wait` is never negative.
  const double headers_end = std::max(at("receiveHeadersEnd"), send_end);
  const double wait = headers_end - send_end;
  // The total ms from requestTime to the end, less the time until headers arrived: requestTime
  // 10.0, end 10.5 and receiveHeadersEnd 300 give receive 200.
  const double receive = std::max((end - rt) * 1000.0 - headers_end, 0.0);
  json timings(json::value_t::object);
  timings.emplace("blocked", round3(blocked));
  timings.emplace("dns", round3(dns));
  timings.emplace("ssl", round3(ssl));
  timings.emplace("connect", round3(connect));
  timings.emplace("send", round3(send));
  timings.emplace("wait", round3(wait));
  timings.emplace("receive", round3(receive));
  timings.emplace("_blocked_queueing", round3(queue));
  return {std::move(timings),
          round3(blocked + std::max(dns, 0.0) + std::max(connect, 0.0) + send + wait + receive)};
}

// The "_tovrin" object of an entry, made an object first when it is not one.
json& tovrin_of(json& entry) {
  json& remarks = entry["_tovrin"];
  if (!remarks.is_object()) remarks = json::object();
  return remarks;
}

// With a parameter pattern in force: a form body's fields whose names match
// get the marker, and the text is written again from the fields when any did.
void mask_form_body(json& request, const Sanitizer& sanitizer) {
  // Only the "params" of postData are masked, and the text is rebuilt from all pairs only when at
  // least one name matched, so an unmatched body keeps its text unchanged.
  const auto post = request.find("postData");
  if (post == request.end() || !post->is_object()) return;
  const auto params = post->find("params");
  if (params == post->end() || !params->is_array()) return;
  bool masked = false;
  std::vector<background::FormPair> pairs;
  pairs.reserve(params->size());
  for (json& param : *params) {
    const std::string_view name = text_at(param, "name");
    // Called only when sensitive_params is set, as into_entry checks before calling.
    if (sanitizer.sensitive_params->search(name)) {
      param["value"] = background::kRedacted;
      masked = true;
    }
    pairs.emplace_back(std::string(name), std::string(text_at(param, "value")));
  }
  if (masked) (*post)["text"] = background::form_serialize(pairs);
}

// Header values that are URLs: "referer" and "location".
void mask_header_urls(json& side, const background::Redactor& redactor) {
  const auto headers = side.find("headers");
  if (headers == side.end() || !headers->is_array()) return;
  for (json& header : *headers) {
    const std::string_view name = text_at(header, "name");
    if (!equal_ignoring_ascii_case(name, "referer") && !equal_ignoring_ascii_case(name, "location")) continue;
    const auto value = header.find("value");
    // Empty and non-string values are left alone.
    if (value == header.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
    *value = redactor.url(value->get_ref<const std::string&>());
  }
}

// The ":path" pseudo-header of HTTP/2 and HTTP/3 requests carries the URL's
// query: its query is masked as the URL's is, the path before it kept.
void mask_path_header(json& request, const background::Redactor& redactor) {
  static constexpr std::string_view kBase = "http://path.invalid/";
  const auto headers = request.find("headers");
  if (headers == request.end() || !headers->is_array()) return;
  for (json& header : *headers) {
    // The name is compared exactly, with no case folding.
    if (text_at(header, "name") != ":path") continue;
    const auto value = header.find("value");
    if (value == header.end() || !value->is_string()) continue;
    const std::string& path = value->get_ref<const std::string&>();
    const auto query = path.find('?');
    if (query == std::string::npos) continue;
    std::string url(kBase);
    url.append(path, query, std::string::npos);
    const std::string masked = redactor.url(url);
    // A query that does not read as part of a URL keeps only the literal
    // secrets' masking, which every string gets.
    if (!masked.starts_with(kBase)) continue;
    *value = path.substr(0, query) + masked.substr(kBase.size());
  }
}

void redact_url_member(json& object, std::string_view key, const background::Redactor& redactor) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return;
  *found = redactor.url(found->get_ref<const std::string&>());
}

// Header values are masked when the lower-cased name is in header_names, and cookie values get the
// marker while their names stay.
void mask_side(json& side, const Sanitizer& sanitizer) {
  if (!side.is_object()) return;
  if (!sanitizer.header_names.empty()) {
    const auto headers = side.find("headers");
    if (headers != side.end() && headers->is_array()) {
      std::string lowered;
      for (json& header : *headers) {
        lowered = text_at(header, "name");
        background::ascii_lower_in_place(lowered);
        if (sanitizer.header_names.contains(lowered) && header.is_object()) header["value"] = background::kRedacted;
      }
    }
  }
  if (sanitizer.redact_cookies) {
    const auto cookies = side.find("cookies");
    if (cookies != side.end() && cookies->is_array()) {
      for (json& cookie : *cookies) {
        if (cookie.is_object()) cookie["value"] = background::kRedacted;
      }
    }
  }
}

}  // namespace

// Substring tests on the lower-cased type: "application/json; charset=utf-8" and "image/svg+xml"
// count as text, "image/png" does not.
bool is_text_mime(std::string_view mime) {
  const std::string lowered = background::ascii_lower(mime);
  if (lowered.size() >= 5 && lowered.starts_with("text/")) return true;
  for (const std::string_view word :
       {"json", "javascript", "ecmascript", "xml", "css", "svg", "x-www-form-urlencoded", "graphql"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// Turns a CDP headers object into a {name, value} list. A value holding several lines becomes one
// entry per line, as with two Set-Cookie lines, and a non-string value is written as compact JSON
// first.
json header_list(const json& headers) {
  json list = json::array();
  if (!headers.is_object()) return list;
  std::string rendered;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string_view text;
    if (it.value().is_string()) {
      text = it.value().get_ref<const std::string&>();
    } else {
      rendered = domain::compact_json(it.value());
      text = rendered;
    }
    split_each(text, '\n', [&](std::string_view piece) { list.push_back(name_value(it.key(), std::string(piece))); });
  }
  return list;
}

// "orderedHeaders" wins and is copied in its order with names and values as given, nulls included;
// otherwise the "headers" object is used. Nothing is returned when neither is present, so the
// caller falls back to the hop's own headers.
std::optional<json> extra_headers(const json* extra_info) {
  if (extra_info == nullptr) return std::nullopt;
  const json* ordered = member(*extra_info, "orderedHeaders");
  if (ordered != nullptr && ordered->is_array()) {
    json list = json::array();
    for (const json& header : *ordered) {
      list.push_back(name_value(member_or_null(header, "name"), member_or_null(header, "value")));
    }
    return list;
  }
  const json* headers = member(*extra_info, "headers");
  if (headers != nullptr && headers->is_object()) return header_list(*headers);
  return std::nullopt;
}

// An unparsable URL gives an empty list; otherwise the fields of its search part are listed in
// order.
json query_string(std::string_view url) {
  json pairs = json::array();
  const auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return pairs;
  for (auto& [name, value] : background::form_pairs(parsed->get_search())) {
    pairs.push_back(name_value(std::move(name), std::move(value)));
  }
  return pairs;
}

// Only a header named exactly "cookie" is split, into one header per crumb with leading spaces
// dropped and empty crumbs skipped; all others are copied as they are.
json wire_framing(const json& headers) {
  json framed = json::array();
  for (const json& header : headers) {
    const std::string* name = string_at(header, "name");
    if (name == nullptr || *name != "cookie") {
      framed.push_back(header);
      continue;
    }
    split_each(text_at(header, "value"), ';', [&](std::string_view crumb) {
      const std::size_t start = crumb.find_first_not_of(' ');
      if (start == std::string_view::npos) return;
      framed.push_back(name_value("cookie", std::string(crumb.substr(start))));
    });
  }
  return framed;
}

Done build_entry(Hop hop, const json* request_extra, const json* response_extra) {
  static const json kEmptyObject = json::object();
  const json& rq = hop.request;
  const json& rs = hop.response ? *hop.response : kEmptyObject;

  std::string url;
  if (const std::string* text = string_at(rq, "url")) url = *text;
  // The fragment is kept apart in the request object and appended here to make the full URL.
  if (const std::string* fragment = string_at(rq, "urlFragment")) url += *fragment;

  json request_headers;
  if (auto extra = extra_headers(request_extra)) {
    request_headers = std::move(*extra);
  } else {
    request_headers = header_list(member_or_null(rq, "headers"));
  }
  json response_headers;
  if (auto extra = extra_headers(response_extra)) {
    response_headers = std::move(*extra);
  } else {
    response_headers = header_list(member_or_null(rs, "headers"));
  }

  std::uint64_t status = 0;
  // The status comes from the response, else from the response ExtraInfo's statusCode, else it is
  // 0.
  if (auto given = non_negative_integer(member(rs, "status"))) {
    status = *given;
  } else if (response_extra != nullptr) {
    status = non_negative_integer(member(*response_extra, "statusCode")).value_or(0);
  }

  // The size stays -1 unless a raw header text is known, and the ExtraInfo text wins over the
  // response's own.
  std::int64_t headers_size = -1;
  if (const std::string* text = response_extra != nullptr ? string_at(*response_extra, "headersText") : nullptr) {
    headers_size = static_cast<std::int64_t>(text->size());
  } else if (const std::string* own = string_at(rs, "headersText")) {
    headers_size = static_cast<std::int64_t>(own->size());
  }

  const std::string version = http_version(rs);
  // For HTTP/2 and HTTP/3 with ordered raw headers, Cookie crumbs become separate headers. A
  // ":status" pseudo-header is put first when missing and the code is not 0, so 200 gives
  // {":status", "200"}.
  if (version == "HTTP/2.0" || version == "HTTP/3.0") {
    const json* ordered = request_extra != nullptr ? member(*request_extra, "orderedHeaders") : nullptr;
    if (ordered != nullptr && ordered->is_array()) request_headers = wire_framing(request_headers);
    const json* response_ordered = response_extra != nullptr ? member(*response_extra, "orderedHeaders") : nullptr;
    if (response_ordered != nullptr && response_ordered->is_array()) {
      const std::uint64_t code = non_negative_integer(member(*response_extra, "statusCode")).value_or(status);
      const bool has_status = !response_headers.empty() && response_headers.front().is_object() &&
                              text_at(response_headers.front(), "name") == ":status";
      if (code != 0 && !has_status) {
        response_headers.insert(response_headers.begin(), name_value(":status", std::to_string(code)));
      }
    }
  }

  const std::string* given_mime = string_at(rs, "mimeType");
  std::string mime = given_mime != nullptr ? *given_mime : std::string("x-unknown");

  // The hop's own encoded length is used when set, else the response's, else 0.
  const double encoded = hop.encoded_data_length ? *hop.encoded_data_length
                                                 : number_at(rs, "encodedDataLength").value_or(0.0);
  const std::uint64_t transfer = truncate_to_u64(encoded);

  const bool disk_cache = true_at(rs, "fromDiskCache");
  std::int64_t body_size = -1;
  // Cache hits count a body size of 0. A finished hop with a known header size gets transfer less
  // headers, floored at 0, so 5300 and 300 give 5000; otherwise the size is -1.
  if (hop.from_cache || disk_cache) {
    body_size = 0;
  } else if (headers_size >= 0 && hop.finished) {
    const std::uint64_t headers = static_cast<std::uint64_t>(headers_size);
    body_size = transfer > headers ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         transfer - headers, std::numeric_limits<std::int64_t>::max()))
                                   : 0;
  }

  std::string redirect_url;
  // The hop's redirect target wins over a Location header in the final response headers.
  if (hop.redirect_url) {
    redirect_url = *hop.redirect_url;
  } else if (auto location = header_value(response_headers, "location")) {
    redirect_url = std::move(*location);
  }

  Timings timing = timings_of(hop);

  // The request.
  json request(json::value_t::object);
  const std::string* method = string_at(rq, "method");
  request.emplace("method", method != nullptr ? *method : std::string("GET"));
  request.emplace("httpVersion", version);
  request.emplace("queryString", query_string(url));
  request.emplace("cookies", request_cookies(request_headers));
  request.emplace("headersSize", -1);
  std::uint64_t request_body_size = 0;
  // bodySize is the byte length of the decoded text. The prefix match ignores case, so
  // "application/x-www-form-urlencoded; charset=UTF-8" also gets params.
  if (auto text = post_data_text(rq)) {
    request_body_size = text->size();
    std::string content_type = header_value(request_headers, "content-type").value_or(std::string());
    json post(json::value_t::object);
    if (starts_with_ignoring_ascii_case(content_type, kFormUrlencoded)) post.emplace("params", form_params(*text));
    post.emplace("mimeType", std::move(content_type));
    post.emplace("text", std::move(*text));
    request.emplace("postData", std::move(post));
  }
  request.emplace("bodySize", request_body_size);
  request.emplace("url", std::move(url));

  // The response.
  json response(json::value_t::object);
  response.emplace("status", status);
  const std::string* status_text = string_at(rs, "statusText");
  response.emplace("statusText", status_text != nullptr ? *status_text : std::string());
  response.emplace("httpVersion", version);
  response.emplace("cookies", response_cookies(response_headers));
  json content(json::value_t::object);
  content.emplace("size", hop.data_length);
  content.emplace("mimeType", mime);
  response.emplace("content", std::move(content));
  response.emplace("redirectURL", std::move(redirect_url));
  response.emplace("headersSize", headers_size);
  response.emplace("bodySize", body_size);
  response.emplace("_transferSize", transfer);
  if (true_at(rs, "fromServiceWorker")) response.emplace("_fetchedViaServiceWorker", true);
  // A canceled hop that has an error text reports "net::ERR_ABORTED" in its place.
  if (hop.error_text) response.emplace("_error", hop.canceled ? std::string("net::ERR_ABORTED") : *hop.error_text);
  // The header lists are moved in only here because cookies, content type and redirect target were
  // read from them above.
  request.emplace("headers", std::move(request_headers));
  response.emplace("headers", std::move(response_headers));

  // The entry.
  json entry(json::value_t::object);
  // Wall seconds are rounded to whole ms, so 1.2345678 gives 1235; a negative or NaN time becomes
  // 0.
  const double rounded_ms = std::round(hop.wall_time * 1000.0);
  entry.emplace("startedDateTime", domain::utc_timestamp_from_unix_ms(truncate_to_u64(rounded_ms)));
  entry.emplace("time", timing.time);
  entry.emplace("request", std::move(request));
  entry.emplace("response", std::move(response));
  entry.emplace("cache", json::object());
  entry.emplace("timings", std::move(timing.timings));
  if (const std::string* address = string_at(rs, "remoteIPAddress")) {
    // Brackets are stripped from both ends, so "[::1]" gives "::1", and an address of brackets
    // only gives "".
    const std::size_t first = address->find_first_not_of("[]");
    const std::size_t last = address->find_last_not_of("[]");
    entry.emplace("serverIPAddress",
                  first == std::string::npos ? std::string() : address->substr(first, last - first + 1));
  }
  // A connection id of 0 is left out.
  if (auto connection = non_negative_integer(member(rs, "connectionId")); connection && *connection != 0) {
    entry.emplace("connection", std::to_string(*connection));
  }
  if (hop.page_ref) entry.emplace("pageref", *hop.page_ref);
  entry.emplace("_resourceType", background::ascii_lower(hop.resource_type));
  entry.emplace("_priority", member_or_null(rq, "initialPriority"));
  if (hop.from_cache) {
    entry.emplace("_fromCache", "memory");
  } else if (disk_cache) {
    entry.emplace("_fromCache", "disk");
  }
  std::uint64_t dropped_frames = 0;
  if (hop.websocket) {
    dropped_frames = hop.websocket->dropped;
    entry.emplace("_webSocketMessages", std::move(hop.websocket->messages));
  }
  if (dropped_frames > 0) tovrin_of(entry)["webSocketMessagesDropped"] = dropped_frames;
  if (hop.blocked_reason) tovrin_of(entry)["blockedReason"] = *hop.blocked_reason;
  if (!hop.finished) tovrin_of(entry)["incomplete"] = true;

  Done done;
  // Only a finished hop that is not a redirect, error or WebSocket carries a body session in its
  // Done.
  if (hop.finished && !hop.redirect_url && !hop.error_text && !hop.websocket) done.body_session = hop.body_session;
  // The decoded data length, or the transfer size when that is 0.
  done.size = hop.data_length != 0 ? hop.data_length : transfer;
  done.started_ms = hop.wall_time * 1000.0;
  done.mime_type = std::move(mime);
  done.request_id = std::move(hop.request_id);
  entry.emplace("_initiator", std::move(hop.initiator));
  done.entry = std::move(entry);
  return done;
}

// Counts whole four-character groups less their padding, so "aGk=" gives 3 - 1 = 2; characters
// past the last whole group are ignored.
std::uint64_t decoded_body_bytes(std::string_view body, bool base64) {
  if (!base64) return body.size();
  const std::size_t whole = body.size() / 4 * 4;
  std::uint64_t padding = 0;
  if (whole >= 4 && body[whole - 1] == '=') ++padding;
  if (whole >= 4 && body[whole - 2] == '=') ++padding;
  return whole / 4 * 3 - padding;
}

// Called on an rvalue, so the Done's entry is moved out and cannot be used again.
json Done::into_entry(BodyOutcome body, const Sanitizer& sanitizer) && {
  json out = std::move(entry);
  switch (body.kind) {
    case BodyOutcome::Kind::None:
      break;
    case BodyOutcome::Kind::Text:
    case BodyOutcome::Kind::Base64: {
      json& content = out["response"]["content"];
      const auto known = non_negative_integer(member(content, "size"));
      const bool base64 = body.kind == BodyOutcome::Kind::Base64;
      // The decoded body size replaces content.size only when that is absent or 0.
      if (!known || *known == 0) content["size"] = decoded_body_bytes(body.text, base64);
      content["text"] = std::move(body.text);
      if (base64) content["encoding"] = "base64";
      break;
    }
    case BodyOutcome::Kind::Skipped:
      tovrin_of(out)["bodySkipped"] = std::move(body.text);
      break;
    case BodyOutcome::Kind::Failed:
      tovrin_of(out)["bodyError"] = std::move(body.text);
      break;
  }

  json& request = out["request"];
  json& response = out["response"];
  // Masking runs after the body is attached. The redactor pass at the end covers the body text
  // too, while header and cookie masking only touch their own lists.
  mask_side(request, sanitizer);
  mask_side(response, sanitizer);

  if (sanitizer.redactor) {
    const background::Redactor& redactor = *sanitizer.redactor;
    if (sanitizer.redact_urls) {
      if (request.is_object()) {
        redact_url_member(request, "url", redactor);
        // The query list is rebuilt from the redacted URL so that it matches it.
        request["queryString"] = query_string(text_at(request, "url"));
        if (sanitizer.sensitive_params) mask_form_body(request, sanitizer);
        mask_header_urls(request, redactor);
        mask_path_header(request, redactor);
      }
      if (response.is_object()) {
        redact_url_member(response, "redirectURL", redactor);
        mask_header_urls(response, redactor);
      }
    }
    // The whole entry goes through the redactor last, after the URL-specific masking above.
    redactor.json(out);
  }
  return out;
}

}  // namespace tovrin_mcp::har
