#pragma once

// CDP event sequences for the HAR tests: the captures under fixtures/ (made
// by tests/e2e/har_capture.mjs from headless Chromium and the local test
// site) and hand-written ones in the same JSON Lines form. A first line
// {"attach": {"sessionId", "targetId"}} names the page session the recording
// attached itself; every other line is one event {"method", "params",
// "sessionId"?}.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json.hpp"
#include "har/assembler.hpp"
#include "har/recording.hpp"

namespace tovrin_mcp::har::test {

struct CapturedEvent {
  std::optional<std::string> session_id;
  std::string method;
  nlohmann::json params;
};

struct Capture {
  std::string session_id;  // of the attached page
  std::string target_id;
  std::vector<CapturedEvent> events;
};

[[nodiscard]] Capture parse_capture(std::string_view jsonl);
// fixtures/<name>.jsonl.
[[nodiscard]] Capture load_capture(std::string_view name);

// An assembler with the page session attached, as a recording starts one.
[[nodiscard]] Assembler attached_assembler(const Capture& capture, Filter filter = {}, bool websockets = true);

// Feeds the events in order, the k-th at now_ms = `start_ms` + k, and
// returns every Done they produced, in order.
[[nodiscard]] std::vector<Done> feed(Assembler& assembler, const std::vector<CapturedEvent>& events,
                                     std::uint64_t start_ms = 0);

// The same for one event written as JSON text.
[[nodiscard]] std::vector<Done> feed_one(Assembler& assembler, std::uint64_t now_ms, std::string_view event_json);

// The entries of the Done records with no body and nothing masked.
[[nodiscard]] std::vector<nlohmann::json> plain_entries(std::vector<Done> done);

// The entry's request URL with the capture's site origin cut off.
[[nodiscard]] std::string path_of(const nlohmann::json& entry);

// A recording with id `id` and a new spool in `dir`, made first when missing.
[[nodiscard]] std::shared_ptr<Recording> make_recording(const std::string& dir, std::string id = "har-3",
                                                        bool all = false);

// The whole content of a file ("" when it cannot be read).
[[nodiscard]] std::string file_text(const std::string& path);

}  // namespace tovrin_mcp::har::test
