/*
 * Routes a settings-family call to its family, makes sure the service runs unrestricted, has the
 * family turn the arguments into a request, and sends that request through the broker. The family
 * builds the request and also reads the reply, so this handler only carries data between them. A
 * reply takes one of three shapes. A transport failure is recorded with the run and shown with the
 * access's failure text. A FamilyError is shown as "<family>.<code>: <message>". A FamilySuccess
 * object goes back to the family to become the script's value.
 */
#include "script/host/family.hpp"

#include <string>
#include <utility>
#include <variant>

#include "boundary/page_generation.hpp"
#include "families/family.hpp"
#include "script/host/counted_dispatch.hpp"

namespace tovrin_mcp::script::host {

namespace {

std::unexpected<std::string> unsupported(std::string_view operation) {
  return std::unexpected("unsupported browser SDK call: family." + std::string(operation));
}

}  // namespace

asio::awaitable<HostOutcome> host_family(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                         HostCallRequest sdk_request) {
  const std::string_view operation = sdk_request.operation;
  // The family is named before the first point; the method is the rest.
  const auto route = families::route(operation);
  // When route finds no family for the operation, the call is refused before the unrestricted
  // gate, and the whole operation appears in the text.
  if (!route) co_return unsupported(operation);
  const families::Family& family = *route->family;
  if (!ctx.service->unrestricted()) {
    co_return std::unexpected("browser." + std::string(family.name()) +
                              " is available only in unrestricted development");
  }
  auto request = family.request(route->operation, std::move(sdk_request.args));
  if (!request) co_return std::unexpected(std::move(request.error()));

  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("family"));

  // The callback handed to the send feeds the run's family_dispatches counter. answered() must
  // follow the await, so the count spans the whole flight.
  CountedDispatch dispatch(ctx.state, &RunState::family_dispatches);
  auto sending = boundary::browser_family_with_dispatch(access->broker, access->tools, ctx.call, route->id,
                                                        request->mutating, request->operation,
                                                        std::move(request->payload), dispatch.callback());
  auto reply = co_await std::move(sending);
  // Reached only when the call returned: a call dropped on the way leaves
  // its mutation counted.
  dispatch.answered();

  if (!reply) {
    ctx.state->record_browser_error(reply.error(), ctx.call);
    co_return std::unexpected(std::string(access->failure_text(reply.error())));
  }
  // A reply that arrived can still be the family's refusal. With family name "a", code "c" and
  // message "m", the text is "a.c: m".
  if (auto* error = std::get_if<browser::FamilyError>(&*reply)) {
    std::string text(family.name());
    text.append(".").append(error->code).append(": ").append(error->message);
    co_return std::unexpected(std::move(text));
  }
  // The family checks the success object against the operation's shape and may still refuse it.
  auto value = family.response(route->operation, std::move(std::get<browser::FamilySuccess>(*reply).object));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return HostValue(std::move(*value));
}

}  // namespace tovrin_mcp::script::host
