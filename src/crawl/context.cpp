/*
 * Assembles a crawl job's shared context from a validated configuration, together with saturating
 * time arithmetic for its deadline. build compiles the ignore and sensitive parameter patterns and
 * the policy rules, returning the first compile error, then gathers secrets from the configuration
 * and the environment into a Redactor, derives the digest, budget and robots token, and records
 * the start time from the given clock. deadline later adds maxDurationMs to that start without
 * overflowing.
 */
#include "crawl/context.hpp"

#include <cstdlib>
#include <vector>

#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

Milliseconds saturating_ms(double milliseconds) {
  // 2^63 is the first double past the range.
  constexpr double kLimit = 9223372036854775808.0;
  // The negated comparison also catches NaN, which is neither above nor below zero; 1.9 truncates
  // to 1 below.
  if (!(milliseconds > 0)) return Milliseconds{0};
  if (milliseconds >= kLimit) return Milliseconds::max();
  return Milliseconds{static_cast<Milliseconds::rep>(milliseconds)};
}

Instant saturating_add(Instant at, Milliseconds delay) {
  if (delay <= Milliseconds{0}) return at;
  // room is the distance to the clock's maximum, truncated to whole milliseconds, so a delay
  // reaching it clamps to Instant::max instead of overflowing.
  const auto room = std::chrono::duration_cast<Milliseconds>(Instant::max() - at);
  if (delay >= room) return Instant::max();
  return at + std::chrono::duration_cast<Instant::duration>(delay);
}

std::string robots_token(const CrawlConfig& config) {
  // An explicit robotsAgent wins; otherwise the user agent up to its first '/' or space is used,
  // so "ExampleBot/2.1 (+info)" gives "ExampleBot".
  if (config.robots_agent) return *config.robots_agent;
  if (config.user_agent) {
    const std::string_view agent = *config.user_agent;
    const std::string_view token = agent.substr(0, agent.find_first_of("/ "));
    if (!token.empty()) return std::string(token);
  }
  // Reached with neither setting, or when the user agent is empty or starts with '/' or a space.
  return "TovrinCrawler";
}

}  // namespace engine

namespace {

// An environment variable that is set and valid text.
std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Unset variables and values that are not valid UTF-8 both count as absent.
  if (value == nullptr || !domain::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<JobContext, std::string> JobContext::build(std::shared_ptr<background::CdpRoad> browser, std::shared_ptr<Job> job,
                                                   CrawlConfig config, std::shared_ptr<async::WaitClock> clock) {
  auto ignore_params =
      rules::regex(config.discovery.ignore_params.value_or(std::string(kDefaultIgnoreParams)), "ignoreParams");
  if (!ignore_params) return std::unexpected(std::move(ignore_params.error()));
  auto sensitive_params = rules::regex(
      config.redact.sensitive_params.value_or(std::string(kDefaultSensitiveParams)), "sensitiveParams");
  if (!sensitive_params) return std::unexpected(std::move(sensitive_params.error()));
  auto policy = PolicyRules::build(config.policy, config.allowed_domains);
  if (!policy) return std::unexpected(std::move(policy.error()));

  // Environment values only ever become secrets to mask here.
  std::vector<std::string> secrets = config.redact.secrets;
  // Unset secretEnv variables are skipped, while an unset login field variable below fails the
  // whole build.
  for (const std::string& name : config.redact.secret_env) {
    if (auto value = environment_text(name)) secrets.push_back(std::move(*value));
  }
  if (config.login) {
    for (const auto& [selector, field] : config.login->fields) {
      if (field.kind != FieldValue::Kind::Env) continue;
      auto value = environment_text(field.text);
      if (!value) {
        return std::unexpected("login field environment variable " + field.text + " is not set in the helper");
      }
      secrets.push_back(std::move(*value));
    }
  }
  background::Redactor redactor(std::move(secrets), *sensitive_params, config.redact.strip_query_in_html);

  // Computed before config is moved into the context.
  std::string digest = config.digest();
  rules::Budget budget = rules::Budget::from(config);
  std::string robots_agent = engine::robots_token(config);
  const Instant started = clock->now();
  return JobContext{std::move(config),         std::move(digest),   std::move(browser),      std::move(job),
                 std::move(clock),          std::move(*ignore_params), std::move(*sensitive_params),
                 std::move(*policy),        std::move(budget),   std::move(redactor),     std::move(robots_agent),
                 started};
}

std::optional<Instant> JobContext::deadline() const {
  // Zero means no time limit; any other value is converted through double and clamped by the
  // saturating helpers.
  if (config.max_duration_ms == 0) return std::nullopt;
  return engine::saturating_add(started, engine::saturating_ms(static_cast<double>(config.max_duration_ms)));
}

}  // namespace tovrin_mcp::crawl
