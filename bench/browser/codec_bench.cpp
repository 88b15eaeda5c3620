// Cost of the strict answer decoders on the largest answers the tools see:
// a tab list of 256 tabs and a 2 MiB accessibility snapshot with 4096
// element handles, plus per-megabyte figures for the text checks.

#include "browser/wire/pages.hpp"
#include "browser/wire/tabs.hpp"
#include "browser/wire/tranche.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace tovrin_mcp::browser {
namespace {

using tranche::Bytes;
using tranche::Writer;

// Bytes 0 and 1 of the token hold i, high byte first, and byte 15 is 1, so tokens rise with i; for
// i = 258 they start 01 02. The instance is i + 1, never zero.
domain::TabRef nth_tab(std::size_t i) {
  domain::Bytes16 token{};
  token[0] = static_cast<std::uint8_t>(i >> 8);
  token[1] = static_cast<std::uint8_t>(i);
  token[15] = 1;
  return domain::TabRef{domain::TabToken(token), i + 1};
}

struct TabsAnswer {
  Bytes metadata;
  Bytes body;
};

// Builds 256 tab records for one answer; the 256 written first in the head matches the record
// count the benchmark checks.
TabsAnswer tabs_answer(std::size_t url_size, std::size_t title_size) {
  Writer head;
  head.u16(256).u16(1).u8(1).zeros(3);
  Writer body;
  for (std::size_t i = 0; i < 256; ++i) {
    std::string url = "https://example.test/articles/" + std::to_string(i) + "/";
    url.resize(url_size, 'p');
    // The prefix ends in a three-byte UTF-8 em dash and is at most 23 bytes long, so both title
    // sizes used keep it whole before the 't' padding.
    std::string title = "Article number " + std::to_string(i) + " \xE2\x80\x94 ";
    title.resize(title_size, 't');
    // The record's length word is 44 fixed bytes plus the URL and title lengths.
    body.u32(static_cast<std::uint32_t>(44 + url.size() + title.size()))
        .tab(nth_tab(i))
        .u32(3)
        .u8(2)
        .u8(0)
        .zeros(2)
        .u32(static_cast<std::uint32_t>(url.size()))
        .u32(static_cast<std::uint32_t>(title.size()))
        .text(url)
        .text(title);
  }
  return {std::move(head).take(), std::move(body).take()};
}

void BM_DecodeTabsQuery(benchmark::State& state) {
  const auto url_size = static_cast<std::size_t>(state.range(0));
  const auto title_size = static_cast<std::size_t>(state.range(1));
  const TabsAnswer answer = tabs_answer(url_size, title_size);
  for (auto _ : state) {
    auto records = tranche::decode_tabs_query(answer.metadata, answer.body, 1);
    // Anything but exactly 256 records counts as a refusal.
    if (!records || records->size() != 256) state.SkipWithError("refused");
    benchmark::DoNotOptimize(records);
  }
  // Throughput counts body bytes only; the small head is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer.body.size()));
  state.counters["body_bytes"] = static_cast<double>(answer.body.size());
}
// Typical tabs, then every record at the largest URL and title.
BENCHMARK(BM_DecodeTabsQuery)->Args({96, 48})->Args({16384, 4096})->Unit(benchmark::kMicrosecond);

struct SnapshotAnswer {
  Bytes metadata;
  Bytes body;
};

// 4096 handled lines, padded with plain lines to exactly 2 MiB of text.
SnapshotAnswer snapshot_answer() {
  std::string text;
  text.reserve(tranche::kSnapshotTextLimit);
  for (int i = 1; i <= 4096; ++i) {
    // Each handled line carries "élément" in UTF-8 and a reference from e1 to e4096 in order,
    // followed by one plain text line.
    text += "  - button \"Action number " + std::to_string(i) + " \xC3\xA9l\xC3\xA9ment\" [ref=e" +
            std::to_string(i) + "]\n";
    text += "    - text: Some descriptive paragraph text that sits between two controls\n";
  }
  const std::string filler = "    - text: Filler paragraph without any element handle in it at all\n";
  while (text.size() + filler.size() <= tranche::kSnapshotTextLimit) text += filler;
  // The last gap is filled with 'x' and closed by a newline, so the body is exactly
  // kSnapshotTextLimit bytes and its last line is whole.
  text.append(tranche::kSnapshotTextLimit - text.size() - 1, 'x');
  text += '\n';
  Writer meta;
  const std::string url = "https://example.test/large/page";
  const std::string title = "Large page";
  // The u32 9 after the id is the value the decoder is later given as its third argument, and 4096
  // is the reference count the benchmark expects back.
  meta.bytes16(domain::Bytes16{1})
      .u32(9)
      .u8(1)
      .u8(100)
      .u8(0)
      .u8(0)
      .u32(4096)
      .u32(static_cast<std::uint32_t>(url.size()))
      .u32(static_cast<std::uint32_t>(title.size()))
      .u64(text.size())
      .text(url)
      .text(title);
  return {std::move(meta).take(), Bytes(text.begin(), text.end())};
}

void BM_DecodeSnapshot2MiB(benchmark::State& state) {
  const SnapshotAnswer answer = snapshot_answer();
  for (auto _ : state) {
    auto snapshot = tranche::decode_ax_snapshot(answer.metadata, answer.body, 9);
    // The decoder must report all 4096 references, or the run fails.
    if (!snapshot || snapshot->reference_count != 4096) state.SkipWithError("refused");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer.body.size()));
}
BENCHMARK(BM_DecodeSnapshot2MiB)->Unit(benchmark::kMicrosecond);

// The parts of the snapshot decoder on their own.
void BM_SnapshotReferenceScan(benchmark::State& state) {
  const SnapshotAnswer answer = snapshot_answer();
  const std::string_view text = tranche::as_text(answer.body);
  // Only the reference counting pass, over the same 2 MiB text.
  for (auto _ : state) benchmark::DoNotOptimize(tranche::sequential_reference_count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SnapshotReferenceScan)->Unit(benchmark::kMicrosecond);

void BM_ValidUtf8(benchmark::State& state) {
  std::string text;
  // Arg 0 repeats an 18-byte ASCII unit; arg 1 repeats a 10-byte unit whose two two-byte é and one
  // three-byte € put 7 of its 10 bytes in multibyte sequences.
  const std::string unit = state.range(0) == 0 ? std::string("plain ascii text, ")
                                               : std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ");
  while (text.size() < (1u << 20)) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(tranche::valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_ValidUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The largest content read: 16 MiB of text checked and copied out.
void BM_DecodeContent16MiB(benchmark::State& state) {
  std::string content;
  const std::string line = "Paragraph of page text with a little punctuation, numbers 12345.\n";
  while (content.size() + line.size() <= tranche::kContentLimit) content += line;
  Writer meta;
  // The 2 and 5 in the head are repeated as the decoder's last two arguments, and the u64 is the
  // exact body size.
  meta.u8(2).u8(0).zeros(2).u32(5).u64(content.size()).u32(0xFFFFFFFF).u32(0);
  const Bytes metadata = std::move(meta).take();
  const Bytes body(content.begin(), content.end());
  for (auto _ : state) {
    auto read = tranche::decode_content_read(metadata, body, 2, 5);
    if (!read) state.SkipWithError("refused");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeContent16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin_mcp::browser
