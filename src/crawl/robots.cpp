/*
 * Reads a robots.txt text line by line into groups, keeps only the groups whose agent name best
 * matches the crawler's token, and tests request paths against the rules it kept. Consecutive
 * User-agent lines share one group. Any other directive ends that run, so the next User-agent line
 * opens a new group. Paths and patterns are compared after escapes of unreserved characters are
 * decoded, so "%7E" and "~" match alike.
 */
#include "crawl/robots.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "background/form.hpp"
#include "domain/encoding.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {
namespace {

struct RobotsGroup {
  std::optional<double> delay;
  std::vector<std::string> agents;  // lower case
  std::vector<RobotsRule> rules;
};

// A decimal number of seconds that is finite and not negative.
std::optional<double> crawl_delay_of(std::string_view value) {
  // from_chars takes no leading '+', so one is dropped here; "+2" reads as 2, while "-1", "inf",
  // "nan" or "2s" give nothing.
  if (value.starts_with('+')) value.remove_prefix(1);
  double seconds = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, seconds, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Whether a decoded pattern matches a decoded path (see Robots::allowed).
bool pattern_matches(std::string_view pattern, std::string_view path) {
  // A trailing '$' only anchors and is removed before the pieces are read; the text before the
  // first '*' must then be a prefix of the path.
  const bool anchored = pattern.ends_with('$');
  if (anchored) pattern.remove_suffix(1);
  std::size_t star = pattern.find('*');
  const std::string_view first = pattern.substr(0, star);
  if (!path.starts_with(first)) return false;
  // Without '*', the pattern is a plain prefix, or with '$' the whole path: "/a$" matches "/a" but
  // not "/ab".
  if (star == std::string_view::npos) return !anchored || path.size() == first.size();
  std::size_t position = first.size();
  std::string_view rest = pattern.substr(star + 1);
  // Every piece but the last, each after the one before.
  for (star = rest.find('*'); star != std::string_view::npos; star = rest.find('*')) {
    const std::string_view piece = rest.substr(0, star);
    // Each piece is found leftmost from where the previous one ended; a later choice would only
    // leave less room for the pieces after it.
    const std::size_t found = path.find(piece, position);
    if (found == std::string_view::npos) return false;
    position = found + piece.size();
    rest.remove_prefix(star + 1);
  }
  // With '$', the last piece must end the path and start no earlier than position, so it cannot
  // overlap a piece already matched: "/a*a$" fails on "/a" but matches "/aa".
  if (anchored) return path.size() >= position + rest.size() && path.ends_with(rest);
  return path.find(rest, position) != std::string_view::npos;
}

}  // namespace

std::string decode_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a full "%XY" is read; a '%' with fewer than two characters after it is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto byte = domain::from_hex_array<1>(text.substr(i + 1, 2));
      if (byte) {
        const auto decoded = static_cast<char>((*byte)[0]);
        // Escapes of other bytes stay encoded, so "%2F" never turns into a '/' that a pattern
        // could match.
        if (unreserved(decoded)) {
          out.push_back(decoded);
          i += 2;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Robots Robots::parse(std::string_view text, std::string_view token) {
  // The token is lower-cased once and agent names as they are read, so the match below ignores
  // letter case.
  const std::string agent_token = background::ascii_lower(token);
  Robots out;
  std::vector<RobotsGroup> groups;
  bool after_agent = false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without '\n' is read too, and the loop ends once the text is used up.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    line = line.substr(0, line.find('#'));
    line = domain::trim_white_space(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = background::ascii_lower(domain::trim_white_space(line.substr(0, colon)));
    const std::string_view value = domain::trim_white_space(line.substr(colon + 1));
    if (key == "user-agent") {
      // Only the first of consecutive User-agent lines opens a group; the rest add their names to
      // it.
      if (!after_agent) groups.emplace_back();
      groups.back().agents.push_back(background::ascii_lower(value));
      after_agent = true;
    } else if (key == "allow") {
      // Rules before any User-agent line belong to no group and are dropped.
      if (!groups.empty()) groups.back().rules.push_back({true, std::string(value)});
      after_agent = false;
    } else if (key == "disallow") {
      // An empty Disallow forbids nothing and is skipped.
      if (!groups.empty() && !value.empty()) groups.back().rules.push_back({false, std::string(value)});
      after_agent = false;
    } else if (key == "crawl-delay") {
      // A repeated Crawl-delay in one group replaces the earlier value, and an unreadable one
      // leaves no delay.
      if (!groups.empty()) groups.back().delay = crawl_delay_of(value);
      after_agent = false;
    } else if (key == "sitemap") {
      // Sitemap lines are kept whatever group they stand in.
      if (!value.empty()) out.sitemaps.emplace_back(value);
    }
  }

  std::string_view chosen = "*";
  bool found = false;
  for (const RobotsGroup& group : groups) {
    for (const std::string& agent : group.agents) {
      // A name counts when it is a substring of the token; "*" and empty names never count. With
      // token "examplebot/2.1", both "examplebot" and "bot" count, and ">=" keeps the longer one,
      // or the later one on a tie.
      if (agent.empty() || agent == "*" || agent_token.find(agent) == std::string::npos) continue;
      if (!found || agent.size() >= chosen.size()) chosen = agent;
      found = true;
    }
  }
  for (RobotsGroup& group : groups) {
    // Every group naming the chosen agent contributes its rules in file order. With no match,
    // chosen stays "*" and the "*" groups contribute.
    if (std::find(group.agents.begin(), group.agents.end(), chosen) == group.agents.end()) continue;
    // The first contributing group with a readable delay sets it; later groups do not change it.
    if (!out.crawl_delay) out.crawl_delay = group.delay;
    for (RobotsRule& rule : group.rules) out.rules.push_back(std::move(rule));
  }
  return out;
}

bool Robots::allowed(std::string_view path_and_query) const {
  if (rules.empty()) return true;
  const std::string path = decode_percent(path_and_query);
  const RobotsRule* winner = nullptr;
  for (const RobotsRule& rule : rules) {
    // The pattern is decoded on each call. Ranking still uses the length of the pattern as
    // written.
    if (!pattern_matches(decode_percent(rule.pattern), path)) continue;
    // Disallow "/a" and Allow "/a/b" both match "/a/b/c", and the longer Allow wins. On equal
    // length an Allow replaces a Disallow; otherwise the first rule in file order stays.
    if (winner == nullptr || rule.pattern.size() > winner->pattern.size() ||
        (rule.pattern.size() == winner->pattern.size() && rule.allow && !winner->allow)) {
      winner = &rule;
    }
  }
  // No matching rule means the path is allowed.
  return winner == nullptr || winner->allow;
}

}  // namespace tovrin_mcp::crawl
