#include "domain/unique_fd.hpp"

#include <unistd.h>

namespace tovrin_mcp::domain {

void UniqueFd::reset(int fd) {
  // close() releases the descriptor even when it reports an error, so it is
  // never retried (a retry could close a descriptor another thread just got).
  if (fd == fd_) return;
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

}  // namespace tovrin_mcp::domain
