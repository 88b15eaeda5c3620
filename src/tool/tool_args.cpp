/*
 * Defines the read function of each tool's argument record. Each one builds a static field table
 * of key, presence and assigner in the record's member order, then hands the JSON to read_record,
 * which returns the filled record or an ArgsRefusal. Required keys must be given, Optional keys
 * leave their optional member empty when absent, and Defaulted keys keep the member initializer.
 * The value reader named in each entry fixes only the value's kind, and words, ranges and
 * combinations are left to the tool bodies. screenshot's size is read as a record of its own
 * through read_size.
 */
#include "tool/tool_args.hpp"

#include <array>
#include <utility>

namespace tovrin_mcp::tool {

namespace {

// Short aliases that keep each table entry to a single line.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// Adapts Size::read to the shape of a value reader. Any refusal becomes an empty optional, so the
// ArgsRefusal's detail is dropped here.
std::optional<canonical_screenshot::Size> read_size(nlohmann::json&& value) {
  auto size = canonical_screenshot::Size::read(std::move(value));
  if (!size) return std::nullopt;
  return *size;
}

}  // namespace

// action falls back to "list", and background and mine to false. url and page stay empty when
// absent, so close can tell that no page was given.
std::expected<CanonicalTabsArgs, ArgsRefusal> CanonicalTabsArgs::read(nlohmann::json args) {
  using R = CanonicalTabsArgs;
  static constexpr std::array<FieldRule<R>, 5> kFields{{
      {"action", kDefaulted, &assign_field<&R::action, &read_string>},
      {"url", kOptional, &assign_field<&R::url, &read_string>},
      {"background", kDefaulted, &assign_field<&R::background, &read_bool>},
      {"page", kOptional, &assign_field<&R::page, &read_u32>},
      {"mine", kDefaulted, &assign_field<&R::mine, &read_bool>},
  }};
  return read_record(std::move(args), kFields);
}

namespace canonical_tab_groups {
// pages is a list of u32 page ids. collapsed is Optional rather than Defaulted, so an absent key
// stays distinct from false.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 6> kFields{{
      {"action", kDefaulted, &assign_field<&Args::action, &read_string>},
      {"pages", kOptional, &assign_field<&Args::pages, &read_u32_list>},
      {"groupId", kOptional, &assign_field<&Args::group_id, &read_string>},
      {"title", kOptional, &assign_field<&Args::title, &read_string>},
      {"color", kOptional, &assign_field<&Args::color, &read_string>},
      {"collapsed", kOptional, &assign_field<&Args::collapsed, &read_bool>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_tab_groups

namespace canonical_history {
// maxResults takes its member default of 100 when absent, and is read with the u16 reader.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 1> kFields{{
      {"maxResults", kDefaulted, &assign_field<&Args::max_results, &read_u16>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_history

namespace canonical_navigate {
// page is required. action falls back to "url", and url stays empty when absent.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 3> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"action", kDefaulted, &assign_field<&Args::action, &read_string>},
      {"url", kOptional, &assign_field<&Args::url, &read_string>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_navigate

namespace canonical_snapshot {
// mode falls back to "full". depth is read as a JSON number into a double, with no integer check
// in this reader.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 3> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"mode", kDefaulted, &assign_field<&Args::mode, &read_string>},
      {"depth", kOptional, &assign_field<&Args::depth, &read_number>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_snapshot

namespace canonical_diff {
// diff takes the page id and nothing else.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 1> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_diff

namespace canonical_download {
// Both keys are required, so a download without a ref is refused at read time.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 2> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"ref", kRequired, &assign_field<&Args::ref, &read_string>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_download

namespace canonical_upload {
// file and files are both Optional. Whether one of them is needed, or both may come together, is
// the upload body's decision.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 4> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"ref", kRequired, &assign_field<&Args::ref, &read_string>},
      {"file", kOptional, &assign_field<&Args::file, &read_string>},
      {"files", kOptional, &assign_field<&Args::files, &read_string_list>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_upload

namespace canonical_read {
// format falls back to "markdown". The three flags are Optional, so the body can tell unset from
// false.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 6> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"format", kDefaulted, &assign_field<&Args::format, &read_string>},
      {"selector", kOptional, &assign_field<&Args::selector, &read_string>},
      {"viewportOnly", kOptional, &assign_field<&Args::viewport_only, &read_bool>},
      {"includeLinks", kOptional, &assign_field<&Args::include_links, &read_bool>},
      {"includeImages", kOptional, &assign_field<&Args::include_images, &read_bool>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_read

namespace canonical_grep {
// Returns a view of a string literal, which has static storage, so the view stays valid. grep's
// Args copies it into its over member as the default.
std::string_view content() {
  return "content";
}

// pattern is required alongside page. limit is read as a number into a double, so its range is the
// body's check.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 4> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"pattern", kRequired, &assign_field<&Args::pattern, &read_string>},
      {"over", kDefaulted, &assign_field<&Args::over, &read_string>},
      {"limit", kOptional, &assign_field<&Args::limit, &read_number>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_grep

namespace canonical_screenshot {
// Both sides are Optional, so {} reads as a Size with neither set.
std::expected<Size, ArgsRefusal> Size::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Size>, 2> kFields{{
      {"width", kOptional, &assign_field<&Size::width, &read_u32>},
      {"height", kOptional, &assign_field<&Size::height, &read_u32>},
  }};
  return read_record(std::move(args), kFields);
}

// size sits at position 3 of this table, which matches the {"size", 3} entry of kNestedRecords.
// Reordering the keys means updating both. quality, clip and saveTo use read_any and stay raw
// JSON.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 10> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"format", kOptional, &assign_field<&Args::format, &read_string>},
      {"quality", kOptional, &assign_field<&Args::quality, &read_any>},
      {"size", kOptional, &assign_field<&Args::size, &read_size>},
      {"fullPage", kOptional, &assign_field<&Args::full_page, &read_bool>},
      {"annotate", kOptional, &assign_field<&Args::annotate, &read_bool>},
      {"scale", kOptional, &assign_field<&Args::scale, &read_number>},
      {"clip", kOptional, &assign_field<&Args::clip, &read_any>},
      {"selector", kOptional, &assign_field<&Args::selector, &read_string>},
      {"saveTo", kOptional, &assign_field<&Args::save_to, &read_any>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_screenshot

namespace canonical_pdf {
// page is read as a string here, not as a u32. printBackground falls back to true and the other
// two flags to false.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 4> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_string>},
      {"landscape", kDefaulted, &assign_field<&Args::landscape, &read_bool>},
      {"printBackground", kDefaulted, &assign_field<&Args::print_background, &read_bool>},
      {"preferCSSPageSize", kDefaulted, &assign_field<&Args::prefer_css_page_size, &read_bool>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_pdf

namespace canonical_wait {
// The JSON key "for" fills wait_for, which falls back to "time". value is kept raw.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 4> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"for", kDefaulted, &assign_field<&Args::wait_for, &read_string>},
      {"value", kOptional, &assign_field<&Args::value, &read_any>},
      {"timeout", kOptional, &assign_field<&Args::timeout, &read_number>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_wait

namespace canonical_windows {
// action has no default here. windowId is read as a signed 64-bit integer.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 2> kFields{{
      {"action", kRequired, &assign_field<&Args::action, &read_string>},
      {"windowId", kOptional, &assign_field<&Args::window_id, &read_i64>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_windows

namespace canonical_evaluate {
// Both page and code must be present. timeout stays empty when absent.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 3> kFields{{
      {"page", kRequired, &assign_field<&Args::page, &read_u32>},
      {"code", kRequired, &assign_field<&Args::code, &read_string>},
      {"timeout", kOptional, &assign_field<&Args::timeout, &read_number>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace canonical_evaluate

namespace name_session {
// name is the only key, and it is required.
std::expected<Args, ArgsRefusal> Args::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<Args>, 1> kFields{{
      {"name", kRequired, &assign_field<&Args::name, &read_string>},
  }};
  return read_record(std::move(args), kFields);
}
}  // namespace name_session

// timeout is Defaulted to 30000 milliseconds. Its range is checked by the run entry, not here.
std::expected<RunArgs, ArgsRefusal> RunArgs::read(nlohmann::json args) {
  static constexpr std::array<FieldRule<RunArgs>, 2> kFields{{
      {"code", kRequired, &assign_field<&RunArgs::code, &read_string>},
      {"timeout", kDefaulted, &assign_field<&RunArgs::timeout, &read_number>},
  }};
  return read_record(std::move(args), kFields);
}

}  // namespace tovrin_mcp::tool
