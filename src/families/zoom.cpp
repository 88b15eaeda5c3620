/*
 * Declares the zoom family's argument rules, reply shapes, operations and JavaScript SDK text, and
 * defines valid_host. valid_host is used twice: by the host argument rule and by the host string
 * shape in replies. An SDK call sends its arguments to the named operation, whose keys are checked
 * in the order they are listed. Each of the four operations answers with the same levels object:
 * the default level plus an array of host and zoom pairs.
 */
#include "families/zoom.hpp"

namespace tovrin_mcp::families::zoom {
namespace {

using namespace engine;

// kHostMax bounds both the rule's length check and valid_host. kLabelMax bounds each dot-separated
// part.
constexpr std::size_t kHostMax = 253;
constexpr std::size_t kLabelMax = 63;

// ---- Arguments: each key is looked for and checked before the next.

constexpr Rule kZoomRule = rules::number(0.25, 5);
// kHostRule pairs a length bound of 1..kHostMax with the valid_host predicate.
constexpr Rule kHostRule = rules::text(1, kHostMax, valid_host);

constexpr std::string_view kZoomMessage[] = {"zoom must be a number 0.25..=5"};
constexpr std::string_view kHostMessage[] = {
    "host must be a lowercase hostname of 1..=253 bytes without scheme, port or path"};

constexpr Key kZoom{"zoom", &kZoomRule, kZoomMessage};
constexpr Key kHost{"host", &kHostRule, kHostMessage};
constexpr Key kSetDefaultKeys[] = {kZoom};
// Because keys are checked in this order, a setSite call whose host and zoom are both wrong fails
// on host first.
constexpr Key kSetSiteKeys[] = {kHost, kZoom};
constexpr Key kResetSiteKeys[] = {kHost};

// ---- Replies: levels are any finite number, written as doubles.

constexpr Shape kLevel = shapes::number(Encode::Double);
constexpr Shape kHostText = shapes::string(valid_host);
constexpr Field kSiteFields[] = {{"host", &kHostText}, {"zoom", &kLevel}};
constexpr Shape kSite = shapes::object(kSiteFields);
constexpr Shape kSites = shapes::array(kSite);
constexpr Field kLevelsFields[] = {{"default", &kLevel}, {"sites", &kSites}};
constexpr Shape kLevels = shapes::object(kLevelsFields);

constexpr Operation kOperations[] = {
    {.name = "get", .reply = &kLevels},
    {.name = "setDefault", .mutating = true, .keys = kSetDefaultKeys, .reply = &kLevels},
    {.name = "setSite", .mutating = true, .keys = kSetSiteKeys, .reply = &kLevels},
    {.name = "resetSite", .mutating = true, .keys = kResetSiteKeys, .reply = &kLevels},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(get: () => call("family", "zoom.get", {}), )"
    R"(setDefault: (zoom) => call("family", "zoom.setDefault", { zoom }), )"
    R"(setSite: (host, zoom) => call("family", "zoom.setSite", { host, zoom }), )"
    R"(resetSite: (host) => call("family", "zoom.resetSite", { host }))"
    "})";

}  // namespace

// Counts the bytes of the current label and checks each dot. For "a.b": the dot comes after one
// byte, the count resets, and "b" leaves 1, so the host is accepted. "a..b" fails at the second
// dot because the count is 0. ".a" fails at once. "a." fails at the end.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > kHostMax) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count only grows for allowed characters, so the 64th byte of a label is refused.
    // Upper-case letters, ":" and "/" are refused too, which keeps out ports, schemes and paths.
    if (!allowed || ++label > kLabelMax) return false;
  }
  // A trailing dot leaves an empty last label, so the host is refused.
  return label != 0;
}

constinit const Table table{.name = "zoom", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kLevels};

}  // namespace tovrin_mcp::families::zoom
