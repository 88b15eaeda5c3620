#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "domain/ids.hpp"
#include "ipc/unique_fd.hpp"
#include "visual/emulation.hpp"

// What the connection's visual tooling keeps between calls: the pages this
// connection opened itself (the tabs tool's `mine` filter), the persistent
// raw-CDP scope with the per-page emulations and event prefixes behind one
// asynchronous mutex, the capture folder and the capture counter.
namespace tovrin_mcp::visual {

// The connection's long-lived raw-CDP scope. A rebuilt scope has a new id;
// users that must notice a rebuild compare ids.
struct Scope {
  domain::Bytes16 id{};
  domain::Bytes16 browser_session{};
  std::unordered_set<std::uint32_t> pages;  // prepared in this scope
  // Page sessions attached in this scope: page id -> (session id, target id).
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> page_sessions;
  std::optional<std::vector<std::string>> events;  // event prefixes configured for this scope
};

// The capture folder's canonical path and the descriptor every file of it is
// opened, renamed and removed through.
struct CaptureFolder {
  std::filesystem::path path;
  ipc::UniqueFd fd;
};

struct Inner {
  std::optional<std::vector<std::string>> events;  // the prefixes last requested
  std::optional<Scope> scope;
  std::unordered_map<std::uint32_t, Emulation> emulations;  // only non-empty ones
  std::optional<domain::Bytes16> events_scope;
};

class VisualState {
 public:
  // Holds `inner` while alive; not re-entrant.
  class InnerGuard {
   public:
    InnerGuard(async::AsyncMutex::Guard guard, Inner& inner) : guard_(std::move(guard)), inner_(&inner) {}
    [[nodiscard]] Inner& operator*() const { return *inner_; }
    [[nodiscard]] Inner* operator->() const { return inner_; }

   private:
    async::AsyncMutex::Guard guard_;
    Inner* inner_;
  };

  VisualState() = default;
  VisualState(const VisualState&) = delete;
  VisualState& operator=(const VisualState&) = delete;

  // Remembers a page id as opened by this connection. The set only grows:
  // page ids are never reused, so a closed page can never match again.
  void record_mine(std::uint32_t page);
  [[nodiscard]] bool is_mine(std::uint32_t page) const;

  // Waits for the one holder of `inner`, in arrival order.
  [[nodiscard]] asio::awaitable<InnerGuard> lock_inner();

  // Runs `work` on the connection's capture folder (none until the first
  // capture makes it) under the files mutex.
  template <typename Work>
  decltype(auto) with_capture_folder(Work&& work) {
    const std::lock_guard lock(files_mutex_);
    return std::forward<Work>(work)(files_);
  }
  // Adds 1 to the capture counter and returns the new value.
  [[nodiscard]] std::uint64_t next_capture_number() { return capture_counter_.fetch_add(1) + 1; }

  // Held while one call resolves a selector in the page: the browser's
  // "DOM.getDocument" discards the node ids it handed out before, so two
  // resolutions on one page must not interleave.
  [[nodiscard]] asio::awaitable<async::AsyncMutex::Guard> lock_page_nodes(std::uint32_t page);

  // A number no other page-side call of this connection has used; it names
  // the call's own object group.
  [[nodiscard]] std::uint64_t next_object_group() { return object_groups_.fetch_add(1) + 1; }

 private:
  mutable std::mutex mine_mutex_;  // the "visual mine mutex"; held for one insert or look-up
  std::unordered_set<std::uint32_t> mine_;
  async::AsyncMutex inner_mutex_;
  Inner inner_;                     // guarded by inner_mutex_
  mutable std::mutex files_mutex_;  // the "visual files mutex"
  std::optional<CaptureFolder> files_;
  std::atomic<std::uint64_t> capture_counter_{0};
  std::atomic<std::uint64_t> object_groups_{0};
  std::mutex nodes_mutex_;  // held for one look-up or insert
  std::unordered_map<std::uint32_t, std::shared_ptr<async::AsyncMutex>> page_nodes_;
};

}  // namespace tovrin_mcp::visual
