#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "async/wait_clock.hpp"
#include "background/cdp_road.hpp"
#include "crawl/config.hpp"
#include "crawl/job.hpp"
#include "domain/json.hpp"
#include "script/host/context.hpp"
#include "tool/service.hpp"

// Crawl jobs of the service: starting one from a script's configuration,
// stopping it, the job task that drives its engine from creation to the
// final "stats.json", and the road from the crawler to the browser.
namespace tovrin_mcp::tool {

// Reads, validates and places a configuration (id, name, output directory),
// prepares the directory, registers the job and starts its task on the
// service's runtime. The result: {"id", "name", "outputDir", "files":
// {"pages", "skipped", "stats", "state"}}. Failures: "invalid crawl config:
// {}", the validation's text, "outputDir must be an absolute path", the
// crawl root's or the directory's preparation text, "a crawl is already
// writing to {}; stop it or choose another outputDir", "crawl jobs need the
// helper's runtime". Every start past validation uses up an id number.
[[nodiscard]] std::expected<nlohmann::json, std::string> crawl_start(const TovrinMcpService& service,
                                                                     const nlohmann::json& config);

// Asks the job to stop (it stops between pages) and gives its snapshot; or
// "unknown crawl id: {}".
[[nodiscard]] std::expected<nlohmann::json, std::string> crawl_stop(const TovrinMcpService& service,
                                                                    const std::string& id);

// The job as the script's crawl calls see it; its completion notice fires
// when the job finishes.
[[nodiscard]] std::shared_ptr<script::CrawlJob> script_crawl_job(std::shared_ptr<crawl::Job> job);

// The job task: builds the engine (a failure finishes the job "failed"),
// runs the pump and the crawl, saves, stops the pump, closes the browser
// side, writes "stats.json" and finishes the job. It finishes the job
// however the crawl ends, an exception included.
[[nodiscard]] asio::awaitable<void> run_crawl_job(std::shared_ptr<background::CdpRoad> browser,
                                                  std::shared_ptr<crawl::Job> job, crawl::CrawlConfig config,
                                                  std::shared_ptr<async::WaitClock> clock);

}  // namespace tovrin_mcp::tool
