/*
 * Describes the recently closed sessions operations to the shared engine: listing closed tabs,
 * windows, groups and splits, restoring one by id, and restoring the most recent one. Restore
 * takes a single id bounded to the signed 32-bit range, and a missing id fails with the same
 * message as a bad one. Both restore operations answer with a count of what was restored.
 */
#include "families/sessions.hpp"

namespace tovrin_mcp::families::sessions {
namespace {

using namespace engine;

// This is the largest signed 32-bit value. It bounds both restore's id argument and the entry ids
// in replies.
constexpr std::uint64_t kIdMax = 2147483647;

// ---- Arguments: there is no requires text; a missing id reads as a bad one.

constexpr Rule kIdRule = rules::integer(0, kIdMax);
// This one text answers every id failure, whether the id is missing, -1, or 2147483648.
constexpr std::string_view kIdMessage[] = {"id must be an integer 0..=2147483647"};
constexpr Key kRestoreKeys[] = {
    {.name = "id", .rule = &kIdRule, .messages = kIdMessage, .absent_reads_invalid = true}};

// ---- Replies: integers are read by the integer reader that also takes an
// integral double up to 2^53.

constexpr Shape kString = shapes::string();
constexpr Shape kEntryId = shapes::integer(Reader::Integral53, 0, kIdMax, Encode::Unsigned);
// Closed times and restored counts share this unsigned shape, which has no upper bound of its own.
constexpr Shape kCount = shapes::integer(Reader::Integral53, 0, UINT64_MAX, Encode::Unsigned);
constexpr std::string_view kTypes[] = {"tab", "window", "group", "split"};
constexpr Shape kType = shapes::one_of(kTypes);

constexpr Field kTabFields[] = {{"title", &kString}, {"url", &kString}};
constexpr Shape kTab = shapes::object(kTabFields);
constexpr Shape kTabs = shapes::array(kTab);
constexpr Field kEntryFields[] = {{"closedTime", &kCount}, {"id", &kEntryId},  {"tabs", &kTabs},
                                  {"title", &kString},     {"type", &kType},   {"url", &kString}};
constexpr Shape kEntry = shapes::object(kEntryFields);
constexpr Shape kEntries = shapes::array(kEntry);
constexpr Field kListFields[] = {{"entries", &kEntries}};
constexpr Shape kList = shapes::object(kListFields);
constexpr Field kRestoredFields[] = {{"restored", &kCount}};
constexpr Shape kRestored = shapes::object(kRestoredFields);

// restoreMostRecent takes no keys and, like restore, answers with the number restored.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kList},
    {.name = "restore", .mutating = true, .keys = kRestoreKeys, .reply = &kRestored},
    {.name = "restoreMostRecent", .mutating = true, .reply = &kRestored},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "sessions.list", {}), )"
    R"(restore: (id) => call("family", "sessions.restore", { id }), )"
    R"(restoreMostRecent: () => call("family", "sessions.restoreMostRecent", {}))"
    "})";

}  // namespace

constinit const Table table{.name = "sessions", .sdk_js = kSdk, .operations = kOperations};

}  // namespace tovrin_mcp::families::sessions
