/*
 * Implements the download tool. It parses the ref, then, while holding the publication gate,
 * resolves the ref against the page's latest snapshot in the compatibility registry. It asks the
 * broker to click and capture the file, and releases the gate as soon as the broker answers,
 * before any disk work. The bytes are then written as a private file under the temporary directory
 * on the file-work runner, and the saved path is reported along with the browser's file name and
 * MIME type.
 */
#include "tool/download.hpp"

#include <array>
#include <expected>
#include <utility>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "domain/temp_dir.hpp"
#include "domain/utf8.hpp"
#include "tool/file_reference.hpp"
#include "tool/file_work.hpp"
#include "tool/private_file.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool {

mcp::ToolResult download_success(std::uint32_t page, const std::filesystem::path& path, std::string file_name,
                                 std::string mime_type, std::uint64_t bytes) {
  // Shown through lossy_utf8, so a path whose native form is not valid UTF-8 still yields text;
  // the same string goes into both the text and `path`.
  std::string shown = domain::lossy_utf8(path.native());
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = page;
  structured["path"] = shown;
  structured["filename"] = std::move(file_name);
  structured["mime"] = std::move(mime_type);
  structured["bytes"] = bytes;
  std::string text = "saved download for page " + std::to_string(page) + " to " + shown;
  return canonical_success(boundary::CanonicalOutput{std::move(text), std::move(structured)});
}

asio::awaitable<ToolOutcome> download_tool(const TovrinMcpService& service, canonical_download::Args args,
                                           const browser::CallContext& ctx) {
  const auto reference = parse_download_reference(args.ref);
  // A ref that does not parse is refused as invalid arguments before the gate is taken.
  if (!reference) co_return std::unexpected(invalid_tool_arguments());
  auto& tools = service.tool_context();

  // The gate keeps page ids and the latest snapshot as checked until the
  // browser has answered.
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());
  std::optional<ReferenceTarget> target;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    // The session block closes before the broker call, so only the gate, not the compatibility
    // session, is held while the browser works.
    target = snapshot_reference((*session)->registry(), args.page, *reference);
  }
  // A ref that is not found in the page's latest snapshot is reported as StaleReference.
  if (!target) co_return tool_failure(broker::BrokerError::StaleReference);

  auto captured =
      co_await service.broker()->download_agent_file(ctx, tools.client_id(), tools.session(), target->tab,
                                                     target->generation, target->snapshot_id, *reference);
  // Unlocked before the result is checked, so a failed download also releases the gate here.
  gate->unlock();
  if (!captured) co_return tool_failure(captured.error());

  // Static storage: the work refers to this array without capturing it, and may run after this
  // frame is gone.
  static constexpr std::string_view kSubdirs[] = {"tovrin-mcp", "download"};
  // The work owns what it reads: it may outlive this call when abandoned.
  const std::uint64_t bytes = captured->data.size();
  auto work = [root = domain::temporary_directory(), data = std::move(captured->data)] {
    return materialize_private_file_at(root, kSubdirs, data, "download");
  };
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto running = run_file_work<FileResult<std::filesystem::path>>(std::move(work));
  auto written = co_await std::move(running);
  // Both a failed run and a failed write give the same generic message, with no file details.
  if (!written || !*written) co_return failure_message("tool operation failed");
  // The browser's file name and MIME type go only into the result.
  co_return download_success(args.page, **written, std::move(captured->file_name),
                             std::move(captured->mime_type), bytes);
}

namespace {

using DownloadArgs = canonical_download::Args;

constexpr std::string_view kDownloadDescription =
    "Click an element (by ref from the last snapshot) to trigger a file download, and save it to a Carvenook "
    "output "
    "file. Returns the saved path and filename.";

// Both fields are required: the page number and the snapshot ref.
constexpr std::array<FieldRule<DownloadArgs>, 2> kDownloadFields{{
    {"page", Presence::Required, &assign_field<&DownloadArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"ref", Presence::Required, &assign_field<&DownloadArgs::ref, &read_string>, {.type = SchemaType::Text}},
}};

}  // namespace

std::expected<DownloadArgs, ArgsRefusal> DownloadArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kDownloadFields);
}

// No hints are set for this tool.
extern constinit const ToolSpec kDownloadTool{
    .name = "download",
    .description = kDownloadDescription,
    .input_schema_fn = [] { return record_schema(kDownloadFields, {}); },
    .body = &read_then_run<canonical_download::Args, &download_tool>,
};

}  // namespace tovrin_mcp::tool
