/*
 * Records browser traffic over CDP into a Recording. build_scope opens a fresh event scope and
 * attaches either the chosen pages or every page through auto-attach. run() then loops: it drains
 * the browser's buffered events in batches and feeds each event to the recording's assembler under
 * its lock. It acts on attach, detach and load events, and routes each finished request through
 * dispatch to an entry write, or to a background body fetch first. Background work (new targets,
 * titles, bodies) goes through spawn and is tracked in tasks_. A failed drain or probe goes to
 * recover, which may rebuild the scope. finish() waits for the tasks, writes what is left and
 * closes the scope. run_recording is the entry point: it reports the first build's outcome to the
 * starter once, then runs.
 */
#include "har/recorder.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "browser/wire/cdp.hpp"
#include "background/body_limit.hpp"
#include "har/cdp_push.hpp"
#include "har/fields.hpp"

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;
using JsonOutcome = std::expected<json, std::string>;

constexpr std::string_view kTargetsGone = "could not record a new target";
constexpr std::string_view kScopeRebuilt = "scope rebuilt; events in between may be missing";
constexpr std::string_view kBufferOverflowed = "browser event buffer overflowed";
// Sizes sent with Network.enable. The per-resource buffer is max_body_bytes clamped into
// [kMinResourceBuffer, kMostResourceBuffer], and the total is always kMostTotalBuffer.
constexpr std::uint64_t kMinResourceBuffer = 1'048'576;
constexpr std::uint64_t kMostResourceBuffer = 50'000'000;
constexpr std::uint64_t kMostTotalBuffer = 100'000'000;

// The target types whose new sessions are recorded.
constexpr std::array<std::string_view, 5> kRecordedTypes = {"page", "iframe", "worker", "shared_worker",
                                                            "service_worker"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Each build_scope call draws a new id, so a rebuilt scope does not carry the id of the one it
// replaces.
domain::Bytes16 new_scope_id() {
  domain::Bytes16 id = domain::random_uuid_v4();
  while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) id = domain::random_uuid_v4();
  return id;
}

// The browser's protocol error for a method it does not have ("'X.y' wasn't
// found", or the JSON-RPC "Method not found"); not any failure that says
// "not found", such as a lost scope or session.
bool lacks_method(std::string_view failure) {
  // For example, "CDP error: 'TovrinMcp.configureEvents' wasn't found" counts as a missing method.
  // A text lacking the "CDP error: " prefix, or one that contains kSessionGone, never does.
  if (!failure.starts_with("CDP error: ") || contains(failure, kSessionGone)) return false;
  return contains(failure, "wasn't found") || contains(failure, "Method not found") ||
         contains(failure, "method not found");
}

std::string invalid_session(std::string_view text) { return "invalid CDP session id " + std::string(text); }

// The members the status and the HAR keep of "Browser.getVersion".
json browser_description(const json& version) {
  // For example, a product "Browser/1.2" gives name "Browser" and version "1.2". Without a slash,
  // the name is "Tovrin" and the version is the whole product text.
  const std::string_view product = fields::text_at(version, "product");
  const auto slash = product.find('/');
  std::string name = slash == std::string_view::npos ? std::string("Tovrin") : std::string(product.substr(0, slash));
  std::string number = slash == std::string_view::npos ? std::string(product) : std::string(product.substr(slash + 1));
  // HAR's "comment" is a text: a user agent of any other type is left out.
  const std::string* agent = fields::string_at(version, "userAgent");
  json described(json::value_t::object);
  if (agent != nullptr) described.emplace("comment", *agent);
  described.emplace("name", std::move(name));
  described.emplace("version", std::move(number));
  return described;
}

// A command that is sent only when `wanted`; its outcome when it is.
asio::awaitable<JsonOutcome> command_if(bool wanted, std::shared_ptr<background::CdpRoad> browser, domain::Bytes16 scope,
                                 domain::Bytes16 session, std::string method, json params) {
  // An unwanted command succeeds with a null value and sends nothing, so setup_commands still gets
  // one result for each of its five slots.
  if (!wanted) co_return json();
  auto sending = browser->raw(scope, browser::cdp_target::Session{session}, std::move(method), std::move(params));
  co_return co_await std::move(sending);
}

// The set-up commands of a session at once; the outcome of
// "Network.enable".
asio::awaitable<Recorder::Outcome> setup_commands(std::shared_ptr<background::CdpRoad> browser, domain::Bytes16 scope,
                                                  domain::Bytes16 session, std::shared_ptr<const HarConfig> config,
                                                  bool page_like) {
  using namespace asio::experimental::awaitable_operators;
  // The resource buffer is the clamped max_body_bytes. For example, the default of 10,485,760
  // passes through unchanged.
  json enable(json::value_t::object);
  enable.emplace("maxResourceBufferSize", resource_buffer_size(config->max_body_bytes));
  enable.emplace("maxTotalBufferSize", kMostTotalBuffer);
  // The renderer drops a document's response bodies when the next document
  // commits, often before a fetch of them could arrive; kept by the browser
  // itself they outlive it.
  json durable = enable;
  // Auto-attach on the session itself, so the target's child targets start paused and arrive as
  // flat sessions. drain's Target.attachedToTarget branch picks them up with from_session set.
  json auto_attach{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  auto enabling = command_if(true, browser, scope, session, "Network.enable", std::move(enable));
  auto keeping = command_if(config->bodies != BodyMode::None, browser, scope, session,
                            "Network.configureDurableMessages", std::move(durable));
  auto caching = command_if(config->disable_cache, browser, scope, session, "Network.setCacheDisabled",
                            json{{"cacheDisabled", true}});
  auto paging = command_if(page_like, browser, scope, session, "Page.enable", json::object());
  auto attaching = command_if(true, browser, scope, session, "Target.setAutoAttach", std::move(auto_attach));
  // The && operator runs all five commands at once and waits for their results. Only
  // Network.enable's failure is returned; the outcomes of the other four are dropped.
  auto outcomes = co_await (std::move(enabling) && std::move(keeping) && std::move(caching) && std::move(paging) &&
                            std::move(attaching));
  auto& enabled = std::get<0>(outcomes);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  co_return Recorder::Outcome{};
}

// What a background set-up left behind.
struct SetupState {
  // Shared between setup_session and the completion handler of the spawned commands. The handler
  // stores the outcome and sets done, and setup_session waits on done before it reads the outcome.
  async::Signal done;
  Recorder::Outcome outcome;
};

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------

std::uint64_t resource_buffer_size(std::uint64_t max_body_bytes) {
  // For example, 10,485,760 stays as it is, 500 becomes 1,048,576, and 209,715,200 becomes
  // 50,000,000.
  return std::clamp(max_body_bytes, kMinResourceBuffer, kMostResourceBuffer);
}

asio::awaitable<Recorder::Outcome> setup_session(std::shared_ptr<background::CdpRoad> browser, domain::Bytes16 scope,
                                                 std::shared_ptr<const HarConfig> config, std::string session_id,
                                                 std::string type, std::shared_ptr<async::WaitClock> clock) {
  // A session id that does not parse fails before any command is sent.
  const auto session = browser::cdp::parse_session_id(session_id);
  if (!session) co_return std::unexpected(invalid_session(session_id));
  // Only page and iframe targets get Page.enable. Worker kinds get only the network and
  // auto-attach commands.
  const bool page_like = type == "page" || type == "iframe";
  auto state = std::make_shared<SetupState>();
  // The set-up commands run as their own task. The target is released with
  // Runtime.runIfWaitingForDebugger after kSetupRelease, whether or not they have answered, and
  // the release's outcome is ignored. The set-up's own outcome is awaited only after that.
  auto commands = setup_commands(browser, scope, *session, std::move(config), page_like);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(commands),
                 [state](const std::exception_ptr& error, Recorder::Outcome outcome) {
                   // An exception thrown inside the commands becomes a failure text, so a caller
                   // waiting on done always gets an outcome.
                   state->outcome = error ? std::unexpected("setup task failed: " + what_of(error))
                                          : std::move(outcome);
                   state->done.set();
                 });
  co_await clock->sleep(kSetupRelease);
  auto releasing =
      browser->raw(scope, browser::cdp_target::Session{*session}, "Runtime.runIfWaitingForDebugger", json::object());
  static_cast<void>(co_await std::move(releasing));
  co_await state->done.wait();
  co_return std::move(state->outcome);
}

// ---- The recorder --------------------------------------------------------------

struct Recorder::SideWork {
  // What an event asks of the recorder beyond the assembler. drain fills it before the event's
  // params are moved into the assembler, and handle runs it after the lock is released.
  enum class Kind : std::uint8_t { None, Detached, Attached, Loaded };
  Kind kind = Kind::None;
  std::string session;        // the detached or attached session, or the loaded page's
  bool from_session = false;  // the event came from a recorded session
  std::string type;           // of an attached target
  json url;                   // of an attached target
};

// A recorder always lives in a shared_ptr, because its background tasks hold it through
// shared_from_this.
std::shared_ptr<Recorder> Recorder::create(RecorderSetup setup) {
  return std::shared_ptr<Recorder>(new Recorder(std::move(setup)));
}

// started_ is the zero of now_ms and of the maxDurationMs limit. body_permits_ caps the number of
// concurrent body fetches. body_limit_ keeps its default unless TovrinMcp.limits reports another
// value.
Recorder::Recorder(RecorderSetup setup)
    : browser_(std::move(setup.browser)),
      recording_(std::move(setup.recording)),
      config_(std::move(setup.config)),
      sanitizer_(std::move(setup.sanitizer)),
      clock_(std::move(setup.clock)),
      executor_(std::move(setup.executor)),
      started_(clock_->now()),
      body_permits_(std::make_shared<async::Semaphore>(kBodyFetchPermits)),
      body_limit_(background::kDefaultResponseBodyLimit) {}

Recorder::~Recorder() = default;

// A clock that reads earlier than started_ yields 0, never a wrapped huge value.
std::uint64_t Recorder::now_ms() const {
  const auto since = clock_->now() - started_;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0));
}

// Reads scope_ at call time, so after a rebuild every browser call goes to the new scope.
asio::awaitable<JsonOutcome> Recorder::browser_call(std::string method, json params) {
  auto sending = browser_->raw(scope_, browser::cdp_target::Browser{}, std::move(method), std::move(params));
  co_return co_await std::move(sending);
}

// The latest error text replaces any earlier one.
void Recorder::set_error(std::string text) { recording_->lock()->error = std::move(text); }

// The signal is set however the task ends, an exception included, and the exception itself is
// discarded. reap and await_tasks rely on the signal alone.
void Recorder::spawn(asio::awaitable<void> work) {
  auto ended = std::make_shared<async::Signal>();
  asio::co_spawn(executor_, std::move(work), [ended](const std::exception_ptr&) { ended->set(); });
  tasks_.push_back(std::move(ended));
}

void Recorder::reap() {
  std::erase_if(tasks_, [](const std::shared_ptr<async::Signal>& ended) { return ended->is_set(); });
}

// Waits on the oldest task, then drops every ended task. A task spawned meanwhile, such as a body
// fetch started by one that ended, is appended and waited for too, so the loop returns only once
// tasks_ is empty.
asio::awaitable<void> Recorder::await_tasks() {
  while (!tasks_.empty()) {
    const std::shared_ptr<async::Signal> next = tasks_.front();
    co_await next->wait();
    reap();
  }
}

// initial is true only for the first build. A rebuild first closes the old scope. Steps: choose
// the buffered event methods, read the browser's limits (optional), read the version (first build
// only), open the browser session used by probe(), then attach the targets. State moves from
// Starting to Recording only when every step succeeds.
asio::awaitable<Recorder::Outcome> Recorder::build_scope(bool initial) {
  if (!initial) {
    auto closing = browser_->close_scope(scope_);
    co_await std::move(closing);
  }
  scope_ = new_scope_id();

  json prefixes = json::array();
  for (const std::string_view prefix : kRecordedEvents) prefixes.push_back(prefix);
  auto configuring = browser_call("TovrinMcp.configureEvents", json{{"methods", std::move(prefixes)}});
  auto configured = co_await std::move(configuring);
  if (!configured) {
    // A browser without the TovrinMcp event methods gets the gate text, not the raw CDP error.
    if (lacks_method(configured.error())) co_return std::unexpected(std::string(kEventBufferingGate));
    co_return std::unexpected(std::move(configured.error()));
  }

  auto asking = browser_call("TovrinMcp.limits", json::object());
  if (auto limits = co_await std::move(asking)) {
    // A failed or unusable limits reply keeps the current body_limit_; it does not fail the build.
    if (const auto limit = background::response_body_limit(*limits)) body_limit_ = *limit;
  }

  if (initial) {
    auto reading = browser_call("Browser.getVersion", json::object());
    if (auto version = co_await std::move(reading)) recording_->lock()->browser = browser_description(*version);
  }

  auto attaching = browser_call("Target.attachToBrowserTarget", json::object());
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // Cleared first, so a reply without a sessionId leaves probe() with nothing to check rather than
  // the old scope's session.
  browser_session_.reset();
  if (const std::string* session = fields::string_at(*attached, "sessionId")) {
    const auto parsed = browser::cdp::parse_session_id(*session);
    if (!parsed) co_return std::unexpected(invalid_session(*session));
    browser_session_ = *parsed;
  }

  // With all, the browser auto-attaches every page target. New pages then arrive as
  // Target.attachedToTarget events without a sessionId, which handle records only in this mode.
  if (config_->all) {
    json auto_attach{{"autoAttach", true},
                     {"waitForDebuggerOnStart", true},
                     {"flatten", true},
                     {"filter", json::array({json{{"type", "page"}}})}};
    auto attaching_all = browser_call("Target.setAutoAttach", std::move(auto_attach));
    auto set = co_await std::move(attaching_all);
    if (!set) co_return std::unexpected(std::move(set.error()));
  } else {
    json targets = json::array();
    std::size_t count = 0;
    // On the first build, one page that cannot be attached fails the start. On a rebuild, such a
    // page is dropped and listed as closed, and the rebuild fails only when none could be
    // attached. For example, pages [1, 2] where 2 fails gives count 1, and the rebuild goes on.
    for (const std::uint32_t page : config_->pages.value_or(std::vector<std::uint32_t>{})) {
      auto attaching_page = attach_page(page);
      auto pair = co_await std::move(attaching_page);
      if (pair) {
        ++count;
        targets.push_back(json{{"page", page}, {"targetId", pair->second}});
        page_sessions_[page] = std::move(pair->first);
      } else if (initial) {
        co_return std::unexpected("cannot record page " + std::to_string(page) + ": " + pair.error());
      } else {
        page_sessions_.erase(page);
        targets.push_back(json{{"closed", true}, {"error", std::move(pair.error())}, {"page", page}});
      }
    }
    if (count == 0 && !initial) co_return std::unexpected(std::string(kEveryPageGone));
    recording_->lock()->targets = std::move(targets);
  }

  const Recording::Locked inner = recording_->lock();
  if (inner->state == RecordingState::Starting) inner->state = RecordingState::Recording;
  co_return Outcome{};
}

// The page's target id comes from Target.getTargetInfo without params, sent on the page itself.
// The page is then attached as a flat session on the browser, and the session id is returned with
// the target id.
asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> Recorder::attach_page(
    std::uint32_t page) {
  auto resolving = browser_->resolve_page(page);
  auto tab = co_await std::move(resolving);
  if (!tab) co_return std::unexpected(std::move(tab.error()));

  auto asking = browser_->raw(scope_, browser::cdp_target::Page{*tab}, "Target.getTargetInfo", json::object());
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const json* target_info = fields::member(*info, "targetInfo");
  const std::string* target = target_info != nullptr ? fields::string_at(*target_info, "targetId") : nullptr;
  if (target == nullptr) co_return std::unexpected(std::string("browser did not report a target id"));
  std::string target_id = *target;

  auto attaching = browser_call("Target.attachToTarget", json{{"flatten", true}, {"targetId", target_id}});
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  const std::string* session = fields::string_at(*attached, "sessionId");
  if (session == nullptr) co_return std::unexpected(std::string("browser did not attach"));
  std::string session_id = *session;

  // The session is registered as a page root before setup_session releases the target, so its
  // first drained events already find it in the assembler.
  recording_->lock()->assembler.attach_root(session_id, target_id);
  auto preparing = setup_session(browser_, scope_, config_, session_id, "page", clock_);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return std::pair{std::move(session_id), std::move(target_id)};
}

// Asks for at most kDrainMaxEvents events. A positive hold goes out as waitMs, which lets the
// browser keep the request open while its buffer is empty. The result is the number of events in
// the batch, and 0 when there is no events array.
asio::awaitable<std::expected<std::size_t, std::string>> Recorder::drain(std::chrono::milliseconds hold) {
  json asked{{"max", kDrainMaxEvents}};
  if (hold > std::chrono::milliseconds::zero()) asked["waitMs"] = hold.count();
  auto draining = browser_call("TovrinMcp.drainEvents", std::move(asked));
  auto drained = co_await std::move(draining);
  if (!drained) co_return std::unexpected(std::move(drained.error()));

  // Events the browser dropped are added to dropped_events and recorded as a gap.
  if (const auto dropped = fields::non_negative_integer(fields::member(*drained, "dropped")); dropped && *dropped > 0) {
    recording_->lock()->dropped_events += *dropped;
    recording_->gap(kBufferOverflowed, json{{"droppedEvents", *dropped}});
  }
  json* events = fields::member(*drained, "events");
  if (events == nullptr || !events->is_array()) co_return 0;

  // One timestamp serves the whole batch, so every event in it is given to the assembler at the
  // same time.
  const std::uint64_t now = now_ms();
  for (json& event : *events) {
    const std::string_view method = fields::text_at(event, "method");
    const std::string* event_session = fields::string_at(event, "sessionId");
    const std::optional<std::string_view> session =
        event_session != nullptr ? std::optional<std::string_view>(*event_session) : std::nullopt;
    json* found = fields::member(event, "params");
    json params = found != nullptr ? std::move(*found) : json();

    SideWork work;
    if (method == "Target.detachedFromTarget") {
      if (const std::string* detached = fields::string_at(params, "sessionId")) {
        work = SideWork{SideWork::Kind::Detached, *detached, false, {}, {}};
      }
    } else if (method == "Target.attachedToTarget") {
      if (const std::string* attached = fields::string_at(params, "sessionId")) {
        const json* info = fields::member(params, "targetInfo");
        const json* url = info != nullptr ? fields::member(*info, "url") : nullptr;
        // from_session is true when the attach came from a recorded session's own auto-attach (a
        // child target). It is false for the browser-level attach.
        work = SideWork{SideWork::Kind::Attached, *attached, session.has_value(),
                        std::string(info != nullptr ? fields::text_at(*info, "type") : std::string_view()),
                        url != nullptr ? *url : json()};
      }
    } else if (method == "Page.loadEventFired" && session) {
      work = SideWork{SideWork::Kind::Loaded, std::string(*session), true, {}, {}};
    }

    std::vector<Done> finished;
    {
      // The lock covers only the assembler call. handle and dispatch may lock the recording
      // themselves, so they run after it is released.
      const Recording::Locked inner = recording_->lock();
      finished = inner->assembler.event(now, session, method, std::move(params));
    }
    handle(work);
    for (Done& done : finished) dispatch(std::move(done));
    // What is left of the event goes now, while it is still in the cache.
    event = json();
  }
  // One write of all the batch's finished entries, not one per event.
  flush();
  // The batch goes without the JSON library's destruction stack, which for
  // 100 elements is a block large enough to make the allocator consolidate
  // every small block freed since: a fifth of a drain's time.
  const std::size_t count = events->size();
  events->get_ref<json::array_t&>().clear();
  co_return count;
}

void Recorder::handle(const SideWork& work) {
  switch (work.kind) {
    case SideWork::Kind::None:
      return;
    case SideWork::Kind::Detached: {
      // Only a page's root session matters here. Removing it is what makes run() stop with
      // pages_closed once no page is left, and its entries in targets are marked closed.
      const auto found = std::find_if(page_sessions_.begin(), page_sessions_.end(),
                                      [&](const auto& entry) { return entry.second == work.session; });
      if (found == page_sessions_.end()) return;
      const std::uint32_t page = found->first;
      page_sessions_.erase(found);
      const Recording::Locked inner = recording_->lock();
      for (json& target : inner->targets) {
        const json* id = fields::member(target, "page");
        if (id != nullptr && id->is_number_unsigned() && id->get<std::uint64_t>() == page) target["closed"] = true;
      }
      return;
    }
    case SideWork::Kind::Attached:
      // Targets outside kRecordedTypes are ignored. A browser-level attach outside all mode is
      // skipped, since attach_page already sets up the pages chosen by id.
      if (std::find(kRecordedTypes.begin(), kRecordedTypes.end(), work.type) == kRecordedTypes.end()) return;
      if (!work.from_session && !config_->all) return;
      spawn(record_target(shared_from_this(), work.session, work.type, work.url));
      return;
    case SideWork::Kind::Loaded: {
      std::optional<std::pair<std::size_t, std::string>> page;
      {
        const Recording::Locked inner = recording_->lock();
        // root_page gives the page's index and target id, and the title is read in a background
        // task.
        page = inner->assembler.root_page(work.session);
      }
      if (page) spawn(fetch_title(shared_from_this(), page->first, std::move(page->second)));
      return;
    }
  }
}

// The request's start time is the sort key of the line, and the sanitizer is applied while the
// entry is built.
void Recorder::write(Done done, BodyOutcome body) {
  const double key = done.started_ms;
  const json entry = std::move(done).into_entry(std::move(body), *sanitizer_);
  lines_.add(entry, key);
}

void Recorder::flush() {
  if (!lines_.empty()) recording_->write(lines_);
}

// With a body wanted and a session to fetch it from, the reported size is checked against two
// limits, maxBodyBytes first. For example, with maxBodyBytes 10,485,760 and body_limit_ 5,000,000,
// a 6,000,000-byte body is skipped with the raw-CDP message.
void Recorder::dispatch(Done done) {
  const BodyMode mode = config_->bodies;
  const bool wanted = mode == BodyMode::All || (mode == BodyMode::Text && is_text_mime(done.mime_type));
  if (!wanted || !done.body_session) {
    write(std::move(done), BodyOutcome::none());
    return;
  }
  std::optional<std::string> too_large;
  if (done.size > config_->max_body_bytes) {
    too_large = "larger than maxBodyBytes (" + std::to_string(config_->max_body_bytes) + " bytes)";
  } else if (done.size > body_limit_) {
    too_large = "larger than this browser can return over raw CDP (" + std::to_string(body_limit_) + " bytes)";
  }
  if (too_large) {
    ++recording_->lock()->bodies_skipped;
    write(std::move(done), BodyOutcome::skipped(std::move(*too_large)));
    return;
  }
  spawn(fetch_body(shared_from_this(), std::move(done)));
}

// The permit is held until the coroutine ends, so at most kBodyFetchPermits fetches run at once. A
// failed fetch of a body reported as 0 bytes keeps the default outcome instead of counting as an
// error.
asio::awaitable<void> Recorder::fetch_body(std::shared_ptr<Recorder> self, Done done) {
  auto waiting = self->body_permits_->acquire();
  const async::Semaphore::Permit permit = co_await std::move(waiting);
  JsonOutcome fetched;
  if (const auto session = browser::cdp::parse_session_id(*done.body_session)) {
    auto fetching = self->browser_->raw(self->scope_, browser::cdp_target::Session{*session},
                                        "Network.getResponseBody", json{{"requestId", done.request_id}});
    fetched = co_await std::move(fetching);
  } else {
    fetched = std::unexpected(invalid_session(*done.body_session));
  }

  BodyOutcome body;
  if (!fetched) {
    if (done.size != 0) body = BodyOutcome::failed(std::move(fetched.error()));
  } else {
    std::string text;
    if (json* found = fields::member(*fetched, "body"); found != nullptr && found->is_string()) {
      text = std::move(found->get_ref<std::string&>());
    }
    const bool base64 = fields::bool_at(*fetched, "base64Encoded").value_or(false);
    // The decoded length of the fetched body is checked against maxBodyBytes again, since the size
    // checked in dispatch was the one reported before the fetch.
    if (decoded_body_bytes(text, base64) > self->config_->max_body_bytes) {
      body = BodyOutcome::skipped("larger than maxBodyBytes (" + std::to_string(self->config_->max_body_bytes) +
                                  " bytes)");
    } else {
      body = base64 ? BodyOutcome::base64(std::move(text)) : BodyOutcome::body_text(std::move(text));
    }
  }
  {
    // One counter per outcome kind, updated under the same lock the assembler uses.
    const Recording::Locked inner = self->recording_->lock();
    switch (body.kind) {
      case BodyOutcome::Kind::Text:
      case BodyOutcome::Kind::Base64:
        ++inner->bodies_fetched;
        break;
      case BodyOutcome::Kind::Skipped:
        ++inner->bodies_skipped;
        break;
      case BodyOutcome::Kind::Failed:
        ++inner->body_errors;
        break;
      case BodyOutcome::Kind::None:
        break;
    }
  }
  self->write(std::move(done), std::move(body));
  // Flushed at once, because this entry ends outside a drain batch and no later flush is certain
  // to come before finish.
  self->flush();
}

asio::awaitable<void> Recorder::fetch_title(std::shared_ptr<Recorder> self, std::size_t index,
                                            std::string target_id) {
  // A failed call or an empty title leaves the page's title as it was.
  auto asking = self->browser_call("Target.getTargetInfo", json{{"targetId", std::move(target_id)}});
  auto info = co_await std::move(asking);
  if (!info) co_return;
  const json* target_info = fields::member(*info, "targetInfo");
  const std::string_view title = target_info != nullptr ? fields::text_at(*target_info, "title") : "";
  if (title.empty()) co_return;
  self->recording_->lock()->assembler.set_page_title(index, std::string(title));
}

asio::awaitable<void> Recorder::record_target(std::shared_ptr<Recorder> self, std::string session,
                                              std::string type, json url) {
  auto preparing = setup_session(self->browser_, self->scope_, self->config_, std::move(session), type, self->clock_);
  auto prepared = co_await std::move(preparing);
  // A set-up that ends because the session went away is not a gap. Any other failure is recorded
  // as one, with the target's type and URL.
  if (prepared || contains(prepared.error(), kSessionGone)) co_return;
  self->recording_->gap(kTargetsGone, json{{"error", std::move(prepared.error())}, {"type", std::move(type)},
                                           {"url", std::move(url)}});
}

// A cheap call on the browser session. When it fails, recover learns that the scope was lost while
// no events came. Without a browser session it always succeeds.
asio::awaitable<Recorder::Outcome> Recorder::probe() {
  if (!browser_session_) co_return Outcome{};
  auto probing =
      browser_->raw(scope_, browser::cdp_target::Session{*browser_session_}, "Target.getTargetInfo", json::object());
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return Outcome{};
}

// Three classes of failure. A lost browser ends the run with browser_lost. Another CDP error that
// does not mention kSessionGone is taken as transient: pause, then carry on. Anything else
// rebuilds the scope. nullopt means run() goes on; a text is the reason it ends.
asio::awaitable<std::optional<std::string>> Recorder::recover(std::string failure) {
  if (failure.starts_with(kBrowserGone)) {
    set_error(std::move(failure));
    co_return std::string("browser_lost");
  }
  if (failure.starts_with("CDP error") && !contains(failure, kSessionGone)) {
    co_await clock_->sleep(kTransientPause);
    co_return std::nullopt;
  }
  auto rebuilding = rebuild();
  auto rebuilt = co_await std::move(rebuilding);
  if (rebuilt) co_return std::nullopt;
  std::string last = std::move(rebuilt.error());
  std::string reason = last.starts_with(kBrowserGone) ? "browser_lost" : last == kEveryPageGone ? "pages_closed" : "failed";
  set_error(std::move(last));
  co_return reason;
}

// The gap is recorded once, before the first attempt. Attempts wait kRebuildBackoff times the
// attempt number between them. A lost browser or the loss of every page ends the loop early, and
// otherwise it ends after kMostRebuildAttempts.
asio::awaitable<Recorder::Outcome> Recorder::rebuild() {
  recording_->gap(kScopeRebuilt);
  for (int attempt = 1;; ++attempt) {
    auto building = build_scope(false);
    auto built = co_await std::move(building);
    if (built) {
      ++recording_->lock()->scope_rebuilds;
      co_return Outcome{};
    }
    const std::string& failure = built.error();
    if (failure.starts_with(kBrowserGone) || failure == kEveryPageGone || attempt == kMostRebuildAttempts) {
      co_return built;
    }
    co_await clock_->sleep(kRebuildBackoff * attempt);
  }
}

asio::awaitable<void> Recorder::idle_wait() {
  using namespace asio::experimental::awaitable_operators;
  // Whichever comes first ends the wait: the stop signal or kIdleWait.
  auto stopping = recording_->stop_signal().wait();
  auto sleeping = clock_->sleep(kIdleWait);
  static_cast<void>(co_await (std::move(stopping) || std::move(sleeping)));
}

// Each turn checks, in order, for a stop request, maxDurationMs measured from construction, and
// the loss of every page. It then drains with kDrainHold, handles the outcome, and sends the
// entries the assembler has timed out.
asio::awaitable<void> Recorder::run() {
  const std::optional<std::chrono::milliseconds> most =
      config_->max_duration_ms ? std::optional(std::chrono::milliseconds(*config_->max_duration_ms)) : std::nullopt;
  auto last_activity = clock_->now();
  std::string reason;
  for (;;) {
    if (recording_->stop_requested()) {
      reason = "stopped";
      break;
    }
    if (most && clock_->now() - started_ >= *most) {
      reason = "max_duration";
      break;
    }
    // Every recorded page closed: nothing is left to record.
    if (!config_->all && page_sessions_.empty()) {
      set_error(std::string(kEveryPageGone));
      reason = "pages_closed";
      break;
    }
    reap();
    const auto asked = clock_->now();
    auto draining = drain(kDrainHold);
    auto drained = co_await std::move(draining);
    // How long the browser held the drain. An empty drain that already waited kIdleWait skips the
    // idle pause below.
    const auto waited = clock_->now() - asked;
    if (!drained) {
      auto recovering = recover(std::move(drained.error()));
      if (auto ended = co_await std::move(recovering)) {
        reason = std::move(*ended);
        break;
      }
    } else if (*drained > 0) {
      last_activity = clock_->now();
      // Only a full batch says more is waiting; after a partial one the
      // page's next events gather for a turn, so that a busy page is drained
      // in a few large batches, not in many small ones. A plain sleep: a
      // stop is seen at the top of the loop right after it, and a race with
      // the stop notification costs an exception each time the sleep wins.
      if (*drained < kDrainMaxEvents) co_await clock_->sleep(kIdleWait);
    } else {
      // A probe is sent only after kProbeAfter without events. Resetting last_activity spaces the
      // next probe by the same interval.
      if (clock_->now() - last_activity > kProbeAfter) {
        last_activity = clock_->now();
        auto probing = probe();
        if (auto probed = co_await std::move(probing); !probed) {
          auto recovering = recover(std::move(probed.error()));
          if (auto ended = co_await std::move(recovering)) {
            reason = std::move(*ended);
            break;
          }
        }
      }
      // A browser that held the empty drain has spent the pause already.
      if (waited < kIdleWait) co_await idle_wait();
    }
    std::vector<Done> expired;
    {
      const std::uint64_t now = now_ms();
      // Requests the assembler gives up on by now come back as finished entries and go through
      // dispatch like any other.
      expired = recording_->lock()->assembler.expire(now);
    }
    for (Done& done : expired) dispatch(std::move(done));
    flush();
  }
  // One last drain without a hold collects the events buffered before the stop, and its outcome is
  // ignored. It is skipped when the browser is lost or the run failed.
  if (reason != "failed" && reason != "browser_lost") {
    auto draining = drain();
    static_cast<void>(co_await std::move(draining));
  }
  co_await finish(std::move(reason));
}

// Runs once; a second call returns at once. Each stage has its own try, so a throwing stage does
// not stop the later ones. The order is: Stopping, wait for background tasks (body fetches write
// their entries), write the assembler's unfinished requests without bodies, close the scope, then
// finish the recording with the reason.
asio::awaitable<void> Recorder::finish(std::string reason) {
  if (finished_) co_return;
  finished_ = true;
  // Whatever fails on the way, the recording ends.
  try {
    recording_->lock()->state = RecordingState::Stopping;
    co_await await_tasks();
  } catch (...) {
  }
  try {
    std::vector<Done> remaining = recording_->lock()->assembler.finish_all();
    for (Done& done : remaining) write(std::move(done), BodyOutcome::none());
    flush();
  } catch (...) {
  }
  try {
    auto closing = browser_->close_scope(scope_);
    co_await std::move(closing);
  } catch (...) {
    // The outcome of closing the scope is ignored, a failure included.
  }
  recording_->finish(reason);
}

asio::awaitable<void> run_recording(std::shared_ptr<Recorder> recorder, async::OneShotSender<StartReport> report) {
  std::string failure;
  try {
    auto building = recorder->build_scope(true);
    auto built = co_await std::move(building);
    // The starter hears the first build's outcome before run() begins. A failed build still ends
    // through finish with "failed".
    report.send(StartReport{built ? std::nullopt : std::optional<std::string>(built.error())});
    if (!built) {
      co_await recorder->finish("failed");
      co_return;
    }
    co_await recorder->run();
    co_return;
  } catch (...) {
    failure = "the HAR recorder failed: " + what_of(std::current_exception());
  }
  // Reaches the starter only when the first build had not reported yet.
  report.send(StartReport{failure});
  recorder->set_error(std::move(failure));
  co_await recorder->finish("failed");
}

}  // namespace tovrin_mcp::har
