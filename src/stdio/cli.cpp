#include "stdio/cli.hpp"

#include <array>

namespace tovrin_mcp::stdio {
namespace {

constexpr std::string_view kSocket = "--browser-socket";
constexpr std::string_view kProfile = "--profile";
constexpr std::string_view kUserDataDir = "--user-data-dir";

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    constexpr std::array<char32_t, 5> min_for_len{0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::expected<CliConfig, std::string> parse_config(std::span<const std::string_view> args) {
  CliConfig config;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Arguments are text; one that is not UTF-8 is refused like any other
    // argument the server does not understand.
    if (!is_valid_utf8(arg)) return std::unexpected("argument is not valid UTF-8");

    std::optional<std::string>* slot = nullptr;
    std::string_view missing_value;
    if (arg == kSocket) {
      slot = &config.browser_socket;
      missing_value = "--browser-socket requires a path";
    } else if (arg == kProfile) {
      slot = &config.profile;
      missing_value = "--profile requires a name";
    } else if (arg == kUserDataDir) {
      slot = &config.user_data_dir;
      missing_value = "--user-data-dir requires a path";
    } else {
      return std::unexpected("unknown argument: " + std::string(arg));
    }

    if (slot->has_value()) return std::unexpected(std::string(arg) + " may only be specified once");
    if (i + 1 >= args.size()) return std::unexpected(std::string(missing_value));
    const std::string_view value = args[++i];
    if (!is_valid_utf8(value)) return std::unexpected("argument is not valid UTF-8");

    if (arg == kSocket) {
      if (has_nul(value)) return std::unexpected("--browser-socket contains a NUL byte");
      if (!value.starts_with('/')) return std::unexpected("--browser-socket must be absolute");
      if (value.size() > kMaxSocketPathBytes) {
        return std::unexpected("--browser-socket exceeds sockaddr_un capacity");
      }
    } else if (arg == kProfile) {
      if (value.empty() || has_nul(value)) return std::unexpected("--profile must be a nonempty name");
    } else if (!value.starts_with('/')) {
      return std::unexpected("--user-data-dir must be absolute");
    }
    slot->emplace(value);
  }

  if (config.browser_socket && config.profile) {
    return std::unexpected("--browser-socket and --profile are mutually exclusive");
  }
  if (config.user_data_dir && !config.profile) return std::unexpected("--user-data-dir requires --profile");
  return config;
}

}  // namespace tovrin_mcp::stdio
