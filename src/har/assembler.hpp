#pragma once

// The HAR event assembler: the raw CDP events of one recording, fed in the
// order they arrived, become finished request hops (Done records, built by
// build_entry). It follows the CDP session tree (which session belongs to
// which page), creates the recording's pages, records each step of a
// redirect chain as an entry of its own, waits up to a second for the
// ExtraInfo events that carry the raw headers, follows WebSockets and their
// frames, and applies the recording's Filter. It sends nothing anywhere and
// never fails: missing or mistyped event fields take defaults.
//
// It has no lock of its own: a recording keeps it under the recording's lock.
// Everything is driven by the caller's clock (`now_ms`, milliseconds that
// only grow), so it can be fed from saved event sequences.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/json.hpp"
#include "har/entry.hpp"
#include "har/options.hpp"

namespace tovrin_mcp::har {

// How long an ended hop waits for its ExtraInfo records, in `now_ms` units.
inline constexpr std::uint64_t kExtraInfoWaitMs = 1000;

// What one recording holds at most of what a page keeps open, so that no
// page can grow it without bound.
struct AssemblerLimits {
  // Open requests (in flight or ended and waiting for ExtraInfo), by count
  // and by the bytes held for them: their request, response and initiator
  // objects, their texts and the ExtraInfo records kept for their request
  // ids (WebSocket frames have bounds of their own below). Past either, the
  // oldest ended one is handed out without its ExtraInfo, else (past the
  // byte bound, once the records of requests not in flight are dropped) the
  // oldest in flight as an incomplete entry with a remark, as at the end of
  // a recording. A request as Chromium reports it holds 15 to 25 KiB here
  // (JSON trees in memory take several times their text), so 2,000 ordinary
  // ones stay below the byte bound, and the count bound is what they meet.
  std::size_t open_requests = 2'000;
  std::uint64_t open_request_bytes = std::uint64_t{64} << 20;
  // Frames recorded per WebSocket, and their payload bytes per WebSocket and
  // over every open one together; frames past a bound are only counted.
  std::size_t websocket_messages = 10'000;
  std::uint64_t websocket_bytes = std::uint64_t{16} << 20;
  std::uint64_t open_websocket_bytes = std::uint64_t{64} << 20;
};

// A page of the recording, written to the HAR "pages" list.
struct PageRecord {
  std::string id;  // "page_{n}", n from 1 in creation order
  std::string title;
  double started_wall = 0.0;       // wall seconds
  double started_ts = 0.0;         // CDP monotonic seconds
  double on_content_load = -1.0;   // ms from the page start; -1 until seen
  double on_load = -1.0;
};

struct SessionInfo {
  std::string root;  // the page session this session belongs to (itself for a page)
  std::string target_id;
};

class Assembler {
 public:
  Assembler(Filter filter, bool websockets, AssemblerLimits limits = {});

  // A page session the recorder attached itself: its own root.
  void attach_root(std::string_view session_id, std::string_view target_id);

  // One CDP event: `session_id` is the event message's "sessionId" (none for
  // the browser-level session), `params` its "params". Returns the hops it
  // finished, in the order they were built.
  [[nodiscard]] std::vector<Done> event(std::uint64_t now_ms, std::optional<std::string_view> session_id,
                                        std::string_view method, nlohmann::json params);

  // Builds every ended hop whose wait for ExtraInfo records is over.
  [[nodiscard]] std::vector<Done> expire(std::uint64_t now_ms);

  // At the end of the recording: every waiting hop, then every hop that
  // never ended (by start time), marked incomplete.
  [[nodiscard]] std::vector<Done> finish_all();

  // The position in pages() and the target id of the page whose own session
  // this is; none for an unknown session, a child session or a session
  // without a page yet.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::string>> root_page(std::string_view session_id) const;

  // The id of the page a session's events belong to.
  [[nodiscard]] std::optional<std::string> page_of(std::optional<std::string_view> session_id) const;

  [[nodiscard]] const std::vector<PageRecord>& pages() const { return pages_; }
  // Sets the title of the page at `index` (ignored past the end).
  void set_page_title(std::size_t index, std::string title);

  // Distinct request ids the filter refused.
  [[nodiscard]] std::uint64_t excluded_count() const { return excluded_count_; }
  // Requests not yet handed out: ended hops waiting for ExtraInfo, plus hops
  // in flight.
  [[nodiscard]] std::size_t open_count() const { return pending_.size() + hops_.size(); }
  // The bytes held for them and for the ExtraInfo records kept, as counted
  // against AssemblerLimits::open_request_bytes.
  [[nodiscard]] std::uint64_t open_bytes() const { return open_bytes_; }

  // The remark an entry gets when it was written before it ended: more
  // requests were open than the bound allows, or they held more bytes.
  enum class Bound : std::uint8_t { Count, Bytes };
  [[nodiscard]] std::string evicted_remark(Bound bound = Bound::Count) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

  struct Extras {
    std::vector<nlohmann::json> request;   // requestWillBeSentExtraInfo params, per hop
    std::vector<nlohmann::json> response;  // responseReceivedExtraInfo params, per hop
    std::uint64_t bytes = 0;               // held for the records and the entry itself
  };
  // A hop with the bytes counted for it in `open_bytes_`.
  struct Held {
    Hop hop;
    std::uint64_t bytes = 0;
  };
  struct Pending {
    std::uint64_t deadline;
    Held held;
  };

  void request(std::uint64_t now_ms, std::optional<std::string_view> session_id, std::string_view request_id,
               nlohmann::json& params, std::vector<Done>& out);
  void extra_info(bool request_side, std::string_view request_id, nlohmann::json& params, std::vector<Done>& out);
  void complete(std::uint64_t now_ms, Held held, std::vector<Done>& out);
  [[nodiscard]] bool ready(const Hop& hop) const;
  [[nodiscard]] Done build(Hop hop);
  // Takes an ended hop out of `pending_` and builds it.
  [[nodiscard]] Done build_pending(std::list<Pending>::iterator pending);
  void exclude(std::string_view request_id);
  [[nodiscard]] Hop new_hop(std::string_view request_id);
  [[nodiscard]] std::optional<Held> take_hop(std::string_view request_id);
  [[nodiscard]] Held* hop_of(std::string_view request_id);
  // Puts a hop in flight (in place of one of its request id), then hands out
  // the oldest ones past the open bounds.
  void open_hop(Hop hop, std::vector<Done>& out);
  // Counts a hop in flight at `bytes` from now on.
  void recount(Held& held, std::uint64_t bytes);
  // Hands out the oldest requests while more are open, or they hold more
  // bytes, than the bounds allow: ended ones waiting for ExtraInfo first,
  // then (past the byte bound, after the ExtraInfo records of requests not
  // in flight are dropped) hops in flight, incomplete.
  void keep_open_bound(std::vector<Done>& out);
  void erase_extras(StringMap<Extras>::iterator extras);
  // Drops ExtraInfo records of requests the assembler no longer follows
  // once there are many of them.
  void forget_stray_extras();
  [[nodiscard]] const SessionInfo* session(std::string_view session_id) const;
  void attached(std::optional<std::string_view> session_id, const nlohmann::json& params);
  void title_changed(const nlohmann::json& params);
  void page_timing(bool load, std::optional<std::string_view> session_id, const nlohmann::json& params);
  void websocket_created(std::optional<std::string_view> session_id, std::string_view request_id,
                         nlohmann::json& params, std::vector<Done>& out);
  void websocket_request(std::string_view request_id, nlohmann::json& params, std::vector<Done>& out);
  void websocket_response(std::string_view request_id, nlohmann::json& params, std::vector<Done>& out);
  void websocket_frame(bool sent, std::string_view request_id, nlohmann::json& params);

  std::optional<double> clock_offset_;
  std::list<Pending> pending_;
  std::vector<PageRecord> pages_;
  StringMap<SessionInfo> sessions_;
  std::list<Held> open_;  // hops in flight, oldest first
  StringMap<std::list<Held>::iterator> hops_;
  StringMap<std::uint64_t> hop_counts_;
  StringMap<Extras> extras_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> excluded_;
  StringMap<std::size_t> page_index_;
  Filter filter_;
  AssemblerLimits limits_;
  std::uint64_t excluded_count_ = 0;
  std::uint64_t open_bytes_ = 0;            // held for the hops in flight and ended, and for `extras_`
  std::uint64_t open_websocket_bytes_ = 0;  // recorded frame bytes of the WebSockets in flight
  std::size_t stray_extras_check_;          // the size of `extras_` that makes forget_stray_extras look
  bool websockets_ = true;
};

}  // namespace tovrin_mcp::har
