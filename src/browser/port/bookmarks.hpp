#pragma once

// The bookmarks family of BrowserPort. A browser refusal (BookmarkRefusal)
// is a result, not an error.

#include "browser/port/result.hpp"
#include "browser/records/bookmarks.hpp"
#include "browser/records/common.hpp"

namespace tovrin_mcp::browser {

class BookmarksPort {
 public:
  virtual ~BookmarksPort() = default;

  virtual BrowserTask<BookmarksOutcome> bookmarks(const CallContext& ctx, BookmarksRequest request) = 0;
  virtual BrowserTask<BookmarksOutcome> bookmarks_with_dispatch(const CallContext& ctx,
                                                                BookmarksRequest request,
                                                                DispatchCallback dispatch) = 0;
};

}  // namespace tovrin_mcp::browser
