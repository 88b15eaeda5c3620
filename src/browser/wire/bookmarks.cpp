#include "browser/wire/bookmarks.hpp"

#include "browser/records/names.hpp"
#include "browser/wire/history.hpp"

#include "domain/operation_codes.hpp"

#include <array>
#include <set>
#include <unordered_map>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

namespace bookmarks {
namespace {

constexpr std::array<std::string_view, 9> kRoleNames{
    "",        "bookmarkBar", "other", "mobile", "accountBookmarkBar", "accountOther", "accountMobile",
    "managed", "root"};
constexpr std::array<std::string_view, 11> kRefusalNames{
    "",           "notFound",       "editingDisabled",    "managed",         "permanentNode", "invalidMove",
    "notAFolder", "folderNotEmpty", "descendantMismatch", "indexOutOfRange", "notABookmark"};

namespace op = domain::op;

// The operation of each wire kind, 1 to 9.
constexpr std::array<std::uint16_t, 9> kOperations{
    op::BookmarksTree,   op::BookmarksGet,  op::BookmarksGet,    op::BookmarksSearch, op::BookmarksCreate,
    op::BookmarksUpdate, op::BookmarksMove, op::BookmarksRemove, op::BookmarksRemove};
constexpr std::uint8_t kFirstMutation = 5;

constexpr std::size_t kMetadataSize = 24;
constexpr std::size_t kMoveMetadataSize = 32;
constexpr std::uint8_t kRootRole = static_cast<std::uint8_t>(BookmarkRole::Root);

constexpr std::uint8_t kFlagManaged = 1;
constexpr std::uint8_t kFlagVisible = 2;
constexpr std::uint8_t kFlagChildrenComplete = 4;

struct WireRef {
  std::uint8_t role = 0;
  std::int64_t id = 0;
};

// A reference by id (1 or more) or by a named role; the root role only where
// the kind allows it.
std::optional<WireRef> wire_ref(const BookmarkRef& ref, bool root_allowed) {
  if (const auto* id = std::get_if<std::int64_t>(&ref)) {
    if (*id < 1) return std::nullopt;
    return WireRef{0, *id};
  }
  const auto role = static_cast<std::uint8_t>(std::get<BookmarkRole>(ref));
  if (role < 1 || role > kRootRole || (role == kRootRole && !root_allowed)) return std::nullopt;
  return WireRef{role, 0};
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool valid_title(std::string_view title) {
  return title.size() <= kMaxTitle && !has_nul(title);
}

bool optional_text(const std::optional<std::string>& text, std::size_t limit) {
  return !text || (!text->empty() && text->size() <= limit && !has_nul(*text));
}

// The common head: kind, the reference's role, and an id at 4.
tranche::Writer base_metadata(std::uint8_t kind, const WireRef& ref) {
  tranche::Writer w(kMetadataSize);
  w.u8(0).u8(kind).u8(ref.role).u8(0).i64(ref.id);
  return w;
}

Bytes finish(tranche::Writer w, std::size_t size) {
  w.zeros(size - w.size());
  return std::move(w).take();
}

// Create and update: the URL and title lengths, then the two texts.
Bytes write_body(const std::optional<std::string>& url, const std::optional<std::string>& title) {
  const std::string_view u = url ? std::string_view(*url) : std::string_view{};
  const std::string_view t = title ? std::string_view(*title) : std::string_view{};
  tranche::Writer w(8 + u.size() + t.size());
  w.u32(static_cast<std::uint32_t>(u.size())).u32(static_cast<std::uint32_t>(t.size())).text(u).text(t);
  return std::move(w).take();
}

struct Encoder {
  std::uint8_t kind;

  Decoded<tranche::EncodedRequest> operator()(const GetTree& r) const {
    const auto ref = wire_ref(r.node, true);
    if (!ref || r.max_depth < 1 || r.max_depth > kMaxTreeDepth) return refuse();
    if (r.max_nodes < 1 || r.max_nodes > kMaxTreeNodes) return refuse();
    tranche::Writer w = base_metadata(kind, *ref);
    w.u8(r.max_depth).u8(0).u16(r.max_nodes);
    return tranche::EncodedRequest{finish(std::move(w), kMetadataSize), {}};
  }
  Decoded<tranche::EncodedRequest> operator()(const GetChildren& r) const {
    const auto ref = wire_ref(r.node, true);
    if (!ref) return refuse();
    return tranche::EncodedRequest{finish(base_metadata(kind, *ref), kMetadataSize), {}};
  }
  Decoded<tranche::EncodedRequest> operator()(const Get& r) const {
    const auto ref = wire_ref(r.node, false);
    if (!ref) return refuse();
    return tranche::EncodedRequest{finish(base_metadata(kind, *ref), kMetadataSize), {}};
  }
  Decoded<tranche::EncodedRequest> operator()(const Search& r) const {
    if (!r.query && !r.url && !r.title) return refuse();
    if (!optional_text(r.query, kMaxQuery) || !optional_text(r.url, kMaxUrl) ||
        !optional_text(r.title, kMaxTitle)) {
      return refuse();
    }
    if (r.max_results < 1 || r.max_results > kMaxSearchResults) return refuse();
    tranche::Writer w = base_metadata(kind, WireRef{});
    w.u16(r.max_results)
        .u8(static_cast<std::uint8_t>((r.query ? 1 : 0) | (r.url ? 2 : 0) | (r.title ? 4 : 0)));
    tranche::Writer body;
    for (const auto* text : {&r.query, &r.url, &r.title}) {
      body.u32(static_cast<std::uint32_t>(*text ? (*text)->size() : 0));
    }
    for (const auto* text : {&r.query, &r.url, &r.title}) {
      if (*text) body.text(**text);
    }
    return tranche::EncodedRequest{finish(std::move(w), kMetadataSize), std::move(body).take()};
  }
  Decoded<tranche::EncodedRequest> operator()(const Create& r) const {
    const auto ref = wire_ref(r.parent, false);
    if (!ref || r.index == kNoIndex || !valid_title(r.title)) return refuse();
    if (r.url && !check_write_url(*r.url)) return refuse();
    tranche::Writer w = base_metadata(kind, *ref);
    w.u32(r.index.value_or(kNoIndex)).u8(r.url ? 1 : 2);
    return tranche::EncodedRequest{finish(std::move(w), kMetadataSize), write_body(r.url, r.title)};
  }
  Decoded<tranche::EncodedRequest> operator()(const Update& r) const {
    if (r.id < 1 || (!r.title && !r.url)) return refuse();
    if (r.title && !valid_title(*r.title)) return refuse();
    if (r.url && !check_write_url(*r.url)) return refuse();
    tranche::Writer w = base_metadata(kind, WireRef{0, r.id});
    w.u8(static_cast<std::uint8_t>((r.title ? 1 : 0) | (r.url ? 2 : 0)));
    return tranche::EncodedRequest{finish(std::move(w), kMetadataSize), write_body(r.url, r.title)};
  }
  Decoded<tranche::EncodedRequest> operator()(const Move& r) const {
    if (r.id < 1 || r.index == kNoIndex) return refuse();
    std::uint8_t parent_role = 0xFF;
    std::int64_t parent_id = 0;
    if (r.parent) {
      const auto ref = wire_ref(*r.parent, false);
      if (!ref) return refuse();
      parent_role = ref->role;
      parent_id = ref->id;
    }
    tranche::Writer w(kMoveMetadataSize);
    w.u8(0)
        .u8(kind)
        .zeros(2)
        .i64(r.id)
        .u8(parent_role)
        .zeros(3)
        .i64(parent_id)
        .u32(r.index.value_or(kNoIndex));
    return tranche::EncodedRequest{finish(std::move(w), kMoveMetadataSize), {}};
  }
  Decoded<tranche::EncodedRequest> operator()(const Remove& r) const {
    if (r.id < 1) return refuse();
    return tranche::EncodedRequest{finish(base_metadata(kind, WireRef{0, r.id}), kMetadataSize), {}};
  }
  Decoded<tranche::EncodedRequest> operator()(const RemoveTree& r) const {
    if (r.id < 1) return refuse();
    tranche::Writer w = base_metadata(kind, WireRef{0, r.id});
    w.u32(r.expected_descendants);
    return tranche::EncodedRequest{finish(std::move(w), kMetadataSize), {}};
  }
};

// The node a Get (or the first node of a tree) must be: the named role, or
// the named id.
bool matches(const BookmarkNode& node, const BookmarkRef& ref) {
  if (const auto* id = std::get_if<std::int64_t>(&ref)) return node.id == *id;
  const BookmarkRole role = std::get<BookmarkRole>(ref);
  return role != BookmarkRole::None && node.role == role;
}

std::optional<std::string> node_text(tranche::Reader& reader, std::uint32_t length) {
  const auto bytes = reader.take(length);
  if (!bytes || !tranche::valid_utf8(*bytes)) return std::nullopt;
  const std::string_view text = tranche::as_text(*bytes);
  if (has_nul(text)) return std::nullopt;
  return std::string(text);
}

// The counts a successful reply of each kind may carry.
bool counts_fit(const BookmarksRequest& request, bool truncated, std::uint32_t count,
                std::uint32_t descendants) {
  switch (request.index() + 1) {
    case 1: {
      const auto& tree = std::get<GetTree>(request);
      return count >= 1 && count <= tree.max_nodes && descendants >= count - 1;
    }
    case 2:
      return count <= kMaxChildren && descendants == 0;
    case 3:
    case 5:
    case 6:
    case 7:
      return !truncated && count == 1 && descendants == 0;
    case 4:
      return count <= std::get<Search>(request).max_results && descendants == 0;
    case 8:
    case 9:
      return !truncated && count == 0 && descendants >= 1;
    default:
      return false;
  }
}

}  // namespace

BookmarkRole role_from_name(std::string_view name) {
  // Position 0 is the empty name of None, which no name asks for.
  return value_named<BookmarkRole>(kRoleNames, name, 1).value_or(BookmarkRole::None);
}

std::string_view role_name(BookmarkRole role) {
  return name_in(kRoleNames, role);
}

std::string_view refusal_name(BookmarkRefusal refusal) {
  return name_in(kRefusalNames, refusal);
}

std::uint8_t kind_code(const BookmarksRequest& request) {
  return static_cast<std::uint8_t>(request.index() + 1);
}

std::uint16_t operation_code(const BookmarksRequest& request) {
  return kOperations[request.index()];
}

std::uint32_t operation_class(const BookmarksRequest& request) {
  return op::class_of(operation_code(request));
}

bool is_mutation(const BookmarksRequest& request) {
  return kind_code(request) >= kFirstMutation;
}

bool check_write_url(std::string_view url) {
  return !url.empty() && url.size() <= kMaxUrl && !has_nul(url) &&
         history_control::is_canonical_supported_url(url);
}

Decoded<tranche::EncodedRequest> encode_request(const BookmarksRequest& request) {
  return std::visit(Encoder{kind_code(request)}, request);
}

Decoded<BookmarkNode> decode_record(tranche::Reader& reader, bool children_complete_allowed) {
  const auto head_bytes = reader.take(kRecordHead);
  if (!head_bytes) return refuse();
  const Fields f(*head_bytes);
  BookmarkNode node;
  node.id = f.i64(0);
  node.parent_id = f.i64(8);
  node.index = f.u32(16);
  const std::uint8_t type = f.u8(20);
  const std::uint8_t role = f.u8(21);
  const std::uint8_t flags = f.u8(22);
  node.child_count = f.u32(24);
  node.date_added = f.i64(28);
  node.date_last_used = f.i64(36);
  const std::uint32_t url_length = f.u32(44);
  const std::uint32_t title_length = f.u32(48);
  if (node.id < 0 || node.parent_id < 0 || node.date_last_used < 0) return refuse();
  if (type != 1 && type != 2) return refuse();
  if (role > kRootRole || (role == kRootRole) != (node.id == 0)) return refuse();
  if (flags > 7 || f.u8(23) != 0 || !f.zero(52, 4) || title_length > kMaxRecordTitle) return refuse();
  node.node_type = static_cast<BookmarkNodeType>(type);
  node.role = static_cast<BookmarkRole>(role);
  node.managed = (flags & kFlagManaged) != 0;
  node.visible = (flags & kFlagVisible) != 0;
  node.children_complete = (flags & kFlagChildrenComplete) != 0;
  const bool folder = node.node_type == BookmarkNodeType::Folder;
  if (folder) {
    if (url_length != 0) return refuse();
  } else if (url_length < 1 || url_length > kMaxRecordUrl || node.child_count != 0) {
    return refuse();
  }
  if (node.id == 0 && (!folder || node.parent_id != 0 || node.index != 0)) return refuse();
  if (node.children_complete && (!folder || !children_complete_allowed)) return refuse();
  auto url = node_text(reader, url_length);
  if (!url) return refuse();
  auto title = node_text(reader, title_length);
  if (!title) return refuse();
  node.url = std::move(*url);
  node.title = std::move(*title);
  return node;
}

bool validate_tree(const std::vector<BookmarkNode>& nodes, const BookmarkRef& node, std::uint8_t max_depth) {
  if (nodes.empty() || !matches(nodes.front(), node)) return false;
  std::unordered_map<std::int64_t, std::size_t> position;
  std::vector<std::size_t> depth(nodes.size(), 0);
  std::vector<std::uint32_t> children(nodes.size(), 0);
  position.emplace(nodes.front().id, 0);
  std::size_t last_parent = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto parent = position.find(nodes[i].parent_id);
    if (parent == position.end()) return false;
    const std::size_t p = parent->second;
    if (nodes[p].node_type != BookmarkNodeType::Folder || p < last_parent) return false;
    last_parent = p;
    depth[i] = depth[p] + 1;
    if (depth[i] > max_depth) return false;
    ++children[p];
    if (!position.emplace(nodes[i].id, i).second) return false;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].children_complete && children[i] != nodes[i].child_count) return false;
  }
  return true;
}

Decoded<BookmarksOutcome> decode_success(ByteView metadata, ByteView body, const BookmarksRequest& request) {
  if (metadata.size() != kMetadataSize) return refuse();
  const Fields f(metadata);
  const std::uint8_t status = f.u8(2);
  const std::uint8_t truncated = f.u8(3);
  const std::uint32_t count = f.u32(4);
  const std::uint32_t body_length = f.u32(8);
  const std::uint32_t descendants = f.u32(12);
  if (f.u8(0) != 0 || f.u8(1) != kind_code(request) || truncated > 1 || !f.zero(16, 8)) return refuse();
  if (status > 10) return refuse();
  if (status != 0) {
    if (truncated != 0 || count != 0 || body_length != 0 || descendants != 0 || !body.empty())
      return refuse();
    return BookmarkRefusal{status};
  }
  if (body.size() > kMaxBody || body.size() != body_length) return refuse();
  if (!counts_fit(request, truncated == 1, count, descendants)) return refuse();

  const bool tree_request = std::holds_alternative<GetTree>(request);
  BookmarksSuccess out;
  out.truncated = truncated == 1;
  out.descendants = descendants;
  out.nodes.reserve(count);
  std::set<std::int64_t> ids;
  tranche::Reader reader(body);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto node = decode_record(reader, tree_request);
    if (!node || !ids.insert(node->id).second) return refuse();
    out.nodes.push_back(std::move(*node));
  }
  if (!reader.at_end()) return refuse();

  if (const auto* tree = std::get_if<GetTree>(&request)) {
    if (!validate_tree(out.nodes, tree->node, tree->max_depth)) return refuse();
  } else if (const auto* get = std::get_if<Get>(&request)) {
    if (!matches(out.nodes.front(), get->node)) return refuse();
  } else if (const auto* update = std::get_if<Update>(&request)) {
    if (out.nodes.front().id != update->id) return refuse();
  } else if (const auto* move = std::get_if<Move>(&request)) {
    if (out.nodes.front().id != move->id) return refuse();
  }
  return out;
}

Decoded<PreparedRequest> prepare_request(const BookmarksRequest& request) {
  auto encoded = encode_request(request);
  if (!encoded) return refuse();
  return prepare_request_as(
      PortOperation::BookmarksWithDispatch,
      RequestForm{operation_code(request), 1, operation_class(request), is_mutation(request)},
      std::move(encoded->metadata), std::move(encoded->body));
}

}  // namespace bookmarks

std::optional<BookmarkTreeNode> BookmarksSuccess::tree() const {
  if (nodes.empty()) return std::nullopt;
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < nodes.size(); ++i) position.emplace(nodes[i].id, i);
  std::vector<std::vector<std::size_t>> child_positions(nodes.size());
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto parent = position.find(nodes[i].parent_id);
    if (parent == position.end() || parent->second >= i) return std::nullopt;
    child_positions[parent->second].push_back(i);
  }
  // Children always come after their parent, so building from the last
  // position to the first finds every child's subtree finished.
  std::vector<BookmarkTreeNode> built(nodes.size());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    built[i].node = nodes[i];
    built[i].children.reserve(child_positions[i].size());
    for (const std::size_t child : child_positions[i]) built[i].children.push_back(std::move(built[child]));
  }
  return std::move(built.front());
}

}  // namespace tovrin_mcp::browser
