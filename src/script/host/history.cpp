/*
 * Checks the arguments of browser.history calls, builds the browser client's request types, and
 * sends them through the broker. Arguments are parsed by removing each known key from the object
 * with take, so any key still left afterwards is unknown and the call is refused with leftover.
 * The deleteUrl and preview requests are also run through the client's encoder here, so its
 * refusals come back as argument errors before anything is sent. The two deletions wrap their
 * sends in CountedDispatch, each on its own run counter, and finish in deletion_outcome. Search
 * and preview failures use broker_error_text instead and are not recorded with the run.
 */
#include "script/host/history.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "browser/wire/history.hpp"
#include "script/host/args.hpp"
#include "script/host/counted_dispatch.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

// Used when maxResults is absent; search also falls back to it when the value is not a
// non-negative integer.
constexpr std::uint16_t kDefaultMaxResults = 100;
constexpr std::string_view kSearchMaxResults = "browser.history.search maxResults must be 1..=1000";
constexpr std::string_view kPreviewMaxResults = "browser.history.previewDeleteRange maxResults must be 1..=100";
constexpr std::string_view kPreviewRange =
    "browser.history.previewDeleteRange requires finite integer Unix milliseconds 0..8640000000000000 with "
    "startTime < endTime and maxResults 1..=100";
constexpr std::string_view kUrlString = "browser.history.deleteUrl requires a URL string";
constexpr std::string_view kCanonicalUrl = "browser.history.deleteUrl requires a canonical http or https URL";
constexpr std::string_view kToken = "browser.history.deleteRange requires a 32-character lowercase hex previewToken";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A JSON integer of 0 or more, whatever its stored form.
std::optional<std::uint64_t> non_negative(const json& value) {
  // nlohmann may store an integer in either signed or unsigned form, and both are accepted here.
  // So 5 gives 5 whichever form holds it, while -1, 5.0 and "5" all give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Removes `key`; its value, or null when absent (told apart by `present`).
json take(json& map, std::string_view key, bool& present) {
  // present is reset first because callers reuse one flag across several takes.
  present = false;
  const auto found = map.find(key);
  if (found == map.end()) return nullptr;
  present = true;
  // The value is moved out before erase, since erasing invalidates found.
  json taken = std::move(*found);
  map.erase(found);
  return taken;
}

// The refusal for an object that still holds keys after every known one has been taken.
std::unexpected<std::string> leftover(std::string_view operation) {
  return std::unexpected("invalid browser.history." + std::string(operation) + " arguments");
}

// The end of a counted deletion: a failure is recorded with the run and
// shown with the agent's text of its kind.
HostOutcome deletion_outcome(const HostCallContext& ctx, const BrowserAccess& access,
                             const broker::BrokerResult<void>& reply) {
  // Only failures are recorded with the run. Because the reply carries no value, success is always
  // answered as {"acknowledged": true}.
  if (!reply) {
    ctx.state->record_browser_error(reply.error(), ctx.call);
    return std::unexpected(std::string(access.failure_text(reply.error())));
  }
  return HostValue(json{{"acknowledged", true}});
}

}  // namespace

std::expected<std::optional<std::int64_t>, std::string> take_optional_i64(json& map, std::string_view key) {
  bool present = false;
  const json value = take(map, key, present);
  if (!present) return std::nullopt;
  // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX, so 2^63 is
  // refused. An explicit null, a fraction or a string is also refused rather than read as absent.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::unexpected(std::string(key) + " must be an integer Unix-millisecond timestamp");
}

std::expected<std::int64_t, std::string> take_required_unix_ms(json& map, std::string_view key) {
  auto value = take_optional_i64(map, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // The refusal text names previewDeleteRange, whoever the caller is.
  if (!*value) {
    return std::unexpected("browser.history.previewDeleteRange requires finite integer " + std::string(key));
  }
  return **value;
}

std::expected<browser::HistorySearchRequest, std::string> history_search_request(json args) {
  auto map = object(std::move(args));
  if (!map) return std::unexpected(std::move(map.error()));
  browser::HistorySearchRequest request;
  bool present = false;
  // query is removed whatever its type, but it is kept only when it is a string.
  if (json query = take(*map, "query", present); query.is_string()) {
    request.query = std::move(query.get_ref<std::string&>());
  }
  request.max_results = kDefaultMaxResults;
  const json max = take(*map, "maxResults", present);
  // An absent, negative, fractional or non-numeric maxResults keeps 100. A value that does not fit
  // 16 bits, such as 70000, is refused before the cast could wrap it.
  if (const auto count = non_negative(max)) {
    if (*count > std::numeric_limits<std::uint16_t>::max()) return fail(kSearchMaxResults);
    request.max_results = static_cast<std::uint16_t>(*count);
  }
  auto start = take_optional_i64(*map, "startTime");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = take_optional_i64(*map, "endTime");
  if (!end) return std::unexpected(std::move(end.error()));
  // Each known key has been taken by now, so { query: "a", limit: 5 } is refused because of
  // "limit".
  if (!map->empty()) return leftover("search");
  // The times are stored only after the leftover check, and either stays empty when its key was
  // absent.
  request.start = *start;
  request.end = *end;
  return request;
}

std::expected<browser::DeleteByUrl, std::string> history_delete_url_request(const json& args) {
  const json& url = value_at(args, "url");
  // The args must hold exactly one key, "url", and its value must be a string; { url: "x", extra:
  // 1 } is refused.
  if (!args.is_object() || args.size() != 1 || !url.is_string()) return fail(kUrlString);
  browser::DeleteByUrl request(url.get_ref<const std::string&>());
  // The encoder's output is discarded here and only its refusal matters, which becomes
  // kCanonicalUrl.
  if (!browser::history_control::encode_request(request)) return fail(kCanonicalUrl);
  return request;
}

std::expected<browser::HistoryRangePreviewRequest, std::string> history_preview_request(json args) {
  auto map = object(std::move(args));
  if (!map) return std::unexpected(std::move(map.error()));
  // Both times are taken before maxResults, so a missing or badly typed time is reported first.
  auto start = take_required_unix_ms(*map, "startTime");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = take_required_unix_ms(*map, "endTime");
  if (!end) return std::unexpected(std::move(end.error()));
  std::uint16_t max_results = kDefaultMaxResults;
  bool present = false;
  const json max = take(*map, "maxResults", present);
  // Unlike search, a maxResults that is present but not a non-negative integer is refused rather
  // than defaulted: -1, 2.5 and "10" all give kPreviewMaxResults.
  if (present) {
    const auto count = non_negative(max);
    if (!count || *count > std::numeric_limits<std::uint16_t>::max()) return fail(kPreviewMaxResults);
    max_results = static_cast<std::uint16_t>(*count);
  }
  if (!map->empty()) return leftover("previewDeleteRange");
  // Negative times read as unsigned are far above the limit.
  const browser::HistoryRangePreviewRequest request{static_cast<std::uint64_t>(*start),
                                                    static_cast<std::uint64_t>(*end), max_results};
  // Whatever the encoder refuses is reported with the single kPreviewRange text.
  if (!browser::history_range::encode_preview_delete_range_request(request)) return fail(kPreviewRange);
  return request;
}

std::expected<browser::PreviewToken, std::string> history_delete_range_request(json args) {
  auto map = object(std::move(args));
  if (!map) return std::unexpected(std::move(map.error()));
  // A previewToken that take_string does not yield gives kToken before any leftover keys are
  // looked at; parse_preview_token then decides whether the text has the right form.
  auto text = take_string(*map, "previewToken");
  if (!text) return fail(kToken);
  if (!map->empty()) return leftover("deleteRange");
  const auto token = browser::history_range::parse_preview_token(*text);
  if (!token) return fail(kToken);
  return *token;
}

// The record's fields are renamed to the script's camelCase keys.
json history_entry_json(const browser::HistoryEntry& entry) {
  return json{{"url", entry.url},
              {"title", entry.title},
              {"lastVisitTime", entry.last_visit_time},
              {"visitCount", entry.visit_count},
              {"typedCount", entry.typed_count}};
}

json history_preview_json(const browser::HistoryRangePreview& preview) {
  json entries = json::array();
  for (const browser::HistoryEntry& entry : preview.entries) entries.push_back(history_entry_json(entry));
  // The token is turned back into text, which the script hands to deleteRange. "semantics" is the
  // same fixed string in every preview.
  return json{{"previewToken", browser::history_range::format_preview_token(preview.token)},
              {"startTime", preview.start_ms},
              {"endTime", preview.end_ms},
              {"expiresInMs", preview.expires_in_ms},
              {"entries", std::move(entries)},
              {"truncated", preview.truncated},
              {"semantics", "matchingVisitsAtDeletion"}};
}

namespace {

// The unrestricted gate is closed before any of these runs.

asio::awaitable<HostOutcome> history_search(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                            HostCallRequest request) {
  // Arguments are checked before browser access is looked up, so bad arguments are refused even
  // when no browser access was built.
  auto search = history_search_request(std::move(request.args));
  if (!search) co_return std::unexpected(std::move(search.error()));
  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("history"));
  auto searching = access->broker.history_search(ctx.call, access->tools.client_id(), access->tools.session(),
                                                 std::move(*search));
  const auto found = co_await std::move(searching);
  // Unlike the deletions, a failed search is not recorded with the run.
  if (!found) co_return std::unexpected(broker_error_text(found.error()));
  json entries = json::array();
  for (const browser::HistoryEntry& entry : *found) entries.push_back(history_entry_json(entry));
  co_return HostValue(std::move(entries));
}

asio::awaitable<HostOutcome> history_preview(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                             HostCallRequest request) {
  auto range = history_preview_request(std::move(request.args));
  if (!range) co_return std::unexpected(std::move(range.error()));
  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("history"));
  auto previewing = access->broker.history_preview_delete_range(ctx.call, access->tools.client_id(),
                                                                access->tools.session(), *range);
  const auto preview = co_await std::move(previewing);
  if (!preview) co_return std::unexpected(broker_error_text(preview.error()));
  co_return HostValue(history_preview_json(*preview));
}

asio::awaitable<HostOutcome> history_delete_url(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                                HostCallRequest request) {
  auto url = history_delete_url_request(request.args);
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("history"));
  // This counter is separate from deleteRange's, so the run can tell the two deletions apart.
  CountedDispatch dispatch(ctx.state, &RunState::history_delete_url_dispatches);
  auto sending = access->broker.history_delete_url_with_dispatch(
      ctx.call, access->tools.client_id(), access->tools.session(), std::move(*url), dispatch.callback());
  const auto reply = co_await std::move(sending);
  // Reached only when the call returned: a call dropped on the way leaves
  // its deletion counted.
  dispatch.answered();
  co_return deletion_outcome(ctx, *access, reply);
}

asio::awaitable<HostOutcome> history_delete_range(const HostCallContext& ctx,
                                                  const FamilyBinding& /*binding*/, HostCallRequest request) {
  auto token = history_delete_range_request(std::move(request.args));
  if (!token) co_return std::unexpected(std::move(token.error()));
  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("history"));
  CountedDispatch dispatch(ctx.state, &RunState::history_delete_range_dispatches);
  auto sending = access->broker.history_delete_range_with_dispatch(
      ctx.call, access->tools.client_id(), access->tools.session(), *token, dispatch.callback());
  const auto reply = co_await std::move(sending);
  // As with deleteUrl, answered() runs only once the await has returned, so a call dropped on the
  // way stays counted.
  dispatch.answered();
  co_return deletion_outcome(ctx, *access, reply);
}

// ---- The table ---------------------------------------------------------------

constexpr HostOperation kHistoryRows[] = {
    {"deleteUrl", {"history.deleteUrl", "url", "{ url }"}, history_delete_url},
    {"search", {"history.search", "options", "orEmpty(options)"}, history_search},
    {"previewDeleteRange", {"history.previewDeleteRange", "options", "orEmpty(options)"}, history_preview},
    {"deleteRange", {"history.deleteRange", "options", "orEmpty(options)"}, history_delete_range},
};

}  // namespace

// deleteUrl's template wraps its single positional argument as { url }, and the other three rows
// pass their options argument through orEmpty.
constinit const HostOperations kHistoryOperations{kHistoryRows};

}  // namespace tovrin_mcp::script::host
