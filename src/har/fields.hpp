#pragma once

// Reading members of CDP params and of the entries built from them (the
// readers of domain/json_fields.hpp), and errno texts.

#include <string>
#include <system_error>

#include "domain/json_fields.hpp"

namespace tovrin_mcp::har::fields {

using namespace domain::fields;

// The system's text for an errno value.
inline std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace tovrin_mcp::har::fields
