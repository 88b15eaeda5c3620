// Cost of the decoders of the operations that carry bytes, on the largest
// answers they see: a 16 MiB screenshot and a 32 MiB download (the decoder
// checks the head and takes the body over, so its cost must not grow with
// the body), and a 64 MiB raw-CDP answer, as one huge string (a captured
// screenshot in base64) and as the full budget of 65536 values. Besides the
// throughput, each reports the growth of the peak resident set while one
// answer is decoded, in MiB and as a multiple of the answer's size.

#include "browser/wire/captures.hpp"
#include "browser/wire/cdp.hpp"
#include "browser/wire/development_screenshot.hpp"
#include "browser/wire/evaluate.hpp"
#include "browser/wire/tranche.hpp"
#include "support/peak_memory.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace tovrin_mcp::browser {
namespace {

using tranche::Bytes;
using tranche::Writer;

constexpr double kMiB = 1048576.0;

using tovrin_bench::peak_growth_bytes;
using tovrin_bench::status_kib;

void report(benchmark::State& state, std::size_t answer_bytes, double growth) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer_bytes));
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / kMiB;
  state.counters["peak_growth_MiB"] = growth / kMiB;
  state.counters["peak_growth_x"] = growth / static_cast<double>(answer_bytes);
}

// ---- Captures -------------------------------------------------------------------------------

struct Capture {
  DevelopmentScreenshotRequest request;
  Bytes metadata;
  Bytes body;
};

Capture screenshot_16mib() {
  Capture c;
  c.request.tab = domain::TabRef{domain::TabToken(domain::Bytes16{1}), 1};
  c.request.generation = 3;
  c.request.width = 4096;
  c.request.height = 2048;
  c.request.format = kImagePng;
  c.body.assign(tranche::kImageBytesMax, 0x5A);
  const Bytes signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(signature.begin(), signature.end(), c.body.begin());
  Writer w;
  w.u8(kImagePng).u8(0).u8(0).u8(0).u32(3).u32(8192).u32(4096).u32(4096).u32(2048);
  w.zeros(16).u32(0).u32(0).u64(c.body.size());
  c.metadata = std::move(w).take();
  return c;
}

// The transport hands the body over; each round gets a fresh copy, made
// outside the timed part.
void BM_DecodeScreenshot16MiB(benchmark::State& state) {
  const Capture c = screenshot_16mib();
  Bytes handed_over = c.body;
  const double growth = peak_growth_bytes([&] {
    benchmark::DoNotOptimize(
        development_screenshot::decode_success(c.metadata, std::move(handed_over), c.request));
  });
  for (auto _ : state) {
    state.PauseTiming();
    Bytes body = c.body;
    state.ResumeTiming();
    auto shot = development_screenshot::decode_success(c.metadata, std::move(body), c.request);
    if (!shot) state.SkipWithError("refused");
    benchmark::DoNotOptimize(shot);
    state.PauseTiming();
    shot = tranche::refuse();  // freeing the image is not the decoder's cost
    state.ResumeTiming();
  }
  report(state, c.body.size(), growth);
}
// A fixed count: the untimed copy of each body would otherwise dominate the run.
BENCHMARK(BM_DecodeScreenshot16MiB)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_DecodeDownload32MiB(benchmark::State& state) {
  const Bytes data(tranche::kDownloadBytesMax, 0x42);
  const std::string name = "quarterly report \xE2\x80\x94 final.pdf";
  const std::string mime = "application/pdf";
  Writer w;
  w.u32(3)
      .u64(data.size())
      .u16(static_cast<std::uint16_t>(name.size()))
      .u16(static_cast<std::uint16_t>(mime.size()));
  w.text(name).text(mime);
  const Bytes metadata = std::move(w).take();
  Bytes handed_over = data;
  const double growth = peak_growth_bytes([&] {
    benchmark::DoNotOptimize(tranche::decode_download_capture(metadata, std::move(handed_over), 3));
  });
  for (auto _ : state) {
    state.PauseTiming();
    Bytes body = data;
    state.ResumeTiming();
    auto download = tranche::decode_download_capture(metadata, std::move(body), 3);
    if (!download) state.SkipWithError("refused");
    benchmark::DoNotOptimize(download);
    state.PauseTiming();
    download = tranche::refuse();
    state.ResumeTiming();
  }
  report(state, data.size(), growth);
}
BENCHMARK(BM_DecodeDownload32MiB)->Iterations(100)->Unit(benchmark::kMicrosecond);

// ---- Raw CDP --------------------------------------------------------------------------------

constexpr std::size_t kCdpAnswerBytes = 64u << 20;

// {"data":"<base64>"}: the answer to a full-page screenshot command.
std::string one_string_answer() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "{\"data\":\"";
  const std::size_t payload = kCdpAnswerBytes - text.size() - 2;
  text.reserve(kCdpAnswerBytes);
  for (std::size_t i = 0; i < payload; ++i) text.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
  text += "\"}";
  return text;
}

// {"entries":[...]} with 65534 strings of about 1 KiB, some with escapes:
// every value the budget allows.
std::string many_values_answer() {
  const std::size_t count = 65534;
  std::string text = "{\"entries\":[";
  text.reserve(kCdpAnswerBytes);
  const std::size_t per_entry = (kCdpAnswerBytes - text.size() - 2) / count - 3;
  std::string entry;
  for (std::size_t i = 0; i < per_entry; ++i)
    entry.push_back(i % 97 == 0 ? ' ' : static_cast<char>('a' + i % 26));
  entry.replace(10, 12, "\\n\\u00e9\\t\\\"");
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += '"';
    text += entry;
    text += '"';
  }
  text += "]}";
  return text;
}

void run_cdp(benchmark::State& state, const std::string& text) {
  const tranche::ByteView bytes = tranche::as_bytes(text);
  const double growth = peak_growth_bytes([&] { benchmark::DoNotOptimize(cdp::parse_json(bytes)); });
  for (auto _ : state) {
    auto value = cdp::parse_json(bytes);
    if (!value) state.SkipWithError("refused");
    benchmark::DoNotOptimize(value);
  }
  report(state, text.size(), growth);
}

void BM_ParseCdp64MiBOneString(benchmark::State& state) {
  run_cdp(state, one_string_answer());
}
BENCHMARK(BM_ParseCdp64MiBOneString)->Unit(benchmark::kMillisecond);

void BM_ParseCdp64MiBFullBudget(benchmark::State& state) {
  run_cdp(state, many_values_answer());
}
BENCHMARK(BM_ParseCdp64MiBFullBudget)->Unit(benchmark::kMillisecond);

// The whole answer decoder, with its head checks and the JSON reader.
void BM_DecodeCdpAnswer64MiB(benchmark::State& state) {
  const std::string text = one_string_answer();
  CdpRequest request;
  request.method = "Page.captureScreenshot";
  request.target = cdp_target::Page{domain::TabRef{domain::TabToken(domain::Bytes16{7}), 2}};
  request.params = nlohmann::json::object();
  request.scope_id = domain::Bytes16{9};
  Writer w;
  w.u8(0)
      .zeros(3)
      .u32(5)
      .tab(std::get<cdp_target::Page>(request.target).tab)
      .u32(static_cast<std::uint32_t>(text.size()));
  const Bytes metadata = std::move(w).take();
  const tranche::ByteView body = tranche::as_bytes(text);
  const double growth =
      peak_growth_bytes([&] { benchmark::DoNotOptimize(cdp::decode_success(metadata, body, request)); });
  for (auto _ : state) {
    auto answer = cdp::decode_success(metadata, body, request);
    if (!answer) state.SkipWithError("refused");
    benchmark::DoNotOptimize(answer);
  }
  report(state, text.size(), growth);
}
BENCHMARK(BM_DecodeCdpAnswer64MiB)->Unit(benchmark::kMillisecond);

// The largest evaluate answer: a tagged body of just under 2 MiB holding
// 65535 short strings, the whole node budget.
void BM_DecodeTaggedValue2MiB(benchmark::State& state) {
  Writer w;
  const std::uint32_t count = 65535;
  w.u8(evaluate::kTagArray).u32(count);
  const std::string item(27, 'v');
  for (std::uint32_t i = 0; i < count; ++i)
    w.u8(evaluate::kTagString).u32(static_cast<std::uint32_t>(item.size())).text(item);
  const Bytes body = std::move(w).take();
  const double growth =
      peak_growth_bytes([&] { benchmark::DoNotOptimize(evaluate::decode_tagged_value(body)); });
  for (auto _ : state) {
    auto value = evaluate::decode_tagged_value(body);
    if (!value) state.SkipWithError("refused");
    benchmark::DoNotOptimize(value);
  }
  report(state, body.size(), growth);
}
BENCHMARK(BM_DecodeTaggedValue2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin_mcp::browser
