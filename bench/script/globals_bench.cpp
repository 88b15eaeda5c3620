// Timers, URL and URLSearchParams of scripts against their floors, each
// floor measured in the same iterations: a chain of zero-delay timeouts in a
// run against a chain of bare posts on an io_context, `new URL(x).href`
// against the URL parser called directly on the same inputs, and a
// URLSearchParams round trip of a 100-pair query against the parser's own
// search parameters.
#include <benchmark/benchmark.h>

#include <ada.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <quickjs.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "script/engine.hpp"
#include "script/js_sources.hpp"
#include "script/run.hpp"
#include "script/url_hosts.hpp"

namespace {

using namespace tovrin_mcp::script;
using Seconds = std::chrono::duration<double>;

constexpr int kChain = 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<Seconds>(Clock::now() - start).count();
}

// A whole run on this thread; false when it did not answer {"ok":true,...}.
bool run_code(const std::string& code) {
  std::optional<RunAnswer> answer;
  RunJob job;
  job.code = code;
  job.deadline = Clock::now() + std::chrono::seconds(60);
  job.state = RunState::create();
  job.run_id = new_run_id();
  job.answer = [&answer](RunAnswer a) { answer.emplace(std::move(a)); };
  run_on_this_thread(std::move(job));
  return answer && *answer && (**answer)["ok"] == true;
}

// 1000 chained setTimeout(f, 0) in one run. Per timeout: the run less a
// `return 1` run, over 1000; its floor is one post of a chain of 1000 bare
// posts on an io_context.
void BM_ChainedTimeouts(benchmark::State& state) {
  const std::string chained =
      "await new Promise((resolve) => {"
      "  let left = " +
      std::to_string(kChain) +
      ";"
      "  const next = () => { if (--left === 0) resolve(); else setTimeout(next, 0); };"
      "  setTimeout(next, 0);"
      "});"
      "return 1";
  double chain_run = 0, empty_run = 0, posts = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    {
      asio::io_context loop(1);
      int left = kChain;
      std::function<void()> next = [&] {
        if (--left > 0) asio::post(loop, next);
      };
      asio::post(loop, next);
      loop.run();
    }
    posts += seconds_since(at);

    at = Clock::now();
    const bool empty_ok = run_code("return 1");
    empty_run += seconds_since(at);

    at = Clock::now();
    const bool chain_ok = run_code(chained);
    chain_run += seconds_since(at);
    if (!empty_ok || !chain_ok) state.SkipWithError("a run failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double per_timeout = (chain_run - empty_run) / n / kChain;
  const double per_post = posts / n / kChain;
  state.counters["chain_run_ms"] = chain_run / n * 1e3;
  state.counters["empty_run_ms"] = empty_run / n * 1e3;
  state.counters["timeout_us"] = per_timeout * 1e6;
  state.counters["floor_post_us"] = per_post * 1e6;
  state.counters["ratio"] = per_timeout / per_post;
}
BENCHMARK(BM_ChainedTimeouts)->Unit(benchmark::kMillisecond)->UseRealTime();

// An engine with the URL host functions and the globals bootstrap, and a
// function of its global object to call.
class UrlEngine {
 public:
  explicit UrlEngine(const std::string& define) {
    runtime_.emplace(std::move(*Runtime::create()));
    runtime_->set_limits(kMemoryLimitBytes, kMaxStackBytes);
    context_.emplace(std::move(*Context::create(*runtime_)));
    ok_ = install_url_hosts(ctx()).has_value() &&
          eval_script(ctx(), std::string(js::kGlobalsBootstrap)).has_value() &&
          eval_script(ctx(), define).has_value();
  }
  ~UrlEngine() {
    values_.clear();
    context_.reset();
    runtime_.reset();
  }
  UrlEngine(const UrlEngine&) = delete;
  UrlEngine& operator=(const UrlEngine&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] JSContext* ctx() const { return context_->get(); }

  // A global of the context, kept until the engine goes.
  JSValueConst global(const char* name) {
    const Value object(ctx(), JS_GetGlobalObject(ctx()));
    values_.emplace_back(ctx(), JS_GetPropertyStr(ctx(), object.get(), name));
    return values_.back().get();
  }

  // `function(argument)`, its result freed.
  bool call(JSValueConst function, JSValueConst argument) {
    const Value result(ctx(), JS_Call(ctx(), function, JS_UNDEFINED, 1, &argument));
    return !JS_IsException(result.get());
  }

 private:
  std::optional<Runtime> runtime_;
  std::optional<Context> context_;
  std::vector<Value> values_;
  bool ok_ = false;
};

const std::vector<std::string>& url_inputs() {
  static const std::vector<std::string> inputs = {
      "https://example.com/",
      "https://user:pw@Example.COM:8443/a/b/../c?x=1&y=two#frag",
      "http://192.168.0.1:8080/index.html",
      "https://www.example.org/search?q=url+parser&lang=en",
      "file:///home/user/notes.txt",
      "https://m\xC3\xBCnchen.example/stra\xC3\x9F"
      "e?ort=m%C3%BCnchen",
      "http://[2001:db8::1]/path",
      "mailto:someone@example.com",
      "https://example.com/a%20b/c d?e=f g#h i",
      "wss://stream.example.net:9443/socket?token=abc123",
  };
  return inputs;
}

// `new URL(x).href` per input, against ada::parse(x) and its href.
void BM_UrlHref(benchmark::State& state) {
  UrlEngine engine(
      "globalThis.hrefs = (inputs) => { let n = 0; for (const x of inputs) n += new URL(x).href.length; "
      "return n; }");
  const auto& inputs = url_inputs();
  Value array(engine.ctx(), JS_NewArray(engine.ctx()));
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    JS_SetPropertyUint32(engine.ctx(), array.get(), i,
                         JS_NewStringLen(engine.ctx(), inputs[i].data(), inputs[i].size()));
  }
  const JSValueConst hrefs = engine.global("hrefs");
  if (!engine.ok()) state.SkipWithError("the engine could not be set up");
  double script = 0, direct = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    if (!engine.call(hrefs, array.get())) state.SkipWithError("new URL failed");
    script += seconds_since(at);

    at = Clock::now();
    std::size_t length = 0;
    for (const auto& input : inputs) {
      const auto url = ada::parse<ada::url_aggregator>(input);
      length += url ? url->get_href().size() : 0;
    }
    benchmark::DoNotOptimize(length);
    direct += seconds_since(at);
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(inputs.size());
  state.counters["new_url_href_ns"] = script / calls * 1e9;
  state.counters["floor_ada_parse_ns"] = direct / calls * 1e9;
  state.counters["ratio"] = script / direct;
}
BENCHMARK(BM_UrlHref)->Unit(benchmark::kMicrosecond);

std::string hundred_pair_query() {
  std::string query;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) query += '&';
    query += "key" + std::to_string(i) + "=value+" + std::to_string(i) + "%20%C3%A9%2F";
  }
  return query;
}

// new URLSearchParams(query).toString() of a 100-pair query, against
// ada::url_search_params(query).to_string().
void BM_SearchParamsRoundTrip(benchmark::State& state) {
  UrlEngine engine("globalThis.roundTrip = (query) => new URLSearchParams(query).toString()");
  const std::string query = hundred_pair_query();
  const Value text(engine.ctx(), JS_NewStringLen(engine.ctx(), query.data(), query.size()));
  const JSValueConst round_trip = engine.global("roundTrip");
  if (!engine.ok()) state.SkipWithError("the engine could not be set up");
  JSValueConst argument = text.get();
  {
    const Value result(engine.ctx(), JS_Call(engine.ctx(), round_trip, JS_UNDEFINED, 1, &argument));
    const auto serialized = string_from_js(engine.ctx(), result.get());
    if (!serialized || *serialized != ada::url_search_params(query).to_string()) {
      state.SkipWithError("the round trips differ");
    }
  }
  double script = 0, direct = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    if (!engine.call(round_trip, text.get())) state.SkipWithError("the round trip failed");
    script += seconds_since(at);

    at = Clock::now();
    const ada::url_search_params params(query);
    benchmark::DoNotOptimize(params.to_string());
    direct += seconds_since(at);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["search_params_us"] = script / n * 1e6;
  state.counters["floor_ada_us"] = direct / n * 1e6;
  state.counters["ratio"] = script / direct;
}
BENCHMARK(BM_SearchParamsRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
