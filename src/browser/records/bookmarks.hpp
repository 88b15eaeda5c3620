#pragma once

// The records of bookmarks: requests, nodes and refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrin_mcp::browser {

enum class BookmarkRole : std::uint8_t {
  None = 0,
  BookmarkBar = 1,
  Other = 2,
  Mobile = 3,
  AccountBookmarkBar = 4,
  AccountOther = 5,
  AccountMobile = 6,
  Managed = 7,
  Root = 8,
};

// A node named by its id (1 or more) or by a role.
using BookmarkRef = std::variant<std::int64_t, BookmarkRole>;

namespace bookmarks {
struct GetTree {
  BookmarkRef node;
  std::uint8_t max_depth = 0;
  std::uint16_t max_nodes = 0;
};
struct GetChildren {
  BookmarkRef node;
};
struct Get {
  BookmarkRef node;
};
struct Search {
  std::optional<std::string> query;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::uint16_t max_results = 0;
};
struct Create {
  BookmarkRef parent;
  std::optional<std::uint32_t> index;
  std::string title;
  std::optional<std::string> url;  // absent makes a folder
};
struct Update {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
};
struct Move {
  std::int64_t id = 0;
  std::optional<BookmarkRef> parent;
  std::optional<std::uint32_t> index;
};
struct Remove {
  std::int64_t id = 0;
};
struct RemoveTree {
  std::int64_t id = 0;
  std::uint32_t expected_descendants = 0;
};
}  // namespace bookmarks

// In the order of the wire kinds 1 to 9; kinds 5 to 9 are mutations.
using BookmarksRequest = std::variant<bookmarks::GetTree, bookmarks::GetChildren, bookmarks::Get,
                                      bookmarks::Search, bookmarks::Create, bookmarks::Update,
                                      bookmarks::Move, bookmarks::Remove, bookmarks::RemoveTree>;

enum class BookmarkNodeType : std::uint8_t { Bookmark = 1, Folder = 2 };

struct BookmarkNode {
  std::int64_t id = 0;  // 0 exactly for the root
  std::int64_t parent_id = 0;
  std::uint32_t index = 0;
  BookmarkNodeType node_type = BookmarkNodeType::Bookmark;
  BookmarkRole role = BookmarkRole::None;
  bool managed = false;
  bool visible = false;
  bool children_complete = false;
  std::uint32_t child_count = 0;
  std::int64_t date_added = 0;
  std::int64_t date_last_used = 0;
  std::string url;
  std::string title;
  friend bool operator==(const BookmarkNode&, const BookmarkNode&) = default;
};

struct BookmarkTreeNode {
  BookmarkNode node;
  std::vector<BookmarkTreeNode> children;  // in reply order
  friend bool operator==(const BookmarkTreeNode&, const BookmarkTreeNode&) = default;
};

struct BookmarksSuccess {
  std::vector<BookmarkNode> nodes;
  std::uint32_t descendants = 0;
  bool truncated = false;

  // The nodes nested under the first one, each under the earlier node its
  // parent id names; nothing for an empty list or a parent that is missing
  // or comes later. Defined with the bookmark codecs.
  [[nodiscard]] std::optional<BookmarkTreeNode> tree() const;
  friend bool operator==(const BookmarksSuccess&, const BookmarksSuccess&) = default;
};

// The browser's refusal of a bookmark operation; a result, not a BrowserError.
enum class BookmarkRefusal : std::uint8_t {
  NotFound = 1,
  EditingDisabled = 2,
  Managed = 3,
  PermanentNode = 4,
  InvalidMove = 5,
  NotAFolder = 6,
  FolderNotEmpty = 7,
  DescendantMismatch = 8,
  IndexOutOfRange = 9,
  NotABookmark = 10,
};

using BookmarksOutcome = std::variant<BookmarksSuccess, BookmarkRefusal>;

}  // namespace tovrin_mcp::browser
