// Bookmarks (0x840 to 0x846): the tree under the root (id 0) with the
// permanent folders bookmark bar (1), other (2) and mobile (3); reading a
// subtree, a folder's children or one node, searching, and creating,
// updating, moving and removing nodes. A request the tree cannot honour gets
// its refusal code in the reply head, as the browser gives it.

#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

enum Kind : std::uint8_t {
  kGetTree = 1,
  kGetChildren,
  kGet,
  kSearch,
  kCreate,
  kUpdate,
  kMove,
  kRemove,
  kRemoveTree,
};

enum Refusal : std::uint8_t {
  kNotFound = 1,
  kPermanentNode = 4,
  kInvalidMove = 5,
  kNotAFolder = 6,
  kFolderNotEmpty = 7,
  kDescendantMismatch = 8,
  kIndexOutOfRange = 9,
  kNotABookmark = 10,
};

constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
constexpr std::int64_t kLastPermanent = 3;

std::uint16_t operation_of(std::uint8_t kind) {
  namespace op = domain::op;
  constexpr std::uint16_t ops[] = {0,
                                   op::BookmarksTree,
                                   op::BookmarksGet,
                                   op::BookmarksGet,
                                   op::BookmarksSearch,
                                   op::BookmarksCreate,
                                   op::BookmarksUpdate,
                                   op::BookmarksMove,
                                   op::BookmarksRemove,
                                   op::BookmarksRemove};
  return kind >= 1 && kind <= 9 ? ops[kind] : 0;
}

// The node a reference names: by id (role 0) or by the role of a permanent folder.
std::optional<std::int64_t> resolve(const State& state, std::uint8_t role, std::int64_t id) {
  if (role == 0) return state.bookmarks.contains(id) && id >= 1 ? std::optional(id) : std::nullopt;
  if (id != 0) return std::nullopt;
  for (const auto& [node_id, node] : state.bookmarks) {
    if (node.role == role) return node_id;
  }
  return std::nullopt;
}

std::uint32_t index_in_parent(const State& state, const BookmarkNode& node) {
  if (node.id == 0) return 0;
  const auto& siblings = state.bookmarks.at(node.parent).children;
  return static_cast<std::uint32_t>(std::find(siblings.begin(), siblings.end(), node.id) - siblings.begin());
}

void write_node(Writer& out, const State& state, const BookmarkNode& node, bool children_complete) {
  const std::uint8_t flags = static_cast<std::uint8_t>(2 | (children_complete ? 4 : 0));  // visible
  out.i64(node.id).i64(node.parent).u32(index_in_parent(state, node)).u8(node.folder ? 2 : 1).u8(node.role);
  out.u8(flags).u8(0).u32(node.children.size()).i64(node.date_added).i64(node.date_last_used);
  out.u32(node.url.size()).u32(node.title.size()).zeros(4).text(node.url).text(node.title);
}

Reply reply(std::uint8_t kind, std::uint8_t status, bool truncated, std::uint32_t count, Bytes body,
            std::uint32_t descendants) {
  Writer out;
  out.u8(0).u8(kind).u8(status).u8(truncated ? 1 : 0).u32(count).u32(body.size()).u32(descendants).zeros(8);
  return answer(out.take(), std::move(body));
}

Reply refuse(std::uint8_t kind, std::uint8_t code) {
  return reply(kind, code, false, 0, {}, 0);
}

Reply one_node(const State& state, std::uint8_t kind, std::int64_t id) {
  Writer body;
  write_node(body, state, state.bookmarks.at(id), false);
  return reply(kind, 0, false, 1, body.take(), 0);
}

std::uint32_t count_descendants(const State& state, std::int64_t id) {
  std::uint32_t n = 0;
  for (const auto child : state.bookmarks.at(id).children) n += 1 + count_descendants(state, child);
  return n;
}

bool is_within(const State& state, std::int64_t node, std::int64_t ancestor) {
  for (std::int64_t at = node;; at = state.bookmarks.at(at).parent) {
    if (at == ancestor) return true;
    if (at == 0) return false;
  }
}

void erase_subtree(State& state, std::int64_t id) {
  const auto children = state.bookmarks.at(id).children;
  for (const auto child : children) erase_subtree(state, child);
  state.bookmarks.erase(id);
}

// The URL and title that follow a create or update request.
struct Texts {
  std::string url;
  std::string title;
  bool ok = false;
};

Texts write_texts(const Bytes& body) {
  Reader in(body);
  const std::uint32_t url_length = in.u32();
  const std::uint32_t title_length = in.u32();
  Texts texts;
  texts.url = in.text(url_length);
  texts.title = in.text(title_length);
  texts.ok = in.done() && texts.url.find('\0') == std::string::npos &&
             texts.title.find('\0') == std::string::npos && valid_utf8(texts.title) &&
             texts.title.size() <= 4096 && (texts.url.empty() || normalize_url(texts.url) == texts.url);
  return texts;
}

Reply get_tree(State& state, std::uint8_t kind, std::int64_t id, std::uint8_t max_depth,
               std::uint16_t max_nodes) {
  struct Item {
    std::int64_t id;
    std::uint8_t depth;
  };
  std::vector<Item> order;
  std::deque<Item> queue{{id, 0}};
  while (!queue.empty() && order.size() < max_nodes) {
    const Item item = queue.front();
    queue.pop_front();
    order.push_back(item);
    if (item.depth == max_depth) continue;
    for (const auto child : state.bookmarks.at(item.id).children) {
      queue.push_back({child, static_cast<std::uint8_t>(item.depth + 1)});
    }
  }
  std::set<std::int64_t> included;
  for (const auto& item : order) included.insert(item.id);
  Writer body;
  for (const auto& item : order) {
    const auto& node = state.bookmarks.at(item.id);
    const bool complete = node.folder && std::all_of(node.children.begin(), node.children.end(),
                                                     [&](std::int64_t c) { return included.contains(c); });
    write_node(body, state, node, complete);
  }
  const std::uint32_t descendants = count_descendants(state, id);
  return reply(kind, 0, order.size() - 1 < descendants, static_cast<std::uint32_t>(order.size()), body.take(),
               descendants);
}

}  // namespace

Reply bookmarks(State& state, const Request& request) {
  const Bytes& meta = request.metadata;
  Reader in(meta);
  const std::uint8_t zero = in.u8();
  const std::uint8_t kind = in.u8();
  if (zero != 0 || operation_of(kind) != request.operation) return bad_request();
  const std::size_t expected_size = kind == kMove ? 32 : 24;
  if (meta.size() != expected_size) return bad_request();

  if (kind == kMove) {
    in.zeros(2);
    const std::int64_t id = in.i64();
    const std::uint8_t parent_role = in.u8();
    const bool reserved_zero = in.zeros(3);
    const std::int64_t parent_id = in.i64();
    const std::uint32_t index = in.u32();
    if (!reserved_zero || !in.zeros(4) || !in.done() || !request.body.empty() || id < 1 || meta[2] != 0 ||
        meta[3] != 0 || (parent_role != 0 && parent_id != 0) || parent_role == 8) {
      return bad_request();
    }
    if (!state.bookmarks.contains(id)) return refuse(kind, kNotFound);
    if (id <= kLastPermanent) return refuse(kind, kPermanentNode);
    std::int64_t parent = state.bookmarks.at(id).parent;
    if (parent_role != 0xFF) {
      const auto named = resolve(state, parent_role, parent_id);
      if (!named) return refuse(kind, kNotFound);
      parent = *named;
    }
    if (!state.bookmarks.at(parent).folder) return refuse(kind, kNotAFolder);
    if (is_within(state, parent, id)) return refuse(kind, kInvalidMove);
    auto& old_siblings = state.bookmarks.at(state.bookmarks.at(id).parent).children;
    const auto old_place = std::find(old_siblings.begin(), old_siblings.end(), id);
    auto& new_siblings = state.bookmarks.at(parent).children;
    const std::size_t room = new_siblings.size() - (&old_siblings == &new_siblings ? 1 : 0);
    if (index != kNoIndex && index > room) return refuse(kind, kIndexOutOfRange);
    old_siblings.erase(old_place);
    new_siblings.insert(index == kNoIndex ? new_siblings.end() : new_siblings.begin() + index, id);
    state.bookmarks.at(id).parent = parent;
    return one_node(state, kind, id);
  }

  const std::uint8_t role = in.u8();
  const bool zero3 = in.zeros(1);
  const std::int64_t id = in.i64();
  if (!zero3 || role > 8 || (role != 0 && id != 0) || id < 0) return bad_request();
  const ByteView tail = ByteView(meta).subspan(12);

  switch (kind) {
    case kGetTree:
    case kGetChildren:
    case kGet: {
      const std::uint8_t max_depth = tail[0];
      const std::uint16_t max_nodes = static_cast<std::uint16_t>((tail[2] << 8) | tail[3]);
      const bool tail_ok = kind == kGetTree ? tail[1] == 0 && all_zero(tail.subspan(4)) && max_depth >= 1 &&
                                                  max_depth <= 32 && max_nodes >= 1 && max_nodes <= 5000
                                            : all_zero(tail);
      if (!tail_ok || !request.body.empty() || (role == 0 && id < 1) || (kind == kGet && role == 8)) {
        return bad_request();
      }
      const auto node = resolve(state, role, id);
      if (!node) return refuse(kind, kNotFound);
      if (kind == kGet) return one_node(state, kind, *node);
      if (kind == kGetTree) return get_tree(state, kind, *node, max_depth, max_nodes);
      const auto& parent = state.bookmarks.at(*node);
      if (!parent.folder) return refuse(kind, kNotAFolder);
      Writer body;
      std::uint32_t count = 0;
      for (const auto child : parent.children) {
        if (count == 5000) break;
        write_node(body, state, state.bookmarks.at(child), false);
        ++count;
      }
      return reply(kind, 0, count < parent.children.size(), count, body.take(), 0);
    }
    case kSearch: {
      const std::uint16_t max = static_cast<std::uint16_t>((tail[0] << 8) | tail[1]);
      const std::uint8_t presence = tail[2];
      Reader body(request.body);
      const std::uint32_t lengths[3] = {body.u32(), body.u32(), body.u32()};
      std::string texts[3];
      for (int i = 0; i < 3; ++i) texts[i] = body.text(lengths[i]);
      bool valid = role == 0 && id == 0 && all_zero(tail.subspan(3)) && body.done() && max >= 1 &&
                   max <= 1000 && presence != 0 && presence <= 7;
      for (int i = 0; i < 3; ++i) valid = valid && (((presence >> i) & 1) != 0) == !texts[i].empty();
      if (!valid) return bad_request();
      const std::string query = lower(texts[0]);
      Writer out;
      std::uint32_t count = 0;
      bool truncated = false;
      for (const auto& [node_id, node] : state.bookmarks) {
        if (node_id <= kLastPermanent) continue;
        const bool hit = (query.empty() || lower(node.title).find(query) != std::string::npos ||
                          lower(node.url).find(query) != std::string::npos) &&
                         (texts[1].empty() || node.url == texts[1]) &&
                         (texts[2].empty() || node.title == texts[2]);
        if (!hit) continue;
        if (count == max) {
          truncated = true;
          break;
        }
        write_node(out, state, node, false);
        ++count;
      }
      return reply(kind, 0, truncated, count, out.take(), 0);
    }
    case kCreate: {
      const std::uint32_t index =
          static_cast<std::uint32_t>((tail[0] << 24) | (tail[1] << 16) | (tail[2] << 8) | tail[3]);
      const std::uint8_t type = tail[4];
      const Texts texts = write_texts(request.body);
      if (!all_zero(tail.subspan(5)) || !texts.ok || (type != 1 && type != 2) ||
          (type == 1) == texts.url.empty() || role == 8 || (role == 0 && id < 1)) {
        return bad_request();
      }
      const auto parent = resolve(state, role, id);
      if (!parent) return refuse(kind, kNotFound);
      auto& folder = state.bookmarks.at(*parent);
      if (!folder.folder) return refuse(kind, kNotAFolder);
      if (index != kNoIndex && index > folder.children.size()) return refuse(kind, kIndexOutOfRange);
      BookmarkNode node;
      node.id = state.next_bookmark_id++;
      node.parent = *parent;
      node.folder = type == 2;
      node.url = texts.url;
      node.title = texts.title;
      node.date_added = wall_ms();
      const std::int64_t new_id = node.id;
      folder.children.insert(index == kNoIndex ? folder.children.end() : folder.children.begin() + index,
                             new_id);
      state.bookmarks.emplace(new_id, std::move(node));
      return one_node(state, kind, new_id);
    }
    case kUpdate: {
      const std::uint8_t which = tail[0];
      const Texts texts = write_texts(request.body);
      if (role != 0 || id < 1 || !all_zero(tail.subspan(1)) || which < 1 || which > 3 || !texts.ok ||
          ((which & 2) == 0 && !texts.url.empty()) || ((which & 2) != 0 && texts.url.empty()) ||
          ((which & 1) == 0 && !texts.title.empty())) {
        return bad_request();
      }
      if (!state.bookmarks.contains(id)) return refuse(kind, kNotFound);
      if (id <= kLastPermanent) return refuse(kind, kPermanentNode);
      auto& node = state.bookmarks.at(id);
      if ((which & 2) != 0 && node.folder) return refuse(kind, kNotABookmark);
      if ((which & 1) != 0) node.title = texts.title;
      if ((which & 2) != 0) node.url = texts.url;
      return one_node(state, kind, id);
    }
    default: {  // kRemove, kRemoveTree
      const std::uint32_t expected =
          static_cast<std::uint32_t>((tail[0] << 24) | (tail[1] << 16) | (tail[2] << 8) | tail[3]);
      if (role != 0 || id < 1 || !request.body.empty() || !all_zero(tail.subspan(kind == kRemove ? 0 : 4))) {
        return bad_request();
      }
      if (!state.bookmarks.contains(id)) return refuse(kind, kNotFound);
      if (id <= kLastPermanent) return refuse(kind, kPermanentNode);
      const std::uint32_t descendants = count_descendants(state, id);
      if (kind == kRemove && descendants > 0) return refuse(kind, kFolderNotEmpty);
      if (kind == kRemoveTree && descendants != expected) return refuse(kind, kDescendantMismatch);
      std::erase(state.bookmarks.at(state.bookmarks.at(id).parent).children, id);
      erase_subtree(state, id);
      // The nodes removed, the named one included.
      return reply(kind, 0, false, 0, {}, descendants + 1);
    }
  }
}

}  // namespace tovrin_mcp::dev_peer::model::ops
