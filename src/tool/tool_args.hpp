#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "tool/arg_reader.hpp"

// The argument record of each tool. A record takes exactly its own keys, in
// the order given (which is also the order of its array form), and checks
// kinds and presence only: which words, ranges and combinations a tool
// accepts is decided by its body. Member initializers are the defaults of the
// keys that have one. Read a record with parse_args<Record>(arguments).
namespace tovrin_mcp::tool {

// tabs: action, url, background, page, mine.
struct CanonicalTabsArgs {
  std::string action = "list";
  std::optional<std::string> url;
  bool background = false;
  std::optional<std::uint32_t> page;
  bool mine = false;

  [[nodiscard]] static std::expected<CanonicalTabsArgs, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const CanonicalTabsArgs&, const CanonicalTabsArgs&) = default;
};

namespace canonical_tab_groups {
// tab_groups: action, pages, groupId, title, color, collapsed.
struct Args {
  std::string action = "list";
  std::optional<std::vector<std::uint32_t>> pages;
  std::optional<std::string> group_id;
  std::optional<std::string> title;
  std::optional<std::string> color;
  std::optional<bool> collapsed;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_tab_groups

namespace canonical_history {
// history: maxResults.
struct Args {
  std::uint16_t max_results = 100;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_history

namespace canonical_navigate {
// navigate: page, action, url.
struct Args {
  std::uint32_t page = 0;
  std::string action = "url";
  std::optional<std::string> url;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_navigate

namespace canonical_snapshot {
// snapshot: page, mode, depth. The advertised schema shows only page.
struct Args {
  std::uint32_t page = 0;
  std::string mode = "full";
  std::optional<double> depth;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_snapshot

namespace canonical_diff {
// diff: page.
struct Args {
  std::uint32_t page = 0;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_diff

namespace canonical_download {
// download: page, ref.
struct Args {
  std::uint32_t page = 0;
  std::string ref;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_download

namespace canonical_upload {
// upload: page, ref, file, files.
struct Args {
  std::uint32_t page = 0;
  std::string ref;
  std::optional<std::string> file;
  std::optional<std::vector<std::string>> files;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_upload

namespace canonical_read {
// read: page, format, selector, viewportOnly, includeLinks, includeImages.
struct Args {
  std::uint32_t page = 0;
  std::string format = "markdown";
  std::optional<std::string> selector;
  std::optional<bool> viewport_only;
  std::optional<bool> include_links;
  std::optional<bool> include_images;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_read

namespace canonical_grep {
// The default of `over`: search the page's visible text.
[[nodiscard]] std::string_view content();

// grep: page, pattern, over, limit.
struct Args {
  std::uint32_t page = 0;
  std::string pattern;
  std::string over{content()};
  std::optional<double> limit;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_grep

namespace canonical_screenshot {
// The value of screenshot's `size`: width, height; {} is a valid size.
struct Size {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  [[nodiscard]] static std::expected<Size, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Size&, const Size&) = default;
};

// screenshot: page, format, quality, size, fullPage, annotate, scale, clip,
// selector, saveTo. quality, clip and saveTo stay raw for the body to judge.
struct Args {
  // `size` is read as a record of its own (key, array position).
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 1> kNestedRecords{{{"size", 3}}};

  std::uint32_t page = 0;
  std::optional<std::string> format;
  std::optional<nlohmann::json> quality;
  std::optional<Size> size;
  std::optional<bool> full_page;
  std::optional<bool> annotate;
  std::optional<double> scale;
  std::optional<nlohmann::json> clip;
  std::optional<std::string> selector;
  std::optional<nlohmann::json> save_to;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_screenshot

namespace canonical_pdf {
// pdf: page, landscape, printBackground, preferCSSPageSize. The page id comes
// as decimal text here, unlike every other tool.
struct Args {
  std::string page;
  bool landscape = false;
  bool print_background = true;
  bool prefer_css_page_size = false;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_pdf

namespace canonical_wait {
// wait: page, for, value, timeout. value stays raw for the body to judge.
struct Args {
  std::uint32_t page = 0;
  std::string wait_for = "time";
  std::optional<nlohmann::json> value;
  std::optional<double> timeout;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_wait

namespace canonical_windows {
// windows: action (required, unlike tabs), windowId.
struct Args {
  std::string action;
  std::optional<std::int64_t> window_id;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_windows

namespace canonical_evaluate {
// evaluate: page, code, timeout.
struct Args {
  std::uint32_t page = 0;
  std::string code;
  std::optional<double> timeout;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace canonical_evaluate

namespace name_session {
// name_session: name.
struct Args {
  std::string name;

  [[nodiscard]] static std::expected<Args, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const Args&, const Args&) = default;
};
}  // namespace name_session

// run: code, timeout (milliseconds). The timeout's range is the run entry's
// check, not the reader's.
struct RunArgs {
  std::string code;
  double timeout = 30000;

  [[nodiscard]] static std::expected<RunArgs, ArgsRefusal> read(nlohmann::json args);
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

}  // namespace tovrin_mcp::tool
