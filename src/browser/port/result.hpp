#pragma once

// What every BrowserPort operation yields, and the context it takes: the
// shared vocabulary of the port's family interfaces.

#include "browser/cancellation.hpp"
#include "browser/error.hpp"

#include <asio/awaitable.hpp>

#include <expected>

namespace tovrin_mcp::browser {

template <typename T>
using BrowserResult = std::expected<T, BrowserError>;

template <typename T>
using BrowserTask = asio::awaitable<BrowserResult<T>>;

}  // namespace tovrin_mcp::browser
