/*
 * Describes the reading list operations to the shared engine: the argument keys and rules for
 * adding, marking and retitling entries by URL, the reply shapes, and the script functions that
 * build each call. Keys point at rules and messages, and reply fields point at shapes. The
 * exported table checks argument values in the order each operation lists its keys. An entry is
 * always named by its URL, which valid_url requires to be an http(s) URL with no white space or
 * control bytes.
 */
#include "families/reading_list.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::reading_list {
namespace {

using namespace engine;

constexpr std::size_t kUrlMax = 2048;
constexpr std::size_t kTitleMax = 512;

// "http://" or "https://" and at least one more byte, with no byte below 0x21
// and no DEL; the bytes of non-ASCII characters pass.
bool valid_url(std::string_view url) {
  const std::size_t prefix = characters::http_prefix(url);
  if (prefix == 0 || url.size() == prefix) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return false;
  }
  return true;
}

// ---- Arguments: presence first, then the values in the operation's order.

constexpr Rule kUrlRule = rules::text(0, kUrlMax, valid_url);
constexpr Rule kReadRule = rules::boolean();
constexpr Rule kTitleRule = rules::text(0, kTitleMax);
// updateTitle needs a title that is not blank; it is sent untrimmed.
constexpr Rule kNewTitleRule = rules::text(0, kTitleMax, characters::has_non_space);

// Each key carries a single fixed message. The minimum of 0 in kUrlRule never lets an empty URL
// through, because valid_url refuses it.
constexpr std::string_view kUrlMessage[] = {"url must be an http(s) URL of at most 2048 bytes"};
constexpr std::string_view kReadMessage[] = {"read must be a boolean"};
constexpr std::string_view kTitleMessage[] = {
    "title must be a string of at most 512 bytes (non-blank for updateTitle)"};

constexpr Key kUrl{"url", &kUrlRule, kUrlMessage};
// add may leave title out. updateTitle shares the same message, but its rule also wants a
// non-space character, so a title of "   " passes add and fails updateTitle.
constexpr Key kAddKeys[] = {kUrl, optional({"title", &kTitleRule, kTitleMessage})};
constexpr Key kMarkReadKeys[] = {kUrl, {"read", &kReadRule, kReadMessage}};
constexpr Key kUpdateTitleKeys[] = {kUrl, {"title", &kNewTitleRule, kTitleMessage}};
constexpr Key kUrlKeys[] = {kUrl};

// ---- Replies: times are read by the integer reader that also takes an
// integral double up to 2^53.

constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
// Times are unsigned, so a negative time fails the lower bound of 0.
constexpr Shape kTime = shapes::integer(Reader::Integral53, 0, UINT64_MAX, Encode::Unsigned);

constexpr Field kEntryFields[] = {
    {"creationTime", &kTime}, {"read", &kBoolean}, {"title", &kString}, {"updateTime", &kTime}, {"url", &kString}};
constexpr Shape kEntry = shapes::object(kEntryFields);
constexpr Shape kEntries = shapes::array(kEntry);
constexpr Field kListFields[] = {{"entries", &kEntries}, {"truncated", &kBoolean}};
constexpr Shape kList = shapes::object(kListFields);
constexpr Field kOneFields[] = {{"entry", &kEntry}};
constexpr Shape kOne = shapes::object(kOneFields);
constexpr Field kRemovedFields[] = {{"url", &kString}};
constexpr Shape kRemoved = shapes::object(kRemovedFields);

// Each change answers with the one entry it touched, except remove, which answers only with the
// url.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kList},
    {.name = "add", .mutating = true, .keys = kAddKeys, .reply = &kOne},
    {.name = "markRead", .mutating = true, .keys = kMarkReadKeys, .reply = &kOne},
    {.name = "updateTitle", .mutating = true, .keys = kUpdateTitleKeys, .reply = &kOne},
    {.name = "remove", .mutating = true, .keys = kUrlKeys, .reply = &kRemoved},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "readingList.list", {}), )"
    R"(add: (url, title) => call("family", "readingList.add", title === undefined ? { url } : { url, title }), )"
    R"(markRead: (url, read) => call("family", "readingList.markRead", { url, read }), )"
    R"(updateTitle: (url, title) => call("family", "readingList.updateTitle", { url, title }), )"
    R"(remove: (url) => call("family", "readingList.remove", { url }))"
    "})";

}  // namespace

// Values are checked in table order, so add reports a bad url before a bad title.
constinit const Table table{
    .name = "readingList", .sdk_js = kSdk, .operations = kOperations, .order = Order::PresenceThenTable};

}  // namespace tovrin_mcp::families::reading_list
