// The cost of a family call's two paths on the largest inputs they take,
// each timed beside a floor measured in the same run: nlohmann::json::parse
// of the same bytes. The reply path is the reply decoder and the family's
// `response` on a 16 MiB body; the request path is the family's `request`
// and the payload encoder on arguments whose payload text nears its limit.
// Each reports path_ms, floor_ms and ratio = path / floor.

#include "browser/wire/families.hpp"
#include "families/family.hpp"

#include "domain/json.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <variant>

namespace tovrin_mcp::families {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Returns the family registered under name, as found by find.
const Family& family(std::string_view name) {
  return *find(name)->family;
}

// Seconds elapsed from start to now, as a double.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sums of both timings over the run.
struct Timings {
  double path = 0;
  double floor = 0;

  // Turns the sums into per-iteration means: 10 iterations totalling 0.25 s of path give path_ms =
  // 25. ratio divides the sums, which equals the ratio of the means. ratio_limit only reports the
  // bound the caller passes; nothing here compares against it. Bytes processed is iterations times
  // the body size, so the report also shows throughput.
  void report(benchmark::State& state, std::size_t bytes, double limit) const {
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["path_ms"] = path / rounds * 1e3;
    state.counters["floor_ms"] = floor / rounds * 1e3;
    state.counters["ratio"] = path / floor;
    state.counters["ratio_limit"] = limit;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  }
};

// A list reply of copies of `entries` (cycled) under `key`, as close to
// 16 MiB as whole entries allow.
std::string list_reply(std::string_view key, const std::vector<json>& entries) {
  std::string body = "{\"" + std::string(key) + "\":[";
  // Appends whole dumped entries, cycling through entries, until the next one would cross
  // kMaxReplyBody. The 3 covers its comma and the closing "]}", so the finished body never exceeds
  // the limit. For example, with 10 bytes left, an 8-byte entry needs 11 and ends the list.
  for (std::size_t i = 0;; ++i) {
    const std::string entry = entries[i % entries.size()].dump();
    if (body.size() + entry.size() + 3 > browser::families::kMaxReplyBody) break;
    if (i != 0) body += ',';
    body += entry;
  }
  body += "]}";
  return body;
}

// Times decode_response, with an 8-byte header carrying operation in its second byte, followed by
// the family's response on the decoded object. The floor, a plain parse of the same body, is timed
// first in each iteration. Only the path becomes the iteration time, and a refusal at either step
// ends the run with an error.
void reply_path(benchmark::State& state, std::string_view name, std::uint8_t operation,
                std::string_view operation_name, const std::string& body) {
  const Family& target = family(name);
  const browser::tranche::Bytes header{0, operation, 0, 0, 0, 0, 0, 0};
  const browser::tranche::ByteView bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  Timings timings;
  for (auto _ : state) {
    auto start = Clock::now();
    json parsed = json::parse(body);
    timings.floor += seconds_since(start);
    benchmark::DoNotOptimize(parsed);

    start = Clock::now();
    auto decoded = browser::families::decode_response(header, bytes, operation);
    if (!decoded) {
      state.SkipWithError("reply refused");
      break;
    }
    // The decoded object is moved into response, so each iteration decodes afresh and nothing is
    // shared between rounds.
    auto value = target.response(operation_name, std::move(std::get<browser::FamilySuccess>(*decoded).object));
    const double path = seconds_since(start);
    timings.path += path;
    state.SetIterationTime(path);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  timings.report(state, body.size(), 2.5);
}

// Times the family's request plus encode_request on a fresh copy of arguments. The floor parses
// the encoded body afterwards, outside the path's span. bytes keeps the size of the last encoded
// body for the report.
void request_path(benchmark::State& state, std::string_view name, std::string_view operation,
                  const json& arguments) {
  const auto found = find(name);
  Timings timings;
  std::size_t bytes = 0;
  for (auto _ : state) {
    json taken = arguments;  // `request` takes its arguments over

    auto start = Clock::now();
    auto built = found->family->request(operation, std::move(taken));
    if (!built) {
      state.SkipWithError(built.error().c_str());
      break;
    }
    // Encoding takes the registered id, along with the mutating flag and operation the family's
    // request produced rather than the name passed in.
    auto encoded = browser::families::encode_request(found->id, built->mutating, built->operation, built->payload);
    const double path = seconds_since(start);
    if (!encoded) {
      state.SkipWithError("payload refused");
      break;
    }
    timings.path += path;
    state.SetIterationTime(path);
    bytes = encoded->body.size();

    start = Clock::now();
    json parsed = json::parse(encoded->body.begin(), encoded->body.end());
    timings.floor += seconds_since(start);
    benchmark::DoNotOptimize(parsed);
  }
  timings.report(state, bytes, 2.0);
}

// ---- prefs.list: every kind of value and of allowed set.

std::vector<json> pref_entries() {
  // The 60 entries cycle six types and values (i % 6) and three allowed sets (i % 3). The default
  // is the next value along, so it always differs from value. managed holds on every fifth entry,
  // and userModifiable unless i is a multiple of 3.
  std::vector<json> entries;
  const json values[] = {true, 3, 2.5, "a string value of moderate length for a preference",
                         json::array({"https://a.test/", "https://b.test/", "https://c.test/"}), nullptr};
  const json allowed[] = {nullptr, json{{"values", {"ask", "allow", "block"}}}, json{{"min", 0}, {"max", 100}}};
  const char* types[] = {"bool", "int", "double", "string", "stringList", "enum"};
  for (int i = 0; i < 60; ++i) {
    entries.push_back({{"name", "browser.section" + std::to_string(i % 7) + ".setting" + std::to_string(i)},
                       {"type", types[i % 6]},
                       {"value", values[i % 6]},
                       {"default", values[(i + 1) % 6]},
                       {"managed", i % 5 == 0},
                       {"userModifiable", i % 3 != 0},
                       {"restartRequired", false},
                       {"allowed", allowed[i % 3]}});
  }
  return entries;
}

void BM_PrefsListReply16MiB(benchmark::State& state) {
  // Built once per process, outside all timing, and reused if the benchmark runs again.
  static const std::string body = list_reply("prefs", pref_entries());
  reply_path(state, "prefs", 1, "list", body);
}
BENCHMARK(BM_PrefsListReply16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- cookies.list

std::vector<json> cookies() {
  std::vector<json> entries;
  for (int i = 0; i < 40; ++i) {
    // Every fourth cookie gets a null expiry and is marked as a session cookie. The values run
    // from 40 to 79 bytes as i goes from 0 to 39.
    json expires = i % 4 == 0 ? json(nullptr) : json(1700000000000 + i);
    entries.push_back({{"domain", ".shop" + std::to_string(i % 9) + ".example.com"},
                       {"expiresMs", expires},
                       {"hostOnly", i % 2 == 0},
                       {"httpOnly", i % 3 == 0},
                       {"name", "session_token_" + std::to_string(i)},
                       {"partitioned", false},
                       {"path", "/"},
                       {"sameSite", i % 2 == 0 ? "lax" : "strict"},
                       {"secure", true},
                       {"session", i % 4 == 0},
                       {"value", std::string(static_cast<std::size_t>(40 + i), 'v')}});
  }
  return entries;
}

void BM_CookiesListReply16MiB(benchmark::State& state) {
  // Built once per process, outside all timing, like the prefs body.
  static const std::string body = list_reply("cookies", cookies());
  reply_path(state, "cookies", 1, "list", body);
}
BENCHMARK(BM_CookiesListReply16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- prefs.setMany: 64 entries of string lists, a payload text near 262144 bytes.

void BM_PrefsSetManyRequest(benchmark::State& state) {
  // 64 settings of four 1,000-character strings: 256,000 characters of values before keys, quotes
  // and commas.
  json values = json::object();
  for (int i = 0; i < 64; ++i) {
    json list = json::array();
    for (int j = 0; j < 4; ++j) list.push_back(std::string(1000, static_cast<char>('a' + (i + j) % 26)));
    values["browser.section.setting" + std::to_string(i)] = std::move(list);
  }
  request_path(state, "prefs", "setMany", json{{"values", std::move(values)}});
}
BENCHMARK(BM_PrefsSetManyRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// ---- browsingData.clear: every type and 100 origins of 2048 bytes.

void BM_BrowsingDataClearRequest(benchmark::State& state) {
  json origins = json::array();
  for (int i = 0; i < 100; ++i) {
    std::string origin = "https://site" + std::to_string(i) + ".example.com/";
    origin.resize(2048, 'p');
    origins.push_back(std::move(origin));
  }
  const json arguments = {
      {"types", {"cache", "cookies", "history", "downloads", "siteSettings", "hostedAppData"}},
      {"range", {{"startMs", 0}, {"endMs", 1700000000000}}},
      {"origins", std::move(origins)}};
  // request_path copies these arguments at the start of every iteration, outside the timed span.
  request_path(state, "browsingData", "clear", arguments);
}
BENCHMARK(BM_BrowsingDataClearRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tovrin_mcp::families
