#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/history.hpp"
#include "script/host/binding.hpp"

// `browser.history.<operation>(...)`: search, deletion by URL, and deletion
// of a time range in two steps (a preview that hands out a short-lived
// token, then the deletion naming only that token). Arguments are checked
// here before anything is sent; the two deletions are counted in the run
// while they are in flight.
namespace tovrin_mcp::script::host {

// Removes `key` from `map`: nothing when absent, the value when it is an
// integer that fits 64 signed bits, otherwise
// "{key} must be an integer Unix-millisecond timestamp".
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> take_optional_i64(nlohmann::json& map,
                                                                                       std::string_view key);

// take_optional_i64, with an absent key refused too.
[[nodiscard]] std::expected<std::int64_t, std::string> take_required_unix_ms(nlohmann::json& map,
                                                                            std::string_view key);

// The request of each call, or the refusal of its arguments. The delete and
// preview requests have passed the browser client's encoder already.
[[nodiscard]] std::expected<browser::HistorySearchRequest, std::string> history_search_request(nlohmann::json args);
[[nodiscard]] std::expected<browser::DeleteByUrl, std::string> history_delete_url_request(const nlohmann::json& args);
[[nodiscard]] std::expected<browser::HistoryRangePreviewRequest, std::string> history_preview_request(
    nlohmann::json args);
[[nodiscard]] std::expected<browser::PreviewToken, std::string> history_delete_range_request(nlohmann::json args);

[[nodiscard]] nlohmann::json history_entry_json(const browser::HistoryEntry& entry);
[[nodiscard]] nlohmann::json history_preview_json(const browser::HistoryRangePreview& preview);

// deleteUrl, search, previewDeleteRange and deleteRange; any other
// operation is refused before the unrestricted gate.
extern const HostOperations kHistoryOperations;

}  // namespace tovrin_mcp::script::host
