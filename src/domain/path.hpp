#pragma once

#include <string_view>
#include <vector>

namespace tovrin_mcp::domain {

// A path taken apart the way a path library does: whether it starts at the
// root, then its names. Empty and "." components are dropped, except a
// leading "." of a relative path; ".." is kept. Two paths with equal
// components name the same entry without looking at the file system.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> names;

  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};

// The result views into `path`.
[[nodiscard]] PathComponents path_components(std::string_view path);

}  // namespace tovrin_mcp::domain
