#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "script/host/context.hpp"

// What binds an SDK family to the server: the family's table of operations,
// which its handler file ends in, and the row of the host-call router's table
// (router.cpp) that names the family, its table and its gate. The tables
// also give the `browser` SDK its members (host/sdk.hpp).
namespace tovrin_mcp::script::host {

struct FamilyBinding;

// Runs one SDK call of a family: the row that chose the family and the
// request as the script sent it. `ctx` outlives the call.
using FamilyHandler = asio::awaitable<HostOutcome> (*)(const HostCallContext& ctx, const FamilyBinding& binding,
                                                       HostCallRequest request);

// The member of the `browser` SDK that sends an operation, as JavaScript.
// `path` places it: "read" is a function of its own, "pages.list" a method
// of the frozen object browser.pages, "extensions.developerMode.get" one of
// a frozen object inside it, and "observe(pageId).snapshot" a method of the
// frozen object the function browser.observe(pageId) makes. `params` is its
// parameter list and `args` the expression of the args it sends; both may
// use the SDK's helpers (sdk.js: merge, orEmpty, orNull, noneOrAll,
// oneOrAll, itselfOrAll, isArray) and `args` the parameters of a making
// function. The member sends call(family, operation, args).
struct SdkMember {
  std::string_view path;
  std::string_view params;
  std::string_view args;
};

// One operation of a family.
struct HostOperation {
  // The operation the SDK sends, matched byte for byte. A second member may
  // send the operation of an earlier row (crawl.list sends "status"); the
  // first row of a name is the one that runs it.
  std::string_view name;
  SdkMember sdk;
  FamilyHandler handler = nullptr;
  // What the handler reads to tell apart the operations it runs, in the
  // family's own numbering.
  std::uint8_t code = 0;
};

using HostOperations = std::span<const HostOperation>;

// The row of the operation named exactly `name` in `operations`, or null.
[[nodiscard]] const HostOperation* find_operation(HostOperations operations, std::string_view name);

// When a family's gate closes its calls.
enum class GateAt : std::uint8_t {
  Family,     // before the operation is read
  Operation,  // once the operation is found in the table
};

struct FamilyBinding {
  // The family name the SDK sends, matched byte for byte.
  std::string_view family;
  // Its table, in the order of the SDK's members.
  HostOperations operations = {};
  // What an operation the table does not name gets: this handler, else
  // this text, else "unsupported browser SDK call: {family}.{operation}".
  FamilyHandler otherwise = nullptr;
  std::string_view unknown = {};
  // The page tool the handlers run, for the families that run one.
  std::string_view tool = {};
  // The answer is the text of the tool's first text item, not its
  // structured content.
  bool text_result = false;
  // A raw CDP family: its calls are counted as raw CDP in the run, and the
  // scope-limit marker it fails with becomes the run's own text.
  bool raw_cdp = false;
  // When set, the family's calls are refused with this text unless the
  // service is unrestricted, and its SDK members exist only where the run
  // allows the internal SDK.
  std::string_view gate = {};
  GateAt gate_at = GateAt::Family;
};

// A handler's outcome that is known at once, as a handler answers.
[[nodiscard]] asio::awaitable<HostOutcome> settled(HostOutcome outcome);

}  // namespace tovrin_mcp::script::host
