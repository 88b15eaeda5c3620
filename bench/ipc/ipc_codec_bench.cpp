// Codec figures: decoding a stream of the largest data frames against memcpy
// of the same bytes, and encoding/decoding one small control frame.

#include "ipc/v7/decoder.hpp"
#include "ipc/v7/frame.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace tovrin_mcp::ipc::v7;

constexpr int kFramesPerStream = 16;

// A stream of ResponseData frames, each with the largest payload (61,440 data bytes).
const std::vector<std::uint8_t>& data_stream() {
  // The lambda runs once, on the first call, so building and encoding the stream stays out of
  // every timed loop.
  static const std::vector<std::uint8_t> stream = [] {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < kFramesPerStream; ++i) {
      // Each frame's payload is filled with its own index, which is also passed as the frame's
      // second field.
      std::vector<std::uint8_t> data(kMaxDataLen, static_cast<std::uint8_t>(i));
      const auto bytes = Frame(ResponseData{1, static_cast<std::uint32_t>(i), std::move(data)}).encode();
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    return out;
  }();
  return stream;
}

void BM_MemcpyDataStream(benchmark::State& state) {
  const auto& stream = data_stream();
  std::vector<std::uint8_t> dest(stream.size());
  // DoNotOptimize and ClobberMemory keep the copy from being removed as unused, so the loop really
  // copies the whole stream each time.
  for (auto _ : state) {
    std::memcpy(dest.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  // The byte count matches BM_DecodeDataStream's, so the two rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyDataStream);

// Argument: bytes per push (the reader pushes what one socket read gave, at most 8192).
void BM_DecodeDataStream(benchmark::State& state) {
  const auto& stream = data_stream();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    // A new decoder for each pass means no partial frame from the previous pass carries into the
    // next.
    Decoder decoder(FrameDirection::BrowserToClient);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece is clipped to what remains; for example, if 100 bytes are left and the
      // piece is 8192, the push gets those 100 bytes.
      auto got = decoder.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      frames += got->size();
      benchmark::DoNotOptimize(got);
    }
  }
  // Every pass must yield all sixteen frames; any shortfall fails the benchmark rather than
  // reporting a rate for lost data.
  if (frames != static_cast<std::size_t>(state.iterations()) * kFramesPerStream)
    state.SkipWithError("frames lost");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeDataStream)->Arg(8192)->Arg(61464)->Arg(4 * 61464);

void BM_EncodeWindowUpdate(benchmark::State& state) {
  // The frame is built once outside the loop, so only encode() is timed.
  const Frame frame = WindowUpdate{7, FrameDirection::ClientToBrowser, 40000};
  for (auto _ : state) {
    auto bytes = frame.encode();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeWindowUpdate);

void BM_EncodeRequestStart(benchmark::State& state) {
  const Frame frame = RequestStart{9, 0x201, 1, true, 3000, 0, std::vector<std::uint8_t>(24, 0x11)};
  for (auto _ : state) {
    auto bytes = frame.encode();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeRequestStart);

void BM_DecodeWindowUpdate(benchmark::State& state) {
  const auto bytes = *Frame(WindowUpdate{7, FrameDirection::BrowserToClient, 40000}).encode();
  // This decoder is reused across iterations; each push is one complete frame, so no leftover
  // bytes build up between pushes.
  Decoder decoder(FrameDirection::BrowserToClient);
  for (auto _ : state) {
    auto frames = decoder.push(bytes);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_DecodeWindowUpdate);

void BM_DecodeResponseStart(benchmark::State& state) {
  const auto bytes =
      *Frame(ResponseStart{9, 0, true, 0x201, 1, 0, 0, std::vector<std::uint8_t>(24, 0x22)}).encode();
  Decoder decoder(FrameDirection::BrowserToClient);
  for (auto _ : state) {
    auto frames = decoder.push(bytes);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_DecodeResponseStart);

}  // namespace
