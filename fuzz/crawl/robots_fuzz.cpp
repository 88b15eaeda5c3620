// robots.txt as sites send it. The first line is the robots token, the rest
// the file. Parsing must take anything; every rule it keeps must come from a
// line of the file, and each test of a path must agree with a plain reading
// of the matching rules: a rule whose pattern has no "*", "$" or "%" matches
// exactly the paths that begin with it.

#include "check.hpp"

#include "crawl/robots.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tovrin_mcp::crawl::Robots;
using tovrin_mcp::crawl::RobotsRule;

using tovrin_mcp::fuzz::check;

bool plain(std::string_view pattern) { return pattern.find_first_of("*$%") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view token = input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const Robots robots = Robots::parse(text, token);
  for (const RobotsRule& rule : robots.rules) {
    check(text.find(rule.pattern) != std::string_view::npos);
    check(rule.allow || !rule.pattern.empty());
  }
  if (robots.crawl_delay) check(*robots.crawl_delay >= 0);

  // Paths: each rule's own pattern, with a suffix, and a few fixed ones.
  std::vector<std::string> paths = {"/", "", "/index.html?q=1", "/%7Euser/a%2Fb"};
  for (const RobotsRule& rule : robots.rules) {
    paths.push_back(rule.pattern);
    paths.push_back(rule.pattern + "/x");
  }
  for (const std::string& path : paths) {
    const bool allowed = robots.allowed(path);
    // With only plain rules the verdict can be worked out directly.
    bool all_plain = true;
    const RobotsRule* winner = nullptr;
    for (const RobotsRule& rule : robots.rules) {
      all_plain = all_plain && plain(rule.pattern);
      if (!std::string_view(path).starts_with(rule.pattern)) continue;
      if (winner == nullptr || rule.pattern.size() > winner->pattern.size() ||
          (rule.pattern.size() == winner->pattern.size() && rule.allow && !winner->allow)) {
        winner = &rule;
      }
    }
    if (all_plain && path.find('%') == std::string::npos) check(allowed == (winner == nullptr || winner->allow));
    check(robots.allowed(path) == allowed);
  }
  if (robots.rules.empty()) check(robots.allowed("/anything"));
  return 0;
}
