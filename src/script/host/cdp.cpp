/*
 * Carries raw CDP commands from scripts to the service. The `cdp` call is parsed and checked into
 * a CdpRequest that names the browser or a session as target and is scoped to the run. The
 * `cdpJsonForPage` call passes a page number, a method and an unparsed params string straight to
 * the service. Each family's table has a single "dispatch" row. cdp_result turns a command outcome
 * into a script value or a "CDP error: ..." message.
 */
#include "script/host/cdp.hpp"

#include <cstdint>
#include <utility>

#include "browser/wire/cdp.hpp"
#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

}  // namespace

HostOutcome cdp_result(browser::CdpResult result) {
  if (auto* error = std::get_if<browser::CdpProtocolError>(&result)) {
    // A protocol error becomes a failed outcome that carries only the error's message text.
    return std::unexpected("CDP error: " + error->message);
  }
  return HostValue(std::move(std::get<browser::CdpCommandResult>(result).value));
}

std::expected<browser::CdpRequest, std::string> cdp_request(const HostCallContext& ctx, json args) {
  auto object_args = object(std::move(args));
  if (!object_args) return std::unexpected(std::move(object_args.error()));
  json& fields = *object_args;
  auto method = take_string(fields, "method");
  if (!method) return std::unexpected(std::move(method.error()));
  // params defaults to an empty object when absent. Its type is not checked here; the encode check
  // below is the only later test in this function.
  json params = json::object();
  if (const auto found = fields.find("params"); found != fields.end()) {
    params = std::move(*found);
    fields.erase("params");
  }
  browser::CdpTarget target = browser::cdp_target::Browser{};
  // A null sessionId is treated like an absent one, keeping the browser as the target.
  if (const auto found = fields.find("sessionId"); found != fields.end()) {
    if (!found->is_null()) {
      if (!found->is_string()) return failed(kInvalidSessionId);
      const auto session = browser::cdp::parse_session_id(found->get_ref<const std::string&>());
      if (!session) return failed(kInvalidSessionId);
      target = browser::cdp_target::Session{*session};
    }
    // The key is erased whether it was null or a valid session, so the leftover check below does
    // not count it.
    fields.erase("sessionId");
  }
  // Any field besides method, params and sessionId makes the whole call invalid.
  if (!fields.empty()) return failed(kInvalidCdpArguments);
  browser::CdpRequest request{.method = std::move(*method),
                              .target = target,
                              .params = std::move(params),
                              .scope_id = ctx.run_id};
  // An unencodable request is refused before anything is sent, with the same message as unknown
  // fields.
  if (!browser::cdp::encode_request(request)) return failed(kInvalidCdpArguments);
  return request;
}

asio::awaitable<HostOutcome> host_cdp(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                      HostCallRequest request) {
  auto cdp = cdp_request(ctx, std::move(request.args));
  if (!cdp) co_return std::unexpected(std::move(cdp.error()));
  auto sending = ctx.service->send_cdp(ctx, std::move(*cdp));
  co_return co_await std::move(sending);
}

asio::awaitable<HostOutcome> host_cdp_for_page(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                               HostCallRequest request) {
  auto object_args = object(std::move(request.args));
  if (!object_args) co_return std::unexpected(std::move(object_args.error()));
  json& fields = *object_args;
  // page must lie between 1 and kLastPage. It is erased before the result is checked, and a
  // failure returns straight away.
  const auto page = page_at(fields, 1, kLastPage);
  fields.erase("page");
  if (!page) co_return failed(kInvalidPageId);
  auto method = take_string(fields, "method");
  if (!method) co_return std::unexpected(std::move(method.error()));
  // paramsJson must be a string and is forwarded unparsed; no params object is built on this path.
  auto params = take_string(fields, "paramsJson");
  if (!params) co_return std::unexpected(std::move(params.error()));
  // Only page, method and paramsJson may appear.
  if (!fields.empty()) co_return failed(kInvalidCdpArguments);
  auto sending = ctx.service->send_cdp_for_page(ctx, static_cast<std::uint32_t>(*page), std::move(*method),
                                                std::move(*params));
  co_return co_await std::move(sending);
}

// ---- The tables --------------------------------------------------------------

namespace {

// The signature texts give params a default of {}, matching the empty object cdp_request uses when
// params is absent.
constexpr HostOperation kCdpRows[] = {
    {"dispatch", {"cdp", "method, params = {}, sessionId", "{ method, params, sessionId }"}, host_cdp},
};
// The SDK's pageId argument is sent under the key "page", which is what host_cdp_for_page reads.
constexpr HostOperation kCdpForPageRows[] = {
    {"dispatch",
     {"cdpJsonForPage", "pageId, method, paramsJson", "{ page: pageId, method, paramsJson }"},
     host_cdp_for_page},
};

}  // namespace

constinit const HostOperations kCdpOperations{kCdpRows};
constinit const HostOperations kCdpForPageOperations{kCdpForPageRows};

}  // namespace tovrin_mcp::script::host
