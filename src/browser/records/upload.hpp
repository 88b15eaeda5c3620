#pragma once

// The records of upload assignment: the staged files and the answer.

#include "browser/records/common.hpp"
#include "domain/ids.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {

struct UploadFile {
  std::string name;  // the file name the page sees
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::array<std::uint8_t, 32> sha256{};
};

struct UploadRequest {
  std::vector<UploadFile> files;  // in body order
  domain::TabRef tab;
  std::uint32_t generation = 0;
  SnapshotId snapshot_id{};
  std::uint32_t reference = 0;
};

struct UploadAssignment {
  std::uint32_t page_generation = 0;
  std::uint16_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

}  // namespace tovrin_mcp::browser
