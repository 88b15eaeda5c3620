// The HAR model on inputs of the size a long recording meets, each figure
// paired in the same run with a floor doing the least work of the same kind:
//
//   assemble     200,000 CDP events recorded from Chromium (the captures of
//                tests/har/fixtures, repeated with fresh request ids), each
//                parsed, fed to Assembler::event, every finished hop built,
//                turned into its entry by Done::into_entry and written as
//                compact JSON; against parsing the same events with
//                nlohmann::json alone (target: rate_share = the floor's
//                time / ours >= 0.4);
//   recorder_drain  the same events drained 100 at a time by a Recorder from
//                a browser whose replies are read by the browser client's
//                JSON reader and nothing else, through its event handling
//                and the assembler into the recording's spool file; against
//                the assembler's work of `assemble` alone (target:
//                rate_share >= 0.8);
//   export_file  export_to_file of a 1 GB spool of 100,000 entries, against
//                a plain copy of the spool with read and write in 1 MiB
//                blocks (target: rate_share >= 0.7), with the peak resident
//                memory the export adds (target: below 64 MiB). Dirty pages
//                are written back between runs, untimed.
//
// Each iteration runs both, taking turns at going first; the counters give
// the fastest run of each, `ratio` = our time / the floor's time and
// `rate_share` = its inverse.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "browser/wire/cdp.hpp"
#include "domain/compact_json.hpp"
#include "domain/json.hpp"
#include "har/assembler.hpp"
#include "har/cdp_push.hpp"
#include "har/export.hpp"
#include "har/recorder.hpp"
#include "har/recording.hpp"
#include "support/peak_memory.hpp"
#include "support/timing.hpp"

namespace {

using tovrin_bench::best;
using tovrin_bench::seconds_of;
using namespace tovrin_mcp::har;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// `settle` runs untimed after each timed run, so that one run's leftovers
// (dirty pages still to be written back) do not slow the next.
void run_pair(benchmark::State& state, double units, const char* unit_name, const std::function<void()>& ours,
              const std::function<void()>& floor, double target_share,
              const std::function<void()>& settle = [] {}) {
  std::vector<double> ours_s, floor_s;
  const auto timed = [&](const std::function<void()>& work) {
    const double seconds = seconds_of(work);
    settle();
    return seconds;
  };
  for (auto _ : state) {
    const bool floor_first = ours_s.size() % 2 == 1;
    if (floor_first) floor_s.push_back(timed(floor));
    const double o = timed(ours);
    if (!floor_first) floor_s.push_back(timed(floor));
    ours_s.push_back(o);
    state.SetIterationTime(o);
  }
  state.counters[unit_name] = units / best(ours_s);
  state.counters[std::string("floor_") + unit_name] = units / best(floor_s);
  state.counters["ratio"] = best(ours_s) / best(floor_s);
  state.counters["rate_share"] = best(floor_s) / best(ours_s);
  state.counters["target_share"] = target_share;
}

std::vector<std::string> fixture_lines(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_HAR_FIXTURES_DIR) + "/" + name + ".jsonl");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct EventStream {
  std::vector<std::pair<std::string, std::string>> roots;  // (session id, target id)
  std::vector<std::string> lines;                          // one CDP event each
  std::size_t bytes = 0;
};

// The captures repeated until there are `count` events, each round with its
// own request ids, as a long recording of the same site would show them.
const EventStream& recorded_events(std::size_t count) {
  static const EventStream stream = [count] {
    EventStream out;
    std::vector<json> events;
    for (const char* name : {"redirects", "cookies", "chunked", "form_post", "failures", "cache"}) {
      for (const std::string& line : fixture_lines(name)) {
        json value = json::parse(line);
        if (value.contains("attach")) {
          out.roots.emplace_back(value["attach"]["sessionId"], value["attach"]["targetId"]);
        } else {
          events.push_back(std::move(value));
        }
      }
    }
    for (std::size_t round = 0; out.lines.size() < count; ++round) {
      for (json event : events) {
        if (out.lines.size() == count) break;
        json& params = event["params"];
        if (params.contains("requestId")) params["requestId"] = params["requestId"].get<std::string>() + "-" + std::to_string(round);
        out.lines.push_back(event.dump());
        out.bytes += out.lines.back().size();
      }
    }
    return out;
  }();
  return stream;
}

// The stream as the browser answers drains of the recorder's size: one reply
// text per batch.
const std::vector<std::string>& drain_replies(const EventStream& stream) {
  static const std::vector<std::string> replies = [&stream] {
    std::vector<std::string> out;
    for (std::size_t next = 0; next < stream.lines.size();) {
      const std::size_t end = std::min(stream.lines.size(), next + kDrainMaxEvents);
      std::string reply = R"({"dropped":0,"events":[)";
      for (std::size_t i = next; i < end; ++i) {
        if (i != next) reply.push_back(',');
        reply += stream.lines[i];
      }
      reply += R"(],"remaining":)" + std::to_string(stream.lines.size() - end) + "}";
      out.push_back(std::move(reply));
      next = end;
    }
    return out;
  }();
  return replies;
}

// A browser whose only work is answering drains: each reply text parsed as
// the browser client parses an answer.
class BatchBrowser final : public tovrin_mcp::background::CdpRoad {
 public:
  explicit BatchBrowser(const std::vector<std::string>& replies) : replies_(replies) {}
  [[nodiscard]] bool more() const { return next_ < replies_.size(); }

  asio::awaitable<std::expected<json, std::string>> raw(tovrin_mcp::domain::Bytes16, tovrin_mcp::browser::CdpTarget,
                                                        std::string method, json) override {
    if (method != "TovrinMcp.drainEvents") co_return json::object();
    auto parsed = tovrin_mcp::browser::cdp::parse_json(tovrin_mcp::browser::tranche::as_bytes(replies_[next_++]));
    if (!parsed) co_return std::unexpected(std::string(tovrin_mcp::browser::cdp::message(parsed.error())));
    co_return std::move(*parsed);
  }
  asio::awaitable<void> close_scope(tovrin_mcp::domain::Bytes16) override { co_return; }
  asio::awaitable<std::expected<tovrin_mcp::domain::TabRef, std::string>> resolve_page(std::uint32_t) override {
    co_return std::unexpected(std::string("no pages here"));
  }
  asio::awaitable<std::expected<std::string, std::string>> capture(tovrin_mcp::domain::Bytes16,
                                                                   tovrin_mcp::domain::Bytes16, json, bool) override {
    co_return std::unexpected(std::string("no captures here"));
  }

 private:
  const std::vector<std::string>& replies_;
  std::size_t next_ = 0;
};

Sanitizer standard_sanitizer() {
  Sanitizer s;
  for (const std::string_view name : kStandardSecretHeaders) s.header_names.emplace(name);
  s.redact_cookies = true;
  return s;
}

// The assembler's work alone: each event parsed, assembled, every finished
// hop turned into its entry and written as compact JSON. The number of
// bytes written.
std::size_t assemble_alone(const EventStream& stream, const Sanitizer& sanitizer, std::size_t& entries) {
  Assembler assembler(Filter{}, true);
  for (const auto& [session, target] : stream.roots) assembler.attach_root(session, target);
  std::string line;
  entries = 0;
  std::size_t written = 0;
  const auto spool = [&](std::vector<Done> done) {
    for (Done& one : done) {
      const json entry = std::move(one).into_entry(BodyOutcome::none(), sanitizer);
      line.clear();
      tovrin_mcp::domain::append_compact_json(entry, line);
      line.push_back('\n');
      written += line.size();
      ++entries;
    }
  };
  std::uint64_t now = 0;
  for (const std::string& text : stream.lines) {
    json event = json::parse(text);
    const auto session = event.find("sessionId");
    std::optional<std::string_view> session_id;
    if (session != event.end() && session->is_string()) session_id = session->get_ref<const std::string&>();
    const auto method = event.find("method");
    const std::string_view method_name =
        method != event.end() && method->is_string() ? std::string_view(method->get_ref<const std::string&>())
                                                     : std::string_view();
    auto params = event.find("params");
    spool(assembler.event(++now, session_id, method_name, params != event.end() ? std::move(*params) : json()));
  }
  spool(assembler.finish_all());
  return written;
}

void BM_Assemble(benchmark::State& state) {
  constexpr std::size_t kEvents = 200'000;
  const EventStream& stream = recorded_events(kEvents);
  const Sanitizer sanitizer = standard_sanitizer();
  std::size_t entries = 0;
  std::size_t written = 0;
  run_pair(
      state, static_cast<double>(kEvents), "events_per_s",
      [&] { benchmark::DoNotOptimize(written = assemble_alone(stream, sanitizer, entries)); },
      [&] {
        for (const std::string& text : stream.lines) {
          json event = json::parse(text);
          benchmark::DoNotOptimize(event);
        }
      },
      0.4);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["event_MB"] = static_cast<double>(stream.bytes) / 1e6;
  state.counters["spool_MB"] = static_cast<double>(written) / 1e6;
}
BENCHMARK(BM_Assemble)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The recorder's drain loop on the same 200,000 events: drained 100 at a
// time from a browser whose replies are only read as the browser client
// reads them, through the recorder's event handling and the assembler into
// the recording's spool file; against the assembler alone as in `assemble`
// (target: rate_share >= 0.8).
void BM_RecorderDrain(benchmark::State& state) {
  constexpr std::size_t kEvents = 200'000;
  const EventStream& stream = recorded_events(kEvents);
  const std::vector<std::string>& replies = drain_replies(stream);
  const char* base = std::getenv("TOVRIN_BENCH_DIR");
  const fs::path dir = fs::path(base != nullptr ? base : "/tmp") / ("tovrin-har-drain-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto options = read_har_config(json{{"pages", {1}}, {"bodies", "none"}, {"sanitize", true}});
  auto checked = options->validate();
  if (!checked) {
    state.SkipWithError(checked.error().c_str());
    return;
  }
  const auto config = std::make_shared<const HarConfig>(std::move(*options));
  const auto sanitizer = std::make_shared<const Sanitizer>(standard_sanitizer());
  std::size_t entries = 0;
  std::size_t floor_entries = 0;
  std::uint64_t spooled = 0;
  run_pair(
      state, static_cast<double>(kEvents), "events_per_s",
      [&] {
        auto made = Recording::create(RecordingSetup{.id = "har-1", .name = "bench", .dir = dir});
        if (!made) {
          state.SkipWithError(made.error().c_str());
          return;
        }
        const std::shared_ptr<Recording> recording = *made;
        for (const auto& [session, target] : stream.roots) recording->lock()->assembler.attach_root(session, target);
        auto browser = std::make_shared<BatchBrowser>(replies);
        asio::io_context io(1);
        auto recorder = Recorder::create(RecorderSetup{browser, recording, config, sanitizer,
                                                       tovrin_mcp::async::WaitClock::steady(), io.get_executor()});
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              while (browser->more()) static_cast<void>(co_await recorder->drain());
              co_await recorder->finish("stopped");
            },
            asio::detached);
        io.run();
        entries = recording->lock()->entries;
        spooled = recording->lock()->spool_bytes;
      },
      [&] { benchmark::DoNotOptimize(assemble_alone(stream, *sanitizer, floor_entries)); }, 0.8);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["floor_entries"] = static_cast<double>(floor_entries);
  state.counters["spool_MB"] = static_cast<double>(spooled) / 1e6;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_RecorderDrain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A recorded entry of about 10 KB: a real one from the captures with a text
// body.
json sample_entry(std::size_t index) {
  static const json base = [] {
    Assembler assembler(Filter{}, true);
    json entry;
    for (const std::string& line : fixture_lines("form_post")) {
      json value = json::parse(line);
      if (value.contains("attach")) continue;
      const auto session = value.find("sessionId");
      auto done = assembler.event(0, session != value.end() ? std::optional<std::string_view>(session->get_ref<const std::string&>()) : std::nullopt,
                                  value["method"].get<std::string>(), value["params"]);
      if (!done.empty()) entry = std::move(done.back()).into_entry(BodyOutcome::none(), Sanitizer{});
    }
    return entry;
  }();
  json entry = base;
  std::string body;
  while (body.size() < 8 * 1024) body += "<p>Item " + std::to_string(index) + " of the catalogue, in stock.</p>\n";
  entry["response"]["content"]["text"] = std::move(body);
  return entry;
}

void BM_ExportFile(benchmark::State& state) {
  constexpr std::size_t kEntries = 100'000;
  const char* base = std::getenv("TOVRIN_BENCH_DIR");
  const fs::path dir = fs::path(base != nullptr ? base : "/tmp") / ("tovrin-har-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto made = Recording::create(RecordingSetup{.id = "har-1", .name = "bench", .dir = dir});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const std::shared_ptr<Recording> recording = *made;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Requests finish out of order: neighbours swap their start times.
    const double key = 1.7e12 + static_cast<double>(i ^ 1U) * 3.5;
    recording->write(sample_entry(i), key);
  }
  ::sync();
  const std::uint64_t spool_bytes = recording->lock()->spool_bytes;
  const fs::path spool = dir / "entries.jsonl";
  const fs::path target = dir / "recording.har";
  const fs::path copy = dir / "copy.jsonl";
  std::uint64_t exported = 0;
  run_pair(
      state, static_cast<double>(spool_bytes) / 1e6, "MBps",
      [&] {
        auto written = export_to_file(*recording, target);
        if (!written) state.SkipWithError(written.error().c_str());
        exported = written ? (*written)["bytes"].get<std::uint64_t>() : 0;
      },
      [&] {
        const int in = ::open(spool.c_str(), O_RDONLY);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        std::vector<char> block(std::size_t{1} << 20);
        ssize_t got = 0;
        while ((got = ::read(in, block.data(), block.size())) > 0) {
          const char* at = block.data();
          while (got > 0) {
            const ssize_t put = ::write(out, at, static_cast<std::size_t>(got));
            if (put <= 0) break;
            at += put;
            got -= put;
          }
        }
        ::close(in);
        ::close(out);
      },
      0.7, [] { ::sync(); });
  state.counters["spool_MB"] = static_cast<double>(spool_bytes) / 1e6;
  state.counters["document_MB"] = static_cast<double>(exported) / 1e6;
  state.counters["peak_growth_MiB"] =
      tovrin_bench::peak_growth_bytes([&] { static_cast<void>(export_to_file(*recording, target)); }) / (1 << 20);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ExportFile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
