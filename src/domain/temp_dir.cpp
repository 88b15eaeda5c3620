#include "domain/temp_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace tovrin_mcp::domain {

std::filesystem::path temporary_directory() {
  // An empty TMPDIR would turn every private output path into one relative to
  // whatever the current directory is; it counts as unset.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path current_directory_or_dot() {
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return ".";
  return current;
}

}  // namespace tovrin_mcp::domain
