#include "support/site.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <zlib.h>

namespace tovrin_mcp::test {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using Response = TestSite::Response;
using Request = TestSite::Request;

// kMaxHead plus kMaxBody bounds a connection's read buffer; a Content-Length above kMaxBody closes
// the connection.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// The crawl grid's last page number; page i links to 2i and 2i+1 only while they are at most this.
constexpr int kGridPages = 60;

// Lowercases byte by byte through unsigned char, since std::tolower on a negative char is
// undefined.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs from the front, and spaces, tabs and a carriage return from the back,
// which removes the \r that getline leaves on header lines. All-blank text gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// application/x-www-form-urlencoded decoding ("+" is a space).
std::string decode(std::string_view text) {
  std::string out;
  // "a%2Bb+c" decodes to "a+b c"; a % without two hex digits after it, as in "50%" or "%zz", is
  // kept as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits on & and then on the first =, decoding both sides. Empty pieces are skipped and a piece
// without = gets an empty value, so "a=1&&b" gives (a, 1) and (b, ""), and empty text gives no
// pairs.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    // When the last piece reaches the text's end, start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return out;
}

// The value of `key="..."` (or key=...) in a header such as Content-Disposition.
std::string attribute(std::string_view header, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  for (auto at = header.find(needle); at != std::string_view::npos; at = header.find(needle, at + 1)) {
    // A match counts only at the start or after a space or semicolon, so the key "name" skips the
    // "name=" inside "filename=".
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
    std::string_view rest = header.substr(at + needle.size());
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find('"')));
    }
    // An unquoted value runs to the next semicolon and is trimmed.
    return trim(rest.substr(0, rest.find(';')));
  }
  return {};
}

std::map<std::string, std::string> multipart(const std::string& body, const std::string& boundary) {
  std::map<std::string, std::string> fields;
  // Each part starts on the line after a "--boundary"; its headers end at the first blank line,
  // and its content runs to two bytes before the next delimiter, dropping the CRLF that precedes
  // it.
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    const std::size_t head = at + delimiter.size() + 2;  // past the line end
    const std::size_t head_end = body.find("\r\n\r\n", head);
    const std::size_t next = body.find(delimiter, head);
    // After the closing delimiter no further delimiter is found, which ends the loop; a malformed
    // part ends it too.
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    const std::string headers = body.substr(head, head_end - head);
    const std::string content = body.substr(head_end + 4, next - head_end - 4 - 2);
    const std::string name = attribute(headers, "name");
    // A file part records its filename under the field name and its bytes under the name plus
    // ".content"; a plain field records its text.
    if (headers.find("filename=") != std::string::npos) {
      fields[name] = attribute(headers, "filename");
      fields[name + ".content"] = content;
    } else {
      fields[name] = content;
    }
    at = next;
  }
  return fields;
}

// Any status not listed, such as 503, gets the reason text "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Sets only the body and the content type; the status and every other field keep Response's
// defaults.
Response text(std::string body, std::string type = "text/html; charset=utf-8") {
  Response r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// `text` gzip-encoded, as a server sends it with Content-Encoding: gzip.
std::string gzip(std::string_view text) {
  z_stream stream{};
  // A windowBits of 15 + 16 asks zlib for a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the most the compressed data can take, so a single deflate call with
  // Z_FINISH can finish the stream; the string is then cut to total_out.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Escapes the four characters that matter in element text and in double-quoted attributes; single
// quotes pass unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Searches the decoded query pairs. The first pair with the name wins, and an absent name gives
// the same empty string as an empty value.
std::string TestSite::Request::param(std::string_view name) const {
  for (const auto& [key, value] : form_pairs(query)) {
    if (key == name) return value;
  }
  return {};
}

// Coroutines on the site's own thread use `this`: the state owns the
// io_context, whose destruction ends them before the state goes.
struct TestSite::State {
  // A concurrency hint of 1: only the site's thread runs this context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string pages_dir;
  std::thread thread;

  // Copy of the bound port, for base() on the site's thread.
  std::uint16_t port = 0;

  // Guards routes, requests and posts. `changed` is notified after each request is recorded and
  // after each post.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Handler> routes;
  std::atomic<int> robots_delay_ms{0};  // before robots.txt answers
  std::vector<Request> requests;
  std::vector<std::map<std::string, std::string>> posts;

  // Any path containing ".." is refused, and a missing or unreadable file gives 404. The four
  // listed extensions set a content type; other files keep Response's default.
  Response file(const std::string& path) const {
    if (path.find("..") != std::string::npos) return not_found();
    std::ifstream in(pages_dir + path, std::ios::binary);
    if (!in) return not_found();
    Response r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (path.ends_with(".txt")) r.content_type = "text/plain; charset=utf-8";
    if (path.ends_with(".css")) r.content_type = "text/css";
    if (path.ends_with(".js")) r.content_type = "text/javascript";
    if (path.ends_with(".xml")) r.content_type = "application/xml";
    return r;
  }

  // Same form as TestSite::url, built from the State's copy of the port.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // How many requests for `path` came so far, this one included.
  std::size_t hits(std::string_view path) const {
    // Takes the mutex, so it must be called while the mutex is free, as answer ensures by
    // unlocking before it dispatches.
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.path == path; }));
  }

  // The small site the crawler tests walk: pages linking each other, a
  // robots.txt refusal, an offsite link, a PDF, a page that forbids
  // following its links, a page busy once (503 with Retry-After), a missing
  // page, a GET form, and a slow grid of 60 pages.
  Response crawl_page(const Request& request) const {
    const std::string& path = request.path;
    // Wraps a title, head elements and a body into a full HTML document whose h1 repeats the
    // title.
    const auto page = [](std::string_view title, std::string_view head, std::string_view body) {
      return text("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                  "</title>" + std::string(head) + "</head><body><h1>" + std::string(title) + "</h1>" +
                  std::string(body) + "</body></html>");
    };
    if (path == "/crawl/start.html") {
      return page("Crawl start",
                  "<link rel=\"canonical\" href=\"/crawl/start.html\"><meta name=\"generator\" content=\"TestSite\">",
                  "<a href=\"/crawl/a.html\">A</a> <a href=\"/crawl/b.html?utm_source=x\">B</a>"
                  " <a href=\"/crawl/b.html\">B again</a> <a href=\"/private/secret.html\">Private</a>"
                  " <a href=\"http://offsite.invalid/page.html\">Offsite</a> <a href=\"/crawl/report.pdf\">Report</a>"
                  " <a href=\"/crawl/nofollow.html\">Nofollow</a> <a href=\"/crawl/busy\">Busy</a>"
                  " <a href=\"/crawl/missing.html\">Missing</a> <a href=\"mailto:someone@example.com\">Mail</a>"
                  "<form action=\"/crawl/search\" method=\"get\"><input name=\"q\" value=\"crawl\">"
                  "<button>Search</button></form>");
    }
    if (path == "/crawl/a.html") {
      return page("Page A", "", "<a href=\"/crawl/start.html\">Start</a> <a href=\"/crawl/b.html\">B</a>");
    }
    if (path == "/crawl/b.html") return page("Page B", "", "<p>The second page.</p>");
    if (path == "/crawl/nofollow.html") {
      return page("No follow", "<meta name=\"robots\" content=\"NoIndex, NoFollow\">",
                  "<a href=\"/crawl/hidden.html\">Hidden</a>");
    }
    if (path == "/crawl/hidden.html") return page("Hidden", "", "<p>Only reached by a nofollow page.</p>");
    if (path == "/crawl/gzip") {
      // A body of `kb` KiB sent gzip-encoded: its Content-Length is a small
      // fraction of that. `type` html: a page, most of it a comment; xml: a
      // sitemap of pages /crawl/map/1, /crawl/map/2, ...
      const std::string kb = request.param("kb");
      // kb is clamped to 1 to 65536, so kb=4 gives a 4096-byte body and a missing kb gives 1024.
      const std::size_t size = std::clamp<std::size_t>(kb.empty() ? 1 : std::stoul(kb), 1, 64 * 1024) * 1024;
      const bool xml = request.param("type") == "xml";
      std::string body;
      if (xml) {
        body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset>\n";
        // Entries are appended until the body is within 16 bytes of the target size, so the closed
        // sitemap ends at about that size.
        for (std::size_t i = 1; body.size() < size - 16; ++i) {
          body += "<url><loc>" + base() + "/crawl/map/" + std::to_string(i) + "</loc></url>\n";
        }
        body += "</urlset>\n";
      } else {
        body = "<!doctype html><title>Encoded</title><p>encoded</p><!--";
        // The padding makes the html body exactly `size` bytes: the prefix, the x's and the
        // three-byte "-->".
        body.append(size - body.size() - 3, 'x');
        body += "-->";
      }
      Response r = text(gzip(body), xml ? "application/xml" : "text/html; charset=utf-8");
      r.headers.emplace_back("Content-Encoding", "gzip");
      return r;
    }
    if (path == "/crawl/dialogs.html") {
      // Dialogs without end: while the page parses (it never loads), or once
      // it has loaded.
      const std::string loop = "for (;;) { alert('again'); confirm('again?'); prompt('again'); }";
      // when=load starts the loop in a task after the load event; any other value runs it inline
      // while the document parses.
      if (request.param("when") == "load") {
        return page("Dialogs after the load", "<script>addEventListener('load', () => setTimeout(() => { " + loop +
                                                   " }, 0));</script>",
                    "<p>Loaded</p>");
      }
      return page("Dialogs while parsing", "", "<script>" + loop + "</script>");
    }
    if (path == "/crawl/surrogates.html") {
      // Lone UTF-16 surrogates in the title, a link's text and a form field's
      // name: what the page's JSON.stringify writes as \u escapes.
      return page("Surrogates", "",
                  "<a href=\"/crawl/b.html\">B</a><form action=\"/crawl/search\"><input name=\"q\"></form>"
                  "<script>document.title = 'Odd \\ud800 title';"
                  "document.querySelector('a').textContent = 'B \\udc00';"
                  "document.querySelector('input').name = 'q\\udbff';</script>");
    }
    if (path == "/crawl/search") return page("Search", "", "<p>Results for " + escape_html(request.param("q")) + "</p>");
    if (path == "/crawl/report.pdf") return text("%PDF-1.4\n%%EOF\n", "application/pdf");
    if (path == "/crawl/busy") {
      // answer records the request before dispatching, so the first request sees 1 and gets 503
      // with Retry-After: 1, and every later one gets the page.
      if (hits(path) == 1) {
        Response r = text("<!doctype html><title>Busy</title><p>Come back later</p>");
        r.status = 503;
        r.headers.emplace_back("Retry-After", "1");
        return r;
      }
      return page("Busy no more", "", "<p>Served on the second try.</p>");
    }
    if (path == "/crawl/grid") {
      const std::string number = request.param("i");
      // A missing i means page 1, and an out-of-range i is clamped into 1 to 60. Page 30 links
      // only to 60 and pages from 31 up link nowhere, so following links from page 1 reaches all
      // 60 pages, each answered after 100 ms.
      const int i = number.empty() ? 1 : std::clamp(std::stoi(number), 1, kGridPages);
      // Each grid page also links into /private/, which robots.txt disallows.
      std::string links = "<a href=\"/private/grid.html\">Private</a> ";
      for (const int next : {2 * i, 2 * i + 1}) {
        if (next <= kGridPages) links += "<a href=\"/crawl/grid?i=" + std::to_string(next) + "\">" + std::to_string(next) + "</a> ";
      }
      Response r = page("Grid " + std::to_string(i), "", links);
      r.delay = std::chrono::milliseconds(100);
      return r;
    }
    return not_found();
  }

  static Response not_found() {
    Response r = text("<!doctype html><title>Not found</title><h1>Not found</h1>");
    r.status = 404;
    return r;
  }

  Response builtin(const Request& request) {
    const std::string& path = request.path;
    // The root serves index.html from the pages directory.
    if (path == "/" ) return file("/index.html");
    if (path == "/redirect") {
      Response r = text("");
      const std::string status = request.param("status");
      // status defaults to 302, and `to` becomes the Location header as given, even when empty.
      r.status = status.empty() ? 302 : std::stoi(status);
      r.headers.emplace_back("Location", request.param("to"));
      return r;
    }
    if (path == "/slow") {
      Response r = text("<!doctype html><title>Slow</title><h1>Slow page</h1>");
      const std::string ms = request.param("ms");
      // ms is clamped to 0..10000; serve waits that long before writing the response.
      r.delay = std::chrono::milliseconds(std::clamp(ms.empty() ? 0 : std::stoi(ms), 0, 10000));
      return r;
    }
    if (path == "/chunked") {
      std::string body = "<!doctype html><title>Chunked</title><h1>Chunked page</h1>";
      for (int i = 1; i <= 20; ++i) body += "<p>Paragraph " + std::to_string(i) + "</p>";
      Response r = text(std::move(body));
      // Sent with Transfer-Encoding: chunked, split by the response's chunk_size.
      r.chunked = true;
      return r;
    }
    if (path == "/charset/latin1") {
      // "Café crème" in ISO-8859-1.
      return text("<!doctype html><title>Caf\xE9</title><p>Caf\xE9 cr\xE8me</p>", "text/html; charset=iso-8859-1");
    }
    if (path == "/charset/utf8") {
      return text("<!doctype html><title>Caf\xC3\xA9</title><p>Caf\xC3\xA9 cr\xC3\xA8me</p>");
    }
    if (path == "/console") {
      // A page that writes `lines` console lines while it loads.
      const std::string lines = request.param("lines");
      return text("<!doctype html><title>Console</title><p id=\"state\">Writing</p><script>for (let i = 0; i < " +
                  std::to_string(lines.empty() ? 0 : std::stoul(lines)) +
                  "; i++) console.log('line ' + i); document.getElementById('state').textContent = 'Written';"
                  "</script>");
    }
    if (path == "/download/report.csv") {
      Response r = text("name,score\nada,3\nbob,5\n", "text/csv");
      r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.csv\"");
      return r;
    }
    if (path == "/robots.txt") {
      // Disallows /private/ for all agents and points to the sitemap index on this site's own
      // port.
      Response r = text("User-agent: *\nDisallow: /private/\nCrawl-delay: 0.01\nSitemap: " + base() + "/sitemap.xml\n",
                        "text/plain; charset=utf-8");
      // The delay is the value last set through /control/robots-delay, and 0 until then.
      r.delay = std::chrono::milliseconds(robots_delay_ms.load());
      return r;
    }
    if (path == "/control/robots-delay") {
      const std::string ms = request.param("ms");
      // ms is clamped to 0..600000; a missing or non-numeric ms sets 0, since atoi then returns 0.
      robots_delay_ms = std::clamp(ms.empty() ? 0 : std::atoi(ms.c_str()), 0, 600000);
      return text("ok", "text/plain");
    }
    if (path == "/sitemap.xml") {
      // A sitemap index with one entry: the page sitemap below.
      return text(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
          "  <sitemap><loc>" + base() + "/sitemap-pages.xml</loc></sitemap>\n"
          "</sitemapindex>\n",
          "application/xml");
    }
    if (path == "/sitemap-pages.xml") {
      // The last loc is wrapped in whitespace and holds an escaped ampersand.
      return text(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
          "  <url><loc>" + base() + "/index.html</loc></url>\n  <url><loc>" + base() + "/form.html</loc></url>\n"
          "  <url><loc>" + base() + "/links.html</loc></url>\n"
          "  <url><loc>\n    " + base() + "/crawl/b.html?from=sitemap&amp;x=1\n  </loc></url>\n"
          "</urlset>\n",
          "application/xml");
    }
    // Every /crawl/ path goes to crawl_page, whose unknown paths answer 404 instead of reading a
    // file.
    if (path.starts_with("/crawl/")) return crawl_page(request);
    if (path == "/cookies/set") {
      Response r = text("<!doctype html><title>Cookie set</title><p>set</p>");
      // One Set-Cookie per query pair, valid for the whole site: /cookies/set?a=1&b=2 sets both a
      // and b.
      for (const auto& [name, value] : form_pairs(request.query)) {
        r.headers.emplace_back("Set-Cookie", name + "=" + value + "; Path=/");
      }
      return r;
    }
    if (path == "/cached.css") {
      Response r = text("body { color: teal; }\n", "text/css");
      r.cache_control = "max-age=3600";
      return r;
    }
    if (path == "/cookies") {
      const auto it = request.headers.find("cookie");
      // Echoes the Cookie header the client sent, escaped, or nothing when there was none.
      return text("<!doctype html><title>Cookies</title><pre id=\"cookies\">" +
                  escape_html(it == request.headers.end() ? "" : it->second) + "</pre>");
    }
    if (path == "/har/busy") {
      const std::string given = request.param("n");
      // n defaults to 200 and is clamped to 0..1000; each script URL carries its own query string.
      const int n = std::clamp(given.empty() ? 200 : std::atoi(given.c_str()), 0, 1000);
      std::string page = "<!doctype html><title>Busy</title><h1>Busy</h1>\n";
      for (int i = 0; i < n; ++i) page += "<script src=\"/har/asset.js?i=" + std::to_string(i) + "\"></script>\n";
      return text(std::move(page));
    }
    if (path == "/har/asset.js") {
      return text("window.loaded = (window.loaded || 0) + 1;\n", "text/javascript");
    }
    if (path == "/har/pixel.png") {
      // A 1 x 1 PNG that caches may keep for an hour.
      static constexpr unsigned char kPixel[] = {
          0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
          0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
          0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
          0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
      // The array's size is passed explicitly, so the string holds every byte, null bytes
      // included.
      Response r = text(std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel), "image/png");
      r.cache_control = "max-age=3600";
      return r;
    }
    if (path == "/har/chain") {
      // Page i of n (with the cached picture when picture=1); its load event
      // goes on to page i + 1 at once, and the last page's title is "done".
      const std::string given_i = request.param("i");
      const std::string given_n = request.param("n");
      // i and n are clamped to 1..1000. For i=2 and n=3 the page is titled "Chain 2" and its load
      // event replaces the location with i=3, whose page is titled "done" and goes no further.
      const int i = std::clamp(given_i.empty() ? 1 : std::atoi(given_i.c_str()), 1, 1000);
      const int n = std::clamp(given_n.empty() ? 1 : std::atoi(given_n.c_str()), 1, 1000);
      const bool picture = request.param("picture") == "1";
      std::string page = "<!doctype html><title>" + std::string(i < n ? "Chain " + std::to_string(i) : "done") +
                         "</title><h1>Chain page " + std::to_string(i) + " of " + std::to_string(n) + "</h1>";
      if (picture) page += "<img src=\"/har/pixel.png\" alt=\"\">";
      if (i < n) {
        page += "<script>addEventListener('load', () => location.replace('/har/chain?i=" + std::to_string(i + 1) +
                "&n=" + std::to_string(n) + (picture ? "&picture=1" : "") + "'));</script>";
      }
      return text(std::move(page));
    }
    if (path == "/har/big") {
      return text(std::string(3'000'000, 'x'), "text/plain; charset=utf-8");
    }
    // Only POST reaches here; a GET of /submit falls through to file().
    if (path == "/submit" && request.method == "POST") {
      std::map<std::string, std::string> fields;
      const auto type = request.headers.find("content-type");
      const std::string content_type = type == request.headers.end() ? "" : type->second;
      // A multipart body is split by the boundary named in its Content-Type; any other body is
      // read as urlencoded pairs, and a repeated key keeps its last value.
      if (content_type.starts_with("multipart/form-data")) {
        fields = multipart(request.body, attribute(content_type, "boundary"));
      } else {
        for (auto& [key, value] : form_pairs(request.body)) fields[key] = value;
      }
      std::string list;
      for (const auto& [key, value] : fields) {
        // The thank-you list shows field names and values but leaves out the .content entries that
        // hold file bytes.
        if (!key.ends_with(".content")) list += "<li>" + escape_html(key) + ": " + escape_html(value) + "</li>";
      }
      {
        std::lock_guard lock(mutex);
        // The post is stored under the mutex, and waiters are woken after the mutex is released;
        // wait_for_posts watches this list.
        posts.push_back(std::move(fields));
      }
      changed.notify_all();
      return text("<!doctype html><title>Thanks</title><h1>Thanks</h1><ul>" + list + "</ul>");
    }
    return file(path);
  }

  Response answer(const Request& request) {
    Handler handler;
    {
      // The handler is copied out and the mutex released before it runs, since the built-in pages
      // lock the same non-recursive mutex in hits() and for posts.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (const auto it = routes.find(request.path); it != routes.end()) handler = it->second;
    }
    changed.notify_all();
    // A registered route replaces the built-in page with the same path.
    return handler ? handler(request) : builtin(request);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // The streambuf's maximum size caps what one connection can buffer; a head that fills it
    // without a blank line makes the read fail and the connection end.
    asio::streambuf buffer(kMaxHead + kMaxBody);
    for (;;) {
      // n counts up to and including the blank line; bytes read past it stay in the buffer as the
      // start of the body or of the next request.
      auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
      buffer.consume(n);
      Request request;
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      std::istringstream first(line);
      std::string target;
      // Reads the request line's method and target; the query is everything after the first ?,
      // without the ? itself.
      first >> request.method >> target;
      const auto question = target.find('?');
      request.path = target.substr(0, question);
      if (question != std::string::npos) request.query = target.substr(question + 1);
      // Header names are lowercased and a repeated header keeps its last value; lines without a
      // colon are skipped.
      while (std::getline(lines, line) && line != "\r" && !line.empty()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
      }
      std::size_t length = 0;
      if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = static_cast<std::size_t>(std::stoull(it->second));
      }
      // A declared body above kMaxBody ends the connection without an answer.
      if (length > kMaxBody) co_return;
      // Only the part of the body that is not already buffered is read.
      if (buffer.size() < length) {
        auto [read_ec, read] =
            co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                      as_tuple(asio::use_awaitable));
        if (read_ec) co_return;
      }
      request.body.assign(asio::buffers_begin(buffer.data()),
                          asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
      // Anything after the body stays in the buffer for the next request on this keep-alive
      // connection.
      buffer.consume(length);
      const bool close = lower(request.headers["connection"]) == "close";

      Response response = answer(request);
      // The delay holds only this connection's coroutine; other connections keep being served
      // meanwhile.
      if (response.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), response.delay);
        co_await timer.async_wait(as_tuple(asio::use_awaitable));
      }
      // Every response names its content type and cache control, then any extra headers in the
      // order they were added.
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
      out += "Content-Type: " + response.content_type + "\r\nCache-Control: " + response.cache_control + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      if (close) out += "Connection: close\r\n";
      // What goes out after the head: all of it at once, or piece by piece
      // as paced.
      const bool paced = response.pace.count() > 0;
      std::vector<std::string> pieces;
      const auto send = [&](std::string piece) {
        if (paced) {
          pieces.push_back(std::move(piece));
        } else {
          out += piece;
        }
      };
      if (response.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // chunk_size must be above zero, or this loop never advances. A 1000-byte body with
        // chunk_size 256 goes out as chunks of hex sizes 100, 100, 100 and e8.
        for (std::size_t at = 0; at < response.body.size(); at += response.chunk_size) {
          const std::string chunk = response.body.substr(at, response.chunk_size);
          std::ostringstream size;
          size << std::hex << chunk.size();
          send(size.str() + "\r\n" + chunk + "\r\n");
        }
        // An unfinished response leaves out the terminating zero-size chunk.
        if (!response.unfinished) send("0\r\n\r\n");
      } else {
        // declared_length, when set, is announced instead of the real size; a larger value leaves
        // the client waiting for bytes that never come.
        out += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) +
               "\r\n\r\n";
        if (paced) {
          for (std::size_t at = 0; at < response.body.size(); at += response.chunk_size) {
            send(response.body.substr(at, response.chunk_size));
          }
        } else {
          out += response.body;
        }
      }
      // The head, plus the whole body when unpaced, goes out in one write; paced pieces follow,
      // each after a wait of `pace`.
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
      for (const std::string& piece : pieces) {
        asio::steady_timer timer(socket.get_executor(), response.pace);
        co_await timer.async_wait(as_tuple(asio::use_awaitable));
        auto [piece_ec, piece_written] =
            co_await asio::async_write(socket, asio::buffer(piece), as_tuple(asio::use_awaitable));
        if (piece_ec) co_return;
      }
      // After Connection: close the coroutine returns, and the socket closes when it is destroyed.
      if (close) co_return;
      // A chunked body without its end, or a Content-Length above what was sent, leaves the client
      // still reading.
      const bool endless = response.chunked ? response.unfinished
                                            : response.declared_length && *response.declared_length > response.body.size();
      if (endless) {
        // Held open, unanswered, until the client closes it.
        std::array<char, 512> drop{};
        // Reads and discards until the client closes; no further request is served on this
        // connection.
        for (;;) {
          auto [read_ec, read] = co_await socket.async_read_some(asio::buffer(drop), as_tuple(asio::use_awaitable));
          if (read_ec) co_return;
        }
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
      // The accept fails once the destructor closes the acceptor, which ends this loop.
      if (ec) co_return;
      // Each connection runs as its own detached coroutine on the same context, so connections
      // interleave on one thread.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

std::string TestSite::default_pages_dir() { return TOVRIN_TEST_SITE_DIR; }

TestSite::TestSite(std::string pages_dir) : state_(std::make_shared<State>()) {
  state_->pages_dir = std::move(pages_dir);
  // Port 0 lets the system pick a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  state_->port = port_;
  // The pending accept keeps the context busy, so run() does not return until the destructor stops
  // it.
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  // The thread gets a raw pointer; the State outlives the thread because the destructor joins it
  // before state_ goes.
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TestSite::~TestSite() {
  // Closing the acceptor and stopping the context happen on the site's own thread, where all its
  // I/O runs; join then waits for run() to return.
  asio::post(state_->io, [state = state_.get()] {
    std::error_code ignored;
    state->acceptor.close(ignored);
    state->io.stop();
  });
  state_->thread.join();
}

std::string TestSite::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestSite::route(const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // A route added while the site runs applies from the next request for the path, and it replaces
  // any earlier route for that path.
  state_->routes[path] = std::move(handler);
}

std::vector<TestSite::Request> TestSite::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so callers can read it while the site keeps recording.
  return state_->requests;
}

std::vector<std::map<std::string, std::string>> TestSite::posts() const {
  std::lock_guard lock(state_->mutex);
  return state_->posts;
}

bool TestSite::wait_for_posts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false if fewer than `count` posts have arrived when the timeout passes; the predicate
  // is checked under the mutex each time the site notifies.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->posts.size() >= count; });
}

}  // namespace tovrin_mcp::test
