#pragma once

// The request body type of BrowserPort::upload_assign, complete, for fakes
// and tests. Builds that include the transport library use its type; others
// get an empty stand-in, which nothing but tests ever sees.

#include "browser/port.hpp"

#if __has_include("ipc/v7/actor/descriptor_body_source.hpp")
#include "ipc/v7/actor/descriptor_body_source.hpp"
#define TOVRIN_TEST_TRANSPORT_BODY 1
#else
namespace tovrin_mcp::ipc::v7 {
class DescriptorBodySource {};
}  // namespace tovrin_mcp::ipc::v7
#endif

namespace tovrin_mcp::test {

namespace detail {
template <typename>
struct UploadBodyOf;
template <typename R, typename C, typename Ctx, typename Request, typename Body>
struct UploadBodyOf<R (C::*)(Ctx, Request, Body)> {
  using type = Body;
};
}  // namespace detail

using UploadBody = detail::UploadBodyOf<decltype(&browser::BrowserPort::upload_assign)>::type;

// A body of no files.
[[nodiscard]] inline UploadBody empty_upload_body() {
#ifdef TOVRIN_TEST_TRANSPORT_BODY
  return UploadBody::create({}).value();
#else
  return UploadBody{};
#endif
}

}  // namespace tovrin_mcp::test
