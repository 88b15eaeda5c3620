/*
 * Resolves two capture references to files directly inside the connection's capture folder,
 * decodes them as PNG, compares them with a tolerance, and may save the diff image as a new
 * capture. Each reference is first resolved through links to check which folder it is in. It is
 * then reopened from a duplicate of the folder descriptor, so the read cannot follow a link
 * swapped in later. The tolerance is read before any file is touched; the diff target is read only
 * after the comparison.
 */
#include "visual/compare.hpp"

#include <fcntl.h>

#include <cmath>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "image/capture_file.hpp"
#include "image/compare.hpp"
#include "image/png.hpp"
#include "ipc/unique_fd.hpp"
#include "visual/capture_args.hpp"
#include "visual/capture_files.hpp"
#include "visual/emulation.hpp"

namespace tovrin_mcp::visual {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An absent key, or options that are not an object, gives tolerance 0. number() has already
// refused other types and non-finite values, so the range test only sees finite doubles. Example:
// 254.9 passes and truncates to 254, while 255.5 fails.
std::expected<std::uint8_t, std::string> read_tolerance(const json& options) {
  auto read = number(options, "tolerance");
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::uint8_t{0};
  const double value = **read;
  if (!(value >= 0 && value <= 255)) return std::unexpected(std::string("tolerance must be 0..255"));
  return static_cast<std::uint8_t>(std::trunc(value));
}

// A second descriptor of the capture folder, so that a long read holds no
// lock. The folder exists: `capture_dir` made it.
std::expected<ipc::UniqueFd, std::string> folder_descriptor(VisualState& state, std::string_view reference) {
  return state.with_capture_folder(
      [&](std::optional<CaptureFolder>& folder) -> std::expected<ipc::UniqueFd, std::string> {
        // The duplicate is taken inside the folder callback, where the stored folder is held. With
        // no folder recorded the value is -1, which falls into the error branch and reports
        // ENOENT.
        ipc::UniqueFd fd(folder ? ::fcntl(folder->fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
        if (!fd) {
          const int error = folder ? errno : ENOENT;
          return std::unexpected("cannot read " + std::string(reference) + ": " +
                                 std::system_category().message(error));
        }
        return fd;
      });
}

std::expected<image::Rgba, std::string> read_capture(VisualState& state, std::string_view reference) {
  auto folder = capture_dir(state);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string name(reference);
  fs::path path;
  // Example: "shot.png" must pass the name check and becomes folder/shot.png. "out/shot.png" is
  // used as given, relative to the working directory, and is accepted only if it resolves into the
  // folder.
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    if (!valid_file_name(name)) return std::unexpected("invalid capture name: " + name);
    path = *folder / name;
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected("capture not found: " + name);
  // Only a file directly in the folder passes. A link pointing out of the folder, or a file in a
  // subfolder, resolves to another parent and is refused.
  if (canonical.parent_path() != *folder) {
    return std::unexpected("compare only reads captures saved by this connection (" + folder->string() +
                           "): " + name);
  }
  // The entry is opened again relative to the folder without following a
  // link: what the path named may have been swapped since it was resolved.
  auto fd = folder_descriptor(state, name);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The canonical file name is what gets opened relative to the folder; the reference is used only
  // to label errors.
  auto bytes = image::read_capture_file(fd->get(), canonical.filename().string(), name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = image::decode_png(*bytes);
  if (!decoded) return std::unexpected(name + ": " + decoded.error() + " (compare needs PNG captures)");
  return std::move(*decoded);
}

// Where the diff goes: none for false, a given name, or automatic.
struct DiffTarget {
  bool write = true;
  std::optional<std::string> name;
};

std::expected<DiffTarget, std::string> read_diff(const json& options) {
  const auto found = options.is_object() ? options.find("diff") : options.end();
  if (!options.is_object() || found == options.end() || found->is_null()) return DiffTarget{};
  if (found->is_boolean()) return DiffTarget{found->get<bool>(), std::nullopt};
  if (found->is_string()) return DiffTarget{true, found->get<std::string>()};
  return std::unexpected(std::string("diff must be a file name, true or false"));
}

}  // namespace

std::expected<json, std::string> visual_compare(VisualState& state, std::string_view first,
                                                std::string_view second, const json& options) {
  const auto tolerance = read_tolerance(options);
  if (!tolerance) return std::unexpected(tolerance.error());
  auto a = read_capture(state, first);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = read_capture(state, second);
  if (!b) return std::unexpected(std::move(b.error()));
  image::Comparison comparison = image::compare_images(*a, *b, *tolerance);
  // The images are not needed past the comparison.
  a->pixels = {};
  b->pixels = {};
  // A malformed "diff" is reported only after both captures were read and compared.
  const auto diff = read_diff(options);
  if (!diff) return std::unexpected(diff.error());

  json& summary = comparison.summary;
  const auto mismatched = summary.find("mismatchedPixels");
  // A diff is saved only when three things hold: the comparison produced one, writing was not
  // turned off, and at least one pixel mismatched. Identical images leave no file and no
  // "diffPath".
  if (comparison.diff && diff->write && mismatched != summary.end() && mismatched->get<std::uint64_t>() > 0) {
    auto encoded = image::encode_png(*comparison.diff);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // The raw diff is released once encoded, before the file is written.
    comparison.diff.reset();
    auto saved = save_capture(state, diff->name, "png", *encoded);
    if (!saved) return std::unexpected(std::move(saved.error()));
    summary["diffPath"] = saved->string();
  }
  summary["tolerance"] = *tolerance;
  return std::move(summary);
}

}  // namespace tovrin_mcp::visual
