/*
 * Implements the upload tool, which sets local files on a page's file input chosen by an element
 * reference. upload_tool checks the arguments first. It then asks the broker whether upload
 * assignment is offered, and stages the files through staged_body on file work away from the event
 * loop. Only after that does it take the publication gate, resolve the reference against the
 * page's snapshot registry and send the staged body to the broker. kUploadFields drives both
 * argument reading and the advertised schema, and kUploadTool links that reading to upload_tool.
 */
#include "tool/upload.hpp"

#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "tool/file_reference.hpp"
#include "tool/file_work.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/upload_staging.hpp"

namespace tovrin_mcp::tool {

namespace {

// Used when staging or body creation fails; the underlying error code is dropped and the caller
// sees only this text.
constexpr std::string_view kToolOperationFailed = "tool operation failed";

using StagedBody = std::pair<std::vector<browser::UploadFile>, UploadBodySource>;

// Stages the sources off the event loop and turns them into the request body;
// nothing on any failure. The work owns what it reads: it may outlive this
// call when abandoned.
asio::awaitable<std::optional<StagedBody>> staged_body(std::filesystem::path dir,
                                                       std::vector<std::string> sources) {
  // The lambda takes the path and names by move, so the file work keeps valid data even if this
  // coroutine stops waiting for it.
  auto work = [dir = std::move(dir), sources = std::move(sources)] { return stage_uploads(dir, sources); };
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto running = run_file_work<std::expected<StagedUploads, std::error_code>>(std::move(work));
  auto staged = co_await std::move(running);
  // The first test covers an empty result from the file work and the second a staging error; both
  // become nullopt.
  if (!staged || !*staged) co_return std::nullopt;
  // into_body removes the staging directory whether or not it succeeds; on failure the
  // StagedUploads is destroyed and its copies are closed.
  auto body = std::move(**staged).into_body();
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

}  // namespace

asio::awaitable<ToolOutcome> upload_tool(const TovrinMcpService& service, canonical_upload::Args args,
                                         const browser::CallContext& ctx) {
  // A malformed ref is refused as invalid tool arguments (JSON-RPC -32602) before any broker or
  // file work.
  const auto reference = parse_download_reference(args.ref);
  if (!reference) co_return std::unexpected(invalid_tool_arguments());
  std::vector<std::string> sources;
  // `files` wins even when `file` is also given, so an empty `files` array leaves no sources and
  // reaches the failure below.
  if (args.files) {
    sources = std::move(*args.files);
  } else if (args.file) {
    sources.push_back(std::move(*args.file));
  }
  if (sources.empty()) co_return failure_message("upload requires at least one file");

  auto& tools = service.tool_context();
  auto& broker = *service.broker();
  // Checked before staging so a client without upload assignment never causes files to be copied;
  // an error and a plain "not offered" are reported differently.
  auto offered = co_await broker.supports_upload_assign(ctx, tools.client_id(), tools.session());
  if (!offered) co_return tool_failure(offered.error());
  if (!*offered) co_return tool_failure(broker::BrokerError::Unsupported);

  // Staging runs before the gate is taken, so slow disk copies never hold it.
  auto staging = staged_body(service.working_dir(), sources);
  auto body = co_await std::move(staging);
  if (!body) co_return failure_message(kToolOperationFailed);

  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());
  std::optional<ReferenceTarget> target;
  {
    // The compatibility session result goes out of scope at the end of this block, before the
    // broker call.
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    target = snapshot_reference((*session)->registry(), args.page, *reference);
  }
  // A reference that the page's latest snapshot does not resolve is reported as stale.
  if (!target) co_return tool_failure(broker::BrokerError::StaleReference);

  browser::UploadRequest request;
  request.files = std::move(body->first);
  request.tab = target->tab;
  request.generation = target->generation;
  request.snapshot_id = target->snapshot_id;
  request.reference = *reference;
  auto assigned = co_await broker.upload_agent_files(ctx, tools.client_id(), tools.session(),
                                                     std::move(request), std::move(body->second));
  // The gate is released only after the broker has answered, whether that answer is a success or
  // an error.
  gate->unlock();
  if (!assigned) co_return tool_failure(assigned.error());

  // The count comes from the broker's reply, not from sources.size(); for example, reference 12
  // and two files reported give "Uploaded 2 file(s) to e12".
  const std::uint16_t count = assigned->file_count;
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = args.page;
  structured["ref"] = "e" + std::to_string(*reference);
  // Reports the paths as given, not the names the page sees.
  structured["files"] = std::move(sources);
  structured["uploaded"] = count;
  std::string text = "Uploaded " + std::to_string(count) + " file(s) to e" + std::to_string(*reference);
  co_return canonical_success(boundary::CanonicalOutput{std::move(text), std::move(structured)});
}

namespace {

using UploadArgs = canonical_upload::Args;

constexpr std::string_view kUploadDescription =
    "Set local file path(s) on a file input using a ref from the last snapshot. Use for <input "
    "type=\"file\"> upload "
    "flows; files must exist on the server filesystem.";

// Neither `file` nor `files` is required here; the requirement that at least one is present is
// enforced in upload_tool.
constexpr std::array<FieldRule<UploadArgs>, 4> kUploadFields{{
    {"page", Presence::Required, &assign_field<&UploadArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"ref", Presence::Required, &assign_field<&UploadArgs::ref, &read_string>, {.type = SchemaType::Text}},
    {"file", Presence::Optional, &assign_field<&UploadArgs::file, &read_string>, {.type = SchemaType::Text}},
    {"files",
     Presence::Optional,
     &assign_field<&UploadArgs::files, &read_string_list>,
     {.type = SchemaType::TextList}},
}};

}  // namespace

std::expected<UploadArgs, ArgsRefusal> UploadArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kUploadFields);
}

extern constinit const ToolSpec kUploadTool{
    .name = "upload",
    .description = kUploadDescription,
    .input_schema_fn = [] { return record_schema(kUploadFields, {}); },
    .body = &read_then_run<canonical_upload::Args, &upload_tool>,
};

}  // namespace tovrin_mcp::tool
