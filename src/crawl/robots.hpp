#pragma once

// robots.txt: the part of a site's file that applies to the crawl's robots
// token (Robots::parse) and the test of a path against it (Robots::allowed).
// Fetching and caching per origin belong to the crawl engine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::crawl {

struct RobotsRule {
  bool allow = false;   // Allow, else Disallow
  std::string pattern;  // as written in the file, letter case kept

  friend bool operator==(const RobotsRule&, const RobotsRule&) = default;
};

// What an origin's robots.txt says to one token. An empty Robots (no rules)
// allows everything.
struct Robots {
  std::optional<double> crawl_delay;  // seconds
  std::vector<RobotsRule> rules;      // in file order
  std::vector<std::string> sitemaps;  // every Sitemap line of the file, in order

  // The groups whose User-agent is the longest agent name found inside the
  // lower-cased token (the last of equally long ones), else the "*" groups.
  [[nodiscard]] static Robots parse(std::string_view text, std::string_view token);

  // Whether a path with query may be crawled: the longest matching pattern
  // (in bytes as written) wins, Allow over Disallow on a tie; "*" matches any
  // run and a final "$" anchors at the end.
  [[nodiscard]] bool allowed(std::string_view path_and_query) const;
};

// `text` with each "%XY" decoded where it encodes an ASCII letter, digit,
// "-", ".", "_" or "~"; every other escape stays as written.
[[nodiscard]] std::string decode_percent(std::string_view text);

}  // namespace tovrin_mcp::crawl
