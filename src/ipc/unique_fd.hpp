#pragma once

#include "domain/unique_fd.hpp"

namespace tovrin_mcp::ipc {

using domain::UniqueFd;

}  // namespace tovrin_mcp::ipc
