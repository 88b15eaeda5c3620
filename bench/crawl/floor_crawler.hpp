#pragma once

// The floors of the whole-crawl benchmark: crawlers with nothing of their
// own between them and the browser. Each drives a headless Chromium of its
// own (started like the stand-in's) over its DevTools pipe from one thread,
// breadth-first with N tabs at once; each page is one JSON line of its
// links, title and text in an output file.
//
// - Minimal: every tab has the Page domain on; a page is "Page.navigate",
//   the wait for its load event and one "Runtime.evaluate" in the page.
// - Required: a page gets exactly the browser work the crawler must do:
//   every tab has the Page and Network domains on, the cache and service
//   workers off and every request paused before it is sent and every
//   document response before its body is delivered; each request is let go
//   (a favicon is refused), the main document's body is read while it is
//   paused, the page is done once it has loaded and its document has
//   finished, and its record comes from one script in a fresh isolated
//   world. Each tab is set up as the crawler sets up a new one (a blank page
//   loaded first).
//
// Both close their tabs at the end, and a crawl's time includes it, as the
// crawler's own does.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_bench {

enum class Floor { Minimal, Required };

// Where a tab's time goes, page by page, in milliseconds: from its last
// page's record to this page's navigation (idle), the navigation's answer,
// from there to the load event, from the load to the record's first command
// (the wait for the document and anything else before the record) and the
// record itself.
struct Phases {
  std::vector<double> idle, navigate, load, ready, record;

  void print(const char* who) const;
};

// A crawl's seconds in its three parts: opening and setting up the tabs,
// crawling, closing the tabs.
struct Spans {
  double setup = 0, crawl = 0, closing = 0;

  void print(const char* who) const;
};

struct FloorRun {
  std::size_t pages = 0;    // records written
  std::size_t failed = 0;   // pages that did not load
  double seconds = 0;       // from the first tab's creation to the last tab's closing
  Spans spans;
  // The traced page's steps: milliseconds since its navigation was sent and
  // what happened.
  std::vector<std::pair<double, std::string>> timeline;
  Phases phases;
};

class FloorCrawler {
 public:
  // Starts Chromium; aborts when it cannot.
  FloorCrawler();
  ~FloorCrawler();
  FloorCrawler(const FloorCrawler&) = delete;
  FloorCrawler& operator=(const FloorCrawler&) = delete;

  [[nodiscard]] pid_t chromium_pid() const;

  // Crawls from `start` with `tabs` tabs until no page is left. The
  // Required floor's `expression` gives {e: the extraction's JSON text, ...}
  // (the crawler's own record script); the Minimal floor reads the links
  // itself. The steps of the page at `traced` make the timeline.
  FloorRun crawl(Floor floor, const std::string& start, int tabs, const std::string& out,
                 const std::string& traced, const std::string& expression);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin_bench
