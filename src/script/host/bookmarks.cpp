/*
 * Turns a script's `browser.bookmarks.<operation>` call into one typed bookmarks request, sends it
 * to the browser and turns the answer back into a script value. The table row named by the
 * operation supplies a code that is cast back to BookmarkOperation. permitted_keys screens the
 * top-level argument keys, and per_operation then builds the request through the bookmark_*
 * argument readers, each of which returns a message naming the operation and key on failure.
 * host_bookmarks checks that the request encodes, sends it while the run counts it as a bookmark
 * dispatch, and maps a browser refusal through kRefusals. It passes a success through
 * bookmarks_result, whose output shape depends on which request alternative was sent.
 */
#include "script/host/bookmarks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "browser/wire/bookmarks.hpp"
#include "script/host/counted_dispatch.hpp"

namespace tovrin_mcp::script::host {

namespace {

using browser::BookmarkRef;
using browser::BookmarkRole;
using browser::BookmarksRequest;
using nlohmann::json;
namespace bm = browser::bookmarks;

// Both limits fit a std::uint32_t, so the casts in bookmark_index and remove_tree_request keep the
// value unchanged.
constexpr std::uint64_t kMaxIndex = 4294967294;
constexpr std::uint64_t kMaxDescendants = 4294967295;
constexpr std::uint64_t kDefaultTreeNodes = 2000;
// Used only when options.maxResults is absent; a present value must lie between 1 and
// bm::kMaxSearchResults.
constexpr std::uint64_t kDefaultSearchResults = 100;
constexpr std::string_view kInvalidResult = "browser.bookmarks returned an invalid result";

// The operations, as the rows of the table number them.
enum class BookmarkOperation : std::uint8_t {
  GetTree,
  GetSubTree,
  GetChildren,
  Get,
  Search,
  Create,
  Update,
  Move,
  Remove,
  RemoveTree,
};

// The keys an operation's args may hold (empty names unused): the ones its
// SDK member sends.
std::array<std::string_view, 2> permitted_keys(BookmarkOperation operation) {
  // The second slot is "" when an operation takes one key. bookmarks_request rejects empty
  // argument names separately, so the placeholder never lets a "" key through.
  switch (operation) {
    case BookmarkOperation::GetTree:
    case BookmarkOperation::Search:
    case BookmarkOperation::Create:
      return {"options", ""};
    case BookmarkOperation::GetSubTree:
    case BookmarkOperation::RemoveTree:
      return {"id", "options"};
    case BookmarkOperation::GetChildren:
    case BookmarkOperation::Get:
    case BookmarkOperation::Remove:
      return {"id", ""};
    case BookmarkOperation::Update:
      return {"id", "changes"};
    case BookmarkOperation::Move:
      return {"id", "destination"};
  }
  // Reached only for a value outside the enumerators. Every real key then fails the lookup in
  // bookmarks_request.
  return {"", ""};
}

struct RefusalText {
  std::string_view name;
  std::string_view message;
};

// Indexed by refusal code minus one in bookmark_refusal_text, so entry order must follow the
// numbering of browser::BookmarkRefusal.
constexpr std::array<RefusalText, 10> kRefusals{{
    {"notFound", "bookmark not found"},
    {"editingDisabled", "bookmark editing is disabled"},
    {"managed", "managed bookmarks cannot be modified"},
    {"permanentNode", "permanent bookmark folders cannot be modified"},
    {"invalidMove", "a folder cannot be moved into itself or its descendants"},
    {"notAFolder", "destination is not a folder"},
    {"folderNotEmpty", "folder is not empty; use removeTree"},
    {"descendantMismatch", "folder descendant count does not match expectedDescendants"},
    {"indexOutOfRange", "index is out of range"},
    {"notABookmark", "a URL can only be set on a bookmark, not a folder"},
}};

std::string prefix(std::string_view operation) { return "browser.bookmarks." + std::string(operation); }

// Lets a builder returning std::expected of any value type return a message directly, since
// std::unexpected<std::string> converts to each of them.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

const json* find(const json& map, std::string_view key) {
  // A non-object map counts as having no keys, so the readers treat it as if every field were
  // absent instead of failing.
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

// True only for the Root role. A numeric id never counts as root, even if it names the same node.
bool is_root(const BookmarkRef& ref) {
  const auto* role = std::get_if<BookmarkRole>(&ref);
  return role != nullptr && *role == BookmarkRole::Root;
}

// Decimal digits only, 1 to 2^63-1; leading zeros allowed.
std::optional<std::int64_t> decimal_id(std::string_view text) {
  // Each character must be an ASCII digit, and the accumulated value becomes 0 only for all-zero
  // input. For example, "007" gives 7, while "0", "" and "-5" give nullopt.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The limit is checked after every digit, so the loop stops at the first digit that pushes the
    // value past kMax.
    if (value > kMax) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Reads an optional integer through bookmark_uint and substitutes `fallback` when the key is
// absent. A present value outside low..=high is always an error and never replaced by the
// fallback.
std::expected<std::uint64_t, std::string> bounded(const json& map, std::string_view operation, std::string_view key,
                                                  std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
  auto value = bookmark_uint(map, operation, key, low, high);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(fallback);
}

std::expected<BookmarksRequest, std::string> tree_request(const json& args, std::string_view operation,
                                                          BookmarkRef node) {
  // Options are optional here. Absent options give an empty object, so both limits take their
  // defaults: full depth, and 2000 nodes.
  auto options = bookmark_options(args, operation, "options", {"maxDepth", "maxNodes"}, false);
  if (!options) return std::unexpected(std::move(options.error()));
  auto depth = bounded(*options, operation, "maxDepth", 1, bm::kMaxTreeDepth, bm::kMaxTreeDepth);
  if (!depth) return std::unexpected(std::move(depth.error()));
  auto nodes = bounded(*options, operation, "maxNodes", 1, bm::kMaxTreeNodes, kDefaultTreeNodes);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // getTree and getSubTree both produce bm::GetTree, differing only in the node. This is why
  // bookmarks_result handles both in its GetTree branch.
  return bm::GetTree{node, static_cast<std::uint8_t>(*depth), static_cast<std::uint16_t>(*nodes)};
}

// The parent reference of create and move; the root is refused.
std::expected<std::optional<BookmarkRef>, std::string> parent_ref(const json& map, std::string_view operation) {
  // Absence is kept as nullopt rather than defaulted, so create can choose BookmarkRole::Other
  // while move keeps "parent unchanged".
  if (find(map, "parentId") == nullptr) return std::nullopt;
  // Role aliases are accepted except Root. For example, {"parentId": "root"} fails with
  // "browser.bookmarks.create parentId cannot be root".
  auto parent = bookmark_ref_arg(map, operation, "parentId", true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (is_root(*parent)) return fail(prefix(operation) + " parentId cannot be root");
  return *parent;
}

std::expected<BookmarksRequest, std::string> search_request(const json& args, std::string_view op) {
  // options is required. Each of query, url and title must be a string when present.
  auto options = bookmark_options(args, op, "options", {"query", "url", "title", "maxResults"}, true);
  if (!options) return std::unexpected(std::move(options.error()));
  bm::Search search;
  for (auto [key, field] : {std::pair{"query", &search.query}, std::pair{"url", &search.url},
                            std::pair{"title", &search.title}}) {
    auto text = bookmark_string(*options, op, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  // An empty string still counts as given, so {"query": ""} passes this check. Only absence of all
  // three fails.
  if (!search.query && !search.url && !search.title) {
    return fail("browser.bookmarks.search requires at least one of query, url or title");
  }
  auto max = bounded(*options, op, "maxResults", 1, bm::kMaxSearchResults, kDefaultSearchResults);
  if (!max) return std::unexpected(std::move(max.error()));
  search.max_results = static_cast<std::uint16_t>(*max);
  return search;
}

std::expected<BookmarksRequest, std::string> create_request(const json& args, std::string_view op) {
  // Every field of options is optional, but the options object itself is required. `{}` creates an
  // entry titled "" under the Other folder.
  auto options = bookmark_options(args, op, "options", {"parentId", "index", "title", "url"}, true);
  if (!options) return std::unexpected(std::move(options.error()));
  auto parent = parent_ref(*options, op);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto index = bookmark_index(*options, op);
  if (!index) return std::unexpected(std::move(index.error()));
  auto url = bookmark_string(*options, op, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto title = bookmark_string(*options, op, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  // The parent falls back to the Other role and the title to "". url stays optional and is passed
  // through as read.
  return bm::Create{parent->value_or(BookmarkRole::Other), *index, std::move(title->value_or("")),
                    std::move(*url)};
}

std::expected<BookmarksRequest, std::string> update_request(const json& args, std::string_view op,
                                                            std::int64_t id) {
  // changes must be an object holding only title and url, and at least one of them must be
  // present.
  auto changes = bookmark_options(args, op, "changes", {"title", "url"}, true);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto title = bookmark_string(*changes, op, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto url = bookmark_string(*changes, op, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  if (!*title && !*url) return fail("browser.bookmarks.update requires title or url");
  return bm::Update{id, std::move(*title), std::move(*url)};
}

std::expected<BookmarksRequest, std::string> move_request(const json& args, std::string_view op,
                                                          std::int64_t id) {
  auto destination = bookmark_options(args, op, "destination", {"parentId", "index"}, true);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // An empty destination is refused before parsing. Any present key is still validated below, so
  // {"index": 0} alone is a valid move.
  if (destination->empty()) return fail("browser.bookmarks.move requires parentId or index");
  auto parent = parent_ref(*destination, op);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto index = bookmark_index(*destination, op);
  if (!index) return std::unexpected(std::move(index.error()));
  // The parent stays nullopt when absent, unlike create, which defaults it.
  return bm::Move{id, *parent, *index};
}

std::expected<BookmarksRequest, std::string> remove_tree_request(const json& args, std::string_view op,
                                                                 std::int64_t id) {
  auto options = bookmark_options(args, op, "options", {"expectedDescendants"}, true);
  if (!options) return std::unexpected(std::move(options.error()));
  // Presence is checked first, which makes the fallback 0 passed to bounded unreachable. 0 stays a
  // valid explicit value for an empty folder.
  if (find(*options, "expectedDescendants") == nullptr) {
    return fail("browser.bookmarks.removeTree requires options.expectedDescendants");
  }
  // The range starts at 0 because a folder with no descendants is removable when the caller
  // expects exactly 0.
  auto expected = bounded(*options, op, "expectedDescendants", 0, kMaxDescendants, 0);
  if (!expected) return std::unexpected(std::move(expected.error()));
  return bm::RemoveTree{id, static_cast<std::uint32_t>(*expected)};
}

std::expected<BookmarksRequest, std::string> per_operation(BookmarkOperation operation, std::string_view op,
                                                           const json& args) {
  // The first switch handles the operations that take no id, or a reference that may be a role
  // alias. The id-only operations break out to the second switch.
  switch (operation) {
    case BookmarkOperation::GetTree:
      return tree_request(args, op, BookmarkRole::Root);
    case BookmarkOperation::Search:
      return search_request(args, op);
    case BookmarkOperation::Create:
      return create_request(args, op);
    case BookmarkOperation::GetSubTree:
    case BookmarkOperation::GetChildren:
    case BookmarkOperation::Get: {
      // Role aliases are allowed here, so getSubTree, getChildren and get may name a permanent
      // folder by role.
      auto node = bookmark_ref_arg(args, op, "id", true);
      if (!node) return std::unexpected(std::move(node.error()));
      if (operation == BookmarkOperation::GetSubTree) return tree_request(args, op, *node);
      if (operation == BookmarkOperation::GetChildren) return bm::GetChildren{*node};
      // Root is refused only for get; getSubTree and getChildren accept it.
      if (is_root(*node)) return fail("browser.bookmarks.get does not accept root; use getSubTree");
      return bm::Get{*node};
    }
    case BookmarkOperation::Update:
    case BookmarkOperation::Move:
    case BookmarkOperation::Remove:
    case BookmarkOperation::RemoveTree:
      break;
  }
  // The rest name one bookmark by its id.
  auto id = bookmark_id_arg(args, op);
  // update, move, remove and removeTree take a numeric id only, so a role alias fails here with
  // the message that omits "or a role alias".
  if (!id) return std::unexpected(std::move(id.error()));
  switch (operation) {
    case BookmarkOperation::Update:
      return update_request(args, op, *id);
    case BookmarkOperation::Move:
      return move_request(args, op, *id);
    case BookmarkOperation::Remove:
      return bm::Remove{*id};
    // Only RemoveTree can reach this branch, since every other enumerator returned from the first
    // switch or matched a case above.
    default:
      return remove_tree_request(args, op, *id);
  }
}

// Produces {"nodes": [...], "truncated": bool} for getChildren and search, one flat node object
// per entry in reply order.
json node_list(const browser::BookmarksSuccess& reply) {
  json nodes = json::array();
  for (const browser::BookmarkNode& node : reply.nodes) nodes.push_back(bookmark_node_json(node));
  return json{{"nodes", std::move(nodes)}, {"truncated", reply.truncated}};
}

}  // namespace

std::expected<BookmarkRef, std::string> bookmark_ref_arg(const json& map, std::string_view operation,
                                                         std::string_view key, bool roles) {
  // A missing key, a non-string value and an unparsable string all fall through to the same error
  // message.
  if (const json* value = find(map, key); value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (const BookmarkRole role = bm::role_from_name(text); role != BookmarkRole::None) {
      // A role name with roles disallowed is neither returned nor parsed as a number, so it also
      // reaches the error.
      if (roles) return role;
    } else if (const auto id = decimal_id(text)) {
      return *id;
    }
  }
  std::string text = prefix(operation);
  // For example, get with {"id": 5} yields "browser.bookmarks.get id must be a positive decimal
  // bookmark ID string or a role alias".
  text.append(" ").append(key).append(" must be a positive decimal bookmark ID string");
  if (roles) text.append(" or a role alias");
  return fail(std::move(text));
}

std::expected<std::int64_t, std::string> bookmark_id_arg(const json& map, std::string_view operation) {
  auto ref = bookmark_ref_arg(map, operation, "id", false);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // With roles false, bookmark_ref_arg succeeds only through the numeric branch, so the variant
  // always holds std::int64_t here.
  return std::get<std::int64_t>(*ref);
}

std::expected<std::optional<std::string>, std::string> bookmark_string(const json& map, std::string_view operation,
                                                                       std::string_view key) {
  const json* value = find(map, key);
  if (value == nullptr) return std::nullopt;
  // null counts as present and is refused, not treated as absent.
  if (!value->is_string()) return fail(prefix(operation) + " " + std::string(key) + " must be a string");
  return value->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> bookmark_uint(const json& map, std::string_view operation,
                                                                       std::string_view key, std::uint64_t low,
                                                                       std::uint64_t high) {
  const json* value = find(map, key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> number;
  // Both unsigned and non-negative signed JSON integers are accepted. Floats, strings, booleans
  // and negative numbers leave `number` empty and get the range error.
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // For example, {"maxNodes": 0} in getTree fails as "browser.bookmarks.getTree maxNodes must be
  // an integer 1..=N", with N the node limit.
  if (!number || *number < low || *number > high) {
    return fail(prefix(operation) + " " + std::string(key) + " must be an integer " + std::to_string(low) +
                "..=" + std::to_string(high));
  }
  return number;
}

std::expected<std::optional<std::uint32_t>, std::string> bookmark_index(const json& map,
                                                                        std::string_view operation) {
  auto index = bookmark_uint(map, operation, "index", 0, kMaxIndex);
  if (!index) return std::unexpected(std::move(index.error()));
  // An absent index stays nullopt; 0 is a valid present index.
  if (!*index) return std::nullopt;
  return static_cast<std::uint32_t>(**index);
}

std::expected<json, std::string> bookmark_options(const json& args, std::string_view operation,
                                                  std::string_view key,
                                                  std::initializer_list<std::string_view> permitted,
                                                  bool required) {
  const json* value = find(args, key);
  if (value == nullptr) {
    // When the key is absent and not required, an empty object lets the callers run their usual
    // per-field absence checks unchanged.
    if (required) return fail(prefix(operation) + " requires " + std::string(key));
    return json::object();
  }
  if (!value->is_object()) return fail(prefix(operation) + " " + std::string(key) + " must be an object");
  // Keys come in byte order, so the first unknown one is named.
  for (const auto& [name, ignored] : value->items()) {
    if (std::ranges::find(permitted, std::string_view(name)) == permitted.end()) {
      return fail(prefix(operation) + " " + std::string(key) + " has unsupported field " + name);
    }
  }
  // Returns a copy of the whole object, which the callers read field by field.
  return *value;
}

std::expected<BookmarksRequest, std::string> bookmarks_request(std::string_view operation, const json& args) {
  // The table lookup comes after the object check, so an unknown operation with non-object args
  // reports the arguments error instead.
  if (!args.is_object()) return fail("invalid browser.bookmarks arguments");
  const HostOperation* row = find_operation(kBookmarksOperations, operation);
  if (row == nullptr) return fail("unsupported browser SDK call: bookmarks." + std::string(operation));
  // Valid because every table row stores its code through bookmark_code.
  const auto known = static_cast<BookmarkOperation>(row->code);
  const auto keys = permitted_keys(known);
  for (const auto& [name, ignored] : args.items()) {
    // The empty-name test is needed because permitted_keys pads with "", which would otherwise
    // accept a "" key.
    if (name.empty() || std::ranges::find(keys, std::string_view(name)) == keys.end()) {
      return fail("invalid browser.bookmarks." + std::string(operation) + " arguments");
    }
  }
  // row->name, not the caller's string, is what later error messages carry.
  return per_operation(known, row->name, args);
}

json bookmark_node_json(const browser::BookmarkNode& node) {
  const bool folder = node.node_type == browser::BookmarkNodeType::Folder;
  json out = json::object();
  // Ids leave as decimal strings, matching what decimal_id accepts on the way in.
  out["id"] = std::to_string(node.id);
  // Only the Root role omits parentId; every other node, including other permanent folders,
  // carries one.
  if (node.role != BookmarkRole::Root) out["parentId"] = std::to_string(node.parent_id);
  out["index"] = node.index;
  out["type"] = folder ? "folder" : "url";
  if (node.role != BookmarkRole::None) out["role"] = bm::role_name(node.role);
  out["title"] = node.title;
  // url appears only on non-folders, and childCount only on folders, so a node's type decides
  // which of the two keys it carries.
  if (!folder) out["url"] = node.url;
  out["dateAdded"] = node.date_added;
  // A date_last_used of 0 or less leaves the key out entirely.
  if (node.date_last_used > 0) out["dateLastUsed"] = node.date_last_used;
  if (folder) out["childCount"] = node.child_count;
  out["managed"] = node.managed;
  out["visible"] = node.visible;
  return out;
}

json bookmark_tree_json(const browser::BookmarkTreeNode& tree) {
  json out = bookmark_node_json(tree.node);
  // Leaf nodes get neither childrenComplete nor children; a folder always gets a children array,
  // possibly empty.
  if (tree.node.node_type == browser::BookmarkNodeType::Folder) {
    out["childrenComplete"] = tree.node.children_complete;
    json children = json::array();
    children.get_ref<json::array_t&>().reserve(tree.children.size());
    // Recurses once per level, so the depth of this call matches the depth of the tree the browser
    // returned.
    for (const browser::BookmarkTreeNode& child : tree.children) children.push_back(bookmark_tree_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

std::expected<json, std::string> bookmarks_result(const BookmarksRequest& request,
                                                  const browser::BookmarksSuccess& reply) {
  // This branch serves getTree and getSubTree, since both build bm::GetTree. The tree is wrapped
  // as a one-element nodes array, and only the root carries the descendants count.
  if (std::holds_alternative<bm::GetTree>(request)) {
    const auto tree = reply.tree();
    if (!tree) return fail(std::string(kInvalidResult));
    json root = bookmark_tree_json(*tree);
    root["descendants"] = reply.descendants;
    return json{{"nodes", json::array({std::move(root)})}, {"truncated", reply.truncated}};
  }
  if (std::holds_alternative<bm::GetChildren>(request) || std::holds_alternative<bm::Search>(request)) {
    return node_list(reply);
  }
  if (std::holds_alternative<bm::Remove>(request) || std::holds_alternative<bm::RemoveTree>(request)) {
    // remove and removeTree answer only with the count in reply.descendants.
    return json{{"removed", reply.descendants}};
  }
  // get, create, update and move answer with the first node alone. An empty reply is reported as
  // an invalid result, not as a missing bookmark.
  if (reply.nodes.empty()) return fail(std::string(kInvalidResult));
  return bookmark_node_json(reply.nodes.front());
}

std::string bookmark_refusal_text(browser::BookmarkRefusal refusal) {
  const auto code = static_cast<std::size_t>(refusal);
  // Codes 0 and above 10 have no entry. For example, code 3 yields "bookmarks.managed: managed
  // bookmarks cannot be modified".
  if (code < 1 || code > kRefusals.size()) return std::string(kInvalidResult);
  const RefusalText& text = kRefusals[code - 1];
  std::string out = "bookmarks.";
  out.append(text.name).append(": ").append(text.message);
  return out;
}

asio::awaitable<HostOutcome> host_bookmarks(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                            HostCallRequest sdk_request) {
  const std::string_view operation = sdk_request.operation;
  auto request = bookmarks_request(operation, sdk_request.args);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The encode check runs before browser access is looked up, so argument errors are reported even
  // when the browser side is not built.
  if (!bm::encode_request(*request)) {
    co_return std::unexpected(prefix(operation) +
                              " arguments are invalid: check string lengths, NUL bytes and canonical http or "
                              "https URLs");
  }
  const auto access = ctx.service->browser_access();
  // When the browser side is unavailable, the call fails through not_built, after all argument
  // checks have passed.
  if (!access) co_return std::unexpected(not_built("bookmarks"));

  // Counts the call against the run's bookmark_dispatches while it is in flight, reads included.
  // The callback is handed to the broker below.
  CountedDispatch dispatch(ctx.state, &RunState::bookmark_dispatches);
  auto sending = access->broker.bookmarks_with_dispatch(ctx.call, access->tools.client_id(), access->tools.session(),
                                                        *request, dispatch.callback());
  auto reply = co_await std::move(sending);
  // Reached only when the call returned: a call dropped on the way stays counted.
  dispatch.answered();
  if (!reply) {
    // Transport failures are recorded on the run state before the script sees the failure text.
    ctx.state->record_browser_error(reply.error(), ctx.call);
    co_return std::unexpected(std::string(access->failure_text(reply.error())));
  }
  // A refusal is an answer, not an error, so it is not recorded as a browser error.
  if (const auto* refusal = std::get_if<browser::BookmarkRefusal>(&*reply)) {
    co_return std::unexpected(bookmark_refusal_text(*refusal));
  }
  auto value = bookmarks_result(*request, std::get<browser::BookmarksSuccess>(*reply));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return HostValue(std::move(*value));
}

// ---- The table ---------------------------------------------------------------

namespace {

// Stores the enum's value in each row, which bookmarks_request casts back to select the builder.
constexpr std::uint8_t bookmark_code(BookmarkOperation operation) {
  return static_cast<std::uint8_t>(operation);
}

// Each row gives the operation name that find_operation matches, the SDK member's name and its two
// signature texts, the shared handler host_bookmarks, and the operation code.
constexpr HostOperation kBookmarksRows[] = {
    {"getTree",
     {"bookmarks.getTree", "options", "{ options }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::GetTree)},
    {"getSubTree",
     {"bookmarks.getSubTree", "id, options", "{ id, options }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::GetSubTree)},
    {"getChildren",
     {"bookmarks.getChildren", "id", "{ id }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::GetChildren)},
    {"get", {"bookmarks.get", "id", "{ id }"}, host_bookmarks, bookmark_code(BookmarkOperation::Get)},
    {"search",
     {"bookmarks.search", "options", "{ options }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::Search)},
    {"create",
     {"bookmarks.create", "options", "{ options }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::Create)},
    {"update",
     {"bookmarks.update", "id, changes", "{ id, changes }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::Update)},
    {"move",
     {"bookmarks.move", "id, destination", "{ id, destination }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::Move)},
    {"remove",
     {"bookmarks.remove", "id", "{ id }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::Remove)},
    {"removeTree",
     {"bookmarks.removeTree", "id, options", "{ id, options }"},
     host_bookmarks,
     bookmark_code(BookmarkOperation::RemoveTree)},
};

}  // namespace

// constinit requires the table to be built at compile time, so it is usable before any dynamic
// initialisation runs.
constinit const HostOperations kBookmarksOperations{kBookmarksRows};

}  // namespace tovrin_mcp::script::host
