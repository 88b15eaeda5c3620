#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_mcp::stdio {

// The server's whole configuration from its command line.
struct CliConfig {
  std::optional<std::string> browser_socket;
  std::optional<std::string> profile;
  std::optional<std::string> user_data_dir;

  friend bool operator==(const CliConfig&, const CliConfig&) = default;
};

// Longest socket path a sockaddr_un can hold, without its terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Reads the process arguments (program name first). On refusal returns the
// one-line message to report after "Error: ".
[[nodiscard]] std::expected<CliConfig, std::string> parse_config(std::span<const std::string_view> args);

}  // namespace tovrin_mcp::stdio
