#pragma once

// The records of every family: raw bytes, snapshot identities and dispatch callbacks.

#include "domain/ids.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace tovrin_mcp::browser {

using Bytes = std::vector<std::uint8_t>;
// Identity of the accessibility snapshot whose element references an
// operation names; all zero where it names none.
using SnapshotId = domain::Bytes16;

// A one-shot action that an operation whose effect matters even when its
// answer is lost runs after its catalog check and before it submits.
using DispatchCallback = std::move_only_function<void()>;

}  // namespace tovrin_mcp::browser
