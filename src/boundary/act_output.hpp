#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "boundary/canonical_output.hpp"
#include "browser/wire/act.hpp"

namespace tovrin_mcp::boundary {

// The element references an act uses, in order: its one reference; a fill's
// field references with repeats kept; a drag's source then target; a
// scroll's reference when it has one; none for the coordinate and dialog kinds.
[[nodiscard]] std::vector<std::uint32_t> canonical_act_references(const browser::Act& act);

// The act result: "action completed" (plus "; browser dialog opened" when a
// dialog opened) and the structured object. "ref" appears when the act uses a
// reference, "fieldsCompleted" (the count passed) for a fill and "targetRef"
// for a drag, by the act's case, whatever `kind` says.
[[nodiscard]] CanonicalOutput canonical_act_output(std::uint32_t page, const browser::Act& act,
                                                   std::string_view kind, const browser::ActOutcome& outcome,
                                                   std::uint64_t fields_completed);

}  // namespace tovrin_mcp::boundary
