/*
 * Describes the downloads operations for the shared engine: an id key, the folder and ask keys,
 * the reply shapes, and the script bindings. The table sets no order, so it uses Interleaved
 * checking, where each key is looked for and checked in turn in the operation's order. Each key
 * has exactly one message. The engine clamps a failure index to the last message, so every failure
 * of a key reads that one text. Reply numbers may arrive as integral doubles and are re-encoded as
 * integers.
 */
#include "families/downloads.hpp"

namespace tovrin_mcp::families::downloads {
namespace {

using namespace engine;

constexpr std::size_t kFolderMax = 4096;
// The largest unsigned 32-bit number; the id message text and the reply id shape use the same
// bound.
constexpr std::uint64_t kIdMax = 4294967295;

bool separator(char c) {
  return c == '/' || c == '\\';
}

// "/..." and "\\\\..." are accepted at once. The drive form needs at least three bytes, so "C:" is
// refused while "C:/" and "c:\\" pass. On a shorter text, drive is NUL and letter is false, so
// path[1] and path[2] are never read.
bool absolute(std::string_view path) {
  if (path.starts_with('/') || path.starts_with("\\\\")) return true;
  const char drive = path.size() >= 3 ? path[0] : '\0';
  const bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
  return letter && path[1] == ':' && separator(path[2]);
}

// Splits at every '/' or '\\', treating the end of the text as a final separator, and refuses any
// component that is exactly "..". For "/a/../b" the components are "", "a", ".." and "b", and the
// third fails; "a..b" and "..." pass.
bool no_parent_component(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at < path.size() && !separator(path[at])) continue;
    if (path.substr(start, at - start) == "..") return false;
    start = at + 1;
  }
  return true;
}

// ---- Arguments

constexpr Rule kIdRule = rules::integer(0, kIdMax);
// The engine checks the 1 to 4096 byte bounds before calling valid_folder.
constexpr Rule kFolderRule = rules::text(1, kFolderMax, valid_folder);
constexpr Rule kAskRule = rules::boolean();

constexpr std::string_view kIdMessage[] = {"id must be an integer 0..=4294967295"};
constexpr std::string_view kFolderMessage[] = {
    "folder must be an absolute path of at most 4096 bytes without .. components"};
constexpr std::string_view kAskMessage[] = {"ask must be a boolean"};

constexpr Key kIdKeys[] = {{"id", &kIdRule, kIdMessage}};
constexpr Key kFolderKeys[] = {{"folder", &kFolderRule, kFolderMessage}};
constexpr Key kAskKeys[] = {{"ask", &kAskRule, kAskMessage}};

// ---- Replies: numbers are read by the integer reader that also takes an
// integral double up to 2^53.

constexpr Shape kId = shapes::integer(Reader::Integral53, 0, kIdMax, Encode::Unsigned);
// The bound is UINT64_MAX, but the Integral53 reader refuses JSON integers above the signed
// maximum and doubles above 2^53.
constexpr Shape kCount = shapes::integer(Reader::Integral53, 0, UINT64_MAX, Encode::Unsigned);
// -1 is the only negative total accepted. read gives magnitude 1 with the negative flag, within
// compares 1 with -min = 1, and encode writes -1; -2 is refused.
constexpr Shape kTotalBytes = shapes::integer(Reader::Integral53, -1, UINT64_MAX, Encode::Signed);
constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
constexpr std::string_view kStates[] = {"inProgress", "complete", "cancelled", "interrupted"};
constexpr Shape kState = shapes::one_of(kStates);

// Byte order puts "dangerType" before "dangerous" because 'T' sorts before 'o'.
constexpr Field kDownloadFields[] = {
    {"canResume", &kBoolean}, {"dangerType", &kString},  {"dangerous", &kBoolean},    {"endTime", &kCount},
    {"id", &kId},             {"paused", &kBoolean},     {"receivedBytes", &kCount},  {"startTime", &kCount},
    {"state", &kState},       {"targetPath", &kString},  {"totalBytes", &kTotalBytes}, {"url", &kString},
};
constexpr Shape kDownload = shapes::object(kDownloadFields);
constexpr Shape kDownloadList = shapes::array(kDownload);

constexpr Field kListFields[] = {{"downloads", &kDownloadList}, {"truncated", &kBoolean}};
constexpr Shape kList = shapes::object(kListFields);
constexpr Field kOneFields[] = {{"download", &kDownload}};
constexpr Shape kOne = shapes::object(kOneFields);
constexpr Field kRemovedIdFields[] = {{"id", &kId}};
constexpr Shape kRemovedId = shapes::object(kRemovedIdFields);
constexpr Field kRemovedFields[] = {{"removed", &kCount}};
constexpr Shape kRemoved = shapes::object(kRemovedFields);
// The folder is passed on as the browser reports it.
constexpr Field kSettingsFields[] = {
    {"askManaged", &kBoolean}, {"askWhereToSave", &kBoolean}, {"folder", &kString}, {"folderManaged", &kBoolean}};
constexpr Shape kSettings = shapes::object(kSettingsFields);

// Operations without keys take only an empty object; any key sent to list, clearCompleted or
// getSettings is an unsupported field.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kList},
    {.name = "pause", .mutating = true, .keys = kIdKeys, .reply = &kOne},
    {.name = "resume", .mutating = true, .keys = kIdKeys, .reply = &kOne},
    {.name = "cancel", .mutating = true, .keys = kIdKeys, .reply = &kOne},
    {.name = "remove", .mutating = true, .keys = kIdKeys, .reply = &kRemovedId},
    {.name = "clearCompleted", .mutating = true, .reply = &kRemoved},
    {.name = "open", .mutating = true, .keys = kIdKeys, .reply = &kOne},
    {.name = "showInFolder", .mutating = true, .keys = kIdKeys, .reply = &kOne},
    {.name = "getSettings", .reply = &kSettings},
    {.name = "setFolder", .mutating = true, .keys = kFolderKeys, .reply = &kSettings},
    {.name = "setAskWhereToSave", .mutating = true, .keys = kAskKeys, .reply = &kSettings},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "downloads.list", {}), )"
    R"(pause: (id) => call("family", "downloads.pause", { id }), )"
    R"(resume: (id) => call("family", "downloads.resume", { id }), )"
    R"(cancel: (id) => call("family", "downloads.cancel", { id }), )"
    R"(remove: (id) => call("family", "downloads.remove", { id }), )"
    R"(clearCompleted: () => call("family", "downloads.clearCompleted", {}), )"
    R"(open: (id) => call("family", "downloads.open", { id }), )"
    R"(showInFolder: (id) => call("family", "downloads.showInFolder", { id }), )"
    R"(getSettings: () => call("family", "downloads.getSettings", {}), )"
    R"(setFolder: (folder) => call("family", "downloads.setFolder", { folder }), )"
    R"(setAskWhereToSave: (ask) => call("family", "downloads.setAskWhereToSave", { ask }))"
    "})";

}  // namespace

// Repeats the rule's length bounds so the exported test holds without the rule. A NUL byte is
// refused here wherever it sits in the text.
bool valid_folder(std::string_view folder) {
  return !folder.empty() && absolute(folder) && folder.size() <= kFolderMax &&
         folder.find('\0') == std::string_view::npos && no_parent_component(folder);
}

// Any other operation name reads the settings.
constinit const Table table{
    .name = "downloads", .sdk_js = kSdk, .operations = kOperations, .other_reply = &kSettings};

}  // namespace tovrin_mcp::families::downloads
