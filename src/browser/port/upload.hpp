#pragma once

// The upload family of BrowserPort: files assigned to a page's file input.

#include "browser/port/result.hpp"
#include "browser/records/upload.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"

namespace tovrin_mcp::browser {

class UploadPort {
 public:
  virtual ~UploadPort() = default;

  // Whether the browser's catalog offers uploads; connects when needed, sends nothing.
  virtual BrowserTask<bool> supports_upload_assign(const CallContext& ctx) = 0;
  // The body source owns the staged files' descriptors; they are closed on
  // every path.
  virtual BrowserTask<UploadAssignment> upload_assign(const CallContext& ctx, UploadRequest request,
                                                      ipc::v7::actor::DescriptorBodySource body) = 0;
};

}  // namespace tovrin_mcp::browser
