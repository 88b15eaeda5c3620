/*
 * Runs the pdf tool. It parses the page id from text, reads the page's tab and generation under
 * the session lock, and asks the broker to print the page. The PDF bytes are then written as a
 * private file through run_file_work, and the path and byte count are reported. Unlike navigate
 * and read, a refused generation is not refreshed or retried here; any broker error is returned
 * directly.
 */
#include "tool/pdf.hpp"

#include <array>
#include <expected>
#include <limits>
#include <utility>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "domain/utf8.hpp"
#include "tool/file_work.hpp"
#include "tool/private_file.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool {

namespace {

constexpr std::string_view kToolOperationFailed = "tool operation failed";

}  // namespace

std::optional<std::uint32_t> parse_pdf_page(std::string_view text) {
  // Only one leading "+" is removed. "+" alone leaves nothing and fails, and "++1" fails at its
  // second "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The accumulator is 64-bit, so one more digit never overflows it before the check.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit. "4294967295" passes, while "4294967296" fails on its last digit,
    // as does any longer digit string.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Zero is refused in every spelling, such as "0" or "+000".
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

mcp::ToolResult pdf_success(std::uint32_t page, const std::filesystem::path& path, std::uint64_t bytes) {
  // Path bytes that are not valid UTF-8 are replaced, and the same shown string goes into both the
  // text and the structured result.
  std::string shown = domain::lossy_utf8(path.native());
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = page;
  structured["path"] = shown;
  structured["bytes"] = bytes;
  std::string text = "saved PDF for page " + std::to_string(page) + " to " + shown;
  return canonical_success(boundary::CanonicalOutput{std::move(text), std::move(structured)});
}

asio::awaitable<ToolOutcome> pdf_tool(const TovrinMcpService& service, canonical_pdf::Args args,
                                      const browser::CallContext& ctx) {
  const auto page = parse_pdf_page(args.page);
  // Unparseable page text is an argument refusal, not a tool failure.
  if (!page) co_return std::unexpected(invalid_tool_arguments());
  auto& tools = service.tool_context();

  domain::TabRef tab;
  std::uint32_t generation = 0;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    const auto& registry = (*session)->registry();
    const auto resolved = registry.resolve(*page);
    const auto known = registry.generation(*page);
    if (!resolved || !known) co_return tool_failure(broker::BrokerError::UnknownPage);
    tab = *resolved;
    generation = *known;
  }

  // The generation read above is sent as it is.
  auto printed = co_await service.broker()->pdf_agent_page(ctx, tools.client_id(), tools.session(), tab,
                                                           generation, args.landscape, args.print_background,
                                                           args.prefer_css_page_size);
  if (!printed) co_return tool_failure(printed.error());

  // The work owns what it reads: it may outlive this call when abandoned.
  const std::uint64_t bytes = printed->pdf.size();
  // The lambda captures the directory and the bytes by value.
  auto work = [dir = service.pdf_dir(), pdf = std::move(printed->pdf)] { return materialize_pdf(dir, pdf); };
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto running = run_file_work<FileResult<std::filesystem::path>>(std::move(work));
  auto written = co_await std::move(running);
  // The outer layer is the file work's own result and the inner one is the file write's. Either
  // failure yields the same generic message.
  if (!written || !*written) co_return failure_message(kToolOperationFailed);
  co_return pdf_success(*page, **written, bytes);
}

namespace {

using PdfArgs = canonical_pdf::Args;

constexpr std::string_view kPdfDescription =
    "Print the page to a PDF and save it to a Carvenook output file, returning the path. Use for archiving "
    "or "
    "reading a page as a document; prefer read for extracting text.";

// The page is read as a string and parsed later by parse_pdf_page. The three booleans carry their
// default values into the schema.
constexpr std::array<FieldRule<PdfArgs>, 4> kPdfFields{{
    {"page", Presence::Required, &assign_field<&PdfArgs::page, &read_string>, {.type = SchemaType::Text}},
    {"landscape",
     Presence::Defaulted,
     &assign_field<&PdfArgs::landscape, &read_bool>,
     {.type = SchemaType::Bool, .default_value = "false"}},
    {"printBackground",
     Presence::Defaulted,
     &assign_field<&PdfArgs::print_background, &read_bool>,
     {.type = SchemaType::Bool, .default_value = "true"}},
    {"preferCSSPageSize",
     Presence::Defaulted,
     &assign_field<&PdfArgs::prefer_css_page_size, &read_bool>,
     {.type = SchemaType::Bool, .default_value = "false"}},
}};

}  // namespace

std::expected<PdfArgs, ArgsRefusal> PdfArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kPdfFields);
}

// The tool is marked read-only by kReadOnly.
extern constinit const ToolSpec kPdfTool{
    .name = "pdf",
    .description = kPdfDescription,
    .input_schema_fn = [] { return record_schema(kPdfFields, {.style = SchemaStyle::Written}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_pdf::Args, &pdf_tool>,
};

}  // namespace tovrin_mcp::tool
