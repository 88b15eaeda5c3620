#pragma once

#include <string>
#include <string_view>
#include <vector>

// The `browser` SDK's members as the families' tables write them
// (binding.hpp: SdkMember): the JavaScript that installs them, in the order
// of the router's table, and their names.
namespace tovrin_mcp::script::host {

// The line of sdk.js that the members' lines replace.
inline constexpr std::string_view kSdkPlaceholder = "__HOST_SDK__\n";

// The lines that install every member the tables give: one assignment to
// `browserSdk` per member of its own (a function, a frozen object, or a
// function that makes one), those of a gated family inside a block that
// runs only when the host allows the internal SDK. Throws std::logic_error
// when two rows place members where they cannot both be.
[[nodiscard]] std::string sdk_lines();

// Every member of the tables, as a script names it without the arguments of
// a making function: "read", "pages.newPage", "observe.snapshot",
// "extensions.developerMode.get".
[[nodiscard]] std::vector<std::string> sdk_members();

}  // namespace tovrin_mcp::script::host
