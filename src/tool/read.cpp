/*
 * Runs the read tool. It turns the format and flags into a kind byte and an option bitmask, looks
 * the page up, and asks the broker for content. On DocumentChanged it refreshes the page's
 * generation from the browser and reads once more, but only when the generation actually moved. A
 * TransportOutcomeUnknown result marks the page's generation unknown. On success the content is
 * returned as text, with {"page", "contentLength", "writtenToFile"} as structured data.
 */
#include "tool/read.hpp"

#include <array>
#include <expected>
#include <string>
#include <utility>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "boundary/page_generation.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

// Bits 1 to 3. The selector bit comes from browser::kContentOptionSelector.
constexpr std::uint8_t kIncludeLinks = 1u << 1;
constexpr std::uint8_t kIncludeImages = 1u << 2;
constexpr std::uint8_t kViewportOnly = 1u << 3;

// The console format never sends a selector, even when one is given.
std::string sent_selector(ReadFormat format, const canonical_read::Args& args) {
  if (format == ReadFormat::Console) return {};
  return args.selector.value_or(std::string{});
}

}  // namespace

// For example, markdown with selector "main" and includeLinks true gives kContentOptionSelector |
// 0b0010. For any other format the three markdown flags are ignored, and an absent flag counts as
// false.
std::uint8_t read_options(ReadFormat format, const canonical_read::Args& args) {
  std::uint8_t options = sent_selector(format, args).empty() ? 0 : browser::kContentOptionSelector;
  if (format == ReadFormat::Markdown) {
    if (args.include_links.value_or(false)) options |= kIncludeLinks;
    if (args.include_images.value_or(false)) options |= kIncludeImages;
    if (args.viewport_only.value_or(false)) options |= kViewportOnly;
  }
  return options;
}

asio::awaitable<ToolOutcome> read_tool(const TovrinMcpService& service, canonical_read::Args args,
                                       const browser::CallContext& ctx) {
  const auto format = read_format(args.format);
  if (!format) co_return std::unexpected(format.error());
  // The broker takes the ReadFormat as its underlying byte.
  const auto kind = static_cast<std::uint8_t>(*format);
  const std::uint8_t options = read_options(*format, args);
  const std::string selector = sent_selector(*format, args);
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  // A read needs no epoch.
  auto target = co_await look_up_page(tools, ctx, page, false);
  if (!target) co_return tool_failure(target.error());
  const domain::TabRef tab = target->tab;
  const std::uint32_t sent = target->generation;

  auto content = co_await broker.read_agent_content(ctx, tools.client_id(), tools.session(), tab, sent, kind,
                                                    options, selector);
  if (!content) {
    const BrokerError first = content.error();
    // The broker's own failures are returned as they are, without folding or refreshing.
    if (is_broker_own(first)) co_return tool_failure(first);
    if (first == BrokerError::TransportOutcomeUnknown) {
      // Nobody knows whether the browser acted, so the stored generation is marked unknown rather
      // than kept.
      co_await boundary::mark_page_generation_unknown(tools, page);
      co_return tool_failure(first);
    }
    // Any other browser error goes through fold_authorization_denied, and no refresh is attempted.
    if (first != BrokerError::DocumentChanged)
      co_return tool_failure(boundary::fold_authorization_denied(first));

    auto refreshing = boundary::refresh_page_generation(broker, tools, ctx, page, tab);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return tool_failure(refreshed.error());
    // A refresh that succeeds but reports no change ends the call as DocumentChanged.
    if (!*refreshed) co_return tool_failure(BrokerError::DocumentChanged);
    auto again = co_await look_up_page(tools, ctx, page, false);
    if (!again) co_return tool_failure(again.error());
    // The browser's list still shows the generation that was refused: a
    // second read would only be refused again.
    if (again->tab != tab || again->generation == sent) co_return tool_failure(BrokerError::DocumentChanged);
    // The second and last attempt, sent with the refreshed generation. It is not retried again on
    // any error.
    content = co_await broker.read_agent_content(ctx, tools.client_id(), tools.session(), tab,
                                                 again->generation, kind, options, selector);
    if (!content) {
      if (content.error() == BrokerError::TransportOutcomeUnknown) {
        co_await boundary::mark_page_generation_unknown(tools, page);
      }
      co_return tool_failure(content.error());
    }
  }

  co_await record_reported_generation(tools, page, tab, content->generation, content->generation);
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = page;
  structured["contentLength"] = content->total_length;
  // Always false on this path.
  structured["writtenToFile"] = false;
  co_return canonical_success_with_text(
      boundary::CanonicalOutput{std::move(content->content), std::move(structured)});
}

namespace {

using ReadArgs = canonical_read::Args;

constexpr std::string_view kReadDescription =
    "Extract page content as markdown (default), plain text, or a list of links. For reading/scraping, not "
    "acting.";

// The format words come from kReadFormats. The three booleans are optional, and read_options
// treats an absent one as false.
constexpr std::array<FieldRule<ReadArgs>, 6> kReadFields{{
    {"page", Presence::Required, &assign_field<&ReadArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"format",
     Presence::Defaulted,
     &assign_field<&ReadArgs::format, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kReadFormats>}},
    {"selector",
     Presence::Optional,
     &assign_field<&ReadArgs::selector, &read_string>,
     {.type = SchemaType::Text, .description = "Restrict to a CSS subtree."}},
    {"viewportOnly",
     Presence::Optional,
     &assign_field<&ReadArgs::viewport_only, &read_bool>,
     {.type = SchemaType::Bool}},
    {"includeLinks",
     Presence::Optional,
     &assign_field<&ReadArgs::include_links, &read_bool>,
     {.type = SchemaType::Bool}},
    {"includeImages",
     Presence::Optional,
     &assign_field<&ReadArgs::include_images, &read_bool>,
     {.type = SchemaType::Bool}},
}};

}  // namespace

std::expected<ReadArgs, ArgsRefusal> ReadArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kReadFields);
}

// The tool is marked read-only by kReadOnly, and read_then_run reads the arguments with
// ReadArgs::read before read_tool runs.
extern constinit const ToolSpec kReadTool{
    .name = "read",
    .description = kReadDescription,
    .input_schema_fn = [] { return record_schema(kReadFields, {}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_read::Args, &read_tool>,
};

}  // namespace tovrin_mcp::tool
