/*
 * Keeps each host's waiting entries in a map ordered by FrontierKey, and files a host with entries
 * and room under the limit in one of two indexes: ready_ under its first entry's key, or delayed_
 * under its start time. Each change to a host's queue, in-flight count or start time runs unindex,
 * then the change, then index, so the index key always matches the host's current state.
 */
#include "crawl/frontier.hpp"

#include <algorithm>

namespace tovrin_mcp::crawl {

Frontier::Host& Frontier::host_entry(std::string_view name) {
  auto found = hosts_.find(name);
  // A host is created empty on first mention and stays unknown until a page of it is handed out or
  // a start time is set.
  if (found == hosts_.end()) found = hosts_.emplace(std::string(name), Host{}).first;
  return found->second;
}

void Frontier::unindex(Host& host) {
  switch (host.slot) {
    case Slot::Ready:
      // This erases the key index stored, so callers must unindex before they change the host's
      // queue.
      ready_.erase(host.queue.begin()->first);
      break;
    case Slot::Delayed:
      delayed_.erase({host.delayed_at, &host});
      break;
    case Slot::None:
      break;
  }
  host.slot = Slot::None;
}

void Frontier::index(Host& host) {
  // A host with nothing queued or at its limit sits in no index; a later insert or release puts it
  // back.
  if (host.queue.empty() || host.state.in_flight >= limit_) return;
  if (host.state.next_allowed) {
    // Possibly in the past already: next() moves it to the free ones.
    host.delayed_at = *host.state.next_allowed;
    delayed_.emplace(host.delayed_at, &host);
    host.slot = Slot::Delayed;
    return;
  }
  ready_.emplace(host.queue.begin()->first, &host);
  host.slot = Slot::Ready;
}

void Frontier::insert(std::uint64_t sequence, Entry entry, std::string_view host_name) {
  Host& host = host_entry(host_name);
  const FrontierKey key{entry.depth, entry.kind, sequence};
  // The free-host index is keyed by the host's first entry, which may change.
  const bool first = host.queue.empty() || key < host.queue.begin()->first;
  if (first) unindex(host);
  host.queue.emplace(key, std::move(entry));
  ++size_;
  if (first) index(host);
}

NextEntry Frontier::next(Instant now) {
  // A passed start time is not cleared: the host moves to ready_ under its first key, and the next
  // index call files it in delayed_ again, where this loop promotes it at once.
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    Host& host = *delayed_.begin()->second;
    delayed_.erase(delayed_.begin());
    ready_.emplace(host.queue.begin()->first, &host);
    host.slot = Slot::Ready;
  }
  if (!ready_.empty()) {
    Host& host = *ready_.begin()->second;
    unindex(host);
    auto node = host.queue.extract(host.queue.begin());
    --size_;
    host.known = true;
    ++host.state.in_flight;
    index(host);
    const std::uint64_t sequence = node.key().sequence;
    in_flight_.insert(sequence);
    return Taken{sequence, std::move(node.mapped())};
  }
  if (!delayed_.empty()) return WaitFor{delayed_.begin()->first - now};
  // Entries may be queued only behind hosts at their limit, or none queued but some in flight;
  // either way the caller polls again after kBusyWait.
  if (size_ > 0 || !in_flight_.empty()) return WaitFor{kBusyWait};
  return NothingLeft{};
}

void Frontier::release(std::uint64_t sequence, std::string_view host_name, std::optional<Instant> not_before) {
  in_flight_.erase(sequence);
  const auto found = hosts_.find(host_name);
  // An unknown host never had a page handed out or a time set, so it has no count to lower.
  if (found == hosts_.end() || !found->second.known) return;
  Host& host = found->second;
  unindex(host);
  if (host.state.in_flight > 0) --host.state.in_flight;
  if (not_before) {
    host.state.next_allowed =
        host.state.next_allowed ? std::max(*host.state.next_allowed, *not_before) : *not_before;
  }
  index(host);
}

void Frontier::set_next_allowed(std::string_view host_name, Instant at) {
  Host& host = host_entry(host_name);
  unindex(host);
  host.known = true;
  host.state.next_allowed = at;
  index(host);
}

void Frontier::hold_until(std::string_view host_name, Instant at) {
  Host& host = host_entry(host_name);
  unindex(host);
  host.known = true;
  host.state.next_allowed = host.state.next_allowed ? std::max(*host.state.next_allowed, at) : at;
  index(host);
}

const HostState* Frontier::host(std::string_view name) const {
  const auto found = hosts_.find(name);
  if (found == hosts_.end() || !found->second.known) return nullptr;
  return &found->second.state;
}

}  // namespace tovrin_mcp::crawl
