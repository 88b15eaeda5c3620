#include "har/cdp_push.hpp"

#include <utility>

namespace tovrin_mcp::har {

void CdpPush::set_sink_if_absent(std::shared_ptr<mcp::Peer> client) {
  const std::lock_guard lock(sink_mutex_);
  if (!sink_) sink_ = std::move(client);
}

std::shared_ptr<mcp::Peer> CdpPush::sink() const {
  const std::lock_guard lock(sink_mutex_);
  return sink_;
}

}  // namespace tovrin_mcp::har
