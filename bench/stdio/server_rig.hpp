#pragma once

// What the whole-server benchmarks share: a child process on pipes and a
// stand-in browser with a fixture of N tabs on a socket in a private folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench_rig {

// A child process with pipes on its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = ::fdopen(out[0], "r");
    }
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write");
  }
  std::string receive() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&line, &capacity, out_);
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    std::free(line);
    if (n <= 0) throw std::runtime_error("server ended");
    return text;
  }
  // Ends standard input and waits for the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// A stand-in browser with `tabs` tabs on a socket in a private folder.
class StandInBrowser {
 public:
  explicit StandInBrowser(int tabs)
      : dir_(std::filesystem::temp_directory_path() /
             ("tovrin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(tabs))) {
    std::filesystem::create_directories(dir_);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i <= tabs; ++i) {
      char token[33];
      std::snprintf(token, sizeof token, "%032x", i);
      list.push_back({{"token", token},
                      {"number", i},
                      {"url", "https://example.com/page/" + std::to_string(i)},
                      {"ownership", "unrestricted"}});
    }
    std::ofstream(dir_ / "fixture.json") << nlohmann::json{{"tabs", list}}.dump();
    socket_ = (dir_ / "browser.sock").string();
    peer_ = std::make_unique<Child>(std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_,
                                                             "--fixture", (dir_ / "fixture.json").string()},
                                    false);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) ::usleep(10000);
  }
  ~StandInBrowser() {
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;

  [[nodiscard]] const std::string& socket() const { return socket_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Child> peer_;
};

}  // namespace bench_rig
