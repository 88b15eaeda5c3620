/*
 * Turns the process arguments into a CliConfig, or into a one-line refusal message. After the
 * program name, arguments are read as flag and value pairs. Each flag fills its own optional slot,
 * and its value is checked by rules particular to that flag. Only after every pair has been read
 * are the rules between flags applied. The first failing check decides the message, and later
 * arguments are not looked at.
 */
#include "stdio/cli.hpp"

#include "domain/utf8.hpp"

namespace tovrin_mcp::stdio {
namespace {

constexpr std::string_view kSocket = "--browser-socket";
constexpr std::string_view kProfile = "--profile";
constexpr std::string_view kUserDataDir = "--user-data-dir";

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<CliConfig, std::string> parse_config(std::span<const std::string_view> args) {
  CliConfig config;
  // Starts at 1 because args[0] is the program name; with only that, the loop is skipped and an
  // empty config is returned.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Arguments are text; one that is not UTF-8 is refused like any other
    // argument the server does not understand.
    if (!domain::valid_utf8(arg)) return std::unexpected("argument is not valid UTF-8");

    // slot points at the field this flag fills, so the duplicate check, the value read and the
    // final store below are shared by all three flags.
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

    // Checked before the value is read: "--profile a --profile" is refused as a repeat, not as a
    // missing value.
    if (slot->has_value()) return std::unexpected(std::string(arg) + " may only be specified once");
    if (i + 1 >= args.size()) return std::unexpected(std::string(missing_value));
    // Advances i past the value, so a value that looks like a flag is taken as the value:
    // "--profile --profile" sets the profile to "--profile".
    const std::string_view value = args[++i];
    if (!domain::valid_utf8(value)) return std::unexpected("argument is not valid UTF-8");

    if (arg == kSocket) {
      if (has_nul(value)) return std::unexpected("--browser-socket contains a NUL byte");
      if (!value.starts_with('/')) return std::unexpected("--browser-socket must be absolute");
      // The bound is 103 bytes, leaving room for the terminating NUL, so a 104-byte path is
      // refused.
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

  // These rules run after the loop, so flag order does not matter: "--user-data-dir /x --profile
  // p" is accepted.
  if (config.browser_socket && config.profile) {
    return std::unexpected("--browser-socket and --profile are mutually exclusive");
  }
  if (config.user_data_dir && !config.profile) return std::unexpected("--user-data-dir requires --profile");
  return config;
}

}  // namespace tovrin_mcp::stdio
