#pragma once

// A recording as one HAR 1.2 document: the log object (version, creator,
// browser, pages and the recording's "_tovrin" summary) built from the
// recording's state at one moment, then the spooled entries in order of
// their request start times, streamed from the spool a line at a time. The
// document goes to a file (through "<name>.har.partial" and a rename) or,
// when small enough, back as text. These calls block: run them on a blocking
// worker, never on an event loop.
//
// The document is compact JSON: {"log":{...the log's members in key
// order...,"entries":[line,line,...]}}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "domain/json.hpp"
#include "har/recording.hpp"

namespace tovrin_mcp::har {

// The largest document an inline export returns, in bytes.
inline constexpr std::uint64_t kMostInlineHarBytes = 1'800'000;

// Where write_har puts the document. A failure is the system's error text.
// The bytes a write() is given stay valid until the next flush(), so a
// writer may gather them instead of copying.
class HarWriter {
 public:
  virtual ~HarWriter() = default;
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> flush() = 0;
};

// Writes the whole document; the number of entries written, or "cannot
// write the HAR: {}".
[[nodiscard]] std::expected<std::uint64_t, std::string> write_har(Recording& recording, HarWriter& writer);

// {"bytes", "entries", "har": the document}. A document above
// kMostInlineHarBytes is refused before any entry is read: "the HAR is {}
// bytes, more than a run can return; export it to a file (path) instead".
[[nodiscard]] std::expected<nlohmann::json, std::string> export_inline(Recording& recording);

// Whether a path names a file: its last component is a name, not empty (the
// path ends in "/"), "." or "..".
[[nodiscard]] bool names_a_file(const std::filesystem::path& path);

// Writes the document to `target` (an absolute path that names a file)
// through a new private file beside it (0600, created exclusively under a
// name of its own with the extension "har.partial", never through a link),
// which a rename puts in place; missing parent directories are created 0700,
// but for one that a later ".." leaves again. A target that exists and is not
// a regular file is refused before anything is written; a refused or failed
// export (its final rename included) leaves neither its partial file nor a
// directory it made. {"bytes", "entries", "path"}, or "path
// must not contain a NUL byte", "path must be an absolute file path",
// "cannot create {}: {}", "cannot write {target}: it exists and is not a
// regular file", "cannot write the HAR: {}", "cannot write {}: {}".
[[nodiscard]] std::expected<nlohmann::json, std::string> export_to_file(Recording& recording,
                                                                       const std::filesystem::path& target);

// The temporary path of a file export: the extension of the file name
// replaced by "har.partial" (by "{tag}.har.partial" with a tag), or that
// added after a dot when it has none.
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& target, std::string_view tag = {});

}  // namespace tovrin_mcp::har
