// The crawl rules on inputs of the size they meet, each figure paired in the
// same run with a floor doing the least work of the same kind:
//
//   redact_html      Redactor::html on a 4 MiB page dense with inputs, links
//                    and scripts, against one RE2 pass of the tag pattern
//                    over it (target: ratio ≤ 6);
//   redact_text      Redactor::text with 20 secrets over 16 MiB holding none
//                    of them, against 20 memmem scans (target: ratio ≤ 1.5);
//   canonicalize     canonicalize plus classify per URL (canonical_route, and
//                    the two calls apart), against ada::parse alone (target:
//                    rate_share = the floor's time / ours ≥ 0.3);
//   decode_latin     decode_document of an 8 MiB windows-1252 body against
//                    memcpy of it.
//
// Each iteration runs both, taking turns at going first; the counters give
// the fastest run of each, and `ratio` = our time / the floor's time.

#include <ada.h>
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <string.h>  // memmem

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crawl/config.hpp"
#include "crawl/document_charset.hpp"
#include "background/redact.hpp"
#include "crawl/rules.hpp"
#include "support/timing.hpp"

namespace {

using tovrin_bench::best;
using tovrin_bench::seconds_of;
using namespace tovrin_mcp::crawl;
using Clock = std::chrono::steady_clock;

// Times `ours` (the benchmark's own time) and `floor` in every iteration.
void run_pair(benchmark::State& state, double megabytes, const std::function<void()>& ours,
              const std::function<void()>& floor, double target) {
  // The per-iteration durations are kept whole, so that the counters can report the fastest run of
  // each side rather than a mean.
  std::vector<double> ours_s, floor_s;
  for (auto _ : state) {
    // ours_s holds one entry per finished iteration, so the order alternates: iteration 0 runs
    // ours first, iteration 1 runs the floor first, and so on. This way neither side always runs
    // right after the other has warmed the caches.
    const bool floor_first = ours_s.size() % 2 == 1;
    if (floor_first) floor_s.push_back(seconds_of(floor));
    const double o = seconds_of(ours);
    if (!floor_first) floor_s.push_back(seconds_of(floor));
    ours_s.push_back(o);
    // With UseManualTime, the time the benchmark reports is ours alone. The floor shows up only in
    // the counters below.
    state.SetIterationTime(o);
  }
  // Megabytes divided by the best seconds. For example, 4.19 MB in 0.02 s gives about 210 MBps.
  state.counters["MBps"] = megabytes / best(ours_s);
  state.counters["floor_MBps"] = megabytes / best(floor_s);
  // A ratio above 1 means ours is slower than the floor. Compare it with the target counter.
  state.counters["ratio"] = best(ours_s) / best(floor_s);
  state.counters["target"] = target;
}

tovrin_mcp::background::Regex sensitive() {
  // The result of rules::regex is dereferenced without a check, so kDefaultSensitiveParams must
  // compile.
  return std::move(*rules::regex(kDefaultSensitiveParams, "sensitiveParams"));
}

// The loop stops only once the page has reached size, so the page overshoots size by at most one
// block.
std::string dense_page(std::size_t size) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orders</title></head><body>\n";
  for (std::size_t i = 0; page.size() < size; ++i) {
    const std::string n = std::to_string(i);
    // Each block holds a form action with token-like query parameters, hidden and password inputs,
    // links using &amp; and a single-quoted href, an image, and a script holding key-like values.
    page += "<form action=\"/orders/" + n + "?csrf_token=tok" + n + "&view=full\" method=\"post\">\n";
    page += "  <input type=\"hidden\" name=\"authenticity_token\" value=\"a8f" + n + "x9\">\n";
    page += "  <input name=\"email\" value=\"user" + n + "@example.test\" autocomplete=\"email\">\n";
    page += "  <input type=\"password\" name=\"pw\" value=\"\">\n";
    page += "  <textarea name=\"note\">Ordinary words about order " + n + "</textarea>\n";
    page += "  <button type=\"submit\" value=\"save\">Save</button>\n</form>\n";
    page += "<p>Item " + n + " ships soon. <a href=\"/items/" + n + "?page=2&amp;session=s" + n +
            "\">details</a> <a href='/search?q=item+" + n + "'>search</a> <img src=\"/img/" + n + ".png\"></p>\n";
    page += "<script>window.cfg = {\"apiKey\": \"k-" + n + "\", \"user\": \"u" + n +
            "\", next: '/feed?offset=" + n + "'};</script>\n";
  }
  page += "</body></html>\n";
  return page;
}

void BM_RedactHtml(benchmark::State& state) {
  // The page is static, so it is built once for all runs. 4 << 20 is 4,194,304 bytes.
  static const std::string page = dense_page(std::size_t{4} << 20);
  // The one literal passed here does not occur anywhere in the page.
  const tovrin_mcp::background::Redactor redactor({"not-on-this-page"}, sensitive(), false);
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  // The floor matches only the opening tags of these four elements, case-insensitively. [^>]*
  // stops each match at the first '>'.
  const re2::RE2 tag(R"(<(?:input|meta|textarea|button)\b[^>]*>)", options);
  std::size_t tags = 0;
  run_pair(
      state, static_cast<double>(page.size()) / 1e6,
      [&] {
        std::string out = redactor.html(page);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        re2::StringPiece input(page);
        // tags is reset on every run, so the reported count is for one pass, not a sum over
        // iterations.
        tags = 0;
        while (re2::RE2::FindAndConsume(&input, tag)) ++tags;
        benchmark::DoNotOptimize(tags);
      },
      6);
  // The floor's tag count shows how dense the page really is.
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_RedactHtml)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_RedactText(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJ klmnopqrst.\n";
    while (t.size() < (std::size_t{16} << 20)) t += line;
    return t;
  }();
  std::vector<std::string> secrets;
  // This yields sk-live-1000003 through sk-live-20000060. The text is one repeated line that holds
  // no '-', so none of the secrets occur in it.
  for (int i = 0; i < 20; ++i) secrets.push_back("sk-live-" + std::to_string(1000003 * (i + 1)));
  const tovrin_mcp::background::Redactor redactor(secrets, sensitive(), false);
  run_pair(
      state, static_cast<double>(text.size()) / 1e6,
      [&] {
        std::string out = redactor.text(text);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        std::size_t found = 0;
        for (const std::string& secret : secrets) {
          // No secret is ever found, so each memmem call scans all 16 MiB. That makes 20 full
          // passes.
          if (memmem(text.data(), text.size(), secret.data(), secret.size()) != nullptr) ++found;
        }
        benchmark::DoNotOptimize(found);
      },
      1.5);
}
BENCHMARK(BM_RedactText)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

std::vector<std::string> crawl_urls() {
  std::vector<std::string> urls;
  const char* shapes[] = {
      "https://Shop.Example.test/catalog/{}/item?utm_source=mail&color=red&size=M#reviews",
      "https://shop.example.test/orders/{}?action=view&page=3&session_id=abc",
      "http://user:pw@shop.example.test:80/u/0f8fad5b-d9cb-469f-a165-70867728950e/{}",
      "https://shop.example.test/blog/2024/{}/a-title-of-some-length/",
      "https://shop.example.test/search?q=red+shoes+{}&sort=price&fbclid=XYZ",
  };
  // 2,000 rounds over 5 shapes gives 10,000 URLs.
  for (int i = 0; i < 2000; ++i) {
    // shape is a std::string copy, so replace never touches the table of literals.
    for (std::string shape : shapes) {
      // The placeholder {} becomes i × 7919. For example, i = 3 gives 23757.
      shape.replace(shape.find("{}"), 2, std::to_string(static_cast<unsigned>(i) * 7919u));
      urls.push_back(std::move(shape));
    }
  }
  return urls;
}

// Argument 0: canonical_route (one parse); 1: canonicalize, then classify of
// its result.
void BM_CanonicalizeClassify(benchmark::State& state) {
  const bool separate = state.range(0) == 1;
  static const std::vector<std::string> urls = crawl_urls();
  const tovrin_mcp::background::Regex ignore = std::move(*rules::regex(kDefaultIgnoreParams, "ignoreParams"));
  const tovrin_mcp::background::Regex sensitive_params = sensitive();
  // The URL bytes summed give the megabytes behind MBps.
  std::size_t bytes = 0;
  for (const auto& url : urls) bytes += url.size();
  run_pair(
      state, static_cast<double>(bytes) / 1e6,
      [&] {
        for (const auto& url : urls) {
          if (separate) {
            auto canonical = rules::canonicalize(url, ignore);
            // The result of canonicalize is dereferenced unchecked, so every generated URL must
            // canonicalize.
            auto route = rules::classify(*canonical, sensitive_params);
            benchmark::DoNotOptimize(route);
          } else {
            auto both = rules::canonical_route(url, ignore, sensitive_params);
            benchmark::DoNotOptimize(both);
          }
        }
      },
      [&] {
        for (const auto& url : urls) {
          auto parsed = ada::parse<ada::url_aggregator>(url);
          benchmark::DoNotOptimize(parsed);
        }
      },
      1 / 0.3);
  state.counters["urls"] = static_cast<double>(urls.size());
  // rate_share is the inverse of the ratio. For example, a ratio of 2.5 gives 0.4, which meets the
  // 0.3 target.
  state.counters["rate_share"] = 1 / state.counters["ratio"];
}
BENCHMARK(BM_CanonicalizeClassify)->Arg(0)->Arg(1)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_DecodeLatin(benchmark::State& state) {
  static const std::string body = [] {
    std::string b;
    // The string is split into adjacent literals so that each hex escape ends where intended,
    // since a following 'e' would otherwise be read as a hex digit. The line mixes ASCII with
    // bytes of 0x80 and above.
    const std::string line = "Caf\xE9 cr\xE8me br\xFBl\xE9" "e \x80 5, \x93quoted\x94 na\xEFve fa\xE7" "ade.\n";
    while (b.size() < (std::size_t{8} << 20)) b += line;
    return b;
  }();
  // The destination is allocated outside the timing, so the floor measures the memcpy alone.
  std::string copy(body.size(), '\0');
  run_pair(
      state, static_cast<double>(body.size()) / 1e6,
      [&] {
        // The charset is supplied through the content-type string.
        std::string text = decode_document(body, "text/html; charset=windows-1252");
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::DoNotOptimize(copy.data());
      },
      0);
}
BENCHMARK(BM_DecodeLatin)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
