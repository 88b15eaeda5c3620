/*
 * Extension and profile management on the browser port, as awaitables yielding a result or a
 * BrowserError. There are reads of the extension list, developer mode and profiles, and writes
 * that enable or disable an extension or install one.
 */
#pragma once

// The extensions and profiles family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/extensions.hpp"

#include <vector>

namespace tovrin_mcp::browser {

class ExtensionsPort {
 public:
  virtual ~ExtensionsPort() = default;

  virtual BrowserTask<ExtensionsSuccess> extensions_list(const CallContext& ctx) = 0;
  virtual BrowserTask<bool> developer_mode_get(const CallContext& ctx) = 0;
  // Yields a bool, like developer_mode_get.
  virtual BrowserTask<bool> developer_mode_set(const CallContext& ctx, bool enabled) = 0;
  virtual BrowserTask<void> extension_state_mutation(const CallContext& ctx,
                                                     ExtensionStateRequest request) = 0;
  // The optional expected hash and id travel in the request. The InstallResult reports whether
  // anything changed.
  virtual BrowserTask<InstallResult> install_packed(const CallContext& ctx, InstallPackedRequest request) = 0;
  virtual BrowserTask<InstallResult> load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) = 0;
  virtual BrowserTask<std::vector<ProfileRecord>> profiles_list(const CallContext& ctx) = 0;
};

}  // namespace tovrin_mcp::browser
