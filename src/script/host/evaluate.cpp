/*
 * Checks an evaluate call's page, code and optional timeout, rejects any other key, and hands the
 * rest to HostServices::evaluate_page.
 */
#include "script/host/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

constexpr double kEvaluateDeadlineMs = 30000;

}  // namespace

asio::awaitable<HostOutcome> host_evaluate(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                           HostCallRequest request) {
  auto object_args = object(std::move(request.args));
  if (!object_args) co_return std::unexpected(std::move(object_args.error()));
  nlohmann::json& fields = *object_args;
  const auto page = page_at(fields, 1, kLastPage);
  // The key is removed so that only unknown keys are left for the emptiness check further down.
  fields.erase("page");
  if (!page) co_return failed(kInvalidPageId);
  auto code = take_string(fields, "code");
  if (!code) co_return std::unexpected(std::move(code.error()));
  double deadline = kEvaluateDeadlineMs;
  if (const auto timeout = fields.find("timeout"); timeout != fields.end()) {
    if (timeout->is_number()) {
      const double t = timeout->get<double>();
      // Only a positive finite number changes the 30000 ms default: 1500.2 becomes 1501 and 45000
      // is capped at 30000, while 0 or a negative number keeps the default.
      if (t > 0 && std::isfinite(t)) deadline = std::min(std::ceil(t), kEvaluateDeadlineMs);
    }
    // The key goes whether or not its value was usable, so a bad timeout is ignored rather than
    // rejected.
    fields.erase("timeout");
  }
  if (!fields.empty()) co_return failed("invalid evaluate arguments");
  auto evaluating = ctx.service->evaluate_page(ctx, static_cast<std::uint32_t>(*page), std::move(*code),
                                               static_cast<std::uint32_t>(deadline));
  co_return co_await std::move(evaluating);
}

// ---- The table ---------------------------------------------------------------

namespace {

constexpr HostOperation kEvaluateRows[] = {
    {"evaluate", {"evaluate", "pageId, options", "merge({ page: pageId }, options)"}, host_evaluate},
};

}  // namespace

constinit const HostOperations kEvaluateOperations{kEvaluateRows};

}  // namespace tovrin_mcp::script::host
