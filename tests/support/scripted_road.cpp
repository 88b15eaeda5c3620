/*
 * Implements the scripted road: every command, release and capture is recorded under one mutex as
 * a Sent, and a command answers from its method's queue first, then by style from the built-in
 * browser answers or from `respond`, else an empty object. Browser style takes the queued answer
 * before it yields once to the loop; Plain takes it only after `before_answer` and any hold have
 * been awaited. Holds are signals looked up when a command is sent and set by release.
 */
#include "support/scripted_road.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tovrin_mcp::test {

using nlohmann::json;

namespace {

// High nibble first, two lowercase digits per byte: 0xab gives "ab", and a Bytes16 gives 32
// characters.
std::string hex_of(const domain::Bytes16& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// Zero except for the first byte and a last byte holding the page id: page 3 gets last byte 3 and
// instance 3. resolve_page only passes 1 to 99, which fit in a byte.
domain::TabRef tab_of(std::uint32_t page) {
  domain::Bytes16 token{};
  token[0] = 0xab;
  token[15] = static_cast<std::uint8_t>(page);
  return domain::TabRef{domain::TabToken(token), page};
}

// Any alternative other than the three checked renders as "release".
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

// Browser style's answers when nothing is queued. A command on "page 7" asking
// Target.getTargetInfo gets targetId "target-7", which Target.attachToTarget turns into
// session_of(7); an id without that prefix gets {}.
json builtin(const ScriptedRoad::Sent& sent) {
  const std::string& method = sent.method;
  if (method == "Target.attachToBrowserTarget") return json{{"sessionId", kBrowserSession}};
  if (method == "TovrinMcp.drainEvents") {
    return json{{"dropped", 0}, {"events", json::array()}, {"remaining", 0}};
  }
  if (method == "Browser.getVersion") return json{{"product", "Tovrin/1.2.3"}, {"userAgent", "Agent/1"}};
  if (method == "Network.getResponseBody") return json{{"base64Encoded", false}, {"body", ""}};
  if (method == "Target.getTargetInfo") {
    if (sent.target.starts_with("page ")) {
      return json{{"targetInfo", {{"targetId", "target-" + sent.target.substr(5)}, {"type", "page"}}}};
    }
    const std::string target = sent.params.value("targetId", std::string("browser"));
    return json{{"targetInfo", {{"targetId", target}, {"title", "title of " + target}}}};
  }
  if (method == "Target.attachToTarget") {
    const std::string target = sent.params.value("targetId", std::string());
    if (target.starts_with("target-")) {
      return json{{"sessionId", session_of(static_cast<std::uint32_t>(std::stoul(target.substr(7))))}};
    }
  }
  return json::object();
}

}  // namespace

std::string session_of(std::uint32_t page) {
  char text[33];
  // 32 hex digits plus the terminator; %032x zero-pads to the width that hex_of gives a Bytes16.
  std::snprintf(text, sizeof text, "%032x", 0x5e55000u + page);
  return text;
}

void ScriptedRoad::queue(const std::string& method, json result) {
  queue(method, background::CdpOutcome(std::move(result)));
}

void ScriptedRoad::queue(const std::string& method, background::CdpOutcome outcome) {
  const std::lock_guard lock(mutex_);
  queued_[method].push_back(Answer{std::move(outcome), false});
}

void ScriptedRoad::queue_failure(const std::string& method, std::string text) {
  queue(method, background::CdpOutcome(std::unexpected(std::move(text))));
}

void ScriptedRoad::queue_throw(const std::string& method, std::string what) {
  const std::lock_guard lock(mutex_);
  // The text is kept as the outcome's error; the flag makes raw throw it as std::runtime_error.
  queued_[method].push_back(Answer{std::unexpected(std::move(what)), true});
}

std::size_t ScriptedRoad::queued(const std::string& method) const {
  const std::lock_guard lock(mutex_);
  const auto found = queued_.find(method);
  return found == queued_.end() ? 0 : found->second.size();
}

void ScriptedRoad::queue_capture(std::expected<std::string, std::string> outcome) {
  const std::lock_guard lock(mutex_);
  captures_.push_back(std::move(outcome));
}

void ScriptedRoad::hold(const std::string& method) {
  const std::lock_guard lock(mutex_);
  // Replaces any earlier signal of the method. raw fetches the gate when a command is sent, so
  // commands sent before hold do not wait.
  held_[method] = std::make_shared<async::Signal>();
}

void ScriptedRoad::release(const std::string& method) {
  const std::lock_guard lock(mutex_);
  if (const auto found = held_.find(method); found != held_.end()) {
    // Wakes every command waiting on this gate, and later commands answer at once. A method that
    // is not held is ignored.
    found->second->set();
    held_.erase(found);
  }
}

std::vector<ScriptedRoad::Sent> ScriptedRoad::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> ScriptedRoad::methods() const {
  std::vector<std::string> out;
  // Copies through sent(), so the lock is held only for the copy.
  for (const Sent& sent : sent()) out.push_back(sent.method);
  return out;
}

std::size_t ScriptedRoad::count(std::string_view method) const {
  std::size_t n = 0;
  for (const Sent& sent : sent()) n += sent.method == method ? 1U : 0U;
  return n;
}

void ScriptedRoad::log(const Sent& sent) {
  {
    const std::lock_guard lock(mutex_);
    sent_.push_back(sent);
  }
  // Runs after the lock is released, since std::mutex is not recursive and a callback may call
  // sent() or queue().
  if (on_send) on_send(sent);
}

std::optional<ScriptedRoad::Answer> ScriptedRoad::take_queued(const std::string& method) {
  const std::lock_guard lock(mutex_);
  // operator[] leaves an empty deque behind for an unknown method; answers come out in the order
  // they were queued.
  auto& waiting = queued_[method];
  if (waiting.empty()) return std::nullopt;
  Answer answer = std::move(waiting.front());
  waiting.pop_front();
  return answer;
}

asio::awaitable<background::CdpOutcome> ScriptedRoad::raw(domain::Bytes16 scope, browser::CdpTarget target,
                                                          std::string method, json params) {
  std::optional<domain::Bytes16> session;
  if (const auto* in_session = std::get_if<browser::cdp_target::Session>(&target)) session = in_session->session_id;
  const Sent sent{std::move(method), std::move(params), scope, target_text(target), session};
  std::shared_ptr<async::Signal> gate;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = held_.find(sent.method); found != held_.end()) gate = found->second;
  }
  log(sent);
  std::optional<Answer> answer;
  if (style_ == Style::Browser) {
    // The answer is the one queued when the command was sent.
    answer = take_queued(sent.method);
    // Because the answer is already taken, an answer queued during this yield or while the command
    // is held goes to the next command instead.
    co_await asio::post(asio::use_awaitable);
  } else if (before_answer) {
    auto waiting = before_answer(sent);
    co_await std::move(waiting);
  }
  if (gate) co_await gate->wait();
  // Plain takes its answer after the awaits, so an answer queued while the command waited is still
  // used.
  if (style_ == Style::Plain) answer = take_queued(sent.method);
  if (answer) {
    // A queued answer beats every fallback; one queued by queue_throw is raised instead of
    // returned.
    if (answer->throws) throw std::runtime_error(answer->outcome.error());
    co_return std::move(answer->outcome);
  }
  if (style_ == Style::Browser) co_return builtin(sent);
  if (respond) {
    if (auto answered = respond(sent)) co_return std::move(*answered);
  }
  co_return json::object();
}

asio::awaitable<void> ScriptedRoad::close_scope(domain::Bytes16 scope) {
  const bool browser = style_ == Style::Browser;
  log(Sent{browser ? std::string() : std::string("close_scope"), nullptr, scope, "release", std::nullopt});
  if (browser) {
    (void)take_queued(std::string());
    co_await asio::post(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<domain::TabRef, std::string>> ScriptedRoad::resolve_page(std::uint32_t page) {
  if (style_ == Style::Browser) co_await asio::post(asio::use_awaitable);
  // Page 0, pages above 99 and pages in `gone` get the stale-page text; page 42, when not in
  // `gone`, resolves.
  if (page == 0 || page > 99 || gone.contains(page)) co_return std::unexpected(std::string(kStalePage));
  co_return tab_of(page);
}

asio::awaitable<std::expected<std::string, std::string>> ScriptedRoad::capture(domain::Bytes16 scope,
                                                                             domain::Bytes16 session,
                                                                             json layout_metrics, bool full_page) {
  const Sent sent{"capture", json::object({{"metrics", std::move(layout_metrics)}, {"fullPage", full_page}}), scope,
                  "session " + hex_of(session), session};
  {
    const std::lock_guard lock(mutex_);
    // Logged directly, so captures never reach on_send.
    sent_.push_back(sent);
    if (!captures_.empty()) {
      auto outcome = std::move(captures_.front());
      captures_.pop_front();
      co_return outcome;
    }
  }
  co_return std::unexpected(std::string("no capture scripted"));
}

}  // namespace tovrin_mcp::test
