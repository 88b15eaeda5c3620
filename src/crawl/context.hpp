#pragma once

// What a crawl job was built from: its configuration and the rules compiled
// from it, the browser, the job record and the clock. Built once before the
// crawl starts and only read from then on: it takes no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/wait_clock.hpp"
#include "background/cdp_road.hpp"
#include "crawl/config.hpp"
#include "crawl/frontier.hpp"
#include "crawl/job.hpp"
#include "crawl/policy.hpp"
#include "background/redact.hpp"
#include "background/regex.hpp"
#include "crawl/rules.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

using Milliseconds = std::chrono::milliseconds;

// Whole milliseconds of a non-negative count, truncated; values past the
// range give the largest duration.
[[nodiscard]] Milliseconds saturating_ms(double milliseconds);
// `at` plus `delay`, or the clock's last instant when that lies beyond it.
[[nodiscard]] Instant saturating_add(Instant at, Milliseconds delay);

// The token matched against robots.txt groups: robotsAgent when given, else
// userAgent up to its first "/" or space when that leaves a text, else
// "TovrinCrawler".
[[nodiscard]] std::string robots_token(const CrawlConfig& config);

}  // namespace engine

struct JobContext {
  // Compiles the configuration's patterns and gathers the redaction secrets
  // (literal ones, secretEnv variables that are set, and every login field
  // taken from the environment). Failures: "invalid {label} regex
  // `{pattern}`: {error}", "login field environment variable {name} is not
  // set in the helper".
  [[nodiscard]] static std::expected<JobContext, std::string> build(std::shared_ptr<background::CdpRoad> browser,
                                                                 std::shared_ptr<Job> job, CrawlConfig config,
                                                                 std::shared_ptr<async::WaitClock> clock);

  [[nodiscard]] const std::filesystem::path& output_dir() const { return job->output_dir(); }
  // When maxDurationMs runs out, when it is set.
  [[nodiscard]] std::optional<Instant> deadline() const;

  CrawlConfig config;
  std::string digest;
  std::shared_ptr<background::CdpRoad> browser;
  std::shared_ptr<Job> job;
  std::shared_ptr<async::WaitClock> clock;
  background::Regex ignore_params;
  background::Regex sensitive_params;
  PolicyRules rules;
  rules::Budget budget;
  background::Redactor redactor;
  std::string robots_agent;
  Instant started;
};

}  // namespace tovrin_mcp::crawl
