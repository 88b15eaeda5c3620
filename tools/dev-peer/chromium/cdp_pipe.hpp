#pragma once

// The DevTools protocol over Chromium's two pipes: each message one JSON
// text followed by a NUL byte. Commands carry an id and, for a session of
// the flat protocol, its session id; answers come back by id, events by
// method. Single-threaded: every member runs on the connection's executor.

#include "domain/json.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tovrin_mcp::dev_peer::chromium {

using Json = nlohmann::json;

// The answer to one command: its "result", or its "error" object.
struct CdpReply {
  bool error = false;
  Json body;

  [[nodiscard]] static CdpReply failure(std::string message);
  // The error's message, or the empty text.
  [[nodiscard]] std::string message() const;
};

struct CdpEvent {
  std::string method;
  Json params;
  std::string session;     // empty for the browser connection's own events
  std::size_t size = 0;    // bytes of the message as it arrived
};

// An event as it arrived, before any parsing: its method and session are
// read from the message's frame, so that a receiver can drop or hold what it
// does not need at once without paying for the whole parse. The views live
// as long as the handler call.
struct RawEvent {
  std::string_view method;
  std::string_view session;  // empty for the browser connection's own events
  std::string_view text;     // the whole message
  // The params object as it stands in the message, when its frame had
  // Chromium's usual form (method, params, then the session if any); empty
  // otherwise.
  std::string_view params;

  // The parsed event; its params are null when the message is not JSON.
  [[nodiscard]] CdpEvent parse() const;
};

// Chromium's JSON as a parser takes it. Chromium writes a lone UTF-16
// surrogate of a page's text as its \u escape, which a JSON parser refuses;
// each such escape reads as U+FFFD. Discarded when the text is not JSON.
// `keep` may drop parts of it as they are parsed.
[[nodiscard]] Json parse_message(std::string_view text, const Json::parser_callback_t& keep = nullptr);

class CdpPipe : public std::enable_shared_from_this<CdpPipe> {
 public:
  using EventHandler = std::function<void(const RawEvent&)>;
  using Done = std::function<void(CdpReply)>;

  // Takes over both descriptors.
  CdpPipe(asio::any_io_executor executor, int command_fd, int event_fd);

  // Starts reading; `on_event` gets every event, `on_closed` runs once when
  // Chromium's end closes (every open command then fails).
  void start(EventHandler on_event, std::function<void()> on_closed);

  // Sends one command and calls `done` with its answer.
  void send(const std::string& method, const Json& params, const std::string& session, Done done);
  [[nodiscard]] asio::awaitable<CdpReply> call(std::string method, Json params, std::string session = {});
  // Stops reading and writing; open commands fail.
  void close();
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void dispatch(std::string_view message);
  void fail_open(const std::string& why);

  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::map<std::uint64_t, Done> open_;
  std::uint64_t next_id_ = 1;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace tovrin_mcp::dev_peer::chromium
