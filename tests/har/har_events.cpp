/*
 * Turns recorded browser-protocol captures into test input and gives HAR tests small shared
 * helpers. parse_capture reads JSONL text: an "attach" line sets the root session and target, and
 * every other line becomes a CapturedEvent. attached_assembler, feed and feed_one pass those into
 * an Assembler with a millisecond clock, and plain_entries turns the resulting Done values into
 * entries. The remaining helpers make a Recording in a directory, read a file's bytes, and take
 * the path part of an entry's URL.
 */
#include "har_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tovrin_mcp::har::test {

using nlohmann::json;

namespace {

// A non-string sessionId is treated as absent, a missing method becomes empty, and missing params
// keep their default value.
CapturedEvent event_of(json line) {
  CapturedEvent event;
  if (const auto session = line.find("sessionId"); session != line.end() && session->is_string()) {
    event.session_id = session->get<std::string>();
  }
  event.method = line.value("method", std::string());
  if (const auto params = line.find("params"); params != line.end()) event.params = std::move(*params);
  return event;
}

}  // namespace

Capture parse_capture(std::string_view jsonl) {
  Capture capture;
  std::istringstream lines{std::string(jsonl)};
  std::string line;
  while (std::getline(lines, line)) {
    // Lines made only of spaces, tabs or carriage returns are skipped; any other malformed line
    // throws from json::parse.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json value = json::parse(line);
    if (const auto attach = value.find("attach"); attach != value.end()) {
      // A later attach line overwrites an earlier one.
      capture.session_id = attach->at("sessionId").get<std::string>();
      capture.target_id = attach->at("targetId").get<std::string>();
      continue;
    }
    capture.events.push_back(event_of(std::move(value)));
  }
  return capture;
}

Capture load_capture(std::string_view name) {
  // The fixtures directory comes from the build as a macro.
  const std::string path = std::string(TOVRIN_HAR_FIXTURES_DIR) + "/" + std::string(name) + ".jsonl";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_capture(text.str());
}

Assembler attached_assembler(const Capture& capture, Filter filter, bool websockets) {
  Assembler assembler(std::move(filter), websockets);
  // A capture with no attach line leaves the assembler with no root attached.
  if (!capture.session_id.empty()) assembler.attach_root(capture.session_id, capture.target_id);
  return assembler;
}

std::vector<Done> feed(Assembler& assembler, const std::vector<CapturedEvent>& events, std::uint64_t start_ms) {
  std::vector<Done> out;
  // The clock starts at start_ms and advances by one per event, so event i is seen at start_ms +
  // i.
  std::uint64_t now = start_ms;
  for (const CapturedEvent& event : events) {
    auto session = event.session_id ? std::optional<std::string_view>(*event.session_id) : std::nullopt;
    for (Done& done : assembler.event(now++, session, event.method, event.params)) out.push_back(std::move(done));
  }
  return out;
}

std::vector<Done> feed_one(Assembler& assembler, std::uint64_t now_ms, std::string_view event_json) {
  CapturedEvent event = event_of(json::parse(event_json));
  auto session = event.session_id ? std::optional<std::string_view>(*event.session_id) : std::nullopt;
  return assembler.event(now_ms, session, event.method, std::move(event.params));
}

std::vector<json> plain_entries(std::vector<Done> done) {
  std::vector<json> entries;
  // Each entry is built with no body and a default Sanitizer.
  for (Done& one : done) entries.push_back(std::move(one).into_entry(BodyOutcome::none(), Sanitizer{}));
  return entries;
}

std::string path_of(const json& entry) {
  std::string url = entry.at("request").at("url").get<std::string>();
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? std::string("/") : url.substr(path);
}

std::shared_ptr<Recording> make_recording(const std::string& dir, std::string id, bool all) {
  // An existing directory is not an error here; a failed create returns nullptr after recording a
  // non-fatal failure.
  std::filesystem::create_directories(dir);
  auto made = Recording::create(RecordingSetup{.id = std::move(id), .name = "run-a", .dir = dir, .all = all});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return made ? *made : nullptr;
}

std::string file_text(const std::string& path) {
  // A file that cannot be opened yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tovrin_mcp::har::test
