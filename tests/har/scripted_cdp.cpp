/*
 * Implements the scripted CDP road. Each raw command becomes a Sent record with its target
 * rendered as text. The record is logged under the mutex and passed to on_send. It is then
 * answered from the per-method FIFO of queued answers, or else from builtin(). raw takes any hold
 * gate before choosing its answer, yields once on the executor and waits on the gate. Only then
 * does it turn the answer into a value, an unexpected failure text or a thrown exception.
 * close_scope goes through the same log as a method-less "release" entry, and session_of fixes the
 * session ids builtin hands out for attached pages.
 */
#include "scripted_cdp.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::har::test {

using nlohmann::json;

namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so a 16-byte id gives 32
// characters; for example {0x0a, 0xff} gives "0aff".
std::string hex_of(const domain::Bytes16& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// Builds a distinct token per page: byte 0 is fixed, byte 15 carries the page id and all others
// are zero. Only ids 1 to 99 reach here from resolve_page, so the byte cast keeps the whole id,
// and the tab instance equals the page id.
domain::TabRef tab_of(std::uint32_t page) {
  domain::Bytes16 token{};
  token[0] = 0xab;
  token[15] = static_cast<std::uint8_t>(page);
  return domain::TabRef{domain::TabToken(token), page};
}

// Produces the Sent::target text that tests and builtin match on. A page shows its tab instance,
// for example "page 3", and a session shows its id in hex. Any alternative other than browser,
// page or session falls through to "release".
std::string target_text(const browser::CdpTarget& target) {
  if (std::holds_alternative<browser::cdp_target::Browser>(target)) return "browser";
  if (const auto* page = std::get_if<browser::cdp_target::Page>(&target)) {
    return "page " + std::to_string(page->tab.instance);
  }
  if (const auto* session = std::get_if<browser::cdp_target::Session>(&target)) {
    return "session " + hex_of(session->session_id);
  }
  return "release";
}

// Default answers used when nothing is queued for the method; any method not listed here gets an
// empty object.
json builtin(const ScriptedCdp::Sent& sent) {
  const std::string& method = sent.method;
  if (method == "Target.attachToBrowserTarget") return json{{"sessionId", kBrowserSession}};
  if (method == "TovrinMcp.drainEvents") {
    return json{{"dropped", 0}, {"events", json::array()}, {"remaining", 0}};
  }
  if (method == "Browser.getVersion") return json{{"product", "Tovrin/1.2.3"}, {"userAgent", "Agent/1"}};
  if (method == "Network.getResponseBody") return json{{"base64Encoded", false}, {"body", ""}};
  if (method == "Target.getTargetInfo") {
    // A page target such as "page 3" yields targetId "target-3", which is the form
    // Target.attachToTarget below recognises.
    if (sent.target.starts_with("page ")) {
      return json{{"targetInfo", {{"targetId", "target-" + sent.target.substr(5)}, {"type", "page"}}}};
    }
    // For non-page targets the id comes from params, defaulting to "browser", and a title derived
    // from that id is added.
    const std::string target = sent.params.value("targetId", std::string("browser"));
    return json{{"targetInfo", {{"targetId", target}, {"title", "title of " + target}}}};
  }
  if (method == "Target.attachToTarget") {
    const std::string target = sent.params.value("targetId", std::string());
    // Only ids in the "target-{page}" form attach: "target-7" answers session_of(7), and anything
    // else drops through to the empty object.
    if (target.starts_with("target-")) {
      return json{{"sessionId", session_of(static_cast<std::uint32_t>(std::stoul(target.substr(7))))}};
    }
  }
  return json::object();
}

}  // namespace

// The 33-byte buffer holds 32 digits plus the terminator; page 3, for example, prints 0x5e55003
// zero-padded on the left to 32 lowercase hex digits.
std::string session_of(std::uint32_t page) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", 0x5e55000u + page);
  return text;
}

// Answers queue per method in FIFO order, and each command of that method consumes one from the
// front.
void ScriptedCdp::queue(const std::string& method, json result) {
  const std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{std::move(result), std::nullopt, false});
}

// A failure answer makes raw return unexpected(text) instead of throwing.
void ScriptedCdp::queue_failure(const std::string& method, std::string text) {
  const std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{nullptr, std::move(text), false});
}

// throws = true makes raw throw std::runtime_error carrying this text instead of returning it.
void ScriptedCdp::queue_throw(const std::string& method, std::string what) {
  const std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{nullptr, std::move(what), true});
}

// Counts answers not yet consumed; a method that was never queued, or whose queue is drained,
// gives 0.
std::size_t ScriptedCdp::queued(const std::string& method) const {
  const std::lock_guard lock(mutex_);
  const auto found = queued_.find(method);
  return found == queued_.end() ? 0 : found->second.size();
}

// A repeated hold replaces the stored signal, so release sets only the latest one.
void ScriptedCdp::hold(const std::string& method) {
  const std::lock_guard lock(mutex_);
  held_[method] = std::make_shared<async::Signal>();
}

// Setting the signal wakes every command already waiting on it, and waiters keep it alive through
// their own shared_ptr. Erasing it means commands sent afterwards are not held. Releasing a method
// that is not held does nothing.
void ScriptedCdp::release(const std::string& method) {
  const std::lock_guard lock(mutex_);
  if (const auto found = held_.find(method); found != held_.end()) {
    found->second->set();
    held_.erase(found);
  }
}

// Returns a copy taken under the lock, so callers can iterate while commands keep arriving.
std::vector<ScriptedCdp::Sent> ScriptedCdp::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

// Works on the snapshot from sent(), so the lock is taken only inside that call; release entries
// appear as "".
std::vector<std::string> ScriptedCdp::methods() const {
  std::vector<std::string> out;
  for (const Sent& sent : sent()) out.push_back(sent.method);
  return out;
}

std::size_t ScriptedCdp::count(std::string_view method) const {
  std::size_t n = 0;
  for (const Sent& sent : sent()) n += sent.method == method ? 1U : 0U;
  return n;
}

// The record is logged and the lock dropped before on_send runs, because std::mutex is not
// recursive and the callback may call sent(), queue() or hold() on this object. The answer is then
// chosen under the lock again, so anything on_send queues for this method answers this very
// command.
ScriptedCdp::Answer ScriptedCdp::answer_of(const Sent& sent) {
  {
    const std::lock_guard lock(mutex_);
    sent_.push_back(sent);
  }
  if (on_send) on_send(sent);
  const std::lock_guard lock(mutex_);
  // operator[] inserts an empty deque for unseen methods, which queued() still reports as 0.
  auto& waiting = queued_[sent.method];
  if (!waiting.empty()) {
    Answer answer = std::move(waiting.front());
    waiting.pop_front();
    return answer;
  }
  return Answer{builtin(sent), std::nullopt, false};
}

asio::awaitable<std::expected<json, std::string>> ScriptedCdp::raw(domain::Bytes16 scope, browser::CdpTarget target,
                                                                   std::string method, json params) {
  // The target is turned into text up front, so the log and builtin see only its string form.
  Sent sent{std::move(method), std::move(params), scope, target_text(target)};
  std::shared_ptr<async::Signal> gate;
  {
    const std::lock_guard lock(mutex_);
    // The gate is taken before answer_of runs, so a hold placed by on_send applies only to later
    // commands.
    if (const auto found = held_.find(sent.method); found != held_.end()) gate = found->second;
  }
  // The answer is chosen when the command is sent, not when it resumes, so queued answers go to
  // commands in send order even when some of them are held.
  Answer answer = answer_of(sent);
  // Yields once to the executor so that concurrently started commands interleave before any of
  // them answers.
  co_await asio::post(asio::use_awaitable);
  if (gate) co_await gate->wait();
  // A throwing answer always carries text, because queue_throw stores it in failure.
  if (answer.throws) throw std::runtime_error(*answer.failure);
  if (answer.failure) co_return std::unexpected(std::move(*answer.failure));
  co_return std::move(answer.result);
}

// Logs a Sent with an empty method and target "release"; an answer queued under "" would be
// consumed here and discarded.
asio::awaitable<void> ScriptedCdp::close_scope(domain::Bytes16 scope) {
  static_cast<void>(answer_of(Sent{std::string(), nullptr, scope, "release"}));
  co_await asio::post(asio::use_awaitable);
}

// Yields before deciding, as raw does, then rejects 0, ids above 99 and ids listed in gone with
// kStalePage.
asio::awaitable<std::expected<domain::TabRef, std::string>> ScriptedCdp::resolve_page(std::uint32_t page) {
  co_await asio::post(asio::use_awaitable);
  if (page == 0 || page > 99 || gone.contains(page)) co_return std::unexpected(std::string(kStalePage));
  co_return tab_of(page);
}

// The parameters are unnamed because every call fails with "no capture" without looking at them.
asio::awaitable<std::expected<std::string, std::string>> ScriptedCdp::capture(domain::Bytes16, domain::Bytes16, json,
                                                                            bool) {
  co_return std::unexpected(std::string("no capture"));
}

}  // namespace tovrin_mcp::har::test
