/*
 * Splits a path at each slash into views of its names, skipping empty names and every "." except
 * the first component of a relative path.
 */
#include "domain/path.hpp"

namespace tovrin_mcp::domain {

PathComponents path_components(std::string_view path) {
  PathComponents result;
  result.absolute = path.starts_with('/');
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    const bool leading = first;
    first = false;
    if (name.empty()) continue;
    // For "./a//b/." the first "." stays and the last goes, giving the names ".", "a" and "b".
    if (name == "." && !(leading && !result.absolute)) continue;
    result.names.push_back(name);
  }
  return result;
}

}  // namespace tovrin_mcp::domain
