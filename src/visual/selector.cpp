/*
 * Finds one element by a selector whose ">>>" separators step into shadow roots, then runs a
 * page-side function on it, all through raw CDP commands in the persistent scope. split_selector
 * and trim_white_space cut the selector into trimmed pieces using a small UTF-8 reader.
 * resolve_selector walks the pieces from the document root, entering the first shadow root of the
 * current element between pieces, and resolves the final node to a remote object in a named object
 * group. call_on_selector prepares the page, resolves the element under the page's node lock,
 * calls the function by value and releases the group. visual_box is that call with a fixed box
 * function.
 */
#include "visual/selector.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "visual/persistent_scope.hpp"

namespace tovrin_mcp::visual {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kSeparator = ">>>";

// These are the code points that trim_white_space strips, the set the header calls Unicode
// White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t length) {
  // The caller has already checked the lead byte and the continuation bytes. For example, C2 A0
  // gives ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0x80 | 0x20 = 0xA0.
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// The length of the white-space character that starts `text`, 0 when none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The lead byte sets the length: below 0x80 gives one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF
  // three, and 0xF0 and up four. A continuation byte in lead position (0x80 to 0xBF) gives 0.
  std::size_t length = p[0] < 0x80 ? 1 : p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
  // A truncated sequence, or a following byte that is not of the form 10xxxxxx, counts as no white
  // space, so malformed UTF-8 is never trimmed.
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;
  }
  return is_white_space(decode(p, length)) ? length : 0;
}

// The length of the white-space character that ends `text`, 0 when none.
std::size_t trailing_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t start = text.size();
  // Steps back at most four bytes, stopping at the last byte that is not a continuation byte,
  // which is where the final character would start.
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((p[start] & 0xC0u) != 0x80u) break;
  }
  // Empty text leaves start at the size and gives 0.
  if (start == text.size()) return 0;
  const std::size_t length = leading_space(text.substr(start));
  // The character must end exactly at the end of the text. For example, "a\xC2\xA0" backs up to
  // index 1, leading_space gives 2, and 3 - 1 = 2, so 2 bytes are trimmed.
  return length == text.size() - start ? length : 0;
}

// A node or backend node id: a JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> id_of(const Json& value) {
  // Signed integers pass as they are, and unsigned ones only up to the int64 maximum. Floats,
  // strings and every other type give nullopt.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> id_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return id_of(*found);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The page-side box function; `this` is the element.
constexpr std::string_view kBoxFunction =
    "function () {\n"
    "  const rect = this.getBoundingClientRect();\n"
    "  const view = this.ownerDocument.defaultView;\n"
    "  return {x: rect.x, y: rect.y, width: rect.width, height: rect.height,\n"
    "          documentX: rect.x + view.scrollX, documentY: rect.y + view.scrollY,\n"
    "          viewportWidth: view.innerWidth, viewportHeight: view.innerHeight,\n"
    "          connected: this.isConnected};\n"
    "}";

}  // namespace

// Pieces are kept even when empty. For example, "a >>> b>>>" gives "a ", " b" and "", so
// resolve_selector can report the empty segment by its index.
std::vector<std::string_view> split_selector(std::string_view selector) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = selector.find(kSeparator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(selector.substr(start, at - start));
    start = at + kSeparator.size();
  }
  pieces.push_back(selector.substr(start));
  return pieces;
}

// Strips one character at a time from each end until neither end is white space. A piece made only
// of white space becomes empty.
std::string_view trim_white_space(std::string_view piece) {
  while (const std::size_t n = leading_space(piece)) piece.remove_prefix(n);
  while (const std::size_t n = trailing_space(piece)) piece.remove_suffix(n);
  return piece;
}

asio::awaitable<VisualResult<std::string>> resolve_selector(const VisualContext& ctx, domain::TabRef tab,
                                                            domain::Bytes16 scope, std::string_view selector,
                                                            std::string_view object_group) {
  const browser::CdpTarget target = browser::cdp_target::Page{tab};
  // Depth 0 asks only for the root, whose nodeId is where the first query starts.
  Json document_params{{"depth", 0}};
  auto document = co_await raw(ctx, scope, target, "DOM.getDocument", std::move(document_params));
  if (!document) co_return std::unexpected(std::move(document.error()));
  const Json* root = member(document->result, "root");
  auto node = root != nullptr ? id_at(*root, "nodeId") : std::nullopt;
  if (!node) co_return std::unexpected(std::string("page has no document"));
  std::int64_t current = *node;

  const auto pieces = split_selector(selector);
  // Every piece after the first is queried inside the first shadow root of the element that the
  // previous piece matched.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = trim_white_space(pieces[i]);
    if (piece.empty()) co_return std::unexpected("selector segment " + std::to_string(i) + " is empty");
    if (i > 0) {
      // With pierce set and depth 1, describeNode lists the element's shadow roots. These carry
      // backend node ids, not node ids that DOM.querySelector can take.
      Json describe_params{{"nodeId", current}, {"depth", 1}, {"pierce", true}};
      auto described = co_await raw(ctx, scope, target, "DOM.describeNode", std::move(describe_params));
      if (!described) co_return std::unexpected(std::move(described.error()));
      const Json* described_node = member(described->result, "node");
      const Json* roots = described_node != nullptr ? member(*described_node, "shadowRoots") : nullptr;
      std::optional<std::int64_t> backend;
      if (roots != nullptr && roots->is_array() && !roots->empty())
        backend = id_at(roots->front(), "backendNodeId");
      if (!backend) {
        co_return std::unexpected("selector segment " + std::to_string(i) +
                                  " expects a shadow root, but the element has none");
      }
      // Pushing the backend id to the frontend gives a nodeId that DOM.querySelector accepts. A 0
      // or missing id means no node was pushed.
      Json push_params{{"backendNodeIds", Json::array({*backend})}};
      auto pushed =
          co_await raw(ctx, scope, target, "DOM.pushNodesByBackendIdsToFrontend", std::move(push_params));
      if (!pushed) co_return std::unexpected(std::move(pushed.error()));
      const Json* ids = member(pushed->result, "nodeIds");
      std::optional<std::int64_t> shadow;
      if (ids != nullptr && ids->is_array() && !ids->empty()) shadow = id_of(ids->front());
      if (!shadow || *shadow == 0) co_return std::unexpected(std::string("could not enter shadow root"));
      current = *shadow;
    }
    Json query_params{{"nodeId", current}, {"selector", std::string(piece)}};
    auto matched = co_await raw(ctx, scope, target, "DOM.querySelector", std::move(query_params));
    if (!matched) co_return std::unexpected(std::move(matched.error()));
    const auto found = id_at(matched->result, "nodeId");
    // DOM.querySelector answers nodeId 0 when nothing matches. The error quotes the whole
    // selector, not just the failing piece.
    if (!found || *found == 0)
      co_return std::unexpected("no element matches `" + std::string(selector) + "`");
    current = *found;
  }

  // The object is created in the caller's group, so releasing that group frees it.
  Json resolve_params{{"nodeId", current}, {"objectGroup", std::string(object_group)}};
  auto resolved = co_await raw(ctx, scope, target, "DOM.resolveNode", std::move(resolve_params));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const Json* object = member(resolved->result, "object");
  const Json* id = object != nullptr ? member(*object, "objectId") : nullptr;
  if (id == nullptr || !id->is_string()) co_return std::unexpected(std::string("could not resolve element"));
  co_return id->get<std::string>();
}

asio::awaitable<VisualResult<Json>> call_on_selector(const VisualContext& ctx, std::uint32_t page,
                                                     std::string_view selector,
                                                     std::string_view function_declaration,
                                                     const Json& arguments) {
  auto prepared = co_await persistent_page(ctx, page);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // A group of this call's own: releasing it cannot free what another call
  // on the same page has just resolved.
  const std::string group = "tovrin-mcp-visual-" + std::to_string(ctx.state.next_object_group());
  // The page's node lock is held only while node ids are resolved, so calls on the same page wait
  // for each other during resolution. The function call below runs after the lock is released.
  auto nodes = co_await ctx.state.lock_page_nodes(page);
  auto object = co_await resolve_selector(ctx, prepared->tab, prepared->scope, selector, group);
  nodes.unlock();
  if (!object) co_return std::unexpected(std::move(object.error()));
  const browser::CdpTarget target = browser::cdp_target::Page{prepared->tab};
  Json call_params{{"objectId", std::move(*object)},
                   {"functionDeclaration", std::string(function_declaration)},
                   {"arguments", arguments},
                   {"returnByValue", true}};
  auto called = co_await raw(ctx, prepared->scope, target, "Runtime.callFunctionOn", std::move(call_params));
  Json release_params{{"objectGroup", group}};
  (void)co_await raw(ctx, prepared->scope, target, "Runtime.releaseObjectGroup", std::move(release_params));
  if (!called) co_return std::unexpected(std::move(called.error()));
  const Json& answer = called->result;
  // A page-side exception becomes an error that carries the exception's description when that
  // description is a string.
  if (const Json* details = member(answer, "exceptionDetails")) {
    const Json* exception = member(*details, "exception");
    const Json* description = exception != nullptr ? member(*exception, "description") : nullptr;
    co_return std::unexpected("inspection failed: " + (description != nullptr && description->is_string()
                                                           ? description->get<std::string>()
                                                           : std::string("exception")));
  }
  const Json* result = member(answer, "result");
  const Json* value = result != nullptr ? member(*result, "value") : nullptr;
  // With returnByValue, the function's result arrives as result.value. A missing value becomes
  // JSON null.
  co_return value != nullptr ? *value : Json(nullptr);
}

asio::awaitable<VisualResult<Json>> visual_box(const VisualContext& ctx, std::uint32_t page,
                                               std::string_view selector) {
  const Json no_arguments = Json::array();
  // kBoxFunction takes no arguments. Every field it returns comes from the element's bounding
  // rectangle and its window.
  co_return co_await call_on_selector(ctx, page, selector, kBoxFunction, no_arguments);
}

}  // namespace tovrin_mcp::visual
