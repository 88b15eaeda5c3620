#include "script/host/page_tools.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

std::optional<std::string_view> navigation_action(std::string_view operation) {
  if (operation == "goto") return "url";
  if (operation == "back") return "back";
  if (operation == "forward") return "forward";
  if (operation == "reload") return "reload";
  return std::nullopt;
}

// The binding's tool with `args`.
asio::awaitable<HostOutcome> run_bound_tool(const HostCallContext& ctx, const FamilyBinding& binding, json args) {
  return host_tool(ctx, std::string(binding.tool), std::move(args), binding.text_result);
}

// The args as an object with `key` set to `value`; args that are no object
// are refused.
std::expected<json, std::string> object_with(json args, std::string_view key, json value) {
  auto fields = object(std::move(args));
  if (fields) (*fields)[key] = std::move(value);
  return fields;
}

}  // namespace

asio::awaitable<HostOutcome> host_tool(const HostCallContext& ctx, std::string name, json args,
                                       bool text_result) {
  auto running = ctx.service->run_tool(ctx, std::move(name), std::move(args));
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->is_error) co_return std::unexpected(reply->text ? std::move(*reply->text) : "tool operation failed");
  if (text_result) co_return json(reply->text ? std::move(*reply->text) : std::string());
  co_return reply->structured ? std::move(*reply->structured) : json(nullptr);
}

asio::awaitable<HostOutcome> host_page_tool(const HostCallContext& ctx, const FamilyBinding& binding,
                                            HostCallRequest request) {
  auto running = run_bound_tool(ctx, binding, std::move(request.args));
  co_return co_await std::move(running);
}

asio::awaitable<HostOutcome> host_observe(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                          HostCallRequest request) {
  if (request.operation == "resolveRef") co_return failed(kResolveRefRefused);
  auto running = host_tool(ctx, request.operation == "snapshot" ? "snapshot" : "diff", std::move(request.args),
                           false);
  co_return co_await std::move(running);
}

asio::awaitable<HostOutcome> host_input(const HostCallContext& ctx, const FamilyBinding& binding,
                                        HostCallRequest request) {
  auto fields = object_with(std::move(request.args), "kind", std::move(request.operation));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

asio::awaitable<HostOutcome> host_navigation(const HostCallContext& ctx, const FamilyBinding& binding,
                                             HostCallRequest request) {
  const auto action = navigation_action(request.operation);
  auto fields = object_with(std::move(request.args), "action", action.value_or(""));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  if (!action) co_return failed("unsupported browser.navigation operation");
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

asio::awaitable<HostOutcome> host_pdf(const HostCallContext& ctx, const FamilyBinding& binding,
                                      HostCallRequest request) {
  auto fields = object(std::move(request.args));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  const auto page = page_at(*fields, 0, UINT64_MAX);
  fields->erase("page");
  if (!page) co_return failed(kInvalidPageId);
  (*fields)["page"] = std::to_string(*page);
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::script::host
