// The PNG codec on a 2048 × 4096 screenshot-like image, each figure paired in
// the same run with bare libpng doing the same work: png_read_image into a
// buffer allocated beforehand, and a write with the same settings. Each
// iteration runs both, one after the other; the counters give megapixels a
// second of each from its fastest run, and `ratio` = ours / bare (targets:
// decode of RGBA ≥ 0.9, of RGB (with its conversion to RGBA) ≥ 0.8, encode
// ≥ 0.95). `fresh_buffer_ms` is what a new buffer for the decoded image costs
// to take and touch on this machine: part of every decode, not of the floor.

#include "image/buffer.hpp"
#include "image/png.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tovrin_mcp::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 2048;
constexpr std::uint32_t kHeight = 4096;
constexpr double kMegapixels = kWidth * double{kHeight} / 1e6;

// Bands of flat colour, lines of "text" (dark pixels on white), a gradient
// and a noisy photo-like block: the mix a page screenshot has.
Bytes screenshot(int channels) {
  Bytes out(std::size_t{kWidth} * kHeight * static_cast<std::size_t>(channels));
  std::uint32_t noise = 12345;
  std::uint8_t* p = out.data();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x, p += channels) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t r = 255, g = 255, b = 255;
      if (y % 512 < 48) {
        r = 30, g = 60, b = 120;  // a header bar
      } else if (x >= 1024 && x < 1536 && y % 1024 >= 256 && y % 1024 < 768) {
        r = static_cast<std::uint8_t>(noise >> 24), g = static_cast<std::uint8_t>((noise >> 16) / 2 + x / 8),
        b = static_cast<std::uint8_t>(y);  // a photo
      } else if (y % 24 < 14 && x % 900 < 700 && (noise >> 28) < 5) {
        r = g = b = static_cast<std::uint8_t>(20 + (noise >> 20) % 60);  // text
      } else if (x >= 1700) {
        r = static_cast<std::uint8_t>(200 + y % 56), g = 230, b = static_cast<std::uint8_t>(180 + x % 76);
      }
      p[0] = r, p[1] = g, p[2] = b;
      if (channels == 4) p[3] = 255;
    }
  }
  return out;
}

// ---- Bare libpng ---------------------------------------------------------------------------

struct Bare {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Bytes* in = nullptr;
  std::size_t offset = 0;
  Bytes* out = nullptr;
  png_bytepp rows = nullptr;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
};

void bare_read(png_structp png, png_bytep out, png_size_t length) {
  auto* bare = static_cast<Bare*>(png_get_io_ptr(png));
  if (length > bare->in->size() - bare->offset) png_error(png, "unexpected end of data");
  std::copy_n(bare->in->data() + bare->offset, length, out);
  bare->offset += length;
}

void bare_write(png_structp png, png_bytep data, png_size_t length) {
  auto* bare = static_cast<Bare*>(png_get_io_ptr(png));
  bare->out->insert(bare->out->end(), data, data + length);
}

void bare_flush(png_structp /*png*/) {}

bool bare_decode_into(Bare* bare) {
  if (setjmp(png_jmpbuf(bare->png)) != 0) return false;
  png_set_read_fn(bare->png, bare, bare_read);
  png_read_info(bare->png, bare->info);
  png_set_expand(bare->png);
  png_set_strip_16(bare->png);
  png_read_update_info(bare->png, bare->info);
  png_read_image(bare->png, bare->rows);
  return true;
}

bool bare_encode_into(Bare* bare) {
  if (setjmp(png_jmpbuf(bare->png)) != 0) return false;
  png_set_write_fn(bare->png, bare, bare_write, bare_flush);
  png_set_IHDR(bare->png, bare->info, kWidth, kHeight, 8, bare->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_compression_level(bare->png, Z_BEST_SPEED);
  png_set_filter(bare->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(bare->png, bare->info);
  png_write_image(bare->png, bare->rows);
  png_write_end(bare->png, nullptr);
  return true;
}

std::vector<png_bytep> row_pointers(Bytes& pixels, int channels) {
  std::vector<png_bytep> rows(kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    rows[y] = pixels.data() + std::size_t{y} * kWidth * static_cast<std::size_t>(channels);
  return rows;
}

bool bare_decode(const Bytes& png, png_bytepp rows) {
  Bare bare;
  bare.in = &png;
  bare.rows = rows;
  bare.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  bare.info = png_create_info_struct(bare.png);
  const bool ok = bare_decode_into(&bare);
  png_destroy_read_struct(&bare.png, &bare.info, nullptr);
  return ok;
}

Bytes bare_encode(Bytes& pixels, int channels) {
  std::vector<png_bytep> rows = row_pointers(pixels, channels);
  Bytes out;
  Bare bare;
  bare.out = &out;
  bare.rows = rows.data();
  bare.color_type = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  bare.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  bare.info = png_create_info_struct(bare.png);
  const bool ok = bare_encode_into(&bare);
  png_destroy_write_struct(&bare.png, &bare.info);
  return ok ? out : Bytes{};
}

// ---- Pairs ---------------------------------------------------------------------------------

double seconds_of(const std::function<bool()>& work, bool& ok) {
  const auto start = Clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The least of the samples: on a shared machine other work only ever adds
// time, so the fastest run is the best estimate of the cost itself.
double best(const std::vector<double>& samples) {
  return *std::min_element(samples.begin(), samples.end());
}

// What a fresh output buffer of the decoded image's size costs to take and
// touch once, allocated as the decoder allocates it: the bare decode writes
// into a buffer that is ready, the decoder into a new one.
double fresh_buffer_seconds() {
  std::vector<double> samples;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    std::vector<std::uint8_t> buffer = pixel_buffer_with_capacity(std::size_t{kWidth} * kHeight * 4);
    buffer.resize(buffer.capacity());
    benchmark::DoNotOptimize(buffer.data());
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best(samples);
}

// Times `ours` (the benchmark's own time) and `bare` in every iteration,
// taking turns at going first.
void run_pair(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& bare,
              double target) {
  std::vector<double> ours_s, bare_s;
  bool ok = true;
  for (auto _ : state) {
    const bool bare_first = ours_s.size() % 2 == 1;
    if (bare_first) bare_s.push_back(seconds_of(bare, ok));
    const double o = seconds_of(ours, ok);
    if (!bare_first) bare_s.push_back(seconds_of(bare, ok));
    ours_s.push_back(o);
    state.SetIterationTime(o);
  }
  if (!ok) state.SkipWithError("a decode or encode failed");
  const double ours_mpps = kMegapixels / best(ours_s);
  const double bare_mpps = kMegapixels / best(bare_s);
  state.counters["MPps"] = ours_mpps;
  state.counters["floor_MPps"] = bare_mpps;
  state.counters["ratio"] = ours_mpps / bare_mpps;
  state.counters["target"] = target;
}

// A PNG stored as RGBA (channels 4) or as RGB (channels 3, which the decoder
// widens to RGBA and the bare decode leaves as it is).
void BM_Decode(benchmark::State& state) {
  const auto channels = static_cast<int>(state.range(0));
  Bytes stored = screenshot(channels);
  const Bytes png = bare_encode(stored, channels);
  Bytes ready(stored.size(), 0);
  std::vector<png_bytep> rows = row_pointers(ready, channels);
  const auto check = decode_png(png);
  if (!check || check->pixels != screenshot(4)) state.SkipWithError("the decode differs");
  run_pair(
      state,
      [&] {
        auto image = decode_png(png);
        benchmark::DoNotOptimize(image);
        return image.has_value();
      },
      [&] { return bare_decode(png, rows.data()); }, channels == 4 ? 0.9 : 0.8);
  state.counters["fresh_buffer_ms"] = fresh_buffer_seconds() * 1000;
}

void BM_Encode(benchmark::State& state) {
  Bytes pixels = screenshot(4);
  const Rgba image{pixels, kWidth, kHeight};
  run_pair(
      state,
      [&] {
        auto png = encode_png(image);
        benchmark::DoNotOptimize(png);
        return png.has_value();
      },
      [&] {
        Bytes png = bare_encode(pixels, 4);
        benchmark::DoNotOptimize(png);
        return !png.empty();
      },
      0.95);
  state.counters["png_MiB"] = static_cast<double>(encode_png(image)->size()) / 1048576.0;
}

BENCHMARK(BM_Decode)
    ->ArgName("channels")
    ->Arg(4)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin_mcp::image
