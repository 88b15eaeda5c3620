#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovrin_mcp::test {

// While it lives, the calling thread reads and writes files only as their
// modes allow, as any user who is not root does: CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH leave its effective capabilities (they stay
// permitted, and come back at the end). Other threads keep theirs.
class NoFileAccessOverride {
 public:
  NoFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    EXPECT_EQ(::syscall(SYS_capget, &header, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    EXPECT_EQ(::syscall(SYS_capset, &header, lowered), 0);
  }
  ~NoFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }
  NoFileAccessOverride(const NoFileAccessOverride&) = delete;
  NoFileAccessOverride& operator=(const NoFileAccessOverride&) = delete;

 private:
  __user_cap_data_struct saved_[2]{};
};

}  // namespace tovrin_mcp::test
