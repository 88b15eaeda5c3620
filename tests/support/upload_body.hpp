#pragma once

// The request body type of BrowserPort::upload_assign, for fakes and tests.

#include "browser/port.hpp"

namespace tovrin_mcp::test {

using UploadBody = ipc::v7::actor::DescriptorBodySource;

// A body of no files.
[[nodiscard]] inline UploadBody empty_upload_body() {
  return UploadBody::create({}).value();
}

}  // namespace tovrin_mcp::test
