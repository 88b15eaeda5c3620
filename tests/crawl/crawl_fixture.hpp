#pragma once

// What the crawl engine's tests share: configurations from JSON text, a
// scratch output directory, and an engine on a fake browser and a fake
// clock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/config.hpp"
#include "crawl/engine.hpp"
#include "crawl/intercept.hpp"
#include "crawl/item.hpp"
#include "crawl/load.hpp"
#include "crawl/scope.hpp"
#include "support/fake_clock.hpp"
#include "support/scripted_road.hpp"
#include "support/temp_tree.hpp"

namespace tovrin_mcp::crawl::test {

// A validated configuration; fails the test when the text is not one.
[[nodiscard]] CrawlConfig config_from(std::string_view json_text);

// The whole file, or the empty text when it cannot be read.
[[nodiscard]] std::string slurp(const std::string& path);
// The lines of a file, without their line feeds.
[[nodiscard]] std::vector<std::string> lines_of(const std::string& path);

// An engine writing into "out" of a scratch directory.
class EngineRig {
 public:
  explicit EngineRig(std::string_view config_json);
  // The engine waits on `clock_of_engine` instead of `clock`.
  EngineRig(std::string_view config_json, std::shared_ptr<async::WaitClock> clock_of_engine);
  ~EngineRig();
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  // A new engine on the same directory (a resumed run), the old one gone.
  void restart(std::string_view config_json);

  [[nodiscard]] std::string file(std::string_view name) const { return dir + "/" + std::string(name); }
  [[nodiscard]] Engine& operator*() const { return *engine; }
  [[nodiscard]] Engine* operator->() const { return engine.get(); }

  tovrin_mcp::test::TempTree tree{"crawl"};
  std::string dir;
  std::shared_ptr<tovrin_mcp::test::FakeClock> clock = std::make_shared<tovrin_mcp::test::FakeClock>();
  std::shared_ptr<tovrin_mcp::test::ScriptedRoad> browser = std::make_shared<tovrin_mcp::test::ScriptedRoad>();
  std::shared_ptr<async::WaitClock> wait_clock = clock;
  std::shared_ptr<Job> job;
  std::shared_ptr<Engine> engine;
};

}  // namespace tovrin_mcp::crawl::test
