/*
 * Generates the JavaScript source of the browser SDK object from the router's family table, and
 * lists the method paths that source defines. Each operation row's dotted sdk.path is placed into
 * a tree of Member nodes; a top segment written "name(params)" becomes a function that returns a
 * frozen object. sdk_lines walks the families in table order, refuses a top name placed by two
 * rows, and writes browserSdk assignments whose methods call call(family, operation, args). Gated
 * families are wrapped in a check of a global flag, and a malformed path throws std::logic_error.
 */
#include "script/host/sdk.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "script/host/binding.hpp"
#include "script/host/router.hpp"

namespace tovrin_mcp::script::host {

namespace {

// A member as the rows place it: a method (a row), or an object holding
// members; the top ones may be made by a function of `params`.
struct Member {
  // name and params are views into the row's sdk.path, so the tree is valid only while the rows
  // are.
  std::string_view name{};
  std::string_view params{};  // a making function's parameters
  // A non-null row makes the member a method; otherwise members holds its children.
  const HostOperation* row = nullptr;
  std::vector<Member> members{};
};

[[noreturn]] void refuse(std::string_view path, std::string_view why) {
  throw std::logic_error("SDK member " + std::string(path) + ": " + std::string(why));
}

// Places the row's member under `top`.
void place(std::vector<Member>& top, const HostOperation& row) {
  const std::string_view path = row.sdk.path;
  std::vector<Member>* level = &top;
  std::size_t start = 0;
  for (;;) {
    // The segment runs to the next dot or to the end; for example, "pages.byKey" yields "pages",
    // then "byKey".
    const std::size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string_view params;
    if (const std::size_t open = segment.find('('); open != std::string_view::npos) {
      if (start != 0 || !segment.ends_with(')')) refuse(path, "only a top member may be made by a function");
      // For "a(x)" at position 0, open is 1 and the size is 4, so params is the substring from 2
      // of length 4 - 1 - 2 = 1, that is "x"; the parentheses are dropped.
      params = segment.substr(open + 1, segment.size() - open - 2);
      segment = segment.substr(0, open);
    }
    if (segment.empty()) refuse(path, "an empty name");
    const auto found = std::ranges::find(*level, segment, &Member::name);
    const bool fresh = found == level->end();
    // An existing member is reused, so rows sharing a prefix share one object.
    Member& member = fresh ? level->emplace_back(Member{.name = segment, .params = params}) : *found;
    if (member.row != nullptr) refuse(path, "a method of that name is there already");
    // Every row under one top member must state the same making parameters, since the member is
    // written once.
    if (member.params != params) refuse(path, "made by another function");
    if (dot == std::string_view::npos) {
      // A leaf must be new: a second row with the same path, or a path that names an existing
      // object, is refused.
      if (!member.members.empty() || !fresh) refuse(path, "a member of that name is there already");
      // A making function with no methods under it, such as the path "a(x)", is refused.
      if (!params.empty()) refuse(path, "a making function needs its methods");
      member.row = &row;
      return;
    }
    level = &member.members;
    start = dot + 1;
  }
}

// Writes, for example, call('pages', 'getInfo', { page: pageId }).
void append_call(std::string& out, std::string_view family, const HostOperation& row) {
  out.append("call('")
      .append(family)
      .append("', '")
      .append(row.name)
      .append("', ")
      .append(row.sdk.args)
      .append(")");
}

// The members of a frozen object, one per line at `indent`.
void append_members(std::string& out, std::string_view family, const std::vector<Member>& members,
                    std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const Member& member : members) {
    if (member.row != nullptr) {
      out.append(pad).append(member.name).append("(").append(member.row->sdk.params).append(") {\n");
      out.append(pad).append("  return ");
      append_call(out, family, *member.row);
      out.append(";\n").append(pad).append("},\n");
    } else {
      out.append(pad).append(member.name).append(": freeze({\n");
      append_members(out, family, member.members, indent + 2);
      out.append(pad).append("}),\n");
    }
  }
}

// The members a family's rows place, in the order they are first named.
std::vector<Member> members_of(const FamilyBinding& binding) {
  std::vector<Member> top;
  for (const HostOperation& row : binding.operations) place(top, row);
  return top;
}

void append_family(std::string& out, const FamilyBinding& binding, const std::vector<Member>& top) {
  const bool gated = !binding.gate.empty();
  const std::string pad(gated ? 4 : 2, ' ');
  if (gated) out.append("  if (globalThis.__tovrinMcpInternalSdkAllowed) {\n");
  for (const Member& member : top) {
    out.append(pad).append("browserSdk.").append(member.name).append(" = ");
    if (member.row != nullptr) {
      out.append("(").append(member.row->sdk.params).append(") => ");
      append_call(out, binding.family, *member.row);
      out.append(";\n");
      continue;
    }
    // A member with params becomes an arrow function that builds the frozen object on each call.
    if (!member.params.empty()) out.append("(").append(member.params).append(") => ");
    out.append("freeze({\n");
    append_members(out, binding.family, member.members, pad.size() + 2);
    out.append(pad).append("});\n");
  }
  if (gated) out.append("  }\n");
}

void collect(std::vector<std::string>& out, const std::vector<Member>& members, const std::string& prefix) {
  for (const Member& member : members) {
    std::string name = prefix.empty() ? std::string(member.name) : prefix + "." + std::string(member.name);
    if (member.row != nullptr) {
      out.push_back(std::move(name));
    } else {
      collect(out, member.members, name);
    }
  }
}

}  // namespace

std::string sdk_lines() {
  std::string out;
  std::vector<std::string_view> placed;
  for (const FamilyBinding& binding : family_bindings()) {
    // Rows without operations, such as the family row, generate nothing.
    if (binding.operations.empty()) continue;
    // A top member belongs to one row of the table.
    const std::vector<Member> top = members_of(binding);
    for (const Member& member : top) {
      // The check spans all families, so two rows of one family (such as visual) must place
      // different top names.
      if (std::ranges::find(placed, member.name) != placed.end()) refuse(member.name, "placed by two rows");
      placed.push_back(member.name);
    }
    append_family(out, binding, top);
  }
  return out;
}

std::vector<std::string> sdk_members() {
  std::vector<std::string> out;
  // Unlike sdk_lines, this walk applies no duplicate check; it lists each method's dotted path,
  // such as "pages.byKey".
  for (const FamilyBinding& binding : family_bindings()) collect(out, members_of(binding), "");
  return out;
}

}  // namespace tovrin_mcp::script::host
