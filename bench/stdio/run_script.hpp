#pragma once

// One `run` tool call to a server started as a Child, for the benchmarks
// that drive whole crawls through the server binary.

#include <string>

#include "domain/json.hpp"
#include "stdio/child.hpp"

namespace tovrin_bench {

// The value the script returns, or null when the run failed (`failure` then
// holds the start of the answer).
inline nlohmann::json run_script(Child& server, int id, const std::string& code, std::string& failure) {
  const nlohmann::json request = {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params", {{"name", "run"}, {"arguments", {{"timeout", 120000}, {"code", code}}}}}};
  server.send(request.dump() + "\n");
  nlohmann::json answer;
  do {
    answer = nlohmann::json::parse(server.receive());
  } while (!answer.contains("id"));
  const nlohmann::json& content = answer["result"]["structuredContent"];
  if (!content.is_object() || content.value("ok", false) != true) {
    failure = answer.dump().substr(0, 400);
    return nullptr;
  }
  return content["value"];
}

// Starts a crawl with `config` and waits for it in as many runs as it
// takes: its final status, or null (`failure` then says why).
inline nlohmann::json run_crawl(Child& server, const nlohmann::json& config, std::string& failure) {
  const nlohmann::json started =
      run_script(server, 1, "return await browser.crawl.start(" + config.dump() + ");", failure);
  nlohmann::json done;
  for (int id = 2; started.is_object(); ++id) {
    done = run_script(server, id,
                      "return await browser.crawl.wait(" + started["id"].dump() + ", { timeoutMs: 100000 });",
                      failure);
    if (!done.is_object() || done.value("running", true) != true) break;
  }
  return done;
}

}  // namespace tovrin_bench
