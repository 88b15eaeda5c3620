/*
 * Runs name_session. The requested name is checked for length in code points and normalized into a
 * short ASCII label. The label then becomes the session's name while the compatibility session is
 * held, and the reply shows the new and prior names. Normalization lower-cases the name and splits
 * it on anything but ASCII letters and digits. It keeps at most three pieces joined by hyphens and
 * cuts the result to 32 bytes.
 */
#include "tool/name_session.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool::name_session {

namespace {

using nlohmann::json;

// Counted in code points, not bytes, both in run and in the schema's max_length.
constexpr unsigned kMaxNameCharacters = 64;
constexpr std::size_t kMaxPieces = 3;
constexpr std::size_t kMaxLabelBytes = 32;
// Shown in the reply when the session has no prefix of its own.
constexpr std::string_view kShownPrefix = "tovrin-mcp";

// The code points of UTF-8 text; a byte that starts no valid sequence counts
// as one code point of its own (it is a separator either way).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t value = lead;
    // Lead bytes that match none of these ranges, such as stray continuation bytes, stay one-byte
    // code points of their own value.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07u;
    }
    // A truncated or broken sequence consumes only its lead byte and becomes U+FFFD; the bytes
    // after it are then read again, each on its own.
    bool complete = i + length <= text.size();
    for (std::size_t k = 1; complete && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        complete = false;
      } else {
        value = (value << 6) | (next & 0x3Fu);
      }
    }
    if (!complete) {
      length = 1;
      value = 0xFFFD;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The full lower case of `c` as far as ASCII letters and digits go: every
// other character is a separator after lower-casing anyway. Beyond ASCII only
// two characters lower-case to something holding an ASCII letter: the Kelvin
// sign becomes "k", and the capital I with a dot above becomes "i" followed
// by a combining dot (a separator).
void append_lower(char32_t c, std::u32string& out) {
  if (c >= U'A' && c <= U'Z') {
    out.push_back(c - U'A' + U'a');
  } else if (c == U'\u212A') {
    out.push_back(U'k');
  } else if (c == U'\u0130') {
    out.push_back(U'i');
    out.push_back(U'\u0307');
  } else {
    out.push_back(c);
  }
}

}  // namespace

std::string normalize_session_name(std::string_view name) {
  std::u32string lowered;
  for (const char32_t c : code_points(name)) append_lower(c, lowered);

  std::string joined;
  std::size_t pieces = 0;
  bool in_piece = false;
  for (const char32_t c : lowered) {
    if (!is_ascii_alnum(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      // A fourth piece stops the scan: "My Big Test Run" gives "my-big-test".
      if (pieces == kMaxPieces) break;
      if (pieces > 0) joined += '-';
      ++pieces;
      in_piece = true;
    }
    joined += static_cast<char>(c);
  }
  // Example: pieces of 20 and 15 characters join to 36 bytes, and the cut keeps 11 of the second
  // piece; a cut landing right after a hyphen leaves it at the end, where the trim below removes
  // it.
  if (joined.size() > kMaxLabelBytes) joined.resize(kMaxLabelBytes);
  const auto first = joined.find_first_not_of('-');
  // A name with no ASCII letter or digit gives the empty label that run refuses.
  if (first == std::string::npos) return {};
  const auto last = joined.find_last_not_of('-');
  return joined.substr(first, last - first + 1);
}

asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                 const browser::CallContext& ctx) {
  // Checked on the raw name before normalizing, so an overlong name is refused even if it would
  // normalize to something short.
  if (code_points(args.name).size() > kMaxNameCharacters) {
    co_return failure_message_owned("name must be at most " + std::to_string(kMaxNameCharacters) +
                                    " characters");
  }
  std::string label = normalize_session_name(args.name);
  if (label.empty()) co_return failure_message("name must contain a usable session name");

  std::string prefix;
  std::string prior;
  {
    // The rename and the prefix read happen under one hold of the compatibility session, which the
    // braces release before the reply is built.
    auto session = co_await service.tool_context().compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    // rename hands back the label it replaces, shown as "was" in the text and as "prior" in the
    // structured content.
    prior = (*session)->rename(label);
    prefix = (*session)->prefix().empty() ? std::string(kShownPrefix) : (*session)->prefix();
  }
  // Example: the name "Checkout Flow", no prefix and a prior label "x" give "renamed to
  // tovrin-mcp/checkout-flow (was tovrin-mcp/x)".
  std::string text = "renamed to " + prefix + "/" + label + " (was " + prefix + "/" + prior + ")";
  co_return canonical_success(boundary::CanonicalOutput{
      std::move(text), json{{"current", std::move(label)}, {"prior", std::move(prior)}}});
}

}  // namespace tovrin_mcp::tool::name_session

namespace tovrin_mcp::tool {

namespace {

using NameSessionArgs = name_session::Args;

// Idempotent, because renaming to the same name again leaves the same state.
constexpr AnnotationHints kNameSessionHints{
    .title = "Name session", .read_only = Hint::False, .destructive = Hint::False, .idempotent = Hint::True};

constexpr std::string_view kNameSessionDescription =
    "Rename this MCP connection's session label. Call again to rename it.";

constexpr std::array<FieldRule<NameSessionArgs>, 1> kNameSessionFields{{
    {"name",
     Presence::Required,
     &assign_field<&NameSessionArgs::name, &read_string>,
     {.type = SchemaType::Text, .max_length = name_session::kMaxNameCharacters, .bounds = Bounds::Body}},
}};

}  // namespace

std::expected<NameSessionArgs, ArgsRefusal> NameSessionArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kNameSessionFields);
}

extern constinit const ToolSpec kNameSessionTool{
    .name = "name_session",
    .description = kNameSessionDescription,
    .input_schema_fn = [] { return record_schema(kNameSessionFields, {.meta_schema = false}); },
    .hints = kNameSessionHints,
    .body = &read_then_run<name_session::Args, &name_session::run>,
};

}  // namespace tovrin_mcp::tool
