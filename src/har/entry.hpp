#pragma once

// One HAR 1.2 entry from one request hop: build_entry turns an ended Hop of
// the assembler, with the ExtraInfo records paired with it, into the entry
// and the Done record that carries it out of the assembler; whoever records
// then decides about the response body and calls Done::into_entry, which adds
// the body and masks what the recording's Sanitizer names. Everything here is
// a pure function of its arguments: no browser, no lock.
//
// Entries follow HAR 1.2 with custom members starting with "_", and one
// object "_tovrin" for the recorder's own remarks (incomplete, bodySkipped,
// bodyError, blockedReason, webSocketMessagesDropped). Objects are JSON maps,
// written in byte order of their keys; numbers keep their kind (the timings
// are floats, sizes integers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json.hpp"
#include "har/options.hpp"

namespace tovrin_mcp::har {

struct WebSocketLog {
  nlohmann::json messages = nlohmann::json::array();  // {"data", "opcode", "time", "type"} objects
  std::uint64_t bytes = 0;    // of the recorded frames' payloads
  std::uint64_t dropped = 0;  // frames past the bounds, only counted
};

// One request hop: a request, or one step of its redirect chain. Times are
// CDP monotonic seconds (`timestamp`, `end_timestamp`) or wall seconds since
// the Unix epoch (`wall_time`).
struct Hop {
  std::optional<double> encoded_data_length;
  std::optional<double> end_timestamp;
  std::string request_id;
  std::string resource_type = "Other";
  std::optional<std::string> page_ref;
  std::optional<std::string> error_text;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> redirect_url;  // the URL that replaced this hop
  std::optional<WebSocketLog> websocket;
  std::optional<std::string> body_session;  // where "Network.loadingFinished" arrived
  nlohmann::json request;                   // CDP Request
  nlohmann::json initiator;                 // CDP Initiator, or null
  std::optional<nlohmann::json> response;   // CDP Response
  std::uint64_t index = 0;                  // hop number within the request id
  double wall_time = 0.0;
  double timestamp = 0.0;
  std::uint64_t data_length = 0;  // sum of "Network.dataReceived" lengths
  bool has_extra_info = false;
  bool from_cache = false;
  bool canceled = false;
  bool finished = false;  // ended: finished, failed, closed or redirected
};

// What became of a response body.
struct BodyOutcome {
  enum class Kind : std::uint8_t { None, Text, Base64, Skipped, Failed };
  Kind kind = Kind::None;
  std::string text;  // the body, its base64 text, the skip reason or the failure

  [[nodiscard]] static BodyOutcome none() { return {}; }
  [[nodiscard]] static BodyOutcome body_text(std::string body) { return {Kind::Text, std::move(body)}; }
  [[nodiscard]] static BodyOutcome base64(std::string body) { return {Kind::Base64, std::move(body)}; }
  [[nodiscard]] static BodyOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  [[nodiscard]] static BodyOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
};

// A built entry on its way to the spool.
struct Done {
  std::string request_id;
  std::string mime_type;                    // of the response content
  std::optional<std::string> body_session;  // only for a hop that finished normally
  nlohmann::json entry;
  std::uint64_t size = 0;   // expected body bytes: the data received, else the transfer size
  double started_ms = 0.0;  // wall-clock start in ms since the epoch: the spool's sort key

  // The final entry: the body outcome added, then headers, cookies, URLs,
  // form bodies and literal secrets masked as `sanitizer` says.
  [[nodiscard]] nlohmann::json into_entry(BodyOutcome body, const Sanitizer& sanitizer) &&;
};

// The entry of an ended hop; the extra infos are the params of the
// "Network.requestWillBeSentExtraInfo" and "Network.responseReceivedExtraInfo"
// paired with it (null when none came).
[[nodiscard]] Done build_entry(Hop hop, const nlohmann::json* request_extra, const nlohmann::json* response_extra);

// The bytes a fetched body stands for: its decoded length for base64 (3
// per 4 characters, less the "=" padding of the last group), its length
// otherwise.
[[nodiscard]] std::uint64_t decoded_body_bytes(std::string_view body, bool base64);

// Whether a MIME type counts as text for the "text" body mode: "text/..."
// or a type naming json, javascript, ecmascript, xml, css, svg,
// x-www-form-urlencoded or graphql (any letter case).
[[nodiscard]] bool is_text_mime(std::string_view mime);

// A CDP headers object as HAR headers, by name in byte order; a value with
// line feeds gives one header per line, and a value that is not a string
// its JSON text.
[[nodiscard]] nlohmann::json header_list(const nlohmann::json& headers);

// The headers of an ExtraInfo record: its "orderedHeaders" as they are, else
// its "headers" object; nothing without either.
[[nodiscard]] std::optional<nlohmann::json> extra_headers(const nlohmann::json* extra_info);

// The decoded query pairs of a URL as [{"name", "value"}]; [] when the text
// is no URL.
[[nodiscard]] nlohmann::json query_string(std::string_view url);

// HTTP/2 and HTTP/3 request headers as they went over the wire: each
// "cookie" header split into one header per crumb.
[[nodiscard]] nlohmann::json wire_framing(const nlohmann::json& headers);

}  // namespace tovrin_mcp::har
