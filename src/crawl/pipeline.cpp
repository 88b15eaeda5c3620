/*
 * Turns a fetched page and its script results into a redacted record, then appends records to the
 * pages and skipped JSON-lines files. Every append runs under mutex_, together with the Scheduler
 * journal entries that make a resume consistent. A failed write halts the scheduler. Shared
 * statistics and recent errors are updated through scheduler_.with_state once a line is written.
 * Offered links go through the Scheduler, and refusals become skip lines.
 */
#include "crawl/pipeline.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "domain/compact_json.hpp"
#include "domain/debug_text.hpp"
#include "domain/encoding.hpp"
#include "domain/sha256.hpp"

namespace tovrin_mcp::crawl {

namespace {

using nlohmann::json;
using engine::record_field;

// An absent header becomes an empty string, so the record field always holds a string.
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

// Keys are lower-cased. Repeated names are joined with ", " in arrival order, and cookie,
// set-cookie and authorization values are replaced by kRedacted.
json record_headers(const engine::Headers& headers, const background::Redactor& redactor) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    const std::string key = lower_ascii_copy(name);
    const bool secret = key == "cookie" || key == "set-cookie" || key == "authorization";
    std::string shown = secret ? std::string(background::kRedacted) : redactor.text(value);
    auto [at, added] = out.emplace(key, json());
    if (added) {
      *at = std::move(shown);
    } else {
      at->get_ref<std::string&>() += ", " + shown;
    }
  }
  return out;
}

}  // namespace

namespace engine {

std::string_view tab_prefix(std::string_view target) {
  // Returns the first six bytes, or an empty view when the target is shorter or byte 6 is a UTF-8
  // continuation byte, so a character is never split.
  if (target.size() < 6) return {};
  if (target.size() > 6 && (static_cast<unsigned char>(target[6]) & 0xC0) == 0x80) return {};
  return target.substr(0, 6);
}

std::string debug_line(double seconds, std::string_view message) {
  char number[64];
  // The field is padded to nine characters with three decimals: 1.5 seconds becomes "    1.500".
  const int length = std::snprintf(number, sizeof number, "%9.3f", seconds);
  std::string line;
  line.reserve(static_cast<std::size_t>(std::max(length, 0)) + message.size() + 2);
  line.append(number, static_cast<std::size_t>(std::max(length, 0)));
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string debug_option(const std::optional<std::string>& text) {
  // Prints Some("...") with debug quoting, or None.
  return text ? "Some(" + domain::debug_quoted(*text) + ")" : std::string("None");
}

PageItem page_record(const JobContext& context, const Entry& entry, const Fetched& fetched, PageParts parts) {
  const CrawlConfig& config = context.config;
  const background::Redactor& redactor = context.redactor;
  const json& extraction = parts.extraction;

  // Links: the page's anchors, then its GET-form targets, each canonical
  // form once.
  static constexpr const char* kLists[] = {"links", "getForms"};
  // The first pass counts candidates so that offers can be reserved before any view into it is
  // stored.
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
      auto canonical = rules::canonicalize(item.get_ref<const std::string&>(), context.ignore_params);
      if (!canonical || seen.contains(*canonical)) continue;
      // Too long to be crawled: offered all the same, where the frontier
      // refuses it with a skip record, but no list of the record holds it.
      const auto verdict = canonical->size() > rules::kMaxUrlBytes
                               ? std::optional<std::string_view>("url_too_long")
                               : context.rules.check_navigation(*canonical, "GET");
      if (!verdict) {
        links.push_back(redactor.url(*canonical));
      } else if (*verdict == "document_or_asset") {
        documents.push_back(redactor.url(*canonical));
      }
      // The view refers to the string after it is moved into offers, not to the moved-from local.
      seen.insert(offers.emplace_back(std::move(*canonical)));
    }
  }
  const bool ok = fetched.status >= 200 && fetched.status <= 299;
  const json& robots = record_field(extraction, "robots");
  // Nothing is offered when the status is outside 200–299, when link following is off, or, under
  // obey_robots, when the robots meta contains "nofollow" in any case.
  if (!ok || !config.discovery.follow_links ||
      (config.obey_robots && robots.is_string() &&
       lower_ascii_copy(robots.get_ref<const std::string&>()).find("nofollow") != std::string::npos)) {
    offers.clear();
  }

  json record = json::object();
  // attempts is stored zero-based, so the first try records 1.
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
  // The forms are redacted in place on a copy, leaving the extraction untouched.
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
  // O_NOFOLLOW refuses a symlinked directory. An unreadable directory counts as having no
  // screenshots.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  std::uint64_t largest = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Only names of exactly "NNNNNN.png" count, for example "000042.png" giving 42; names
    // containing other characters are ignored.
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

std::expected<Pipeline::Files, std::string> Pipeline::open_files(const std::filesystem::path& dir) {
  auto pages = open_append(dir / kPagesFile, Records::Lines);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto skipped = open_append(dir / kSkippedFile, Records::Lines);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  // The debug file is left default-constructed rather than opened.
  return Files{std::move(*pages), std::move(*skipped), AppendFile()};
}

Pipeline::Pipeline(const JobContext& context, Scheduler& scheduler, Files files)
    : context_(context), scheduler_(scheduler), files_(std::move(files)) {}

void Pipeline::offer(std::string_view url, std::uint32_t depth, std::optional<std::string_view> referer) {
  auto refused = scheduler_.offer(url, depth, referer);
  if (!refused) return;
  // The URL is journalled as seen when the skip line is written or was already present, but not
  // when the write failed.
  if (write_skipped(std::move(refused->record)) != Skip::Failed && refused->seen) {
    scheduler_.journal_seen(*refused->seen);
  }
}

Pipeline::Skip Pipeline::write_skipped(json record) {
  const Fingerprint key = skip_key(record);
  std::error_code error;
  {
    const std::lock_guard lock(mutex_);
    // Keys are deduplicated by skip_key, so the same skip is written at most once per run or per
    // restored key set.
    if (skip_keys_.contains(key)) return Skip::Known;
    std::string line = domain::compact_json(record);
    line += '\n';
    error = files_.skipped.append(line);
    // Unwritten, the key stays free: the record is written when its URL
    // comes again.
    if (!error) skip_keys_.insert(key);
  }
  // The halt happens after the lock is released.
  if (error) {
    scheduler_.halt("cannot write " + (context_.output_dir() / kSkippedFile).string() + ": " + error.message());
    return Skip::Failed;
  }
  const auto reason = record.find("reason");
  if (reason != record.end() && reason->is_string()) {
    // Counts per reason, and only for records that were actually written.
    scheduler_.with_state([&](Shared& state) { ++state.stats.skipped[reason->get<std::string>()]; });
  }
  return Skip::Written;
}

void Pipeline::add_recent_error(std::string text) {
  scheduler_.with_state([&](Shared& state) {
    state.recent_errors.push_back(std::move(text));
    while (state.recent_errors.size() > kRecentErrors) state.recent_errors.pop_front();
  });
}

void Pipeline::record_error(const Entry& entry, std::string_view error) {
  const background::Redactor& redactor = context_.redactor;
  std::string redacted = rules::bounded_text(redactor.text(error), kErrorTextBytes);
  std::string url = rules::bounded_url(redactor.url(entry.url));
  json record = json::object();
  record["attempts"] = static_cast<std::uint64_t>(entry.attempts) + 1;
  record["error"] = redacted;
  record["kind"] = "page";
  record["reason"] = "error";
  record["url"] = url;
  // Counted as its skip line is written: a page whose line could not be
  // written is done again by a resume, and one whose line a run before a
  // resume wrote was counted then (a resume counts the journal's lines).
  if (write_skipped(std::move(record)) != Skip::Written) return;
  scheduler_.with_state([](Shared& state) { ++state.stats.errors; });
  add_recent_error(url + ": " + redacted);
}

void Pipeline::sitemap_not_read(std::string_view url, std::string_view why) {
  const background::Redactor& redactor = context_.redactor;
  std::string text = rules::bounded_url(redactor.url(url)) + ": sitemap not read: " +
                     rules::bounded_text(redactor.text(why), kErrorTextBytes);
  trace({text});
  add_recent_error(std::move(text));
}

std::uint64_t Pipeline::pages_size() const {
  const std::lock_guard lock(mutex_);
  return files_.pages.size();
}

void Pipeline::restore_skip_keys(FingerprintSet keys) {
  const std::lock_guard lock(mutex_);
  skip_keys_ = std::move(keys);
}

void Pipeline::trace(std::initializer_list<std::string_view> parts) const {
  // Nothing is formatted unless tracing is on.
  if (!tracing()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(context_.clock->now() - context_.started);
  // The seconds are split into whole and fractional parts before conversion, so large nanosecond
  // counts keep their sub-second digits.
  const double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                         static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  std::string message;
  for (const std::string_view part : parts) message += part;
  const std::string line = engine::debug_line(seconds, context_.redactor.text(message));
  const std::lock_guard lock(mutex_);
  (void)files_.debug.append(line);
}

bool Pipeline::record_page(std::uint64_t sequence, const Entry& entry, const engine::PageItem& item) {
  // Links are offered before the page line is written, and a halt raised while offering them stops
  // the write.
  for (const std::string& link : item.offers) offer(link, entry.depth + 1, entry.url);
  if (scheduler_.halted()) return false;
  std::string line = domain::compact_json(item.record);
  line += '\n';
  const json& size = record_field(item.record, "size");
  const json& status = record_field(item.record, "status");
  // Non-unsigned values count as 0.
  const std::uint64_t bytes = size.is_number_unsigned() ? size.get<std::uint64_t>() : 0;
  const std::uint64_t code = status.is_number_unsigned() ? status.get<std::uint64_t>() : 0;
  std::error_code error;
  {
    const std::lock_guard lock(mutex_);
    // The mark first: a crash after the append finds the record marked, and
    // one before it finds no record where the mark points.
    if (!scheduler_.journal_record(PageMark{sequence, files_.pages.size(), line.size(), entry.depth, code, bytes})) {
      return false;
    }
    error = files_.pages.append(line);
  }
  if (error) {
    scheduler_.halt("cannot write " + (context_.output_dir() / kPagesFile).string() + ": " + error.message());
    return false;
  }
  // Statistics are updated only after a successful append; depth_max keeps the deepest page.
  scheduler_.with_state([&](Shared& state) {
    ++state.stats.responses;
    ++state.stats.items;
    state.stats.bytes += bytes;
    state.stats.depth_max = std::max(state.stats.depth_max, entry.depth);
    ++state.stats.status[std::to_string(code)];
  });
  return true;
}

std::expected<std::string, std::string> Pipeline::write_screenshot(std::string_view png) {
  // fetch_add makes each call take its own number. The first call after a count of 0 gives 1,
  // written as "000001.png".
  const std::uint64_t number = screenshot_count.fetch_add(1) + 1;
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.png", static_cast<unsigned long long>(number));
  auto written = write_atomic_below(context_.output_dir(), kScreenshotsDir, name, png);
  // A failed screenshot write halts the whole crawl as well as returning the error.
  if (!written) {
    scheduler_.halt(written.error());
    return std::unexpected(std::move(written.error()));
  }
  return written->string();
}

}  // namespace tovrin_mcp::crawl
