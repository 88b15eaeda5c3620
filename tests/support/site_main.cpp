// The local test site as a process of its own, for tests in other languages:
// prints its base URL ("http://127.0.0.1:PORT") on a line of standard output
// and serves until standard input ends. Besides the site's routes it answers
// /posts.json with the forms posted to /submit so far, as a JSON array of
// objects.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "domain/json.hpp"

#include "support/site.hpp"

int main() {
  tovrin_mcp::test::TestSite site;
  site.route("/posts.json", [&site](const tovrin_mcp::test::TestSite::Request&) {
    nlohmann::json posts = nlohmann::json::array();
    for (const auto& fields : site.posts()) posts.push_back(fields);
    tovrin_mcp::test::TestSite::Response response;
    response.content_type = "application/json";
    response.body = posts.dump();
    return response;
  });
  const std::string line = site.url("") + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
