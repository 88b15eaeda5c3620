/*
 * Keeps one raw-CDP scope per connection in the shared visual state and prepares pages in it.
 * persistent_scope reuses the stored scope while a Target.getTargets check on its browser session
 * succeeds, and otherwise attaches a fresh browser session under a new id. persistent_page
 * resolves a page id to its tab, obtains the scope, and replays the page's stored emulation once
 * per scope, tracked in the scope's page set. visual_emulate and apply_key send emulation groups
 * through raw and keep per-page settings in the state's emulation map, so a rebuilt scope, whose
 * page set starts empty, gets them replayed on next use.
 */
#include "visual/persistent_scope.hpp"

#include <algorithm>
#include <utility>

#include "browser/wire/cdp.hpp"

namespace tovrin_mcp::visual {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kStalePage =
    "page id is stale or unknown; call tabs list and use a current page id";

bool all_zero(const domain::Bytes16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Draws again until the id has at least one nonzero byte, so the returned id is never all zero.
domain::Bytes16 new_scope_id() {
  domain::Bytes16 id = domain::random_uuid_v4();
  while (all_zero(id)) id = domain::random_uuid_v4();
  return id;
}

}  // namespace

asio::awaitable<VisualResult<domain::Bytes16>> persistent_scope(const VisualContext& ctx) {
  auto inner = co_await ctx.state.lock_inner();
  // A stored scope is checked by one command on its own browser session. The visual state stays
  // locked through the check and any rebuild, so concurrent callers wait here instead of each
  // building a scope.
  if (inner->scope) {
    const Json check{{"filter", Json::array({Json{{"type", "browser"}, {"exclude", true}}})}};
    auto checked =
        co_await raw(ctx, inner->scope->id, browser::cdp_target::Session{inner->scope->browser_session},
                     "Target.getTargets", check);
    if (checked) co_return inner->scope->id;
    // Only a protocol error drops the scope. Any other failure text, such as one from the broker,
    // is returned and leaves the stored scope in place.
    if (!checked.error().starts_with(kCdpErrorPrefix)) co_return std::unexpected(std::move(checked.error()));
    const domain::Bytes16 old = inner->scope->id;
    // The scope is reset before the close, so the state never names a scope the browser was asked
    // to release. close_scope drops its own outcome, so a failed close does not stop the rebuild.
    inner->scope.reset();
    co_await close_scope(ctx, old);
  }
  // The new id travels with the attach itself, so the browser session is created inside that
  // scope.
  const domain::Bytes16 id = new_scope_id();
  auto attached =
      co_await raw(ctx, id, browser::cdp_target::Browser{}, "Target.attachToBrowserTarget", Json::object());
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  const auto session = attached->result.find("sessionId");
  std::optional<domain::Bytes16> parsed;
  // The answer must carry a string sessionId that parse_session_id accepts. Otherwise no scope is
  // stored and the next call tries again from scratch.
  if (attached->result.is_object() && session != attached->result.end() && session->is_string()) {
    parsed = browser::cdp::parse_session_id(session->get_ref<const std::string&>());
  }
  if (!parsed) co_return std::unexpected(std::string("browser did not return a CDP session"));
  // A fresh Scope starts with an empty page set, so persistent_page replays each page's stored
  // emulation in it.
  inner->scope = Scope{id, *parsed, {}, {}, std::nullopt};
  co_return id;
}

asio::awaitable<VisualResult<domain::TabRef>> resolve_page(const VisualContext& ctx, std::uint32_t page) {
  auto session = co_await ctx.tools.compatibility(ctx.call);
  if (!session) co_return std::unexpected(std::string(ctx.failure_text(session.error())));
  const auto tab = (*session)->registry().resolve(page);
  // The compatibility session is released right after the registry lookup and before any browser
  // command.
  session->unlock();
  if (!tab) co_return std::unexpected(std::string(kStalePage));
  co_return *tab;
}

asio::awaitable<VisualResult<PersistentPage>> persistent_page(const VisualContext& ctx, std::uint32_t page) {
  auto tab = co_await resolve_page(ctx, page);
  if (!tab) co_return std::unexpected(std::move(tab.error()));
  auto scope = co_await persistent_scope(ctx);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // The settings are copied under the lock and applied after it is released, because the lock is
  // taken again below.
  std::optional<Emulation> stored;
  {
    auto inner = co_await ctx.state.lock_inner();
    const auto found = inner->emulations.find(page);
    // Replay happens only when the scope is still the one just obtained and the page is not yet in
    // its page set. A page with no entry in the emulation map gets nothing sent.
    if (found != inner->emulations.end() && inner->scope && inner->scope->id == *scope &&
        !inner->scope->pages.contains(page)) {
      stored = found->second;
    }
  }
  if (stored) {
    for (const EmulationKey key : kAllEmulationKeys) {
      auto applied = co_await apply_key(ctx, *scope, *tab, key, *stored);
      // A failed replay returns before the page is marked, so the next call on this page replays
      // again.
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    }
  }
  {
    auto inner = co_await ctx.state.lock_inner();
    // The page is marked only if the scope was not replaced in the meantime.
    if (inner->scope && inner->scope->id == *scope) inner->scope->pages.insert(page);
  }
  co_return PersistentPage{*scope, *tab};
}

asio::awaitable<VisualResult<std::string>> visual_target_id(const VisualContext& ctx, std::uint32_t page) {
  auto prepared = co_await persistent_page(ctx, page);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Target.getTargetInfo sent to the page's own target reports that target, and
  // targetInfo.targetId is read from the answer.
  auto info = co_await raw(ctx, prepared->scope, browser::cdp_target::Page{prepared->tab},
                           "Target.getTargetInfo", Json::object());
  if (!info) co_return std::unexpected(std::move(info.error()));
  const Json& result = info->result;
  if (result.is_object()) {
    const auto target_info = result.find("targetInfo");
    if (target_info != result.end() && target_info->is_object()) {
      const auto id = target_info->find("targetId");
      if (id != target_info->end() && id->is_string()) co_return id->get<std::string>();
    }
  }
  co_return std::unexpected(std::string("browser did not report a target id"));
}

asio::awaitable<VisualResult<void>> apply_key(const VisualContext& ctx, domain::Bytes16 scope,
                                              domain::TabRef tab, EmulationKey key,
                                              const Emulation& emulation) {
  // key_commands gives the ordered commands for one group. Earlier commands stay applied when a
  // later one fails.
  auto commands = key_commands(key, emulation);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto sent = co_await raw(ctx, scope, browser::cdp_target::Page{tab}, commands[i].method,
                             std::move(commands[i].params));
    if (sent) continue;
    // Browsers that predate "urlPatterns" take the plain list of texts.
    if (key == EmulationKey::BlockUrls && i == 1) {
      auto retry = block_urls_retry(emulation);
      auto again =
          co_await raw(ctx, scope, browser::cdp_target::Page{tab}, retry.method, std::move(retry.params));
      if (!again) co_return std::unexpected(std::move(again.error()));
      continue;
    }
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return VisualResult<void>{};
}

asio::awaitable<VisualResult<Json>> visual_emulate(const VisualContext& ctx, std::uint32_t page,
                                                   Json options) {
  // A page without stored settings starts from a default-constructed Emulation, which
  // emulate_change then compares with the options.
  Emulation stored;
  {
    auto inner = co_await ctx.state.lock_inner();
    if (const auto found = inner->emulations.find(page); found != inner->emulations.end())
      stored = found->second;
  }
  auto change = emulate_change(stored, options);
  if (!change) co_return std::unexpected(std::move(change.error()));
  // For a page that is new to the scope, persistent_page first replays the old stored settings.
  // Then only the groups in change->keys are sent, with the new settings.
  auto prepared = co_await persistent_page(ctx, page);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  for (const EmulationKey key : change->keys) {
    auto applied = co_await apply_key(ctx, prepared->scope, prepared->tab, key, change->settings);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  auto inner = co_await ctx.state.lock_inner();
  // Settings are stored only after every named group was sent, so a failure above leaves them
  // unchanged. Empty settings remove the page's entry, and the answer is then built from nullptr.
  if (change->settings.empty()) {
    inner->emulations.erase(page);
  } else {
    inner->emulations[page] = std::move(change->settings);
  }
  // Re-marks the page in the scope it was emulated in, unless that scope was replaced while
  // commands were in flight.
  if (inner->scope && inner->scope->id == prepared->scope) inner->scope->pages.insert(page);
  const auto found = inner->emulations.find(page);
  co_return emulation_json(found != inner->emulations.end() ? &found->second : nullptr);
}

}  // namespace tovrin_mcp::visual
