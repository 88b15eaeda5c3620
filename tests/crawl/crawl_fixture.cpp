#include "crawl_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tovrin_mcp::crawl::test {

CrawlConfig config_from(std::string_view json_text) {
  auto config = read_crawl_config(nlohmann::json::parse(json_text));
  EXPECT_TRUE(config) << config.error();
  if (!config) return CrawlConfig{};
  const auto valid = config->validate();
  EXPECT_TRUE(valid) << valid.error();
  return std::move(*config);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

EngineRig::EngineRig(std::string_view config_json) : dir(tree.path("out")) {
  restart(config_json);
}

EngineRig::EngineRig(std::string_view config_json, std::shared_ptr<async::WaitClock> clock_of_engine)
    : dir(tree.path("out")), wait_clock(std::move(clock_of_engine)) {
  restart(config_json);
}

EngineRig::~EngineRig() = default;

void EngineRig::restart(std::string_view config_json) {
  engine.reset();
  job = std::make_shared<Job>(1, "rig", dir);
  auto created = Engine::create(browser, job, config_from(config_json), wait_clock);
  if (!created) throw std::runtime_error("engine not created: " + created.error());
  engine = std::move(*created);
}

}  // namespace tovrin_mcp::crawl::test
