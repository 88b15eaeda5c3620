/*
 * Describes the profile management operations to the shared engine: the argument keys each
 * accepts, the rules their values must pass, the shape each browser reply must have, and the
 * script functions that build the calls. Keys point at rules, reply fields point at shapes, and
 * each operation bundles its keys with a reply shape. The exported table gathers the operations
 * and the script text. The id check is split in two: the argument rule bounds the length itself,
 * while replies use valid_profile_id, which adds the length.
 */
#include "families/profiles_manage.hpp"

#include "families/characters.hpp"

namespace tovrin_mcp::families::profiles_manage {
namespace {

using namespace engine;

// Ids are 1 to 255 bytes. Both the argument rule and valid_profile_id use this bound, so changing
// it moves both.
constexpr std::size_t kIdMax = 255;
constexpr std::size_t kNameMax = 64;
constexpr std::uint64_t kAvatarMax = 255;

// No control characters and no path separators.
bool id_characters(std::string_view id) {
  // Length is not checked here: kIdRule bounds it for arguments, and valid_profile_id adds it for
  // replies.
  return id.find_first_of("/\\") == std::string_view::npos && characters::no_control(id);
}

// Used only for ids in replies. An empty id or one of 256 bytes fails even when its characters
// pass.
bool valid_profile_id(std::string_view id) {
  return !id.empty() && id.size() <= kIdMax && id_characters(id);
}

// ---- Arguments: presence first, then the values in byte order of their
// keys, each failure "has an invalid {key}".

constexpr Rule kIdRule = rules::text(1, kIdMax, id_characters);
constexpr Rule kNameRule = rules::text(1, kNameMax, characters::no_control);
// Avatars sent by a script must be 0 to 255, while replies accept any unsigned 64-bit number
// through kAvatarNumber.
constexpr Rule kAvatarRule = rules::integer(0, kAvatarMax);

constexpr Key kId{"id", &kIdRule};
constexpr Key kName{"name", &kNameRule};
constexpr Key kAvatar{"avatar", &kAvatarRule};
// create needs only name. The script side leaves avatar out when it is undefined, which matches
// the optional key.
constexpr Key kCreateKeys[] = {kName, optional(kAvatar)};
constexpr Key kRenameKeys[] = {kId, kName};
constexpr Key kSetAvatarKeys[] = {kId, kAvatar};
constexpr Key kIdKeys[] = {kId};

// ---- Replies

constexpr Shape kProfileId = shapes::string(valid_profile_id);
constexpr Shape kString = shapes::string();
constexpr Shape kBoolean = shapes::boolean();
// Any avatar number the browser reports, but never a double or a negative one.
constexpr Shape kAvatarNumber = shapes::integer(Reader::Unsigned64, 0, UINT64_MAX, Encode::Unsigned);

constexpr Field kProfileFields[] = {
    {"avatar", &kAvatarNumber}, {"id", &kProfileId}, {"isCurrent", &kBoolean}, {"name", &kString}};
constexpr Shape kProfile = shapes::object(kProfileFields);
constexpr Shape kProfileList = shapes::array(kProfile);
constexpr Field kListFields[] = {{"profiles", &kProfileList}};
constexpr Shape kList = shapes::object(kListFields);
constexpr Field kChangedFields[] = {{"id", &kProfileId}, {"profiles", &kProfileList}};
constexpr Shape kChanged = shapes::object(kChangedFields);

// Only list has no keys and no mutating flag. Each other entry names the keys that its script
// function sends.
constexpr Operation kOperations[] = {
    {.name = "list", .reply = &kList},
    {.name = "create", .mutating = true, .keys = kCreateKeys, .reply = &kChanged},
    {.name = "rename", .mutating = true, .keys = kRenameKeys, .reply = &kChanged},
    {.name = "setAvatar", .mutating = true, .keys = kSetAvatarKeys, .reply = &kChanged},
    {.name = "delete", .mutating = true, .keys = kIdKeys, .reply = &kChanged},
    {.name = "open", .mutating = true, .keys = kIdKeys, .reply = &kChanged},
};

constexpr std::string_view kSdk =
    "freeze({"
    R"(list: () => call("family", "profilesManage.list", {}), )"
    R"(create: (name, avatar) => call("family", "profilesManage.create", )"
    R"(avatar === undefined ? { name } : { name, avatar }), )"
    R"(rename: (id, name) => call("family", "profilesManage.rename", { id, name }), )"
    R"(setAvatar: (id, avatar) => call("family", "profilesManage.setAvatar", { id, avatar }), )"
    R"(delete: (id) => call("family", "profilesManage.delete", { id }), )"
    R"(open: (id) => call("family", "profilesManage.open", { id }))"
    "})";

}  // namespace

// Every operation but `list` is answered with the profiles and the id it concerned.
constinit const Table table{.name = "profilesManage",
                            .sdk_js = kSdk,
                            .operations = kOperations,
                            .order = Order::PresenceThenBytes,
                            .invalid_value = "has an invalid {}",
                            .other_reply = &kChanged};

}  // namespace tovrin_mcp::families::profiles_manage
