#pragma once

// A stand-in browser serving a fixture on a socket in a private folder, for
// the benchmarks that drive the server binary.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include "domain/json.hpp"
#include <string>
#include <vector>

#include "child.hpp"

namespace bench_rig {

using tovrin_bench::Child;

// A fixture of `tabs` unrestricted tabs.
inline nlohmann::json tabs_fixture(int tabs) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= tabs; ++i) {
    char token[33];
    std::snprintf(token, sizeof token, "%032x", i);
    list.push_back({{"token", token},
                    {"number", i},
                    {"url", "https://example.com/page/" + std::to_string(i)},
                    {"ownership", "unrestricted"}});
  }
  return nlohmann::json{{"tabs", list}};
}

// A stand-in browser serving `fixture` on a socket in a private folder named
// after `name` and this process.
class StandInBrowser {
 public:
  StandInBrowser(const std::string& name, const nlohmann::json& fixture)
      : dir_(std::filesystem::temp_directory_path() /
             ("tovrin-bench-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "fixture.json") << fixture.dump();
    socket_ = (dir_ / "browser.sock").string();
    peer_ = std::make_unique<Child>(std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_,
                                                             "--fixture", (dir_ / "fixture.json").string()},
                                    false);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) ::usleep(10000);
  }
  // A stand-in browser with `tabs` tabs.
  explicit StandInBrowser(int tabs) : StandInBrowser(std::to_string(tabs), tabs_fixture(tabs)) {}
  ~StandInBrowser() {
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;

  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] pid_t pid() const { return peer_->pid(); }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Child> peer_;
};

}  // namespace bench_rig
