// Crawl jobs, each figure beside a floor measured in the same run:
//
//   item_2000_links  the record of a page with 2,000 links (the extraction
//                    JSON parsed, every link canonicalised, judged by the
//                    policy and redacted, the record put together), against
//                    ada::parse of the same 2,000 URLs alone;
//   crawl/c          a whole crawl through the server binary and the
//                    stand-in browser with headless Chromium: 1,000 pages of
//                    a local site that answers each request after 20 ms,
//                    spread over 8 hosts of one site, with c tabs (1, 8, 32).
//                    pages_per_s against the latency bound c / 20 ms
//                    (ratio = bound / ours), and the server's CPU per page
//                    (user + system time of the server process, Chromium
//                    excluded).
//
// `ratio` = our time / the floor's time, each the fastest of its runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ada.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../stdio/child.hpp"
#include "crawl/engine.hpp"
#include "support/timing.hpp"

namespace {

using tovrin_bench::best;
using tovrin_bench::seconds_of;
using namespace tovrin_mcp::crawl;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- The record of a page with 2,000 links ------------------------------------

class NoBrowser final : public CrawlBrowser {
 public:
  asio::awaitable<CdpOutcome> command(tovrin_mcp::domain::Bytes16, std::optional<tovrin_mcp::domain::Bytes16>,
                                      std::string, json) override {
    co_return json::object();
  }
  asio::awaitable<void> close_scope(tovrin_mcp::domain::Bytes16) override { co_return; }
  asio::awaitable<std::expected<std::string, std::string>> capture(tovrin_mcp::domain::Bytes16,
                                                                   tovrin_mcp::domain::Bytes16, json,
                                                                   bool) override {
    co_return std::string();
  }
};

void BM_Item2000Links(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("crawl-item-bench-" + std::to_string(::getpid()));
  auto config = read_crawl_config(json::parse(R"({"startUrls":["https://shop.test/"],"allowedDomains":["shop.test"]})"));
  (void)config->validate();
  auto job = std::make_shared<Job>(1, "bench", dir);
  auto engine = Engine::create(std::make_shared<NoBrowser>(), job, std::move(*config));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  std::vector<std::string> links;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 4) {
      case 0:
        links.push_back("https://shop.test/products/" + std::to_string(i) + "?utm_source=news&color=red");
        break;
      case 1:
        links.push_back("https://shop.test/category/shoes?page=" + std::to_string(i) + "&session=abc" + std::to_string(i));
        break;
      case 2:
        links.push_back("https://cdn.other.test/files/report-" + std::to_string(i) + ".pdf");
        break;
      default:
        links.push_back("https://shop.test/blog/2024/" + std::to_string(i) + "/a-long-article-title#comments");
    }
  }
  const std::string extraction_text =
      json({{"url", "https://shop.test/"}, {"title", "Shop"}, {"links", links}, {"getForms", json::array()},
            {"forms", json::array()}, {"scripts", json::array()}, {"generator", ""}, {"robots", ""},
            {"canonical", ""}, {"lang", "en"}})
          .dump();
  engine::Fetched fetched;
  fetched.url = "https://shop.test/";
  fetched.status = 200;
  fetched.headers = {{"content-type", "text/html"}, {"server", "bench"}};
  fetched.body = std::string(64 << 10, 'x');
  fetched.size = fetched.body->size();
  const Entry entry{"https://shop.test/", 0, std::nullopt, tovrin_mcp::crawl::rules::RouteKind::List, "/", 0};

  std::vector<double> ours;
  std::vector<double> floor;
  std::size_t offers = 0;
  for (auto _ : state) {
    ours.push_back(seconds_of([&] {
      engine::PageParts parts;
      parts.extraction = json::parse(extraction_text);
      const engine::PageItem item = engine::page_record(**engine, entry, fetched, std::move(parts));
      offers = item.offers.size();
      benchmark::DoNotOptimize(item.record);
    }));
    floor.push_back(seconds_of([&] {
      std::size_t valid = 0;
      for (const std::string& link : links) valid += ada::parse<ada::url_aggregator>(link) ? 1U : 0U;
      benchmark::DoNotOptimize(valid);
    }));
  }
  state.counters["offers"] = static_cast<double>(offers);
  state.counters["ours_ms"] = best(ours) * 1e3;
  state.counters["floor_ms"] = best(floor) * 1e3;
  state.counters["ratio"] = best(ours) / best(floor);
  engine->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Item2000Links)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Whole crawls ------------------------------------------------------------------

constexpr int kPages = 1000;
constexpr int kHosts = 8;
constexpr auto kLatency = std::chrono::milliseconds(20);

// One site on one loopback port, under the hosts h1..h8.crawl.localhost
// (Chromium resolves every *.localhost name to the loopback address): page i
// links to pages 8i+1..8i+8, on host 1 + i % 8, each answer sent after 20 ms.
// The hosts share one site, as a crawled site's pages do: on hosts of
// different sites (127.0.0.1..8) every link crosses sites and Chromium starts
// a new renderer process for nearly every page.
class Site {
 public:
  Site() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 256) != 0) {
      throw std::runtime_error("site listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Site() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }

  [[nodiscard]] std::string url(int page) const {
    return "http://h" + std::to_string(1 + page % kHosts) + ".crawl.localhost:" + std::to_string(port_) + "/p?i=" +
           std::to_string(page);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      int page = -1;
      if (const auto at = head.find("/p?i="); at != std::string::npos) page = std::atoi(head.c_str() + at + 5);
      std::string body;
      int status = 404;
      if (page >= 0 && page < kPages) {
        status = 200;
        body = "<!doctype html><html><head><title>Page " + std::to_string(page) + "</title></head><body><h1>Page " +
               std::to_string(page) + "</h1>";
        for (int child = 8 * page + 1; child <= 8 * page + 8 && child < kPages; ++child) {
          body += "<a href=\"" + url(child) + "\">" + std::to_string(child) + "</a> ";
        }
        body += "<p>Some text of the page.</p></body></html>";
      }
      std::this_thread::sleep_for(kLatency);
      const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                   " X\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(fd, response.data(), response.size()) != static_cast<ssize_t>(response.size())) {
        ::close(fd);
        return;
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// User plus system seconds of a running process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class CrawlSetup {
 public:
  CrawlSetup() : dir_(fs::temp_directory_path() / ("tovrin-crawl-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "browser.sock").string();
    peer_ = std::make_unique<tovrin_bench::Child>(
        std::vector<std::string>{TOVRIN_DEV_PEER_BINARY, "--socket", socket_, "--chromium"}, false);
    for (int i = 0; i < 3000 && !fs::exists(socket_); ++i) ::usleep(10000);
  }
  ~CrawlSetup() {
    peer_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  [[nodiscard]] const Site& site() const { return site_; }

 private:
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<tovrin_bench::Child> peer_;
  Site site_;
};

CrawlSetup& crawl_setup() {
  static CrawlSetup setup;
  return setup;
}

// The value a run script returns, or null when the run failed (`failure`
// then holds the answer).
json run_script(tovrin_bench::Child& server, int id, const std::string& code, std::string& failure) {
  const json request = {{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", "run"}, {"arguments", {{"timeout", 120000}, {"code", code}}}}}};
  server.send(request.dump() + "\n");
  json answer;
  do {
    answer = json::parse(server.receive());
  } while (!answer.contains("id"));
  const json& content = answer["result"]["structuredContent"];
  if (!content.is_object() || content.value("ok", false) != true) {
    failure = answer.dump().substr(0, 400);
    return nullptr;
  }
  return content["value"];
}

void BM_Crawl1000Pages(benchmark::State& state) {
  static int round = 0;  // every crawl writes a directory of its own
  const int tabs = static_cast<int>(state.range(0));
  CrawlSetup& setup = crawl_setup();
  json hosts = json::array();
  hosts.push_back("crawl.localhost");
  double pages_per_s = 0;
  double cpu_ms_per_page = 0;
  double items = 0;
  for (auto _ : state) {
    tovrin_bench::Child server({TOVRIN_STDIO_BINARY, "--browser-socket", setup.socket()}, true);
    server.send(tovrin_bench::kInitialize);
    server.receive();
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    const json config = {{"startUrls", {setup.site().url(0)}},
                         {"allowedDomains", hosts},
                         {"outputDir", (setup.dir() / ("c" + std::to_string(tabs) + "-" + std::to_string(round++))).string()},
                         {"concurrency", tabs},
                         {"perDomainConcurrency", tabs},
                         {"randomizeDelay", false},
                         {"output", {{"html", "none"}}}};
    const double cpu_before = cpu_seconds(server.pid());
    std::string failure;
    const json started = run_script(server, 1, "return await browser.crawl.start(" + config.dump() + ");", failure);
    // The crawl is a job of its own: it is waited for in as many runs as it
    // takes.
    json done;
    for (int id = 2; started.is_object(); ++id) {
      done = run_script(server, id,
                        "return await browser.crawl.wait(" + started["id"].dump() + ", { timeoutMs: 100000 });",
                        failure);
      if (!done.is_object() || done.value("running", true) != true) break;
    }
    const double cpu = cpu_seconds(server.pid()) - cpu_before;
    if (!done.is_object() || done.value("finishReason", "") != "finished") {
      state.SkipWithError(("crawl did not finish: " + (failure.empty() ? done.dump().substr(0, 400) : failure)).c_str());
      return;
    }
    items = done["stats"]["items"].get<double>();
    const double elapsed = done["elapsedMs"].get<double>() / 1e3;
    pages_per_s = std::max(pages_per_s, items / elapsed);
    cpu_ms_per_page = cpu * 1e3 / items;
    state.SetIterationTime(elapsed);
  }
  const double bound = tabs / std::chrono::duration<double>(kLatency).count();
  state.counters["pages"] = items;
  state.counters["pages_per_s"] = pages_per_s;
  state.counters["bound_pages_per_s"] = bound;
  state.counters["ratio"] = bound / pages_per_s;
  state.counters["cpu_ms_per_page"] = cpu_ms_per_page;
}
BENCHMARK(BM_Crawl1000Pages)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
