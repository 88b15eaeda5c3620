#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/bookmarks.hpp"
#include "script/host/binding.hpp"

// `browser.bookmarks.<operation>(...)`: reading and editing the bookmark
// tree. Each call becomes one bookmarks request under strict argument rules,
// is checked against the browser client's encoder, and is counted in the run
// while it is in flight (reads too); the answer becomes one node, a list of
// nodes, a tree or a removal count.
namespace tovrin_mcp::script::host {

// The value of `key` in `map` as a bookmark id, or as a role when
// `roles` allows them.
[[nodiscard]] std::expected<browser::BookmarkRef, std::string> bookmark_ref_arg(const nlohmann::json& map,
                                                                               std::string_view operation,
                                                                               std::string_view key, bool roles);
// The key `id` of `map` as a bookmark id (no roles).
[[nodiscard]] std::expected<std::int64_t, std::string> bookmark_id_arg(const nlohmann::json& map,
                                                                     std::string_view operation);
// An optional text under `key`.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> bookmark_string(const nlohmann::json& map,
                                                                                   std::string_view operation,
                                                                                   std::string_view key);
// An optional integer under `key` within low..=high.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> bookmark_uint(
    const nlohmann::json& map, std::string_view operation, std::string_view key, std::uint64_t low,
    std::uint64_t high);
// The optional `index` of create and move.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> bookmark_index(const nlohmann::json& map,
                                                                                    std::string_view operation);
// The object under `key` holding only `permitted` keys; an empty object
// when it is absent and not `required`.
[[nodiscard]] std::expected<nlohmann::json, std::string> bookmark_options(
    const nlohmann::json& args, std::string_view operation, std::string_view key,
    std::initializer_list<std::string_view> permitted, bool required);

// One call's request, or the refusal of its arguments.
[[nodiscard]] std::expected<browser::BookmarksRequest, std::string> bookmarks_request(std::string_view operation,
                                                                                    const nlohmann::json& args);

[[nodiscard]] nlohmann::json bookmark_node_json(const browser::BookmarkNode& node);
[[nodiscard]] nlohmann::json bookmark_tree_json(const browser::BookmarkTreeNode& tree);

// The script's value for the browser's answer to `request`.
[[nodiscard]] std::expected<nlohmann::json, std::string> bookmarks_result(const browser::BookmarksRequest& request,
                                                                         const browser::BookmarksSuccess& reply);

// "bookmarks.{name}: {message}" for a refusal reported by the browser.
[[nodiscard]] std::string bookmark_refusal_text(browser::BookmarkRefusal refusal);

// Every bookmarks call, whose request bookmarks_request builds: an operation
// its table does not name is refused there. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_bookmarks(const HostCallContext& ctx, const FamilyBinding& binding,
                                                          HostCallRequest sdk_request);

// getTree, getSubTree, getChildren, get, search, create, update, move,
// remove and removeTree.
extern const HostOperations kBookmarksOperations;

}  // namespace tovrin_mcp::script::host
