/*
 * Maps the browser.har operations onto the service's HarRegistry. Each handler first refuses with
 * not_built("har") when the service has no registry, and start also needs the service's HAR
 * access. status answers at once through settled: it returns the whole list when "id" is not a
 * string, and one recording's snapshot otherwise. start, stop and export await the registry's
 * coroutines and pass their json-or-text result on through har_answer. list shares status's
 * handler, and its row sends id null so that it reaches the list branch.
 */
#include "script/host/har.hpp"

#include <string>
#include <utility>

#include "har/registry.hpp"
#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

constexpr std::string_view kHarIdRequired = "a HAR recording id is required";

// Carries the registry's value or its error text over into the host outcome unchanged.
HostOutcome har_answer(std::expected<json, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return HostValue(std::move(*outcome));
}

// The arguments are taken by value, so they live in this coroutine's frame while the registry's
// start is pending; stop_recording and export_recording below work the same way.
asio::awaitable<HostOutcome> start_recording(har::HarRegistry& hars, std::shared_ptr<har::CdpAccess> access, json options) {
  auto starting = hars.start(std::move(options), std::move(access));
  co_return har_answer(co_await std::move(starting));
}

asio::awaitable<HostOutcome> stop_recording(har::HarRegistry& hars, std::string id, json options) {
  auto stopping = hars.stop(id, std::move(options));
  co_return har_answer(co_await std::move(stopping));
}

asio::awaitable<HostOutcome> export_recording(har::HarRegistry& hars, std::string id, json options) {
  auto exporting = hars.export_recording(id, std::move(options));
  co_return har_answer(co_await std::move(exporting));
}

// This is not a coroutine: every path hands back an awaitable that has already settled.
asio::awaitable<HostOutcome> har_status(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                        HostCallRequest request) {
  har::HarRegistry* hars = ctx.service->har_registry();
  if (hars == nullptr) return settled(std::unexpected(not_built("har")));
  const json& id = value_at(request.args, "id");
  // Any id that is not a string, whether absent, null or a number, lists all recordings.
  if (!id.is_string()) return settled(HostValue(hars->list()));
  auto recording = hars->job(id.get<std::string>());
  // When job fails to find the id, its error text goes to the script as is.
  if (!recording) return settled(std::unexpected(std::move(recording.error())));
  return settled(HostValue((*recording)->snapshot()));
}

asio::awaitable<HostOutcome> har_start(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                       HostCallRequest request) {
  har::HarRegistry* hars = ctx.service->har_registry();
  if (hars == nullptr) return settled(std::unexpected(not_built("har")));
  auto access = ctx.service->har_access();
  if (!access) return settled(std::unexpected(not_built("har")));
  return start_recording(*hars, std::move(access), value_at(request.args, "options"));
}

// export and stop: `run` on the recording named by "id", with the options.
using RecordingCall = asio::awaitable<HostOutcome> (*)(har::HarRegistry& hars, std::string id, json options);

// Unlike status, a missing or non-string id is refused with kHarIdRequired, and run is never
// called.
asio::awaitable<HostOutcome> on_recording(const HostCallContext& ctx, const json& args, RecordingCall run) {
  har::HarRegistry* hars = ctx.service->har_registry();
  if (hars == nullptr) return settled(std::unexpected(not_built("har")));
  const json& id = value_at(args, "id");
  if (!id.is_string()) return settled(failed(kHarIdRequired));
  return run(*hars, id.get<std::string>(), value_at(args, "options"));
}

asio::awaitable<HostOutcome> har_export(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                        HostCallRequest request) {
  return on_recording(ctx, request.args, export_recording);
}

asio::awaitable<HostOutcome> har_stop(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                      HostCallRequest request) {
  return on_recording(ctx, request.args, stop_recording);
}

// ---- The table ---------------------------------------------------------------

constexpr HostOperation kHarRows[] = {
    {"start", {"har.start", "options = {}", "{ options }"}, har_start},
    {"status", {"har.status", "id", "{ id: orNull(id) }"}, har_status},
    {"status", {"har.list", "", "{ id: null }"}, har_status},
    {"export", {"har.export", "id, options = {}", "{ id, options }"}, har_export},
    {"stop", {"har.stop", "id, options = {}", "{ id, options }"}, har_stop},
};

}  // namespace

// Two rows name status. "har.status" passes orNull(id), and "har.list" passes id null, which
// always reaches the list branch.
constinit const HostOperations kHarOperations{kHarRows};

}  // namespace tovrin_mcp::script::host
