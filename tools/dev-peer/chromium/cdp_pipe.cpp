/*
 * Carries CDP messages to and from Chromium over two pipe descriptors, each message a JSON text
 * ended by a NUL byte. send numbers a command with the next id, keeps its completion in open_
 * under that id and queues the text, starting a write coroutine when none runs; call wraps send as
 * an awaitable. start launches the read coroutine, which splits the stream at NULs and passes each
 * message to dispatch. Events of Chromium's usual shape reach the event handler without a full
 * parse, while answers are parsed and complete their command by id. close, reached on a read or
 * write failure, fails every open command and runs the closed callback once.
 */
#include "chromium/cdp_pipe.hpp"

#include "domain/json_text.hpp"

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <optional>

namespace tovrin_mcp::dev_peer::chromium {

namespace {

using asio::experimental::as_tuple;

// A message larger than this is a fault of the other side.
constexpr std::size_t kMaxMessage = 512 * 1024 * 1024;

// The id of an answer that does not parse, read from its frame: Chromium
// writes it first.
std::optional<std::uint64_t> answer_id(std::string_view text) {
  // Example: {"id":42,"result":... gives 42. At most 19 digits are read, which keeps the number
  // within 64 bits; text that does not start with exactly {"id": gives nothing.
  constexpr std::string_view kHead = "{\"id\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t at = kHead.size();
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 19) {
    id = id * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  return id;
}

// One past the closing brace of the JSON object that opens at `at`, its
// strings skipped; npos when it does not close. Only the nesting is read:
// whether the text is JSON is for the parser. A plain walk over the bytes:
// every console line of a page passes here.
std::size_t object_end(std::string_view text, std::size_t at) {
  // Example: for {"a":"}"} the brace inside the string is skipped and the end is one past the last
  // brace. Braces and brackets share one depth counter without their kinds being matched.
  if (at >= text.size() || text[at] != '{') return std::string_view::npos;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The method and session of an event, read from its frame as Chromium
// writes it: {"method":"M","params":{...}} or {"method":"M","params":{...},"sessionId":"S"}.
// Nothing when the message has another form (it is then parsed whole).
std::optional<RawEvent> frame_of(std::string_view text) {
  constexpr std::string_view kHead = "{\"method\":\"";
  constexpr std::string_view kParams = "\",\"params\":";
  constexpr std::string_view kSession = ",\"sessionId\":\"";
  if (!text.starts_with(kHead)) return std::nullopt;
  // The method ends at the first quote. A backslash in it would mean escapes that need decoding,
  // so such a frame goes to the full parser.
  const std::size_t end = text.find('"', kHead.size());
  if (end == std::string_view::npos || text.substr(end, kParams.size()) != kParams) return std::nullopt;
  RawEvent event;
  event.method = text.substr(kHead.size(), end - kHead.size());
  event.text = text;
  if (event.method.empty() || event.method.find('\\') != std::string_view::npos) return std::nullopt;
  // What follows the params object closes the message, or names the session
  // and then closes it.
  const std::size_t params_start = end + kParams.size();
  const std::size_t params_end = object_end(text, params_start);
  if (params_end == std::string_view::npos) return std::nullopt;
  event.params = text.substr(params_start, params_end - params_start);
  const std::string_view rest = text.substr(params_end);
  // Without a session, the params object is followed only by the closing brace.
  if (rest == "}") return event;
  if (!rest.starts_with(kSession) || !rest.ends_with("\"}")) return std::nullopt;
  const std::string_view session = rest.substr(kSession.size(), rest.size() - kSession.size() - 2);
  // Only a hex session id is taken from the frame; any other form goes to the full parse.
  if (session.empty() || session.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  event.session = session;
  return event;
}

}  // namespace

Json parse_message(std::string_view text, const Json::parser_callback_t& keep) {
  // Parsed without exceptions, so bad text yields a discarded value; keep filters members as the
  // parse goes.
  Json json = Json::parse(text, keep, false);
  if (json.is_discarded()) {
    // A second try after replacing unpaired surrogate escapes, which the JSON parser rejects,
    // keeps such a message readable.
    if (const auto repaired = domain::replace_unpaired_surrogate_escapes(text)) {
      json = Json::parse(*repaired, keep, false);
    }
  }
  return json;
}

CdpEvent RawEvent::parse() const {
  CdpEvent event;
  event.method = std::string(method);
  event.session = std::string(session);
  // size is the byte length of the whole frame, not of its params.
  event.size = text.size();
  Json json = parse_message(text);
  if (json.is_object()) {
    // params is moved out of the parsed message; a message that is not an object leaves params as
    // default.
    if (auto found = json.find("params"); found != json.end()) event.params = std::move(*found);
  }
  return event;
}

CdpReply CdpReply::failure(std::string message) {
  // The same code-and-message shape as an error answer from Chromium, so callers read both alike.
  return {true, Json{{"code", -32000}, {"message", std::move(message)}}};
}

std::string CdpReply::message() const {
  // Empty when the reply is not an error, or when its message is missing or is not a string.
  if (!error || !body.is_object()) return {};
  const auto it = body.find("message");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

CdpPipe::CdpPipe(asio::any_io_executor executor, int command_fd, int event_fd)
    : out_(executor, command_fd), in_(executor, event_fd) {}

void CdpPipe::start(EventHandler on_event, std::function<void()> on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  // The coroutine holds a shared pointer to the pipe, so the pipe must be owned by a shared_ptr,
  // and it lives while reading.
  asio::co_spawn(in_.get_executor(), [self = shared_from_this()] { return self->read_loop(); }, asio::detached);
}

void CdpPipe::send(const std::string& method, const Json& params, const std::string& session, Done done) {
  // After close the failure is posted rather than called, so done never runs inside send.
  if (closed_) {
    asio::post(in_.get_executor(),
               [done = std::move(done)] { done(CdpReply::failure("Chromium is not running")); });
    return;
  }
  const std::uint64_t id = next_id_++;
  Json message{{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session.empty()) message["sessionId"] = session;
  // Invalid UTF-8 is replaced instead of throwing; the NUL added next ends the frame for Chromium.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  // Registered before queueing, so the answer always finds its completion.
  open_.emplace(id, std::move(done));
  queue_.push_back(std::move(text));
  // writing_ keeps a single write coroutine; while it runs, new texts just join the queue.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(out_.get_executor(), [self = shared_from_this()] { return self->write_loop(); },
                   asio::detached);
  }
}

asio::awaitable<CdpReply> CdpPipe::call(std::string method, Json params, std::string session) {
  auto self = shared_from_this();
  // Named, not a temporary inside the co_await (g++ 12 destroys those twice).
  auto initiation = [self, &method, &params, &session](auto handler) {
    // The handler is move-only; holding it by shared pointer lets the completion passed to send be
    // copied.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The waiting coroutine resumes from the executor's queue, never inside the reader.
    self->send(method, params, session, [self, shared](CdpReply reply) {
      asio::post(self->in_.get_executor(),
                 [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
    });
  };
  CdpReply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(CdpReply)>(
      initiation, asio::use_awaitable);
  co_return reply;
}

void CdpPipe::close() {
  // closed_ is set first, so a close reached again from the callbacks below returns at once.
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  out_.close(ignored);
  in_.close(ignored);
  fail_open("Chromium closed the connection");
  if (on_closed_) {
    // Moved out so the callback runs at most once.
    auto closed = std::move(on_closed_);
    closed();
  }
}

void CdpPipe::fail_open(const std::string& why) {
  // Moved out before any completion runs, so completions that send new commands do not touch the
  // map being walked.
  auto open = std::move(open_);
  open_.clear();
  for (auto& [id, done] : open) done(CdpReply::failure(why));
}

asio::awaitable<void> CdpPipe::write_loop() {
  auto self = shared_from_this();
  // Stops when the queue empties or the pipe closes. Whatever remains queued after a close is
  // dropped, because close has already failed its completions.
  while (!queue_.empty() && !closed_) {
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    auto [ec, n] = co_await asio::async_write(out_, asio::buffer(text), as_tuple(asio::use_awaitable));
    if (ec) {
      close();
      break;
    }
  }
  queue_.clear();
  writing_ = false;
}

asio::awaitable<void> CdpPipe::read_loop() {
  // self keeps the pipe alive while the coroutine runs.
  auto self = shared_from_this();
  std::string pending;
  std::array<char, 65536> buffer{};
  while (!closed_) {
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    // The NUL search starts at the new bytes: those before were already known to hold none.
    std::size_t start = pending.size();
    pending.append(buffer.data(), n);
    std::size_t begin = 0;
    for (std::size_t end = pending.find('\0', start); end != std::string::npos;
         end = pending.find('\0', begin)) {
      dispatch(std::string_view(pending).substr(begin, end - begin));
      begin = end + 1;
      // A handler may have closed the pipe; close has then already run, so the loop returns
      // without calling it again.
      if (closed_) co_return;
    }
    // Only the unfinished tail stays pending.
    pending.erase(0, begin);
    if (pending.size() > kMaxMessage) break;
  }
  close();
}

void CdpPipe::dispatch(std::string_view message) {
  // The fast path comes first: Chromium's usual event shape is read without parsing.
  if (const auto event = frame_of(message)) {
    if (on_event_) on_event_(*event);
    return;
  }
  Json json = parse_message(message);
  if (json.is_discarded() || !json.is_object()) {
    // An answer nobody can read still ends its command.
    if (const auto id = answer_id(message)) {
      if (const auto it = open_.find(*id); it != open_.end()) {
        Done done = std::move(it->second);
        open_.erase(it);
        done(CdpReply::failure("Chromium sent an answer that is not JSON"));
      }
    }
    return;
  }
  // An id with no open command is ignored.
  if (const auto id = json.find("id"); id != json.end() && id->is_number_unsigned()) {
    const auto it = open_.find(id->get<std::uint64_t>());
    if (it == open_.end()) return;
    Done done = std::move(it->second);
    open_.erase(it);
    if (auto error = json.find("error"); error != json.end()) {
      done(CdpReply{true, std::move(*error)});
    } else {
      auto result = json.find("result");
      // A missing result becomes an empty object.
      done(CdpReply{false, result != json.end() ? std::move(*result) : Json::object()});
    }
    return;
  }
  // An event of another form than Chromium's usual one.
  const auto method = json.find("method");
  const auto session = json.find("sessionId");
  // A message with neither a numeric id nor a non-empty string method is dropped.
  if (method == json.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) return;
  RawEvent event;
  event.method = method->get_ref<const std::string&>();
  if (session != json.end() && session->is_string()) event.session = session->get_ref<const std::string&>();
  // The frame text is kept whole, and RawEvent::parse extracts the params from it later.
  event.text = message;
  if (on_event_) on_event_(event);
}

}  // namespace tovrin_mcp::dev_peer::chromium
