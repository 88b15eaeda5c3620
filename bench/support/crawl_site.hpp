#pragma once

// The local site of the whole-crawl benchmarks: `pages` pages on one
// loopback port under the hosts h1..h8.crawl.localhost (Chromium resolves
// every *.localhost name to the loopback address). Page i is on host
// 1 + i % 8 and links to pages links*i+1 .. links*i+links: only those that
// exist, or with `wrap` every one of them taken modulo `pages`, so that every
// page has the same number of links. Each answer (headers and body in one
// write) is sent after the latency, which may change between crawls. The
// hosts share one site, as a crawled site's pages do: on hosts of different
// sites (127.0.0.1..8) every link crosses sites and Chromium starts a new
// renderer process for nearly every page.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovrin_bench {

class CrawlSite {
 public:
  static constexpr int kHosts = 8;

  CrawlSite(int pages, int links, bool wrap, std::chrono::milliseconds latency)
      : pages_(pages), links_(links), wrap_(wrap), latency_ms_(static_cast<int>(latency.count())) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0) {
      throw std::runtime_error("site listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "site");
      accept_loop();
    });
  }
  ~CrawlSite() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  CrawlSite(const CrawlSite&) = delete;
  CrawlSite& operator=(const CrawlSite&) = delete;

  [[nodiscard]] std::string url(int page) const {
    return "http://h" + std::to_string(1 + page % kHosts) + ".crawl.localhost:" + std::to_string(port_) + "/p?i=" +
           std::to_string(page);
  }
  [[nodiscard]] int pages() const { return pages_; }
  void set_latency(std::chrono::milliseconds latency) { latency_ms_ = static_cast<int>(latency.count()); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] {
        ::pthread_setname_np(::pthread_self(), "site");
        serve(fd);
      }).detach();
    }
  }

  [[nodiscard]] std::string page_body(int page) const {
    std::string body = "<!doctype html><html><head><title>Page " + std::to_string(page) +
                       "</title></head><body><h1>Page " + std::to_string(page) + "</h1>";
    for (int k = 1; k <= links_; ++k) {
      int child = links_ * page + k;
      if (child >= pages_) {
        if (!wrap_) break;
        child %= pages_;
      }
      body += "<a href=\"" + url(child) + "\">" + std::to_string(child) + "</a> ";
    }
    body += "<p>Some text of the page.</p></body></html>";
    return body;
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
      if (page >= 0 && page < pages_) {
        status = 200;
        body = page_body(page);
      }
      if (const int latency = latency_ms_.load(); latency > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(latency));
      }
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

  int pages_;
  int links_;
  bool wrap_;
  std::atomic<int> latency_ms_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace tovrin_bench
