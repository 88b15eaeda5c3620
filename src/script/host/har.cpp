#include "script/host/har.hpp"

#include <string>
#include <utility>

#include "har/registry.hpp"
#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

constexpr std::string_view kHarIdRequired = "a HAR recording id is required";

HostOutcome har_answer(std::expected<json, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return HostValue(std::move(*outcome));
}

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

}  // namespace

asio::awaitable<HostOutcome> host_har(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                      HostCallRequest request) {
  HostServices& service = *ctx.service;
  const std::string_view operation = request.operation;
  const json& args = request.args;
  const bool known = operation == "status" || operation == "export" || operation == "start" || operation == "stop";
  if (!known) co_return std::unexpected("unsupported browser SDK call: har." + std::string(operation));
  har::HarRegistry* hars = service.har_registry();
  if (hars == nullptr) co_return std::unexpected(not_built("har"));

  if (operation == "status") {
    const json& id = value_at(args, "id");
    if (!id.is_string()) co_return HostValue(hars->list());
    auto recording = hars->job(id.get<std::string>());
    if (!recording) co_return std::unexpected(std::move(recording.error()));
    co_return HostValue((*recording)->snapshot());
  }
  if (operation == "start") {
    auto access = service.har_access();
    if (!access) co_return std::unexpected(not_built("har"));
    co_return co_await start_recording(*hars, std::move(access), value_at(args, "options"));
  }
  const json& id = value_at(args, "id");
  if (!id.is_string()) co_return failed(kHarIdRequired);
  if (operation == "export") co_return co_await export_recording(*hars, id.get<std::string>(), value_at(args, "options"));
  co_return co_await stop_recording(*hars, id.get<std::string>(), value_at(args, "options"));
}

}  // namespace tovrin_mcp::script::host
