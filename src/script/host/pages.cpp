#include "script/host/pages.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "domain/ids.hpp"
#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

constexpr double kEvaluateDeadlineMs = 30000;

struct PageFamily {
  std::string_view family;
  std::string_view tool;
  bool text_result;
};

// The families whose args reach their tool unchanged.
constexpr std::array<PageFamily, 8> kUnchanged{{
    {"read", "read", true},
    {"grep", "grep", true},
    {"wait", "wait", false},
    {"upload", "upload", false},
    {"download", "download", false},
    {"capture", "screenshot", false},
    {"windows", "windows", false},
    {"tabGroups", "tab_groups", false},
}};

std::optional<std::string_view> navigation_action(std::string_view operation) {
  if (operation == "goto") return "url";
  if (operation == "back") return "back";
  if (operation == "forward") return "forward";
  if (operation == "reload") return "reload";
  return std::nullopt;
}

// The page id under "page" when it is one and at most `last`.
std::optional<std::uint64_t> page_at(const json& object, std::uint64_t first, std::uint64_t last) {
  const auto found = object.find("page");
  if (found == object.end() || !is_page_id(*found)) return std::nullopt;
  const auto page = found->get<std::uint64_t>();
  if (page < first || page > last) return std::nullopt;
  return page;
}

json object_with_action(std::string_view action) {
  json args = json::object();
  args["action"] = action;
  return args;
}

asio::awaitable<HostOutcome> pages_list(const HostCallContext& ctx, const json& args) {
  const json& mine = value_at(args, "mine");
  if (!mine.is_null() && !mine.is_boolean()) co_return failed("pages.list options: mine must be a boolean");
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      if (key != "mine") co_return failed("pages.list accepts only { mine }");
    }
  }
  json tool_args = object_with_action("list");
  tool_args["mine"] = mine.is_boolean() && mine.get<bool>();
  auto listing = host_tool(ctx, "tabs", std::move(tool_args), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return sdk_pages(std::move(*listed).value_or(json()));
}

asio::awaitable<HostOutcome> pages_by_key(const HostCallContext& ctx, const json& args) {
  const json& key = value_at(args, "tabKey");
  if (!key.is_string()) co_return failed("pages.byKey requires a tabKey string");
  const auto tab = domain::parse_tab_key(key.get_ref<const std::string&>());
  if (!tab) co_return failed("invalid tabKey");
  auto finding = ctx.service->page_for_tab(ctx, *tab);
  auto known = co_await std::move(finding);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) co_return json(**known);
  // Listing registers every tab the browser has.
  auto listing = host_tool(ctx, "tabs", object_with_action("list"), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto refinding = ctx.service->page_for_tab(ctx, *tab);
  known = co_await std::move(refinding);
  if (!known) co_return std::unexpected(std::move(known.error()));
  co_return *known ? json(**known) : json(nullptr);
}

asio::awaitable<HostOutcome> pages_with_action(const HostCallContext& ctx, json args, std::string_view action) {
  auto tool_args = object(std::move(args));
  if (!tool_args) co_return std::unexpected(std::move(tool_args.error()));
  (*tool_args)["action"] = action;
  auto running = host_tool(ctx, "tabs", std::move(*tool_args), false);
  auto answered = co_await std::move(running);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  if (action == "close") co_return HostValue();
  const json output = std::move(*answered).value_or(json());
  co_return value_at(output, "page");
}

asio::awaitable<HostOutcome> pages_info(const HostCallContext& ctx, const json& args) {
  const json& page = value_at(args, "page");
  if (!is_page_id(page)) co_return failed(kInvalidPageId);
  auto listing = host_tool(ctx, "tabs", object_with_action("list"), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  json pages = sdk_pages(std::move(*listed).value_or(json()));
  for (json& entry : pages) {
    const json& id = value_at(entry, "pageId");
    if (!is_page_id(id) || id.get<std::uint64_t>() != page.get<std::uint64_t>()) continue;
    // The target id is extra: a page whose id cannot be read is described
    // without it.
    if (ctx.service->unrestricted() && page.get<std::uint64_t>() <= UINT32_MAX) {
      auto reading = ctx.service->page_target_id(ctx, static_cast<std::uint32_t>(page.get<std::uint64_t>()));
      auto target = co_await std::move(reading);
      if (target) entry["targetId"] = std::move(*target);
    }
    co_return std::move(entry);
  }
  co_return json(nullptr);
}

}  // namespace

bool is_page_id(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

json sdk_pages(json output) {
  json pages = json::array();
  if (!output.is_object()) return pages;
  const auto found = output.find("pages");
  if (found == output.end() || !found->is_array()) return pages;
  for (json& entry : *found) {
    if (entry.is_object()) {
      if (const auto page = entry.find("page"); page != entry.end()) {
        json id = std::move(*page);
        entry.erase("page");
        entry["pageId"] = std::move(id);
      }
    }
    pages.push_back(std::move(entry));
  }
  return pages;
}

asio::awaitable<HostOutcome> host_tool(const HostCallContext& ctx, std::string name, json args,
                                       bool text_result) {
  auto running = ctx.service->run_tool(ctx, std::move(name), std::move(args));
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->is_error) co_return std::unexpected(reply->text ? std::move(*reply->text) : "tool operation failed");
  if (text_result) co_return json(reply->text ? std::move(*reply->text) : std::string());
  co_return reply->structured ? std::move(*reply->structured) : json(nullptr);
}

asio::awaitable<HostOutcome> host_page_family(const HostCallContext& ctx, std::string_view family,
                                              std::string_view operation, json args) {
  for (const PageFamily& entry : kUnchanged) {
    if (entry.family == family) {
      auto running = host_tool(ctx, std::string(entry.tool), std::move(args), entry.text_result);
      co_return co_await std::move(running);
    }
  }
  if (family == "observe") {
    if (operation == "resolveRef") co_return failed(kResolveRefRefused);
    auto running = host_tool(ctx, operation == "snapshot" ? "snapshot" : "diff", std::move(args), false);
    co_return co_await std::move(running);
  }
  auto object_args = object(std::move(args));
  if (!object_args) co_return std::unexpected(std::move(object_args.error()));
  json& fields = *object_args;
  if (family == "input") {
    fields["kind"] = operation;
    auto running = host_tool(ctx, "act", std::move(fields), false);
    co_return co_await std::move(running);
  }
  if (family == "navigation") {
    const auto action = navigation_action(operation);
    if (!action) co_return failed("unsupported browser.navigation operation");
    fields["action"] = *action;
    auto running = host_tool(ctx, "navigate", std::move(fields), false);
    co_return co_await std::move(running);
  }
  if (family == "pdf") {
    const auto page = page_at(fields, 0, UINT64_MAX);
    fields.erase("page");
    if (!page) co_return failed(kInvalidPageId);
    fields["page"] = std::to_string(*page);
    auto running = host_tool(ctx, "pdf", std::move(fields), false);
    co_return co_await std::move(running);
  }
  co_return std::unexpected("unsupported browser SDK call: " + std::string(family) + "." + std::string(operation));
}

asio::awaitable<HostOutcome> host_pages(const HostCallContext& ctx, std::string_view operation, json args) {
  std::optional<asio::awaitable<HostOutcome>> running;
  if (operation == "list") {
    running.emplace(pages_list(ctx, args));
  } else if (operation == "byKey") {
    running.emplace(pages_by_key(ctx, args));
  } else if (operation == "newPage") {
    running.emplace(pages_with_action(ctx, std::move(args), "new"));
  } else if (operation == "close") {
    running.emplace(pages_with_action(ctx, std::move(args), "close"));
  } else if (operation == "getInfo") {
    running.emplace(pages_info(ctx, args));
  } else {
    co_return failed("unsupported browser.pages operation");
  }
  co_return co_await std::move(*running);
}

asio::awaitable<HostOutcome> host_evaluate(const HostCallContext& ctx, json args) {
  auto object_args = object(std::move(args));
  if (!object_args) co_return std::unexpected(std::move(object_args.error()));
  json& fields = *object_args;
  const auto page = page_at(fields, 1, kLastPage);
  fields.erase("page");
  if (!page) co_return failed(kInvalidPageId);
  auto code = take_string(fields, "code");
  if (!code) co_return std::unexpected(std::move(code.error()));
  double deadline = kEvaluateDeadlineMs;
  if (const auto timeout = fields.find("timeout"); timeout != fields.end()) {
    if (timeout->is_number()) {
      const double t = timeout->get<double>();
      if (t > 0 && std::isfinite(t)) deadline = std::min(std::ceil(t), kEvaluateDeadlineMs);
    }
    fields.erase("timeout");
  }
  if (!fields.empty()) co_return failed("invalid evaluate arguments");
  auto evaluating = ctx.service->evaluate_page(ctx, static_cast<std::uint32_t>(*page), std::move(*code),
                                               static_cast<std::uint32_t>(deadline));
  co_return co_await std::move(evaluating);
}

}  // namespace tovrin_mcp::script::host
