#pragma once

// A small HTTP/1.1 site for tests that drive a real browser: it listens on
// 127.0.0.1 on a free port, on a thread of its own, and serves the fixture
// pages of tests/support/site/ plus routes for what browsers meet on the
// web: redirects, slow and chunked answers, other charsets, a download,
// robots.txt and sitemaps, cookies and a form whose posted values it keeps.
//
//   TestSite site;
//   navigate(site.url("/form.html"));
//   ... submit ...
//   ASSERT_TRUE(site.wait_for_posts(1));
//   EXPECT_EQ(site.posts()[0].at("name"), "Ada");
//
// Routes (any method unless said otherwise):
//   /<file>                      a fixture page (text/html for .html)
//   /redirect?to=PATH[&status=N] a redirect (302 unless N is given) to PATH
//   /slow?ms=N                   a page sent after N milliseconds (at most 10000)
//   /chunked                     a page sent in chunks
//   /charset/latin1, /charset/utf8   the same text in ISO-8859-1 and UTF-8
//   /console?lines=N             a page that writes N console lines while it loads
//   /download/report.csv         a CSV file sent as an attachment
//   /robots.txt, /sitemap.xml, /sitemap-pages.xml   with absolute URLs; robots.txt
//                                refuses /private/ and asks for a Crawl-delay of 0.01 s
//   /control/robots-delay?ms=N   robots.txt answers after N milliseconds from now on (0 again: at once)
//   /crawl/start.html            the crawl site's first page (see crawl_page in site.cpp):
//                                links, an offsite link, a PDF, nofollow, a GET form,
//                                /crawl/busy (503 with Retry-After: 1 the first time)
//   /crawl/grid?i=N              60 pages in a binary tree, each sent after 100 ms
//   /crawl/surrogates.html       lone UTF-16 surrogates in its title, a link and a form field
//   /crawl/gzip?kb=N&type=html|xml   N KiB sent gzip-encoded (a page, or a sitemap of /crawl/map/I)
//   /crawl/dialogs.html?when=parse|load   alert, confirm and prompt without end, while the page
//                                parses (it never loads) or once it has loaded
//   /cookies/set?NAME=VALUE      sets a cookie; /cookies shows the cookies received
//   /cached.css                  a stylesheet browsers may cache for an hour
//   POST /submit                 records the form's fields (urlencoded or multipart)
//   /har/busy?n=N                a page that loads N scripts (at most 1000, default 200)
//   /har/asset.js                one of those scripts
//   /har/big                     a text body of 3,000,000 bytes
//   /har/pixel.png               a 1 x 1 PNG browsers may cache for an hour
//   /har/chain?i=I&n=N           page I of N, whose load event goes on to page I + 1 at
//                                once; the last one's title is "done"; with picture=1
//                                each shows /har/pixel.png
// Tests add routes of their own with route().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_mcp::test {

class TestSite {
 public:
  struct Request {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after "?", undecoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // A query parameter, decoded; empty when absent.
    [[nodiscard]] std::string param(std::string_view name) const;
  };

  struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string cache_control = "no-store";
    std::chrono::milliseconds delay{0};  // before the answer starts
    bool chunked = false;                // the body goes out in chunks of `chunk_size`
    std::size_t chunk_size = 64;
    // With `chunked`: the body's end never comes; the answer stays open
    // until the client goes away.
    bool unfinished = false;
    // Without `chunked`: the Content-Length sent instead of the body's own;
    // a body shorter than it never ends (the answer stays open until the
    // client goes away).
    std::optional<std::uint64_t> declared_length;
    // The body goes out `chunk_size` bytes at a time, one piece every
    // `pace` (all at once when 0).
    std::chrono::milliseconds pace{0};
  };

  using Handler = std::function<Response(const Request&)>;

  // The source tree's fixture pages.
  static std::string default_pages_dir();

  // Serves the fixture pages of `pages_dir`.
  explicit TestSite(std::string pages_dir = default_pages_dir());
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path) const;

  // Adds (or replaces) the handler of one exact path.
  void route(const std::string& path, Handler handler);

  // Every request received so far, in order.
  [[nodiscard]] std::vector<Request> requests() const;
  // The fields of every form posted to /submit, in order; a file field
  // holds its file name, and NAME + ".content" its bytes.
  [[nodiscard]] std::vector<std::map<std::string, std::string>> posts() const;
  // Waits until `count` forms were posted; false after `timeout`.
  [[nodiscard]] bool wait_for_posts(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace tovrin_mcp::test
