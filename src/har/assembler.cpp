/*
 * Assembles DevTools Network, Target and Page events into finished HAR entries (Done) built by
 * build_entry. event() maps the method name to Method and dispatches. A request becomes a Hop held
 * in open_, which keeps arrival order, and hops_ indexes it by request id. An ended hop is built
 * at once, or waits in pending_ until its ExtraInfo records reach extras_ or expire() passes its
 * deadline. Redirects end the previous hop and open another under the same id with the next index.
 * open_bytes_ tallies everything held so keep_open_bound can write hops early. Sessions lead to
 * root sessions and root sessions lead to pages.
 */
#include "har/assembler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "har/fields.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;

// The internal code for each handled event. event() switches on it, and every value has a case
// there.
enum class Method : std::uint8_t {
  RequestWillBeSent,
  RequestExtraInfo,
  ResponseExtraInfo,
  ResponseReceived,
  DataReceived,
  ServedFromCache,
  LoadingFinished,
  LoadingFailed,
  WebSocketCreated,
  WebSocketRequest,
  WebSocketResponse,
  WebSocketFrameSent,
  WebSocketFrameReceived,
  WebSocketClosed,
  AttachedToTarget,
  TargetInfoChanged,
  DomContentEventFired,
  LoadEventFired,
};

// Names are compared whole, so "Network.responseReceived" and "Network.responseReceivedExtraInfo"
// never match each other.
constexpr std::array<std::pair<std::string_view, Method>, 18> kMethods = {{
    {"Network.requestWillBeSent", Method::RequestWillBeSent},
    {"Network.requestWillBeSentExtraInfo", Method::RequestExtraInfo},
    {"Network.responseReceivedExtraInfo", Method::ResponseExtraInfo},
    {"Network.responseReceived", Method::ResponseReceived},
    {"Network.dataReceived", Method::DataReceived},
    {"Network.requestServedFromCache", Method::ServedFromCache},
    {"Network.loadingFinished", Method::LoadingFinished},
    {"Network.loadingFailed", Method::LoadingFailed},
    {"Network.webSocketCreated", Method::WebSocketCreated},
    {"Network.webSocketWillSendHandshakeRequest", Method::WebSocketRequest},
    {"Network.webSocketHandshakeResponseReceived", Method::WebSocketResponse},
    {"Network.webSocketFrameSent", Method::WebSocketFrameSent},
    {"Network.webSocketFrameReceived", Method::WebSocketFrameReceived},
    {"Network.webSocketClosed", Method::WebSocketClosed},
    {"Target.attachedToTarget", Method::AttachedToTarget},
    {"Target.targetInfoChanged", Method::TargetInfoChanged},
    {"Page.domContentEventFired", Method::DomContentEventFired},
    {"Page.loadEventFired", Method::LoadEventFired},
}};

// A linear scan over the 18 names. A name not listed gives nullopt, and event() then ignores the
// event.
std::optional<Method> method_of(std::string_view name) {
  for (const auto& [known, method] : kMethods) {
    if (known == name) return method;
  }
  return std::nullopt;
}

using fields::member;

// The string member as a view, when it is a string.
std::optional<std::string_view> string_of(const json& object, std::string_view key) {
  const std::string* found = fields::string_at(object, key);
  return found != nullptr ? std::optional<std::string_view>(*found) : std::nullopt;
}

// The member moved out of `object` (null when absent).
json take(json& object, std::string_view key) {
  json* found = member(object, key);
  return found == nullptr ? json() : std::move(*found);
}

// Copies a view into an owned string and keeps absence as absence.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// What the open bounds count for a hop beyond its texts and JSON trees: the
// hop itself, its list node, its index entry and its hop count; and for the
// ExtraInfo records of a request id, their entry.
constexpr std::uint64_t kHopBytes = sizeof(Hop) + 128;
// Charged once, when the first record for a request id creates its extras_ entry.
constexpr std::uint64_t kExtrasBytes = 128;
// An object member's map node and key, beside its value.
constexpr std::uint64_t kMemberBytes = 64;

// The memory a JSON tree holds, near enough: its values, object members and
// texts, in one walk. The recorder's trees come from the browser client's
// reader, which refuses nesting deeper than 64 levels.
std::uint64_t json_bytes(const json& value) {
  // Every value counts sizeof(json), and scalars add nothing more. For example, the string "abc"
  // counts sizeof(json) + sizeof(string_t) + 3.
  std::uint64_t bytes = sizeof(json);
  switch (value.type()) {
    case json::value_t::string:
      bytes += sizeof(json::string_t) + value.get_ref<const json::string_t&>().size();
      break;
    case json::value_t::object:
      bytes += sizeof(json::object_t);
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        // The object {"a":1} counts sizeof(json) + sizeof(object_t) + 64 + 1 + sizeof(json).
        bytes += kMemberBytes + key.size() + json_bytes(member);
      }
      break;
    case json::value_t::array:
      bytes += sizeof(json::array_t);
      for (const json& element : value.get_ref<const json::array_t&>()) bytes += json_bytes(element);
      break;
    case json::value_t::binary:
      bytes += sizeof(json::binary_t) + value.get_binary().size();
      break;
    default:
      break;
  }
  return bytes;
}

std::uint64_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// What a hop holds, its WebSocket frames aside (they have bounds of their own).
std::uint64_t hop_bytes(const Hop& hop) {
  // The request id is counted twice: once for the hop's copy and once for the key that open_hop
  // stores in hops_.
  return kHopBytes + 2 * hop.request_id.size() + hop.resource_type.size() + text_bytes(hop.page_ref) +
         text_bytes(hop.error_text) + text_bytes(hop.blocked_reason) + text_bytes(hop.redirect_url) +
         text_bytes(hop.body_session) + json_bytes(hop.request) + json_bytes(hop.initiator) +
         (hop.response ? json_bytes(*hop.response) : 0);
}

}  // namespace

// stray_extras_check_ is the extras_ size at which extra_info sweeps strays. With 100 open
// requests allowed, the first sweep comes at 216 entries.
Assembler::Assembler(Filter filter, bool websockets, AssemblerLimits limits)
    : filter_(std::move(filter)),
      limits_(limits),
      stray_extras_check_(2 * limits.open_requests + 16),
      websockets_(websockets) {}

// The remark names whichever bound keep_open_bound found passed.
std::string Assembler::evicted_remark(Bound bound) const {
  if (bound == Bound::Bytes) {
    return "written before it ended: the requests open at once held more than " +
           std::to_string(limits_.open_request_bytes) + " bytes";
  }
  return "written before it ended: more than " + std::to_string(limits_.open_requests) +
         " requests were open at once";
}

// A root session records itself as its own root. A second call for the same id replaces the
// earlier target.
void Assembler::attach_root(std::string_view session_id, std::string_view target_id) {
  sessions_.insert_or_assign(std::string(session_id), SessionInfo{std::string(session_id), std::string(target_id)});
}

const SessionInfo* Assembler::session(std::string_view session_id) const {
  const auto found = sessions_.find(session_id);
  return found == sessions_.end() ? nullptr : &found->second;
}

// The pointer refers to an element of open_, a std::list, so it stays valid until that hop is
// taken or evicted.
Assembler::Held* Assembler::hop_of(std::string_view request_id) {
  const auto found = hops_.find(request_id);
  return found == hops_.end() ? nullptr : &*found->second;
}

// Takes the hop out of both open_ and hops_ and removes its bytes, and its frames, from the open
// totals. complete() adds the bytes back if the hop must wait.
std::optional<Assembler::Held> Assembler::take_hop(std::string_view request_id) {
  const auto found = hops_.find(request_id);
  if (found == hops_.end()) return std::nullopt;
  // The hop is moved out before the list node is erased, because found->second points into open_.
  std::optional<Held> held(std::move(*found->second));
  open_.erase(found->second);
  hops_.erase(found);
  open_bytes_ -= held->bytes;
  if (held->hop.websocket) open_websocket_bytes_ -= held->hop.websocket->bytes;
  return held;
}

// Any hop already held under this id is dropped unwritten, so hops_ keeps one entry per id. The
// new hop goes to the back, so open_.front() is always the oldest, which is the one eviction
// takes.
void Assembler::open_hop(Hop hop, std::vector<Done>& out) {
  std::string request_id = hop.request_id;
  static_cast<void>(take_hop(request_id));
  const std::uint64_t bytes = hop_bytes(hop);
  open_.push_back(Held{std::move(hop), bytes});
  open_bytes_ += bytes;
  hops_.emplace(std::move(request_id), std::prev(open_.end()));
  keep_open_bound(out);
}

// Replaces the hop's share of open_bytes_ with the new count. held.bytes is already part of the
// total, so the subtraction cannot wrap.
void Assembler::recount(Held& held, std::uint64_t bytes) {
  open_bytes_ = open_bytes_ - held.bytes + bytes;
  held.bytes = bytes;
}

// The count bound covers waiting plus in-flight hops. The byte bound covers open_bytes_, which
// includes waiting hops and ExtraInfo records. Relief comes in order: waiting hops are written
// without their missing records, stray records are swept once per call, and only then is the
// oldest in-flight hop cut short. For example, with a limit of 2, one waiting hop and two in
// flight, the waiting one is written and the loop stops.
void Assembler::keep_open_bound(std::vector<Done>& out) {
  bool strays_dropped = false;
  while (pending_.size() + hops_.size() > limits_.open_requests || open_bytes_ > limits_.open_request_bytes) {
    // When both bounds are passed, the count is the one reported.
    const Bound passed = pending_.size() + hops_.size() > limits_.open_requests ? Bound::Count : Bound::Bytes;
    // Ended requests go first: all they lack is their ExtraInfo records.
    if (!pending_.empty()) {
      out.push_back(build_pending(pending_.begin()));
      continue;
    }
    // Then records kept for requests not in flight, before any request is cut
    // short.
    if (passed == Bound::Bytes && !strays_dropped) {
      strays_dropped = true;
      forget_stray_extras();
      continue;
    }
    // When only records for waiting or in-flight ids remain, the loop can end with open_bytes_
    // still above the byte bound.
    if (open_.empty()) break;  // nothing is held any more
    Held oldest = std::move(open_.front());
    open_.pop_front();
    hops_.erase(oldest.hop.request_id);
    open_bytes_ -= oldest.bytes;
    if (oldest.hop.websocket) open_websocket_bytes_ -= oldest.hop.websocket->bytes;
    // The id is copied because the hop is moved into build just below.
    const std::string oldest_id = oldest.hop.request_id;
    // Written as at the end of a recording: incomplete, with why.
    Done done = build(std::move(oldest.hop));
    done.entry["_tovrin"]["incompleteReason"] = evicted_remark(passed);
    // build only drops the records and hop count for a finished last hop, and an evicted hop is
    // unfinished, so they are dropped here. A later hop under this id then starts again at index
    // 0.
    if (const auto extras = extras_.find(oldest_id); extras != extras_.end()) erase_extras(extras);
    hop_counts_.erase(oldest_id);
    out.push_back(std::move(done));
  }
}

// Keeps open_bytes_ in step with every removal from extras_.
void Assembler::erase_extras(StringMap<Extras>::iterator extras) {
  open_bytes_ -= extras->second.bytes;
  extras_.erase(extras);
}

// Numbers the hops of one request id from 0: the first request is 0 and each redirect adds one.
// ready and build use the index to pick the matching ExtraInfo records.
Hop Assembler::new_hop(std::string_view request_id) {
  Hop hop;
  hop.request_id = std::string(request_id);
  auto count = hop_counts_.find(request_id);
  if (count == hop_counts_.end()) count = hop_counts_.emplace(std::string(request_id), 0).first;
  hop.index = count->second++;
  return hop;
}

// Goes from the event's session to its root session, then to the latest page of that root. Any
// missing link gives no page.
std::optional<std::string> Assembler::page_of(std::optional<std::string_view> session_id) const {
  if (!session_id) return std::nullopt;
  const SessionInfo* own = session(*session_id);
  if (own == nullptr) return std::nullopt;
  const SessionInfo* root = session(own->root);
  if (root == nullptr) return std::nullopt;
  const auto page = page_index_.find(root->root);
  if (page == page_index_.end()) return std::nullopt;
  return pages_[page->second].id;
}

// Only answers for a root session itself. A child session gives nullopt even if its root has a
// page.
std::optional<std::pair<std::size_t, std::string>> Assembler::root_page(std::string_view session_id) const {
  const SessionInfo* own = session(session_id);
  if (own == nullptr || own->root != session_id) return std::nullopt;
  const auto page = page_index_.find(session_id);
  if (page == page_index_.end()) return std::nullopt;
  return std::pair{page->second, own->target_id};
}

// An index past the end is ignored.
void Assembler::set_page_title(std::size_t index, std::string title) {
  if (index < pages_.size()) pages_[index].title = std::move(title);
}

// The result holds every entry this event caused to be written, including hops evicted by the
// bounds. Unknown methods give an empty result.
std::vector<Done> Assembler::event(std::uint64_t now_ms, std::optional<std::string_view> session_id,
                                   std::string_view method_name, json params) {
  std::vector<Done> out;
  const auto method = method_of(method_name);
  if (!method) return out;
  // A missing or non-string requestId becomes the empty id.
  const std::string request_id(string_of(params, "requestId").value_or(std::string_view()));
  const std::optional<double> ts = fields::number_at(params, "timestamp");

  // A hop ended by the event, then completed.
  const auto end_hop = [&](auto&& update) {
    auto held = take_hop(request_id);
    if (!held) {
      // A request the filter refused has ended: nothing more comes for it.
      excluded_.erase(request_id);
      return;
    }
    Hop& hop = held->hop;
    hop.end_timestamp = ts;
    hop.finished = true;
    update(hop);
    held->bytes += text_bytes(hop.error_text) + text_bytes(hop.blocked_reason) + text_bytes(hop.body_session);
    complete(now_ms, std::move(*held), out);
  };

  switch (*method) {
    case Method::RequestWillBeSent:
      request(now_ms, session_id, request_id, params, out);
      break;
    case Method::RequestExtraInfo:
    case Method::ResponseExtraInfo:
      extra_info(*method == Method::RequestExtraInfo, request_id, params, out);
      break;
    case Method::ResponseReceived:
      if (Held* held = hop_of(request_id)) {
        Hop& hop = held->hop;
        // The old response and type sizes are taken off before the new ones are added. A missing
        // response is stored as null and still counts sizeof(json).
        std::uint64_t bytes = held->bytes - (hop.response ? json_bytes(*hop.response) : 0) - hop.resource_type.size();
        hop.response = take(params, "response");
        hop.has_extra_info = fields::bool_at(params, "hasExtraInfo").value_or(false);
        if (auto type = string_of(params, "type")) hop.resource_type = std::string(*type);
        recount(*held, bytes + json_bytes(*hop.response) + hop.resource_type.size());
        keep_open_bound(out);
      }
      break;
    case Method::DataReceived:
      if (Held* held = hop_of(request_id)) {
        // Lengths are summed across events. A dataLength that non_negative_integer refuses adds
        // nothing. The hop's byte count does not change.
        held->hop.data_length += fields::non_negative_integer(member(params, "dataLength")).value_or(0);
      }
      break;
    case Method::ServedFromCache:
      if (Held* held = hop_of(request_id)) held->hop.from_cache = true;
      break;
    case Method::LoadingFinished:
      end_hop([&](Hop& hop) {
        hop.encoded_data_length = fields::number_at(params, "encodedDataLength");
        hop.body_session = owned(session_id);
      });
      break;
    case Method::LoadingFailed:
      end_hop([&](Hop& hop) {
        hop.error_text = owned(string_of(params, "errorText"));
        hop.canceled = fields::bool_at(params, "canceled").value_or(false);
        hop.blocked_reason = owned(string_of(params, "blockedReason"));
      });
      break;
    case Method::WebSocketCreated:
      websocket_created(session_id, request_id, params, out);
      break;
    case Method::WebSocketRequest:
      websocket_request(request_id, params, out);
      break;
    case Method::WebSocketResponse:
      websocket_response(request_id, params, out);
      break;
    case Method::WebSocketFrameSent:
    case Method::WebSocketFrameReceived:
      websocket_frame(*method == Method::WebSocketFrameSent, request_id, params);
      break;
    case Method::WebSocketClosed:
      // A closed socket ends its hop with nothing to update.
      end_hop([](Hop&) {});
      break;
    case Method::AttachedToTarget:
      attached(session_id, params);
      break;
    case Method::TargetInfoChanged:
      title_changed(params);
      break;
    case Method::DomContentEventFired:
    case Method::LoadEventFired:
      page_timing(*method == Method::LoadEventFired, session_id, params);
      break;
  }
  return out;
}

void Assembler::request(std::uint64_t now_ms, std::optional<std::string_view> session_id,
                        std::string_view request_id, json& params, std::vector<Done>& out) {
  // An excluded id ignores its request and all its redirects until a loadingFinished or
  // loadingFailed for it lifts the exclusion.
  if (excluded_.contains(request_id)) return;
  const double ts = fields::number_at(params, "timestamp").value_or(0.0);
  const std::optional<double> wall = fields::number_at(params, "wallTime");
  // The offset turns monotonic timestamps into wall time when an event carries no wallTime. With
  // wallTime 5000.25 and timestamp 100.25 the offset is 4900, so a later timestamp of 101 maps to
  // 5001.
  if (wall) clock_offset_ = *wall - ts;
  json* redirect = member(params, "redirectResponse");
  // A redirectResponse that is not an object counts as no redirect.
  if (redirect != nullptr && !redirect->is_object()) redirect = nullptr;
  json* request = member(params, "request");
  const std::string url(request != nullptr ? string_of(*request, "url").value_or(std::string_view())
                                           : std::string_view());

  std::optional<std::string> inherited_page;
  bool inherited = false;
  // A repeated event without a redirect changes nothing.
  if (redirect == nullptr && hops_.contains(request_id)) return;
  auto old_held = take_hop(request_id);
  if (!old_held) {
    // A redirect with no open hop means an earlier hop under this id was never opened here, so the
    // next index becomes at least 1 and stays lined up with that id's ExtraInfo records.
    if (redirect != nullptr) {
      auto count = hop_counts_.find(request_id);
      if (count == hop_counts_.end()) {
        hop_counts_.emplace(std::string(request_id), 1);
      } else if (count->second == 0) {
        count->second = 1;
      }
    }
  } else {
    // The old hop ends as a step of the redirect chain.
    Hop& old = old_held->hop;
    inherited = old.page_ref.has_value();
    inherited_page = old.page_ref;
    // The earlier hop takes the redirectResponse as its own response and the new request's time as
    // its end. Its redirect_url is the new URL, and its byte count follows each change.
    old.encoded_data_length = fields::number_at(*redirect, "encodedDataLength");
    old.has_extra_info = fields::bool_at(params, "redirectHasExtraInfo").value_or(false);
    if (old.response) old_held->bytes -= json_bytes(*old.response);
    old_held->bytes += json_bytes(*redirect);
    old.response = std::move(*redirect);
    old.end_timestamp = ts;
    old.redirect_url = request != nullptr ? owned(string_of(*request, "url")) : std::nullopt;
    old_held->bytes += text_bytes(old.redirect_url);
    old.finished = true;
    // Because redirect_url is set, build leaves the records and hop count in place for the next
    // hop of the chain.
    complete(now_ms, std::move(*old_held), out);
  }

  // A missing type counts as "Other". A refused request is excluded, which also drops its hop
  // count.
  const std::string type(string_of(params, "type").value_or("Other"));
  if (!filter_.keeps(url, type)) {
    exclude(request_id);
    return;
  }

  // A page starts only for a non-redirect Document request whose frameId is the root session's
  // target. Pages are numbered page_1, page_2 and so on, and the root's index entry moves to the
  // newest page.
  if (type == "Document" && session_id) {
    const SessionInfo* own = session(*session_id);
    const SessionInfo* root = own != nullptr ? session(own->root) : nullptr;
    if (root != nullptr && redirect == nullptr &&
        string_of(params, "frameId").value_or(std::string_view()) == root->target_id) {
      PageRecord page;
      page.id = "page_" + std::to_string(pages_.size() + 1);
      page.title = url;
      // The start time uses wallTime first, then timestamp plus the offset, then 0.
      page.started_wall = wall ? *wall : clock_offset_ ? ts + *clock_offset_ : 0.0;
      page.started_ts = ts;
      page_index_.insert_or_assign(root->root, pages_.size());
      pages_.push_back(std::move(page));
    }
  }

  Hop hop = new_hop(request_id);
  // Every hop of a redirect chain keeps the page of the hop that began it, even if a new page
  // started meanwhile.
  hop.page_ref = inherited ? std::move(inherited_page) : page_of(session_id);
  hop.request = request != nullptr ? std::move(*request) : json();
  hop.resource_type = type;
  hop.initiator = take(params, "initiator");
  hop.wall_time = wall ? *wall : clock_offset_ ? ts + *clock_offset_ : 0.0;
  hop.timestamp = ts;
  open_hop(std::move(hop), out);
}

void Assembler::extra_info(bool request_side, std::string_view request_id, json& params, std::vector<Done>& out) {
  // The emptiness test skips the lookup in the usual case where nothing is excluded.
  if (!excluded_.empty() && excluded_.contains(request_id)) return;
  auto found = extras_.find(request_id);
  if (found == extras_.end()) {
    // Strays are swept only when a new entry would grow extras_ to the threshold.
    if (extras_.size() >= stray_extras_check_) forget_stray_extras();
    found = extras_.emplace(std::string(request_id), Extras{.bytes = kExtrasBytes + request_id.size()}).first;
    open_bytes_ += found->second.bytes;
  }
  const std::uint64_t bytes = json_bytes(params);
  found->second.bytes += bytes;
  open_bytes_ += bytes;
  (request_side ? found->second.request : found->second.response).push_back(std::move(params));
  // A redirect chain can leave several hops of one id waiting. Each one whose records at its index
  // are now present is written.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->held.hop.request_id == request_id && ready(it->held.hop)) {
      const auto next = std::next(it);
      out.push_back(build_pending(it));
      it = next;
    } else {
      ++it;
    }
  }
  keep_open_bound(out);
}

// A hop with its records is built at once. Otherwise it waits until now plus kExtraInfoWaitMs, and
// the addition saturates at the largest value rather than wrapping.
void Assembler::complete(std::uint64_t now_ms, Held held, std::vector<Done>& out) {
  if (ready(held.hop)) {
    out.push_back(build(std::move(held.hop)));
    return;
  }
  const std::uint64_t deadline =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kExtraInfoWaitMs ? std::numeric_limits<std::uint64_t>::max()
                                                                            : now_ms + kExtraInfoWaitMs;
  // take_hop removed these bytes, so a waiting hop counts again toward the byte bound.
  open_bytes_ += held.bytes;
  pending_.push_back(Pending{deadline, std::move(held)});
  keep_open_bound(out);
}

// A hop of index 1 needs at least two request-side and two response-side records for its id.
bool Assembler::ready(const Hop& hop) const {
  // The browser says a memory-cache hit has ExtraInfo records, but never
  // sends them: nothing went over the network.
  if (!hop.has_extra_info || hop.from_cache) return true;
  const auto found = extras_.find(hop.request_id);
  return found != extras_.end() && found->second.request.size() > hop.index &&
         found->second.response.size() > hop.index;
}

// Only a finished hop without a redirect URL closes its request id, dropping that id's records and
// hop count. A redirected, evicted or still-open hop leaves them in place.
Done Assembler::build(Hop hop) {
  const json* request_extra = nullptr;
  const json* response_extra = nullptr;
  const auto found = extras_.find(hop.request_id);
  if (found != extras_.end()) {
    if (hop.index < found->second.request.size()) request_extra = &found->second.request[hop.index];
    if (hop.index < found->second.response.size()) response_extra = &found->second.response[hop.index];
  }
  const bool last = hop.finished && !hop.redirect_url;
  // The id is copied before the hop is moved into build_entry.
  std::string request_id = last ? hop.request_id : std::string();
  Done done = build_entry(std::move(hop), request_extra, response_extra);
  if (last) {
    if (found != extras_.end()) erase_extras(found);
    hop_counts_.erase(request_id);
  }
  return done;
}

// The bytes are removed before the node that holds the count is erased.
Done Assembler::build_pending(std::list<Pending>::iterator pending) {
  Hop hop = std::move(pending->held.hop);
  open_bytes_ -= pending->held.bytes;
  pending_.erase(pending);
  return build(std::move(hop));
}

// excluded_count_ grows once per distinct id. A repeat exclusion does not count again.
void Assembler::exclude(std::string_view request_id) {
  if (excluded_.emplace(request_id).second) ++excluded_count_;
  // No hop of it is made from now on.
  if (const auto found = hop_counts_.find(request_id); found != hop_counts_.end()) hop_counts_.erase(found);
}

// The threshold is reset to the larger of the base and twice what remains. If 300 entries remain,
// the next sweep comes at 600, so records that must be kept do not set off a sweep on every new
// id.
void Assembler::forget_stray_extras() {
  std::unordered_set<std::string_view> waiting;
  for (const Pending& pending : pending_) waiting.insert(pending.held.hop.request_id);
  // Records for requests neither in flight nor waiting: those of requests
  // that began before the recording, or came after their hop was written.
  for (auto it = extras_.begin(); it != extras_.end();) {
    const auto next = std::next(it);
    if (!hops_.contains(it->first) && !waiting.contains(it->first)) erase_extras(it);
    it = next;
  }
  stray_extras_check_ = std::max(2 * limits_.open_requests + 16, 2 * extras_.size());
}

// Hops are written in the order they began waiting, skipping those whose deadline lies ahead.
std::vector<Done> Assembler::expire(std::uint64_t now_ms) {
  std::vector<Done> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->deadline <= now_ms) {
      const auto next = std::next(it);
      out.push_back(build_pending(it));
      it = next;
    } else {
      ++it;
    }
  }
  return out;
}

// Writes every waiting hop first, then every open hop unfinished, in start order. Records for hops
// that never finished stay in extras_.
std::vector<Done> Assembler::finish_all() {
  std::vector<Done> out = expire(std::numeric_limits<std::uint64_t>::max());
  std::vector<Hop> open;
  open.reserve(open_.size());
  for (Held& held : open_) {
    open_bytes_ -= held.bytes;
    open.push_back(std::move(held.hop));
  }
  open_.clear();
  hops_.clear();
  open_websocket_bytes_ = 0;
  // By start time in IEEE total order; the request id orders equal times, so
  // the result does not depend on the map's order.
  std::sort(open.begin(), open.end(), [](const Hop& a, const Hop& b) {
    // std::strong_order on doubles gives a total order, so even NaN timestamps sort consistently.
    const auto order = std::strong_order(a.timestamp, b.timestamp);
    if (order != 0) return order < 0;
    return a.request_id < b.request_id;
  });
  for (Hop& hop : open) out.push_back(build(std::move(hop)));
  return out;
}

// A new session inherits the root of the session that announced it, or is its own root when that
// session is unknown or absent. If A is a root, B attached through A and C through B both have
// root A.
void Assembler::attached(std::optional<std::string_view> session_id, const json& params) {
  const auto new_session = string_of(params, "sessionId");
  if (!new_session) return;
  const json* info = member(params, "targetInfo");
  const std::string_view target_id =
      info != nullptr ? string_of(*info, "targetId").value_or(std::string_view()) : std::string_view();
  std::string root(*new_session);
  if (session_id) {
    if (const SessionInfo* parent = session(*session_id)) root = parent->root;
  }
  // A missing targetId is stored as the empty id.
  sessions_.insert_or_assign(std::string(*new_session), SessionInfo{std::move(root), std::string(target_id)});
}

// Only a root session whose target matches, and that has a page, takes the title. An empty title
// is ignored.
void Assembler::title_changed(const json& params) {
  const json* info = member(params, "targetInfo");
  if (info == nullptr) return;
  const auto target_id = string_of(*info, "targetId");
  const auto title = string_of(*info, "title");
  if (!target_id || !title || title->empty()) return;
  for (const auto& [id, known] : sessions_) {
    if (known.target_id != *target_id || known.root != id) continue;
    const auto page = page_index_.find(id);
    if (page != page_index_.end()) {
      pages_[page->second].title = std::string(*title);
      return;
    }
  }
}

// Only events from a root session with a page count. The value is milliseconds since the page's
// start, rounded to three decimals: a start of 10.0 and a timestamp of 10.2345678 give 234.568.
void Assembler::page_timing(bool load, std::optional<std::string_view> session_id, const json& params) {
  if (!session_id || sessions_.empty()) return;
  const SessionInfo* own = session(*session_id);
  const SessionInfo* root = own != nullptr ? session(own->root) : nullptr;
  if (root == nullptr || root->root != *session_id) return;
  const auto page = page_index_.find(root->root);
  if (page == page_index_.end()) return;
  PageRecord& record = pages_[page->second];
  // A missing timestamp falls back to the page's start, which gives 0.
  const double t = fields::number_at(params, "timestamp").value_or(record.started_ts);
  const double value = std::round((t - record.started_ts) * 1000.0 * 1000.0) / 1000.0;
  (load ? record.on_load : record.on_content_load) = value;
}

// A socket's hop gets a synthetic GET request with empty headers, filtered as type "websocket".
// The engaged websocket log marks it as a socket hop for websocket_frame.
void Assembler::websocket_created(std::optional<std::string_view> session_id, std::string_view request_id,
                                  json& params, std::vector<Done>& out) {
  const std::string url(string_of(params, "url").value_or(std::string_view()));
  if (!filter_.keeps(url, "websocket")) {
    exclude(request_id);
    return;
  }
  Hop hop = new_hop(request_id);
  json request(json::value_t::object);
  request.emplace("url", url);
  request.emplace("method", "GET");
  request.emplace("headers", json::object());
  hop.request = std::move(request);
  hop.resource_type = "WebSocket";
  hop.initiator = take(params, "initiator");
  hop.page_ref = page_of(session_id);
  hop.websocket.emplace();
  open_hop(std::move(hop), out);
}

void Assembler::websocket_request(std::string_view request_id, json& params, std::vector<Done>& out) {
  const std::optional<double> ts = fields::number_at(params, "timestamp");
  const std::optional<double> wall = fields::number_at(params, "wallTime");
  // The offset is refreshed only when both times are present.
  if (ts && wall) clock_offset_ = *wall - *ts;
  Held* held = hop_of(request_id);
  if (held == nullptr) return;
  Hop* hop = &held->hop;
  json* request = member(params, "request");
  // The handshake's headers replace the empty object. Missing headers become null.
  hop->request["headers"] = request != nullptr ? take(*request, "headers") : json();
  // Missing times become 0; unlike request(), no clock offset is applied.
  hop->wall_time = wall.value_or(0.0);
  hop->timestamp = ts.value_or(0.0);
  // Once or twice a socket: the hop is counted again as a whole.
  recount(*held, hop_bytes(*hop));
  keep_open_bound(out);
}

void Assembler::websocket_response(std::string_view request_id, json& params, std::vector<Done>& out) {
  Held* held = hop_of(request_id);
  if (held == nullptr) return;
  Hop* hop = &held->hop;
  json* given = member(params, "response");
  json empty;
  json& r = given != nullptr ? *given : empty;
  // Request headers reported with the handshake response, when they are an object, replace those
  // from the handshake request.
  if (json* request_headers = member(r, "requestHeaders"); request_headers != nullptr && request_headers->is_object()) {
    hop->request["headers"] = std::move(*request_headers);
  }
  json response(json::value_t::object);
  response.emplace("status", take(r, "status"));
  response.emplace("statusText", take(r, "statusText"));
  response.emplace("headers", take(r, "headers"));
  response.emplace("headersText", take(r, "headersText"));
  response.emplace("mimeType", "x-unknown");
  response.emplace("protocol", "http/1.1");
  const std::optional<double> ts = fields::number_at(params, "timestamp");
  // Timing is given only when the request's start is known, that is positive, and the response has
  // a timestamp. A start of 10.2 and a response at 10.5 give receiveHeadersEnd 300 ms. -1 marks
  // phases not reported.
  if (hop->timestamp > 0 && ts) {
    json timing(json::value_t::object);
    timing.emplace("requestTime", hop->timestamp);
    timing.emplace("receiveHeadersEnd", (*ts - hop->timestamp) * 1000.0);
    timing.emplace("sendStart", 0);
    timing.emplace("sendEnd", 0);
    for (const char* key : {"dnsStart", "dnsEnd", "connectStart", "connectEnd", "sslStart", "sslEnd"}) {
      timing.emplace(key, -1);
    }
    response.emplace("timing", std::move(timing));
  }
  hop->response = std::move(response);
  recount(*held, hop_bytes(*hop));
  keep_open_bound(out);
}

void Assembler::websocket_frame(bool sent, std::string_view request_id, json& params) {
  if (!websockets_) return;
  // A frame's time is its timestamp plus the offset, or 0 before any offset is known.
  const double time = clock_offset_ ? fields::number_at(params, "timestamp").value_or(0.0) + *clock_offset_ : 0.0;
  Held* held = hop_of(request_id);
  if (held == nullptr || !held->hop.websocket) return;
  WebSocketLog& log = *held->hop.websocket;
  json* frame = member(params, "response");
  const json* payload = frame != nullptr ? member(*frame, "payloadData") : nullptr;
  // Only string payloads count, by their byte length.
  const std::uint64_t bytes = payload != nullptr && payload->is_string() ? payload->get_ref<const std::string&>().size() : 0;
  // The bounds apply per socket by message count, per socket by bytes, and across all open sockets
  // by bytes. The subtracted form cannot overflow. For example, with a per-socket bound of 1000,
  // 900 bytes kept and a 150-byte payload, 150 > 100, so the frame is dropped and only counted.
  if (log.messages.size() >= limits_.websocket_messages || bytes > limits_.websocket_bytes - log.bytes ||
      bytes > limits_.open_websocket_bytes - open_websocket_bytes_) {
    ++log.dropped;
    return;
  }
  log.bytes += bytes;
  open_websocket_bytes_ += bytes;
  json message(json::value_t::object);
  message.emplace("type", sent ? "send" : "receive");
  message.emplace("time", time);
  message.emplace("opcode", frame != nullptr ? take(*frame, "opcode") : json());
  message.emplace("data", frame != nullptr ? take(*frame, "payloadData") : json());
  log.messages.push_back(std::move(message));
}

}  // namespace tovrin_mcp::har
