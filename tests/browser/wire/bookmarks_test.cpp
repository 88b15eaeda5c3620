/*
 * Checks the bookmark wire format: role and refusal names, the per-kind operation codes and flags
 * used to prepare a request, the byte layout and limits of each request, and the decoding of
 * replies. Replies are built here from a 24-byte header (kind, status, truncated flag, node count,
 * body length, descendants) and 56-byte node records, each followed by its URL and title.
 * decode_success checks a reply against the request that was sent and yields either nodes or a
 * BookmarkRefusal. BookmarksSuccess::tree then nests the node list under its first node.
 */
#include "browser/wire/bookmarks.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::browser {
namespace {

using test::Bytes;
using test::hex;
using test::text_bytes;
using test::operator+;

using Role = BookmarkRole;

using test::kZero8;

// ---- Names and kinds -------------------------------------------------------------

TEST(BookmarkRoles, NamesAreExact) {
  // Role codes are the array position plus one, from bookmarkBar 1 to root 8, and role_name is the
  // inverse.
  const char* names[] = {"bookmarkBar",  "other",         "mobile",  "accountBookmarkBar",
                         "accountOther", "accountMobile", "managed", "root"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(bookmarks::role_from_name(names[i]), static_cast<Role>(i + 1)) << names[i];
    EXPECT_EQ(bookmarks::role_name(static_cast<Role>(i + 1)), names[i]);
  }
  // Matching is exact: a different case, an extra space, the empty name and unknown names all give
  // Role::None.
  for (const char* name : {"Root", "bookmarkbar", "", "none", "root "}) {
    EXPECT_EQ(bookmarks::role_from_name(name), Role::None) << name;
  }
  EXPECT_EQ(bookmarks::refusal_name(BookmarkRefusal::FolderNotEmpty), "folderNotEmpty");
  EXPECT_EQ(bookmarks::refusal_name(BookmarkRefusal::NotABookmark), "notABookmark");
}

TEST(BookmarkKinds, OperationClassAndMutation) {
  struct Case {
    BookmarksRequest request;
    std::uint8_t kind;
    std::uint16_t operation;
    std::uint32_t operation_class;
  };
  // Get and GetChildren share 0x841, and Remove and RemoveTree share 0x846, so only the kind byte
  // tells them apart.
  const Case cases[] = {
      {bookmarks::GetTree{Role::Root, 1, 1}, 1, 0x840, 2},
      {bookmarks::GetChildren{std::int64_t{1}}, 2, 0x841, 2},
      {bookmarks::Get{std::int64_t{1}}, 3, 0x841, 2},
      {bookmarks::Search{"q", std::nullopt, std::nullopt, 1}, 4, 0x842, 3},
      {bookmarks::Create{Role::Other, std::nullopt, "f", std::nullopt}, 5, 0x843, 7},
      {bookmarks::Update{1, "t", std::nullopt}, 6, 0x844, 7},
      {bookmarks::Move{1, std::nullopt, std::nullopt}, 7, 0x845, 6},
      {bookmarks::Remove{1}, 8, 0x846, 4},
      {bookmarks::RemoveTree{1, 0}, 9, 0x846, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bookmarks::kind_code(c.request), c.kind);
    EXPECT_EQ(bookmarks::operation_code(c.request), c.operation);
    EXPECT_EQ(bookmarks::operation_class(c.request), c.operation_class);
    // Kinds 5 to 9 change bookmarks. prepare_request marks those outcome_unknown, and a malformed
    // answer to them is TransportOutcomeUnknown instead of Operation.
    const bool mutation = c.kind >= 5;
    EXPECT_EQ(bookmarks::is_mutation(c.request), mutation);
    const auto prepared = bookmarks::prepare_request(c.request);
    ASSERT_TRUE(prepared) << int{c.kind};
    EXPECT_EQ(prepared->operation, c.operation);
    EXPECT_EQ(prepared->version, 1);
    EXPECT_EQ(prepared->operation_class, c.operation_class);
    // Every kind is prepared with version 1 and a 5000 ms deadline.
    EXPECT_EQ(prepared->deadline_ms, 5000u);
    EXPECT_EQ(prepared->outcome_unknown, mutation);
    EXPECT_EQ(prepared->mutation, mutation);
    EXPECT_EQ(malformed_answer_error(PortOperation::BookmarksWithDispatch, mutation),
              mutation ? BrowserError::TransportOutcomeUnknown : BrowserError::Operation);
  }
}

// ---- Requests ----------------------------------------------------------------------

TEST(BookmarkRequest, GoldenMetadataAndBodies) {
  struct Case {
    BookmarksRequest request;
    std::string metadata;
    std::string body;
  };
  // Metadata starts with 00 and the kind. Bytes 2 and 3 hold the role code (Root 08, BookmarkBar
  // 01, Other 02) when a role replaces an id, and the 8-byte id follows. In these rows 0x1388 =
  // 5000 nodes, 03 is the tree depth, and 0x000a = 10 search results with 05 marking query and
  // title present. ffffffff marks an absent index, and 01 or 02 marks a bookmark with a URL or a
  // folder on create. Bodies give the URL length and title length, then the URL and title bytes; a
  // search body puts query, URL and title in that order.
  const Case cases[] = {
      {bookmarks::GetTree{Role::Root, 3, 5000}, "00 01 08 00" + kZero8 + "03 00 1388" + kZero8, ""},
      {bookmarks::GetChildren{std::int64_t{5}}, "00 02 00 00 0000000000000005 00000000" + kZero8, ""},
      {bookmarks::Get{Role::BookmarkBar}, "00 03 01 00" + kZero8 + "00000000" + kZero8, ""},
      {bookmarks::Search{"q", std::nullopt, "t", 10}, "00 04 00 00" + kZero8 + "000a 05 00" + kZero8,
       "00000001 00000000 00000001 71 74"},
      {bookmarks::Create{Role::Other, std::nullopt, "", std::nullopt},
       "00 05 02 00" + kZero8 + "ffffffff 02 000000 00000000", "00000000 00000000"},
      {bookmarks::Create{std::int64_t{9}, 3u, "A", "https://a.test/"},
       "00 05 00 00 0000000000000009 00000003 01 000000 00000000",
       "0000000f 00000001 68747470733a2f2f612e746573742f 41"},
      {bookmarks::Update{4, std::nullopt, "https://a.test/"},
       "00 06 00 00 0000000000000004 02 000000" + kZero8, "0000000f 00000000 68747470733a2f2f612e746573742f"},
      {bookmarks::Update{4, "", std::nullopt}, "00 06 00 00 0000000000000004 01 000000" + kZero8,
       "00000000 00000000"},
      {bookmarks::Move{4, std::nullopt, std::nullopt},
       "00 07 0000 0000000000000004 ff 000000" + kZero8 + "ffffffff 00000000", ""},
      {bookmarks::Move{4, Role::Other, 2u},
       "00 07 0000 0000000000000004 02 000000" + kZero8 + "00000002 00000000", ""},
      {bookmarks::Move{4, std::int64_t{12}, std::nullopt},
       "00 07 0000 0000000000000004 00 000000 000000000000000c ffffffff 00000000", ""},
      {bookmarks::Remove{4}, "00 08 00 00 0000000000000004 00000000" + kZero8, ""},
      {bookmarks::RemoveTree{4, 7}, "00 09 00 00 0000000000000004 00000007" + kZero8, ""},
  };
  // Update marks a new title 01 and a new URL 02. Move writes the node id first, then a
  // destination role byte: ff when neither role nor parent is given, 00 when a parent id follows.
  // The parent id and index come after it.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto encoded = bookmarks::encode_request(cases[i].request);
    ASSERT_TRUE(encoded) << i;
    EXPECT_EQ(encoded->metadata, hex(cases[i].metadata)) << i;
    EXPECT_EQ(encoded->body, hex(cases[i].body)) << i;
  }
}

TEST(BookmarkRequest, Refusals) {
  const BookmarksRequest refused[] = {
      bookmarks::Get{Role::Root},
      bookmarks::Get{Role::None},
      bookmarks::Get{std::int64_t{0}},
      bookmarks::Get{static_cast<Role>(9)},
      bookmarks::GetTree{Role::Root, 1, 5001},
      bookmarks::GetTree{Role::Root, 1, 0},
      bookmarks::GetTree{Role::Root, 33, 1},
      bookmarks::GetTree{Role::Root, 0, 1},
      bookmarks::Search{std::nullopt, std::nullopt, std::nullopt, 10},
      bookmarks::Search{"", std::nullopt, std::nullopt, 10},
      bookmarks::Search{std::string(1025, 'q'), std::nullopt, std::nullopt, 10},
      bookmarks::Search{std::string("a\0b", 3), std::nullopt, std::nullopt, 10},
      bookmarks::Search{"q", std::nullopt, std::nullopt, 0},
      bookmarks::Search{"q", std::nullopt, std::nullopt, 1001},
      bookmarks::Create{Role::Root, std::nullopt, "f", std::nullopt},
      bookmarks::Create{Role::Other, 0xFFFFFFFFu, "f", std::nullopt},
      bookmarks::Create{Role::Other, std::nullopt, std::string(4097, 't'), std::nullopt},
      bookmarks::Create{Role::Other, std::nullopt, std::string("a\0", 2), std::nullopt},
      bookmarks::Create{Role::Other, std::nullopt, "b", "https://a.test"},
      bookmarks::Create{Role::Other, std::nullopt, "b", "ftp://a.test/"},
      bookmarks::Update{4, std::nullopt, std::nullopt},
      bookmarks::Update{0, "t", std::nullopt},
      bookmarks::Update{4, std::nullopt, "HTTPS://a.test/"},
      bookmarks::Move{4, Role::Root, std::nullopt},
      bookmarks::Move{4, std::nullopt, 0xFFFFFFFFu},
      bookmarks::Move{-1, std::nullopt, std::nullopt},
      bookmarks::Remove{0},
      bookmarks::RemoveTree{0, 1},
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_FALSE(bookmarks::encode_request(refused[i])) << i;
    EXPECT_FALSE(bookmarks::prepare_request(refused[i])) << i;
  }
  // A search URL need not be canonical; a written one must be.
  EXPECT_TRUE(bookmarks::encode_request(bookmarks::Search{std::nullopt, "a.test", std::nullopt, 5}));
  EXPECT_TRUE(bookmarks::encode_request(
      bookmarks::Create{Role::Other, std::nullopt, std::string(4096, 't'), "https://a.test/"}));
  EXPECT_TRUE(bookmarks::check_write_url("https://a.test/x"));
  EXPECT_FALSE(bookmarks::check_write_url(""));
  EXPECT_FALSE(bookmarks::check_write_url("https://a.test/" + std::string(16370, 'x')));
}

// ---- Replies --------------------------------------------------------------------------

struct NodeSpec {
  // The defaults make a valid folder record: type 2, flags 2, no URL and the title "n".
  std::int64_t id = 1;
  std::int64_t parent = 0;
  std::uint32_t index = 0;
  std::uint8_t type = 2;  // folder
  std::uint8_t role = 0;
  std::uint8_t flags = 2;
  std::uint32_t children = 0;
  std::int64_t last_used = 0;
  std::string url;
  std::string title = "n";
};

// Writes one 56-byte node record: id, parent, index, type, role, flags and a zero byte, child
// count, a fixed 1000, last_used, URL and title lengths and four zero bytes. The URL and title
// bytes follow.
Bytes node(const NodeSpec& n) {
  tranche::Writer w;
  w.i64(n.id)
      .i64(n.parent)
      .u32(n.index)
      .u8(n.type)
      .u8(n.role)
      .u8(n.flags)
      .u8(0)
      .u32(n.children)
      .i64(1000)
      .i64(n.last_used)
      .u32(static_cast<std::uint32_t>(n.url.size()))
      .u32(static_cast<std::uint32_t>(n.title.size()))
      .zeros(4)
      .text(n.url)
      .text(n.title);
  return std::move(w).take();
}

// The root record has id 0, parent 0, role 8 and an empty title.
NodeSpec root() {
  NodeSpec n;
  n.id = 0;
  n.role = 8;
  n.title = "";
  return n;
}

NodeSpec folder(std::int64_t id, std::int64_t parent) {
  NodeSpec n;
  n.id = id;
  n.parent = parent;
  return n;
}

NodeSpec bookmark(std::int64_t id, std::int64_t parent) {
  NodeSpec n;
  n.id = id;
  n.parent = parent;
  n.type = 1;
  n.url = "https://a.test/";
  return n;
}

// Builds the 24-byte reply header: a zero byte, kind, status, truncated, node count, body length,
// descendants and eight zero bytes.
Bytes reply(std::uint8_t kind, std::uint8_t status, std::uint8_t truncated, std::uint32_t count,
            std::size_t body_length, std::uint32_t descendants) {
  tranche::Writer w;
  w.u8(0)
      .u8(kind)
      .u8(status)
      .u8(truncated)
      .u32(count)
      .u32(static_cast<std::uint32_t>(body_length))
      .u32(descendants)
      .zeros(8);
  return std::move(w).take();
}

// Wraps the records in a header that agrees with them (request kind, status 0, exact count and
// body length), so any failure comes from the node rules.
tranche::Decoded<BookmarksOutcome> decode(const BookmarksRequest& request, std::uint8_t truncated,
                                          std::uint32_t descendants, const std::vector<NodeSpec>& nodes) {
  Bytes body;
  for (const NodeSpec& n : nodes) body = body + node(n);
  return bookmarks::decode_success(reply(bookmarks::kind_code(request), 0, truncated,
                                         static_cast<std::uint32_t>(nodes.size()), body.size(), descendants),
                                   body, request);
}

TEST(BookmarkReply, RefusalsAreResults) {
  const BookmarksRequest remove = bookmarks::Remove{4};
  // Status 7 comes back as the result FolderNotEmpty, not as a decode failure. It must arrive with
  // truncated 0, descendants 0 and the request's kind, and status 11 is refused.
  const auto refusal = bookmarks::decode_success(reply(8, 7, 0, 0, 0, 0), {}, remove);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(std::get<BookmarkRefusal>(*refusal), BookmarkRefusal::FolderNotEmpty);
  EXPECT_FALSE(bookmarks::decode_success(reply(8, 7, 1, 0, 0, 0), {}, remove));
  EXPECT_FALSE(bookmarks::decode_success(reply(8, 7, 0, 0, 0, 1), {}, remove));
  EXPECT_FALSE(bookmarks::decode_success(reply(8, 11, 0, 0, 0, 0), {}, remove));
  EXPECT_FALSE(bookmarks::decode_success(reply(9, 7, 0, 0, 0, 0), {}, remove));

  // A removal reports what it removed.
  EXPECT_FALSE(bookmarks::decode_success(reply(8, 0, 0, 0, 0, 0), {}, remove));
  const auto removed = bookmarks::decode_success(reply(8, 0, 0, 0, 0, 3), {}, remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(std::get<BookmarksSuccess>(*removed).descendants, 3u);
  // Byte 23 is the last of the eight reserved header bytes, and a non-zero value there is refused.
  Bytes reserved = reply(8, 0, 0, 0, 0, 3);
  reserved[23] = 1;
  EXPECT_FALSE(bookmarks::decode_success(reserved, {}, remove));
}

TEST(BookmarkReply, TreeReplyNestsUnderTheFirstNode) {
  const BookmarksRequest request = bookmarks::GetTree{Role::Root, 2, 10};
  NodeSpec top = root();
  // Flag 4 sets children_complete, and with children = 2 the root lists exactly its two children,
  // 1 and 2.
  top.flags = 2 | 4;
  top.children = 2;
  NodeSpec bar = folder(1, 0);
  bar.role = 1;
  // Nodes come level by level: the root, its children 1 and 2, then 3 under 1. Descendants counts
  // every node after the first, here 3.
  const auto decoded = decode(request, 0, 3, {top, bar, folder(2, 0), bookmark(3, 1)});
  ASSERT_TRUE(decoded);
  const auto& success = std::get<BookmarksSuccess>(*decoded);
  ASSERT_EQ(success.nodes.size(), 4u);
  EXPECT_EQ(success.nodes[0].role, Role::Root);
  EXPECT_TRUE(success.nodes[0].children_complete);
  EXPECT_EQ(success.nodes[3].url, "https://a.test/");
  EXPECT_EQ(success.nodes[3].node_type, BookmarkNodeType::Bookmark);

  // tree() hangs each node under the earlier node with its parent id. It fails with no nodes, with
  // a parent id that is absent, or when a child comes before its parent.
  const auto tree = success.tree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->node.id, 0);
  ASSERT_EQ(tree->children.size(), 2u);
  EXPECT_EQ(tree->children[0].node.id, 1);
  EXPECT_EQ(tree->children[1].node.id, 2);
  ASSERT_EQ(tree->children[0].children.size(), 1u);
  EXPECT_EQ(tree->children[0].children[0].node.id, 3);
  EXPECT_TRUE(tree->children[1].children.empty());

  EXPECT_FALSE(BookmarksSuccess{}.tree());
  BookmarksSuccess orphan = success;
  orphan.nodes[3].parent_id = 77;
  EXPECT_FALSE(orphan.tree());
  BookmarksSuccess parent_later = success;
  std::swap(parent_later.nodes[1], parent_later.nodes[3]);
  EXPECT_FALSE(parent_later.tree());
}

TEST(BookmarkReply, TreeRefusals) {
  const BookmarksRequest request = bookmarks::GetTree{Role::Root, 2, 10};
  NodeSpec complete_root = root();
  complete_root.flags = 4;
  complete_root.children = 3;
  NodeSpec other_role = folder(1, 0);
  other_role.role = 2;
  struct Case {
    const char* what;
    std::vector<NodeSpec> nodes;
    std::uint32_t descendants;
  };
  // Each case breaks a tree rule. Parents must be folders listed earlier, and nodes go level by
  // level, so a depth-1 node after a depth-2 one is refused. Depth stays within the requested 2,
  // the first node must be the root, descendants must equal the nodes after the first, and ids
  // must be unique.
  const Case cases[] = {
      {"parent is a bookmark", {root(), bookmark(1, 0), folder(2, 1)}, 2},
      {"parent comes later", {root(), folder(2, 1), folder(1, 0)}, 2},
      {"parent missing", {root(), folder(1, 9)}, 1},
      {"parents out of order", {root(), folder(1, 0), folder(2, 1), folder(3, 0)}, 3},
      {"too deep", {root(), folder(1, 0), folder(2, 1), folder(3, 2)}, 3},
      {"children incomplete", {complete_root, folder(1, 0), folder(2, 0)}, 2},
      {"first node is not the root", {other_role, folder(2, 1)}, 1},
      {"too few descendants", {root(), folder(1, 0), folder(2, 0)}, 1},
      {"same id twice", {root(), folder(1, 0), folder(1, 0)}, 2},
      {"no node", {}, 0},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode(request, 0, c.descendants, c.nodes)) << c.what;
  // max_nodes bounds the count.
  EXPECT_FALSE(decode(bookmarks::GetTree{Role::Root, 2, 2}, 1, 2, {root(), folder(1, 0), folder(2, 0)}));
  EXPECT_TRUE(decode(bookmarks::GetTree{Role::Root, 2, 3}, 1, 2, {root(), folder(1, 0), folder(2, 0)}));
  // A subtree asked for by id starts at that node.
  EXPECT_TRUE(decode(bookmarks::GetTree{std::int64_t{5}, 1, 10}, 0, 1, {folder(5, 1), bookmark(6, 5)}));
  // A subtree whose first node is 4 instead of the requested 5 is refused.
  EXPECT_FALSE(decode(bookmarks::GetTree{std::int64_t{5}, 1, 10}, 0, 1, {folder(4, 1), bookmark(6, 4)}));
}

TEST(BookmarkReply, RecordRules) {
  const BookmarksRequest children = bookmarks::GetChildren{std::int64_t{1}};
  // A children reply lists the children of 1 with no parent node first, and with descendants 0.
  EXPECT_TRUE(decode(children, 0, 0, {bookmark(2, 1), folder(3, 1)}));

  NodeSpec complete = folder(3, 1);
  complete.flags = 4;
  NodeSpec root_role_1 = root();
  root_role_1.role = 1;
  NodeSpec role_8_id_5 = folder(5, 1);
  role_8_id_5.role = 8;
  NodeSpec root_with_parent = root();
  root_with_parent.parent = 1;
  NodeSpec root_bookmark = bookmark(0, 0);
  root_bookmark.role = 8;
  NodeSpec folder_with_url = folder(3, 1);
  folder_with_url.url = "https://a.test/";
  NodeSpec bookmark_without_url = bookmark(3, 1);
  bookmark_without_url.url = "";
  NodeSpec bookmark_with_children = bookmark(3, 1);
  bookmark_with_children.children = 1;
  NodeSpec nul_title = folder(3, 1);
  nul_title.title = std::string("a\0", 2);
  NodeSpec bad_utf8 = folder(3, 1);
  bad_utf8.title = "\xC3";
  NodeSpec flags_8 = folder(3, 1);
  flags_8.flags = 8;
  NodeSpec type_3 = folder(3, 1);
  type_3.type = 3;
  NodeSpec role_9 = folder(3, 1);
  role_9.role = 9;
  NodeSpec negative_last_used = folder(3, 1);
  negative_last_used.last_used = -1;
  NodeSpec negative_id = folder(-3, 1);
  // Each is a single record breaking one rule. Id 0 and role 8 go together, with parent 0 and the
  // folder type. Folders have no URL, and bookmarks have one and no children. Titles are UTF-8
  // without NUL. Flags 8, type 3 and role 9 are refused, as are a negative last_used and a
  // negative id. A folder with flags 4 alone is refused here as well.
  const NodeSpec refused[] = {complete,
                              root_role_1,
                              role_8_id_5,
                              root_with_parent,
                              root_bookmark,
                              folder_with_url,
                              bookmark_without_url,
                              bookmark_with_children,
                              nul_title,
                              bad_utf8,
                              flags_8,
                              type_3,
                              role_9,
                              negative_last_used,
                              negative_id};
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_FALSE(decode(children, 0, 0, {refused[i]})) << i;

  // Lengths must add up.
  const Bytes one = node(folder(3, 1));
  // The body length must match both the bytes received and the records they hold. A trailing byte,
  // a short record and a count of 0 beside a record are each refused.
  EXPECT_FALSE(bookmarks::decode_success(reply(2, 0, 0, 1, one.size() + 1, 0), one + Bytes{0}, children));
  EXPECT_FALSE(bookmarks::decode_success(reply(2, 0, 0, 1, one.size(), 0), one + Bytes{0}, children));
  EXPECT_FALSE(bookmarks::decode_success(reply(2, 0, 0, 1, one.size() - 1, 0),
                                         Bytes(one.begin(), one.end() - 1), children));
  EXPECT_FALSE(bookmarks::decode_success(reply(2, 0, 0, 0, one.size(), 0), one, children));
}

TEST(BookmarkReply, KindChecks) {
  NodeSpec bar = folder(1, 0);
  bar.role = 1;
  // Get by role must return one node with that role, and Get by id one node with that id. Either
  // way the reply must not be truncated.
  EXPECT_TRUE(decode(bookmarks::Get{Role::BookmarkBar}, 0, 0, {bar}));
  EXPECT_FALSE(decode(bookmarks::Get{Role::Other}, 0, 0, {bar}));
  EXPECT_TRUE(decode(bookmarks::Get{std::int64_t{1}}, 0, 0, {bar}));
  EXPECT_FALSE(decode(bookmarks::Get{std::int64_t{2}}, 0, 0, {bar}));
  EXPECT_FALSE(decode(bookmarks::Get{std::int64_t{1}}, 1, 0, {bar}));
  EXPECT_FALSE(decode(bookmarks::Get{std::int64_t{1}}, 0, 0, {bar, folder(2, 0)}));

  // Update and move answer with the changed node, so its id must match the request's.
  EXPECT_TRUE(decode(bookmarks::Update{3, "t", std::nullopt}, 0, 0, {bookmark(3, 1)}));
  EXPECT_FALSE(decode(bookmarks::Update{3, "t", std::nullopt}, 0, 0, {bookmark(4, 1)}));
  EXPECT_TRUE(decode(bookmarks::Move{3, std::nullopt, 1u}, 0, 0, {bookmark(3, 1)}));
  EXPECT_FALSE(decode(bookmarks::Move{3, std::nullopt, 1u}, 0, 0, {bookmark(4, 1)}));
  // Create in Other accepts the new folder 9 under parent 2.
  EXPECT_TRUE(decode(bookmarks::Create{Role::Other, std::nullopt, "n", std::nullopt}, 0, 0, {folder(9, 2)}));

  const BookmarksRequest search = bookmarks::Search{"q", std::nullopt, std::nullopt, 1};
  // Search results may be flagged truncated at max_results 1, but may not exceed that count or
  // carry descendants.
  EXPECT_TRUE(decode(search, 1, 0, {bookmark(3, 1)}));
  EXPECT_FALSE(decode(search, 0, 0, {bookmark(3, 1), bookmark(4, 1)}));
  EXPECT_FALSE(decode(search, 0, 1, {bookmark(3, 1)}));
}

}  // namespace
}  // namespace tovrin_mcp::browser
