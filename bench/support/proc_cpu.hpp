#pragma once

// CPU time of processes and threads as /proc reports it, for benchmarks
// that say what a piece of work cost each process.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_bench {

// The fields of a /proc stat file: the name, then fields 3.. in order.
struct ProcStat {
  std::string comm;
  std::vector<std::string> fields;  // fields[0] is field 3 (the state)

  [[nodiscard]] double seconds(std::size_t field) const {
    const std::size_t at = field - 3;
    return at < fields.size() ? std::stod(fields[at]) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0.0;
  }
  [[nodiscard]] long number(std::size_t field) const {
    const std::size_t at = field - 3;
    return at < fields.size() ? std::stol(fields[at]) : 0;
  }
  // User plus system time.
  [[nodiscard]] double cpu() const { return seconds(14) + seconds(15); }
  // The same of the children already reaped.
  [[nodiscard]] double reaped_cpu() const { return seconds(16) + seconds(17); }
};

inline std::optional<ProcStat> read_stat(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) stat.fields.push_back(std::move(field));
  return stat;
}

inline std::vector<long> numeric_entries(const std::string& dir) {
  std::vector<long> out;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return out;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') out.push_back(n);
  }
  ::closedir(listing);
  return out;
}

// User plus system seconds of a process (its threads, not its children).
inline double process_cpu(pid_t pid) {
  const auto stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat ? stat->cpu() : 0.0;
}

// User plus system seconds of the threads of `pid` whose name begins with `prefix`.
inline double threads_cpu(pid_t pid, const std::string& prefix) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const long tid : numeric_entries(dir)) {
    const auto stat = read_stat(dir + "/" + std::to_string(tid) + "/stat");
    if (stat && stat->comm.starts_with(prefix)) total += stat->cpu();
  }
  return total;
}

// The processes of the tree below `root`, `root` included, each with its
// stat line, read in one pass over /proc.
using ProcessTree = std::vector<std::pair<long, ProcStat>>;

inline ProcessTree process_tree(pid_t root) {
  std::map<long, std::vector<long>> children;
  std::map<long, ProcStat> stats;
  for (const long pid : numeric_entries("/proc")) {
    auto stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    children[stat->number(4)].push_back(pid);
    stats.emplace(pid, std::move(*stat));
  }
  ProcessTree tree;
  std::vector<long> walk{root};
  while (!walk.empty()) {
    const long pid = walk.back();
    walk.pop_back();
    if (auto it = stats.find(pid); it != stats.end()) tree.emplace_back(pid, std::move(it->second));
    for (const long child : children[pid]) walk.push_back(child);
  }
  return tree;
}

// User plus system seconds of a process tree, the children already reaped
// included.
inline double tree_cpu(const ProcessTree& tree) {
  double total = 0;
  for (const auto& [pid, stat] : tree) total += stat.cpu() + stat.reaped_cpu();
  return total;
}

inline double tree_cpu(pid_t root) { return tree_cpu(process_tree(root)); }

// The main threads of a Chromium process tree, where a page's scripts and
// the browser's DevTools traffic run: the renderers' (processes started with
// a renderer client id) and the browser's and its wrapper's (no process
// type). A main thread is the one whose id is its process's.
struct ChromiumMainThreads {
  double renderers = 0;
  double browser = 0;
};

inline ChromiumMainThreads chromium_main_threads(const ProcessTree& tree) {
  ChromiumMainThreads out;
  for (const auto& [pid, stat] : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto main = read_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    if (!main) continue;
    if (cmdline.find("--renderer-client-id") != std::string::npos) {
      out.renderers += main->cpu();
    } else if (cmdline.find("--type=") == std::string::npos) {
      out.browser += main->cpu();
    }
  }
  return out;
}

}  // namespace tovrin_bench
