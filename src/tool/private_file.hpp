#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "domain/ids.hpp"
#include "domain/private_dir.hpp"

// Files the server writes for the agent (PDFs, downloads): never readable by
// another user, never written through a symbolic link, never overwriting
// anything, and proved after the write to be the very file the reported path
// names. Every call is synchronous and blocking; callers run it off the event
// loop when the data is large.
namespace tovrin_mcp::tool {

using domain::FileResult;
using domain::make_error_code;
using domain::open_directory;
using domain::private_file_category;
using domain::PrivateFileError;
using domain::verify_private_file_metadata;
using domain::write_all;

// A version-4 UUID in its lower-case hyphenated form (8-4-4-4-12).
[[nodiscard]] std::string uuid_text(const domain::Bytes16& bytes);

// Writes `data` as a new private file "<uuid>.<extension>" in
// root/subdirs[0]/.../subdirs[n-1] and returns its path. The root must exist
// and is opened without following a link, never created; every sub-directory
// is opened relative to the one before it without following links, created
// 0700 when missing, and must belong to the effective user (its mode is reset
// to 0700 on every use). The file is created exclusively (a fresh name up to
// 16 times), written, synced and then proved to be the file the returned path
// names; any failure after creation unlinks it. Directories created before a
// failure stay.
[[nodiscard]] FileResult<std::filesystem::path> materialize_private_file_at(
    const std::filesystem::path& root, std::span<const std::string_view> subdirs,
    std::span<const std::uint8_t> data, std::string_view extension);

// Seams for tests: where names come from, and a look at the file between
// its sync and the checks that prove it.
struct PrivateFileHooks {
  std::function<std::string()> name_stem;  // empty: a fresh random UUID per attempt
  std::function<void(int dir, const std::string& name)> after_sync;
};
[[nodiscard]] FileResult<std::filesystem::path> materialize_private_file_at(
    const std::filesystem::path& root, std::span<const std::string_view> subdirs,
    std::span<const std::uint8_t> data, std::string_view extension, const PrivateFileHooks& hooks);

// A PDF as "<uuid>.pdf" in `pdf_dir`, the temporary directory's
// "tovrin-mcp/pdf". Both "pdf" and its parent are private sub-directories,
// created when missing, so a fresh machine needs no other tool to have run
// first; the directory above them is the root. A directory without a parent
// or a last name fails with InvalidPdfRoot.
[[nodiscard]] FileResult<std::filesystem::path> materialize_pdf(const std::filesystem::path& pdf_dir,
                                                                std::span<const std::uint8_t> data);

}  // namespace tovrin_mcp::tool
