#pragma once

#include "async/cancellation.hpp"

namespace tovrin_mcp::mcp {

// The cancellation state of one tool call, shared between the server (which
// cancels it when the client sends notifications/cancelled, or when the
// session ends) and the handler running the call. It is passed to the handler
// explicitly; there is no ambient "current" cancellation.
//
// Cancelling is cooperative: the call sees the flag or wakes from
// cancelled(), stops what it can, and still returns its answer, which the
// server sends.
using CallCancellation = async::Cancellation;

}  // namespace tovrin_mcp::mcp
