#include "crawl/journal.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <variant>

#include "domain/compact_json.hpp"
#include "domain/record_reader.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace {

namespace record = domain::record;
using nlohmann::json;

constexpr auto kRequired = record::Presence::Required;

record::Result<std::map<std::string, std::uint64_t>> read_counts(const json& value, record::Context& context) {
  return record::read_map<std::uint64_t, record::read_u64>(value, context);
}

constexpr record::Field kStatsFields[] = {
    {"requests", kRequired, record::assign<&Stats::requests, record::read_u64>},
    {"responses", kRequired, record::assign<&Stats::responses, record::read_u64>},
    {"items", kRequired, record::assign<&Stats::items, record::read_u64>},
    {"retries", kRequired, record::assign<&Stats::retries, record::read_u64>},
    {"errors", kRequired, record::assign<&Stats::errors, record::read_u64>},
    {"blockedRequests", kRequired, record::assign<&Stats::blocked_requests, record::read_u64>},
    {"duplicates", kRequired, record::assign<&Stats::duplicates, record::read_u64>},
    {"robotsDisallowed", kRequired, record::assign<&Stats::robots_disallowed, record::read_u64>},
    {"robotsFetched", kRequired, record::assign<&Stats::robots_fetched, record::read_u64>},
    {"sitemapsFetched", kRequired, record::assign<&Stats::sitemaps_fetched, record::read_u64>},
    {"bytes", kRequired, record::assign<&Stats::bytes, record::read_u64>},
    {"depthMax", kRequired, record::assign<&Stats::depth_max, record::read_u32>},
    {"status", kRequired, record::assign<&Stats::status, read_counts>},
    {"skipped", kRequired, record::assign<&Stats::skipped, read_counts>},
};
constexpr record::Table kStats{"Stats", kStatsFields, record::UnknownKeys::Ignore};

constexpr record::Field kSavedStateFields[] = {
    {"version", kRequired, record::assign<&SavedState::version, record::read_u32>},
    {"digest", kRequired, record::assign<&SavedState::digest, record::read_string>},
    {"budget", kRequired, record::assign<&SavedState::budget, rules::read_budget_state>},
    {"stats", kRequired, record::assign<&SavedState::stats, record::read_nested<Stats, kStats>>},
    {"sequence", record::Presence::Defaulted, record::assign<&SavedState::sequence, record::read_u64>},
};
constexpr record::Table kSavedState{"SavedState", kSavedStateFields, record::UnknownKeys::Ignore};

// A queue line as read: the entry's fields plus its number.
struct QueueRecord {
  std::uint64_t seq = 0;
  std::string url;
  std::uint32_t depth = 0;
  std::optional<std::string> referer;
  rules::RouteKind kind = rules::RouteKind::List;
  std::string route_template;
  std::uint32_t attempts = 0;
};

constexpr record::Field kQueueFields[] = {
    {"seq", kRequired, record::assign<&QueueRecord::seq, record::read_u64>},
    {"url", kRequired, record::assign<&QueueRecord::url, record::read_string>},
    {"depth", kRequired, record::assign<&QueueRecord::depth, record::read_u32>},
    {"referer", record::Presence::Optional, record::assign<&QueueRecord::referer, record::read_string>},
    {"kind", kRequired, record::assign<&QueueRecord::kind, rules::read_route_kind>},
    {"template", kRequired, record::assign<&QueueRecord::route_template, record::read_string>},
    {"attempts", record::Presence::Defaulted, record::assign<&QueueRecord::attempts, record::read_u32>},
};
constexpr record::Table kQueueLine{"QueueLine", kQueueFields, record::UnknownKeys::Ignore};

void append_number(std::string& out, std::string_view key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void append_counts(std::string& out, std::string_view key, const std::map<std::string, std::uint64_t>& counts) {
  out += '"';
  out += key;
  out += "\":{";
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out += ',';
    first = false;
    domain::append_json_string(name, out);
    out += ':';
    out += std::to_string(count);
  }
  out += '}';
}

json counts_json(const std::map<std::string, std::uint64_t>& counts) {
  json out = json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out;
}

// The queue line as this file writes it, read without a JSON value; nothing
// for any other spelling (escapes, spaces, other key orders), which the
// general reader then takes.
class QueueLineScanner {
 public:
  explicit QueueLineScanner(std::string_view line) : rest_(line) {}

  std::optional<QueueLine> scan() {
    QueueLine out;
    Entry& entry = out.entry;
    std::string_view url;
    std::string_view kind;
    std::string_view route_template;
    std::optional<std::string_view> referer;
    std::uint64_t depth = 0;
    std::uint64_t attempts = 0;
    if (!literal("{\"seq\":") || !number(out.sequence) || !literal(",\"url\":") || !string(url) ||
        !literal(",\"depth\":") || !number(depth) || !literal(",\"referer\":")) {
      return std::nullopt;
    }
    if (!literal("null")) {
      std::string_view text;
      if (!string(text)) return std::nullopt;
      referer = text;
    }
    if (!literal(",\"kind\":") || !string(kind) || !literal(",\"template\":") || !string(route_template) ||
        !literal(",\"attempts\":") || !number(attempts) || !literal("}") || !rest_.empty()) {
      return std::nullopt;
    }
    const auto parsed_kind = rules::parse_route_kind(kind);
    if (!parsed_kind || depth > UINT32_MAX || attempts > UINT32_MAX) return std::nullopt;
    entry.url.assign(url);
    entry.depth = static_cast<std::uint32_t>(depth);
    if (referer) entry.referer.emplace(*referer);
    entry.kind = *parsed_kind;
    entry.route_template.assign(route_template);
    entry.attempts = static_cast<std::uint32_t>(attempts);
    return out;
  }

 private:
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // Digits without a leading zero (but "0"), no overflow.
  bool number(std::uint64_t& value) {
    std::size_t i = 0;
    value = 0;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
      const auto digit = static_cast<std::uint64_t>(rest_[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++i;
    }
    if (i == 0 || (i > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(i);
    return true;
  }

  // A string without escapes or control characters, valid UTF-8.
  bool string(std::string_view& text) {
    if (rest_.empty() || rest_[0] != '"') return false;
    std::size_t i = 1;
    while (i < rest_.size()) {
      const auto c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ++i;
    }
    if (i == rest_.size()) return false;
    text = rest_.substr(1, i - 1);
    if (!domain::valid_utf8(text)) return false;
    rest_.remove_prefix(i + 1);
    return true;
  }

  std::string_view rest_;
};

std::optional<QueueLine> read_queue_line(std::string_view line) {
  auto parsed = record::parse_noting_repeats(line);
  if (!parsed) return std::nullopt;
  record::Context context(parsed->repeated);
  auto read = record::read_record<QueueRecord>(parsed->value, kQueueLine, context);
  if (!read) return std::nullopt;
  QueueLine out;
  out.sequence = read->seq;
  out.entry = Entry{std::move(read->url),  read->depth,
                    std::move(read->referer), read->kind,
                    std::move(read->route_template), read->attempts};
  return out;
}

std::optional<std::uint64_t> u64_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// A mark line of done.jsonl: one page record's, or an earlier crawler's
// records'.
using Mark = std::variant<PageMark, EarlierRecords>;

// What a done line that is not a number says.
struct DoneNote {
  std::optional<std::pair<std::uint64_t, std::string>> dropped;  // number and reason
  std::optional<Mark> mark;
};

std::optional<DoneNote> read_done_note(std::string_view line) {
  if (!line.starts_with('{')) return std::nullopt;
  const json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto sequence = u64_member(value, "seq");
  if (const auto dropped = value.find("dropped"); dropped != value.end()) {
    if (!sequence || !dropped->is_string()) return std::nullopt;
    return DoneNote{std::pair(*sequence, dropped->get<std::string>()), std::nullopt};
  }
  const auto offset = u64_member(value, "page");
  const auto length = u64_member(value, "length");
  const auto bytes = u64_member(value, "bytes");
  if (!offset || !length || !bytes) return std::nullopt;
  if (sequence) {
    const auto depth = u64_member(value, "depth");
    const auto status = u64_member(value, "status");
    if (!depth || *depth > UINT32_MAX || !status) return std::nullopt;
    return DoneNote{std::nullopt,
                    PageMark{*sequence, *offset, *length, static_cast<std::uint32_t>(*depth), *status, *bytes}};
  }
  const auto records = u64_member(value, "records");
  const auto depth_max = u64_member(value, "depthMax");
  const auto status = value.find("status");
  if (!records || !depth_max || *depth_max > UINT32_MAX || status == value.end() || !status->is_object()) {
    return std::nullopt;
  }
  EarlierRecords earlier{*offset, *length, *records, *bytes, static_cast<std::uint32_t>(*depth_max), {}};
  for (const auto& [code, count] : status->items()) {
    if (!count.is_number_unsigned()) return std::nullopt;
    earlier.status.emplace(code, count.get<std::uint64_t>());
  }
  return DoneNote{std::nullopt, std::move(earlier)};
}

}  // namespace

void Stats::append_json(std::string& out) const {
  out += '{';
  append_number(out, "requests", requests);
  out += ',';
  append_number(out, "responses", responses);
  out += ',';
  append_number(out, "items", items);
  out += ',';
  append_number(out, "retries", retries);
  out += ',';
  append_number(out, "errors", errors);
  out += ',';
  append_number(out, "blockedRequests", blocked_requests);
  out += ',';
  append_number(out, "duplicates", duplicates);
  out += ',';
  append_number(out, "robotsDisallowed", robots_disallowed);
  out += ',';
  append_number(out, "robotsFetched", robots_fetched);
  out += ',';
  append_number(out, "sitemapsFetched", sitemaps_fetched);
  out += ',';
  append_number(out, "bytes", bytes);
  out += ',';
  append_number(out, "depthMax", depth_max);
  out += ',';
  append_counts(out, "status", status);
  out += ',';
  append_counts(out, "skipped", skipped);
  out += '}';
}

json Stats::to_json() const {
  return json::object({{"requests", requests},
                       {"responses", responses},
                       {"items", items},
                       {"retries", retries},
                       {"errors", errors},
                       {"blockedRequests", blocked_requests},
                       {"duplicates", duplicates},
                       {"robotsDisallowed", robots_disallowed},
                       {"robotsFetched", robots_fetched},
                       {"sitemapsFetched", sitemaps_fetched},
                       {"bytes", bytes},
                       {"depthMax", depth_max},
                       {"status", counts_json(status)},
                       {"skipped", counts_json(skipped)}});
}

std::string write_saved_state(const SavedState& state) {
  std::string out = "{";
  append_number(out, "version", state.version);
  out += ",\"digest\":";
  domain::append_json_string(state.digest, out);
  out += ",\"budget\":";
  state.budget.append_json(out);
  out += ",\"stats\":";
  state.stats.append_json(out);
  out += ',';
  append_number(out, "sequence", state.sequence);
  if (state.seeded) out += *state.seeded ? ",\"seeded\":true" : ",\"seeded\":false";
  out += '}';
  return out;
}

std::expected<SavedState, std::string> read_saved_state(std::string_view text) {
  auto parsed = record::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  record::Context context(parsed->repeated);
  auto state = record::read_record<SavedState>(parsed->value, kSavedState, context);
  // Read apart from the table: the array form and its texts stay those of
  // the five members every reader of the file knows.
  if (state && parsed->value.is_object()) {
    if (const auto seeded = parsed->value.find("seeded"); seeded != parsed->value.end()) {
      auto read = record::read_bool(*seeded, context);
      if (!read) return std::unexpected(std::move(read.error()));
      state->seeded = *read;
    }
  }
  return state;
}

void append_queue_line(std::string& out, std::uint64_t sequence, const Entry& entry) {
  out += "{\"seq\":";
  out += std::to_string(sequence);
  out += ",\"url\":";
  domain::append_json_string(entry.url, out);
  out += ",\"depth\":";
  out += std::to_string(entry.depth);
  out += ",\"referer\":";
  if (entry.referer) {
    domain::append_json_string(*entry.referer, out);
  } else {
    out += "null";
  }
  out += ",\"kind\":\"";
  out += rules::name_of(entry.kind);
  out += "\",\"template\":";
  domain::append_json_string(entry.route_template, out);
  out += ",\"attempts\":";
  out += std::to_string(entry.attempts);
  out += "}\n";
}

std::optional<QueueLine> parse_queue_line(std::string_view line) {
  if (auto scanned = QueueLineScanner(line).scan()) return scanned;
  return read_queue_line(line);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::string_view digits = domain::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void append_dropped_lines(std::string& out, std::uint64_t sequence, std::string_view reason) {
  const std::string number = std::to_string(sequence);
  out += number;
  out += "\n{\"seq\":";
  out += number;
  out += ",\"dropped\":";
  domain::append_json_string(reason, out);
  out += "}\n";
}

void append_page_mark(std::string& out, const PageMark& mark) {
  out += '{';
  append_number(out, "seq", mark.sequence);
  out += ',';
  append_number(out, "page", mark.offset);
  out += ',';
  append_number(out, "length", mark.length);
  out += ',';
  append_number(out, "depth", mark.depth);
  out += ',';
  append_number(out, "status", mark.status);
  out += ',';
  append_number(out, "bytes", mark.bytes);
  out += "}\n";
}

void append_earlier_records(std::string& out, const EarlierRecords& records) {
  out += '{';
  append_number(out, "page", records.offset);
  out += ',';
  append_number(out, "length", records.length);
  out += ',';
  append_number(out, "records", records.records);
  out += ',';
  append_number(out, "bytes", records.bytes);
  out += ',';
  append_number(out, "depthMax", records.depth_max);
  out += ',';
  append_counts(out, "status", records.status);
  out += "}\n";
}

void count_marked(Stats& records, const PageMark& mark) {
  ++records.responses;
  ++records.items;
  records.bytes += mark.bytes;
  records.depth_max = std::max(records.depth_max, mark.depth);
  ++records.status[std::to_string(mark.status)];
}

void count_marked(Stats& records, const EarlierRecords& earlier) {
  records.responses += earlier.records;
  records.items += earlier.records;
  records.bytes += earlier.bytes;
  records.depth_max = std::max(records.depth_max, earlier.depth_max);
  for (const auto& [code, count] : earlier.status) records.status[code] += count;
}

Fingerprint skip_key(const json& record) {
  static const json kNull;
  const auto member = [&](const char* key) -> const json& {
    if (!record.is_object()) return kNull;
    const auto found = record.find(key);
    return found == record.end() ? kNull : *found;
  };
  std::string text;
  domain::append_compact_json(member("url"), text);
  text += '|';
  domain::append_compact_json(member("reason"), text);
  return fingerprint(text);
}

Replay replay_journals(std::string_view queue, std::string_view done, std::string_view seen,
                       std::string_view skipped, std::uint64_t pages_size) {
  Replay out;

  // Queue lines by number; of two lines with one number the later counts.
  std::vector<QueueLine> lines;
  out.seen.reserve(seen.size() / 16);
  for_each_line(queue, [&](std::string_view text) {
    auto line = parse_queue_line(text);
    if (!line) return;
    out.largest_number = std::max(out.largest_number, line->sequence);
    // A kill between the queue line and the seen record loses no URL. The
    // first line of a URL is its admission.
    if (out.seen.insert(fingerprint(line->entry.url))) {
      rules::count_admission(out.admitted, line->entry.route_template, line->entry.kind);
    }
    lines.push_back(std::move(*line));
  });
  std::stable_sort(lines.begin(), lines.end(),
                   [](const QueueLine& a, const QueueLine& b) { return a.sequence < b.sequence; });

  std::vector<std::uint64_t> finished;
  std::vector<std::pair<std::uint64_t, bool>> drops;  // number, robots.txt's
  std::vector<Mark> marks;
  for_each_line(done, [&](std::string_view text) {
    if (const auto number = parse_done_line(text)) {
      out.largest_number = std::max(out.largest_number, *number);
      finished.push_back(*number);
      return;
    }
    auto note = read_done_note(text);
    if (!note) return;
    if (note->dropped) {
      out.largest_number = std::max(out.largest_number, note->dropped->first);
      finished.push_back(note->dropped->first);
      drops.emplace_back(note->dropped->first, note->dropped->second == "robots_txt");
    } else if (note->mark) {
      if (const auto* page = std::get_if<PageMark>(&*note->mark)) {
        out.largest_number = std::max(out.largest_number, page->sequence);
      }
      marks.push_back(std::move(*note->mark));
    }
  });
  std::ranges::sort(drops);
  const auto [first_repeat, drops_end] = std::ranges::unique(drops, {}, &std::pair<std::uint64_t, bool>::first);
  drops.erase(first_repeat, drops_end);
  out.dropped = drops.size();
  out.robots_dropped = static_cast<std::uint64_t>(std::ranges::count_if(drops, [](const auto& d) { return d.second; }));

  // The marks whose record is there: the last one of each place, inside the
  // file.
  {
    std::map<std::uint64_t, const Mark*> by_place;
    for (const auto& mark : marks) {
      by_place[std::visit([](const auto& m) { return m.offset; }, mark)] = &mark;
    }
    out.marked_from_start = pages_size == 0;
    for (const auto& [offset, mark] : by_place) {
      const std::uint64_t length = std::visit([](const auto& m) { return m.length; }, *mark);
      if (length == 0 || length > pages_size || offset > pages_size - length) continue;
      if (offset == 0) out.marked_from_start = true;
      if (const auto* page = std::get_if<PageMark>(mark)) finished.push_back(page->sequence);
      std::visit([&](const auto& m) { count_marked(out.records, m); }, *mark);
    }
  }
  std::sort(finished.begin(), finished.end());

  // Pending: the last line of each number that has no done line.
  std::vector<QueueLine> pending;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && lines[i + 1].sequence == lines[i].sequence) continue;
    if (std::binary_search(finished.begin(), finished.end(), lines[i].sequence)) continue;
    pending.push_back(std::move(lines[i]));
  }
  // Of the pending entries of one URL (a retry queued again but the old
  // number never released) only the newest stays.
  std::vector<bool> keep(pending.size(), false);
  {
    std::unordered_map<std::string_view, std::size_t> newest;
    newest.reserve(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) newest[pending[i].entry.url] = i;
    for (const auto& [url, index] : newest) keep[index] = true;
  }
  out.pending.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (keep[i]) out.pending.push_back(std::move(pending[i]));
  }

  for (std::size_t at = 0; at + 16 <= seen.size(); at += 16) {
    Fingerprint record;
    std::memcpy(record.data(), seen.data() + at, record.size());
    out.seen.insert(record);
  }

  for_each_line(skipped, [&](std::string_view text) {
    json record = json::parse(text, nullptr, false);
    if (record.is_discarded() || !out.skip_keys.insert(skip_key(record))) return;
    if (!record.is_object()) return;
    if (const auto reason = record.find("reason"); reason != record.end() && reason->is_string()) {
      ++out.skipped[reason->get<std::string>()];
    }
  });
  return out;
}

std::optional<EarlierRecords> earlier_records(const Replay& replay, const SavedState& saved,
                                              std::uint64_t pages_size) {
  if (replay.marked_from_start || pages_size == 0) return std::nullopt;
  return EarlierRecords{0, pages_size, saved.stats.responses, saved.stats.bytes, saved.stats.depth_max,
                        saved.stats.status};
}

void take_journal_counts(SavedState& saved, const Replay& replay) {
  rules::BudgetState& budget = saved.budget;
  // Every admission counted its kind; what the URLs admitted by then lack
  // in "accepted" went back in drops.
  std::uint64_t admitted_then = 0;
  for (const auto& [kind, count] : budget.kinds) admitted_then += count;
  const std::uint64_t dropped_then = admitted_then > budget.accepted ? admitted_then - budget.accepted : 0;
  const std::uint64_t dropped = std::max(replay.dropped, dropped_then);
  budget = replay.admitted;
  budget.accepted -= std::min(dropped, budget.accepted);

  Stats& stats = saved.stats;
  const Stats& records = replay.records;
  stats.responses = records.responses;
  stats.items = records.items;
  stats.bytes = records.bytes;
  stats.depth_max = records.depth_max;
  stats.status = records.status;
  stats.skipped = replay.skipped;
  if (const auto errors = replay.skipped.find("error"); errors != replay.skipped.end()) {
    stats.errors = std::max(stats.errors, errors->second);
  }
  stats.robots_disallowed = std::max(stats.robots_disallowed, replay.robots_dropped);
  stats.requests = std::max(stats.requests, records.responses);
}

}  // namespace tovrin_mcp::crawl
