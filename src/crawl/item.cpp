// A loaded page's record: the scripts it runs in an isolated world, the
// screenshot, and the record put together from them.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "crawl/document_charset.hpp"
#include "crawl/engine.hpp"
#include "domain/compact_json.hpp"
#include "domain/encoding.hpp"
#include "domain/json_text.hpp"
#include "domain/sha256.hpp"
#include "domain/timestamp.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;

const json& record_field(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string record_header(const engine::Headers& headers, std::string_view name) {
  const auto value = engine::header(headers, name);
  return value ? std::string(*value) : std::string();
}

// Sorted, each string moved into the array.
json sorted_array(std::vector<std::string> items) {
  std::ranges::sort(items);
  json out = json::array();
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(items.size());
  for (std::string& item : items) array.emplace_back(std::move(item));
  return out;
}

std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

json record_headers(const engine::Headers& headers, const Redactor& redactor) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    const std::string key = lower_ascii_copy(name);
    const bool secret = key == "cookie" || key == "set-cookie" || key == "authorization";
    std::string shown = secret ? std::string(kRedacted) : redactor.text(value);
    auto [at, added] = out.emplace(key, json());
    if (added) {
      *at = std::move(shown);
    } else {
      at->get_ref<std::string&>() += ", " + shown;
    }
  }
  return out;
}

// The screenshot file's path, or the failing step's text.
asio::awaitable<std::expected<std::string, std::string>> take_screenshot(Engine& engine, std::shared_ptr<Tab> tab) {
  const auto session = tab->session();
  if (!session) co_return std::unexpected(std::string("tab has no session"));
  auto metrics = co_await engine.session_command(*tab, "Page.getLayoutMetrics", json::object());
  if (!metrics) co_return std::unexpected(std::move(metrics.error()));
  const json& width = record_field(record_field(*metrics, "cssVisualViewport"), "clientWidth");
  if (!(width.is_number() ? width.get<double>() >= 1 : false)) {
    co_return std::unexpected(std::string("the crawl window has no viewport"));
  }
  const bool full = engine.config().output.screenshot == ScreenshotMode::Full;
  auto png = co_await engine.browser().capture(engine.scope(), session->id, std::move(*metrics), full);
  if (!png) co_return std::unexpected(std::move(png.error()));
  const std::filesystem::path dir = engine.output_dir() / kScreenshotsDir;
  if (auto made = private_dir(dir); !made) co_return std::unexpected(std::move(made.error()));
  const std::uint64_t number = engine.screenshot_count.fetch_add(1) + 1;
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.png", static_cast<unsigned long long>(number));
  const std::filesystem::path path = dir / name;
  if (auto written = write_atomic(path, *png); !written) co_return std::unexpected(std::move(written.error()));
  co_return path.string();
}

}  // namespace

namespace engine {

PageItem page_record(const Engine& engine, const Entry& entry, const Fetched& fetched, PageParts parts) {
  const CrawlConfig& config = engine.config();
  const Redactor& redactor = engine.redactor();
  const json& extraction = parts.extraction;

  // Links: the page's anchors, then its GET-form targets, each canonical
  // form once.
  static constexpr const char* kLists[] = {"links", "getForms"};
  std::size_t link_count = 0;
  for (const char* list : kLists) {
    if (const json& items = record_field(extraction, list); items.is_array()) link_count += items.size();
  }
  std::vector<std::string> links;
  std::vector<std::string> documents;
  std::vector<std::string> offers;
  // Views of the offers' strings, whose buffers never move: the vector has
  // room for every link from the start.
  offers.reserve(link_count);
  std::unordered_set<std::string_view> seen;
  seen.reserve(link_count);
  for (const char* list : kLists) {
    const json& items = record_field(extraction, list);
    if (!items.is_array()) continue;
    for (const json& item : items) {
      if (!item.is_string()) continue;
      auto canonical = rules::canonicalize(item.get_ref<const std::string&>(), engine.ignore_params());
      if (!canonical || seen.contains(*canonical)) continue;
      // Too long to be crawled: offered all the same, where the frontier
      // refuses it with a skip record, but no list of the record holds it.
      const auto verdict = canonical->size() > rules::kMaxUrlBytes
                               ? std::optional<std::string_view>("url_too_long")
                               : engine.rules().check_navigation(*canonical, "GET");
      if (!verdict) {
        links.push_back(redactor.url(*canonical));
      } else if (*verdict == "document_or_asset") {
        documents.push_back(redactor.url(*canonical));
      }
      seen.insert(offers.emplace_back(std::move(*canonical)));
    }
  }
  const bool ok = fetched.status >= 200 && fetched.status <= 299;
  const json& robots = record_field(extraction, "robots");
  if (!ok || !config.discovery.follow_links ||
      (config.obey_robots && robots.is_string() &&
       lower_ascii_copy(robots.get_ref<const std::string&>()).find("nofollow") != std::string::npos)) {
    offers.clear();
  }

  json record = json::object();
  record["attempts"] = static_cast<std::uint64_t>(entry.attempts) + 1;
  record["blocked_requests"] = json(fetched.blocked);
  record["body_error"] = fetched.body_error ? json(redactor.text(*fetched.body_error)) : json(nullptr);
  record["captured_at"] = std::move(parts.captured_at);
  record["content_type"] = record_header(fetched.headers, "content-type");
  record["data"] = std::move(parts.data);
  record["depth"] = entry.depth;
  record["documents"] = sorted_array(std::move(documents));
  record["elapsed_ms"] = parts.elapsed_ms;
  record["final_url"] = rules::bounded_url(redactor.url(fetched.url));
  json forms = record_field(extraction, "forms");
  redactor.json(forms);
  record["forms"] = std::move(forms);
  record["headers"] = config.output.headers ? record_headers(fetched.headers, redactor) : json(nullptr);
  record["html"] = std::move(parts.html);
  record["links"] = sorted_array(std::move(links));
  const json& canonical = record_field(extraction, "canonical");
  record["meta"] = json::object({{"canonical", canonical.is_string() ? json(rules::bounded_url(redactor.url(
                                                                             canonical.get_ref<const std::string&>())))
                                                                       : json(nullptr)},
                                 {"lang", record_field(extraction, "lang")},
                                 {"robots", robots}});
  record["ok"] = ok;
  record["referer"] = entry.referer ? json(rules::bounded_url(redactor.url(*entry.referer))) : json(nullptr);
  record["route_kind"] = rules::name_of(entry.kind);
  record["route_template"] = redactor.text(entry.route_template);
  record["screenshot"] = std::move(parts.screenshot);
  record["sha256"] = fetched.body ? json(domain::to_hex(domain::sha256(*fetched.body))) : json(nullptr);
  record["size"] = fetched.size;
  record["status"] = fetched.status;
  json scripts = json::array();
  if (const json& listed = record_field(extraction, "scripts"); listed.is_array()) {
    for (const json& script : listed) {
      if (script.is_string()) scripts.push_back(rules::bounded_url(redactor.url(script.get_ref<const std::string&>())));
    }
  }
  record["technology_evidence"] = json::object({{"generator", record_field(extraction, "generator")},
                                                {"powered_by", record_header(fetched.headers, "x-powered-by")},
                                                {"scripts", std::move(scripts)},
                                                {"server", record_header(fetched.headers, "server")}});
  record["text"] = std::move(parts.text);
  const json& title = record_field(extraction, "title");
  record["title"] = title.is_string() ? redactor.text(title.get_ref<const std::string&>()) : std::string();
  record["url"] = rules::bounded_url(redactor.url(entry.url));
  return PageItem{std::move(record), std::move(offers)};
}

std::uint64_t last_screenshot_number(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::uint64_t largest = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() != 10 || !name.ends_with(".png")) continue;
    std::uint64_t number = 0;
    bool digits = true;
    for (const char c : name.substr(0, 6)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) largest = std::max(largest, number);
  }
  ::closedir(listing);
  return largest;
}

}  // namespace engine

asio::awaitable<std::expected<engine::PageItem, std::string>> Engine::item(std::shared_ptr<Tab> tab,
                                                                          const Entry& entry,
                                                                          const engine::Fetched& fetched,
                                                                          Instant start) {
  const OutputConfig& output = config_.output;
  const auto content_type = engine::header(fetched.headers, "content-type");
  const bool html = engine::is_html(content_type);
  engine::PageParts parts;

  if (html) {
    // The extraction, the rendered HTML and the text come from one script
    // in one isolated world: the page is read once.
    const std::uint64_t limit = body_limit.load();
    std::optional<std::uint64_t> html_units;
    std::optional<std::uint64_t> text_units;
    if (output.html == HtmlMode::Rendered) html_units = engine::slice_units(output.max_html_bytes, limit);
    if (output.text) text_units = engine::slice_units(output.max_text_bytes, limit);
    auto value = co_await isolated_eval(tab, engine::record_script(config_.discovery.restrict_css,
                                                                   config_.discovery.follow_get_forms, html_units,
                                                                   text_units));
    if (!value) co_return std::unexpected(std::move(value.error()));
    if (const json& extraction = record_field(*value, "e"); extraction.is_string()) {
      auto read = domain::parse_page_json(extraction.get_ref<const std::string&>());
      if (!read) co_return std::unexpected("page extraction returned invalid JSON: " + read.error());
      parts.extraction = std::move(*read);
    }
    if (html_units) {
      parts.html = record_field(*value, "h").is_string() ? record_field(*value, "h") : json(nullptr);
      if (parts.html.is_string()) parts.html = redactor_.html(parts.html.get_ref<const std::string&>());
    }
    if (text_units) {
      parts.text = record_field(*value, "t").is_string() ? record_field(*value, "t") : json(nullptr);
      if (parts.text.is_string()) {
        parts.text = engine::truncate(redactor_.text(parts.text.get_ref<const std::string&>()), output.max_text_bytes);
      }
    }
  } else {
    parts.extraction = json::object(
        {{"links", json::array()}, {"getForms", json::array()}, {"forms", json::array()}, {"scripts", json::array()}});
  }

  if (output.html == HtmlMode::Source && html && fetched.body) {
    parts.html = engine::truncate(
        redactor_.html(decode_document(*fetched.body, content_type.value_or(std::string_view()))),
        output.max_html_bytes);
  }
  if (config_.extract) {
    auto value = co_await isolated_eval(tab, engine::extract_script(*config_.extract));
    if (value) {
      redactor_.json(*value);
      parts.data = std::move(*value);
    } else {
      parts.data = json::object({{"error", redactor_.text(value.error())}});
    }
  }
  if (output.screenshot != ScreenshotMode::None) {
    auto path = co_await take_screenshot(*this, tab);
    parts.screenshot = path ? json(std::move(*path)) : json::object({{"error", std::move(path.error())}});
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start);
  parts.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  parts.captured_at = domain::utc_timestamp_now();
  co_return engine::page_record(*this, entry, fetched, std::move(parts));
}

void Engine::record_page(const Entry& entry, const engine::PageItem& item) {
  std::string line = domain::compact_json(item.record);
  line += '\n';
  if (const std::error_code error = append_page(line)) {
    record_error(entry, "cannot write pages.jsonl: " + error.message());
    return;
  }
  const json& size = record_field(item.record, "size");
  const json& status = record_field(item.record, "status");
  with_state([&](Shared& state) {
    ++state.stats.responses;
    ++state.stats.items;
    if (size.is_number_unsigned()) state.stats.bytes += size.get<std::uint64_t>();
    state.stats.depth_max = std::max(state.stats.depth_max, entry.depth);
    ++state.stats.status[std::to_string(status.is_number_unsigned() ? status.get<std::uint64_t>() : 0)];
  });
  for (const std::string& link : item.offers) offer(link, entry.depth + 1, entry.url);
}

}  // namespace tovrin_mcp::crawl
