#include "mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "async/one_thread.hpp"
#include "async/signal.hpp"
#include "domain/json_text.hpp"
#include "mcp/transport.hpp"

namespace tovrin_mcp::mcp {

using nlohmann::json;

std::string_view choose_protocol_version(const json& requested) noexcept {
  if (requested.is_string()) {
    const auto& text = requested.get_ref<const std::string&>();
    for (auto version : kProtocolVersions) {
      if (text == version) return version;
    }
  }
  return kDefaultProtocolVersion;
}

std::string ServeError::message() const {
  switch (kind) {
    case Kind::Setup:
      return "failed to set up the MCP transport: " + detail;
    case Kind::UnexpectedMessage:
      return "expect initialized request, but received: " + detail;
    case Kind::ConnectionClosed:
      return "connection closed: " + detail;
    case Kind::ReadFailed:
      return "failed reading MCP input: " + detail;
    case Kind::WriteFailed:
      return "failed writing MCP output: " + detail;
  }
  return detail;
}

namespace detail {
namespace {

using ServeResult = std::expected<void, ServeError>;

// A failed write because the reading end is gone means the client left: that
// ends the session like the end of input does.
bool client_gone(std::error_code ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// A line with nothing but white space carries no message: it gets no answer.
bool blank(const InputLine& line) {
  return !line.overlong && line.text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A line that parse_message took, as one compact JSON text.
std::string message_text(std::string_view line) {
  const auto replaced = domain::replace_unpaired_surrogate_escapes(line);
  return to_line(json::parse(replaced ? std::string_view(*replaced) : line));
}

json empty_list(const char* key) {
  json result = json::object();
  result[key] = json::array();
  return result;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Handler> handler, Strand strand, LineReader reader, std::shared_ptr<LineWriter> writer,
          std::size_t max_unwritten_bytes)
      : handler_(std::move(handler)),
        strand_(std::move(strand)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        peer_(std::make_shared<Peer>(writer_)),
        max_unwritten_bytes_(max_unwritten_bytes) {}

  [[nodiscard]] const Strand& strand() const { return strand_; }

  // Runs on the strand. Answers pings until "initialize" arrives and is
  // answered.
  asio::awaitable<ServeResult> handshake() {
    for (;;) {
      auto line = co_await reader_.next_line();
      if (!line) co_return std::unexpected(ServeError{ServeError::Kind::ReadFailed, line.error().message()});
      if (!*line)
        co_return std::unexpected(ServeError{ServeError::Kind::ConnectionClosed, "initialize request"});

      if (blank(**line)) continue;
      auto message = read_message(**line);
      if (!message) {
        if (auto ec = co_await refuse(message.error())) {
          co_return std::unexpected(ServeError{ServeError::Kind::WriteFailed, ec.message()});
        }
        continue;
      }

      const auto* request = std::get_if<Request>(&*message);
      if (request != nullptr && (request->method == "ping" || request->method == "initialize")) {
        auto answer = request->method == "ping"
                          ? encode_result(request->id, json::object())
                          : encode_result(request->id, initialize_result(request->params));
        if (auto ec = co_await writer_->send(std::move(answer))) {
          co_return std::unexpected(ServeError{ServeError::Kind::WriteFailed, ec.message()});
        }
        if (request->method == "initialize") co_return ServeResult{};
        continue;
      }
      // The line was read within the depth bound, so reading it again is safe.
      co_return std::unexpected(ServeError{ServeError::Kind::UnexpectedMessage, message_text((**line).text)});
    }
  }

  void start_serving() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(std::move(self)), asio::detached);
  }

  // From any executor: the result is written before the signal is set.
  asio::awaitable<ServeResult> wait() {
    co_await ended_signal_.wait();
    co_return *result_;
  }

  asio::awaitable<void> drained() { co_await drained_signal_.wait(); }

  // Runs on the strand (the writer's failure callback).
  void output_failed(std::error_code ec) {
    if (client_gone(ec)) {
      end(ServeResult{});
    } else {
      end(std::unexpected(ServeError{ServeError::Kind::WriteFailed, ec.message()}));
    }
    reader_.cancel();
  }

 private:
  // A running tools/call request by its serialized id; an id may repeat.
  struct RunningCall {
    std::string id;
    std::shared_ptr<CallCancellation> cancellation;
  };

  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    for (;;) {
      if (self->ended()) co_return;
      // A client that reads no answers gets no more of them: the input waits
      // while too much output does.
      if (self->writer_->unwritten() > self->max_unwritten_bytes_) {
        co_await self->writer_->drained_to(self->max_unwritten_bytes_);
        continue;
      }
      auto line = co_await self->reader_.next_line();
      if (!line) {
        if (!self->ended()) {
          self->end(std::unexpected(ServeError{ServeError::Kind::ReadFailed, line.error().message()}));
        }
        co_return;
      }
      if (!*line) {
        self->end(ServeResult{});
        co_return;
      }
      if (blank(**line)) continue;
      auto message = self->read_message(**line);
      if (!message) {
        (void)co_await self->refuse(message.error());
        continue;
      }
      if (auto* request = std::get_if<Request>(&*message)) {
        if (request->method == "tools/call") {
          self->dispatch(std::move(*request));
        } else {
          self->answer_now(*request);
        }
      } else if (auto* notification = std::get_if<Notification>(&*message)) {
        self->on_notification(*notification);
      }
      // Responses answer requests of ours; this server sends none.
    }
  }

  [[nodiscard]] std::expected<Message, Refusal> read_message(const InputLine& line) const {
    if (line.overlong) return std::unexpected(overlong_line(reader_.max_line_bytes()));
    return parse_message(line.text);
  }

  // Answers a line that is no message, so the client waits for nothing.
  asio::awaitable<std::error_code> refuse(const Refusal& refusal) {
    co_return co_await writer_->send(encode_error(refusal.id, refusal.error));
  }

  [[nodiscard]] bool ended() const { return ended_; }

  // Answers a request that does not wait, before the next line is read, so
  // that its answer counts against the output bound at once. Answers to lines
  // read together leave together.
  void answer_now(const Request& request) {
    std::string line;
    try {
      line = answer(request);
    } catch (const std::exception&) {
      // A handler that throws has a bug; the client still gets an answer.
      line = encode_error(request.id, RpcError{kInternalError, "internal error"});
    }
    const auto timing =
        running_ > 0 || reader_.holds_input() ? LineWriter::Timing::WithOthers : LineWriter::Timing::Now;
    writer_->queue(std::move(line), timing);
  }

  // Runs on the strand, so a cancellation read after this request line finds
  // the call registered.
  void dispatch(Request request) {
    ++running_;
    auto cancellation = handler_->new_cancellation();
    calls_.push_back(RunningCall{request.id.dump(), cancellation});
    // Every tool call runs on the session's strand, as a coroutine of its own:
    // calls run concurrently (one that waits holds up no other), the loop
    // hands nothing between threads, and a handler may race awaitables inside
    // a request, or read state that the cancellation below sets, without a
    // strand of its own.
    auto self = shared_from_this();
    asio::co_spawn(strand_, run_request(std::move(self), std::move(request), std::move(cancellation)),
                   asio::detached);
  }

  void on_notification(const Notification& notification) {
    if (notification.method != "notifications/cancelled") return;
    if (!notification.params.is_object()) return;
    const auto id = notification.params.find("requestId");
    if (id == notification.params.end() || !(id->is_string() || id->is_number_integer())) return;
    const std::string key = id->dump();
    // Taken out first: a cancellation runs its callbacks in place, which may
    // end a call and so change the list.
    std::vector<std::shared_ptr<CallCancellation>> targets;
    for (const auto& call : calls_) {
      if (call.id == key) targets.push_back(call.cancellation);
    }
    for (auto& target : targets) target->cancel();
  }

  static asio::awaitable<void> run_request(std::shared_ptr<Session> self, Request request,
                                           std::shared_ptr<CallCancellation> cancellation) {
    std::string line;
    try {
      line = co_await self->call_tool(request, cancellation);
    } catch (const std::exception&) {
      // A handler that throws has a bug; the client still gets an answer.
      line = encode_error(request.id, RpcError{kInternalError, "internal error"});
    }
    self->forget_call(cancellation.get());
    // An answer while other calls run may be one of several ready in this
    // turn of the loop: it waits for the writer's turn, so that they leave
    // in one write. A lone answer goes out at once.
    const auto timing = self->others_running() ? LineWriter::Timing::WithOthers : LineWriter::Timing::Now;
    (void)co_await self->writer_->send(std::move(line), timing);
    self->request_finished();
  }

  // The answer of every method but "tools/call": none of them waits.
  std::string answer(const Request& request) const {
    const std::string& method = request.method;
    if (method == "initialize") return encode_result(request.id, initialize_result(request.params));
    if (method == "ping") return encode_result(request.id, json::object());
    if (method == "tools/list") {
      json result = json::object();
      result["tools"] = handler_->list_tools();
      return encode_result(request.id, std::move(result));
    }
    if (method == "completion/complete") {
      json result = json::object();
      result["completion"] = empty_list("values");
      return encode_result(request.id, std::move(result));
    }
    if (method == "prompts/list") return encode_result(request.id, empty_list("prompts"));
    if (method == "resources/list") return encode_result(request.id, empty_list("resources"));
    if (method == "resources/templates/list")
      return encode_result(request.id, empty_list("resourceTemplates"));
    // Every other method, whether MCP defines it or not, is not offered here.
    return encode_error(request.id, RpcError{kMethodNotFound, method});
  }

  asio::awaitable<std::string> call_tool(Request& request,
                                         const std::shared_ptr<CallCancellation>& cancellation) {
    json& params = request.params;
    if (!params.is_object()) {
      co_return encode_error(request.id, RpcError{kInvalidParams, "tools/call params must be an object"});
    }
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      co_return encode_error(request.id,
                             RpcError{kInvalidParams, "tools/call params need a string \"name\""});
    }
    json arguments;
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) {
        co_return encode_error(request.id,
                               RpcError{kInvalidParams, "tools/call \"arguments\" must be an object"});
      }
      arguments = std::move(*it);
    } else {
      arguments = json::object();
    }
    std::string tool_name = name->get<std::string>();

    // Task-based invocation: no tool here runs as a task, and the server has
    // no task processing of its own.
    if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
      auto record = handler_->find_tool(tool_name);
      if (record && !supports_tasks(*record)) {
        co_return encode_error(request.id,
                               RpcError{kInvalidParams, "Tool does not support task-based invocation"});
      }
      co_return encode_error(request.id, RpcError{kInternalError, "Task processing not implemented"});
    }

    // Arguments of coroutine calls are named objects: GCC 12 miscompiles
    // class-type temporaries passed to a coroutine inside a co_await
    // expression.
    ToolCall call{std::move(tool_name), std::move(arguments), cancellation, peer_,
                  repeated_in_arguments(request.repeated_keys)};
    auto outcome = co_await handler_->call_tool(std::move(call));
    if (!outcome) co_return encode_error(request.id, outcome.error());
    co_return encode_result(request.id, *outcome);
  }

  // The repeated keys of the message that lie inside params.arguments,
  // relative to it.
  static std::vector<json::json_pointer> repeated_in_arguments(const std::vector<json::json_pointer>& all) {
    static constexpr std::string_view kPrefix = "/params/arguments";
    std::vector<json::json_pointer> inside;
    for (const auto& pointer : all) {
      const std::string text = pointer.to_string();
      if (!text.starts_with(kPrefix)) continue;
      const std::string_view rest = std::string_view(text).substr(kPrefix.size());
      if (!rest.empty() && rest.front() != '/') continue;  // a sibling such as "/params/argumentsX"
      inside.emplace_back(std::string(rest));
    }
    return inside;
  }

  static bool supports_tasks(const json& record) {
    const auto execution = record.find("execution");
    if (execution == record.end() || !execution->is_object()) return false;
    const auto support = execution->find("taskSupport");
    return support != execution->end() && (*support == "optional" || *support == "required");
  }

  json initialize_result(const json& params) const {
    json requested;
    if (params.is_object()) {
      if (auto it = params.find("protocolVersion"); it != params.end()) requested = *it;
    }
    json result = json::object();
    result["protocolVersion"] = choose_protocol_version(requested);
    json capabilities = json::object();
    capabilities["tools"] = json::object();
    result["capabilities"] = std::move(capabilities);
    auto info = handler_->server_info();
    json server_info = json::object();
    server_info["name"] = std::move(info.name);
    server_info["version"] = std::move(info.version);
    result["serverInfo"] = std::move(server_info);
    if (auto instructions = handler_->instructions()) result["instructions"] = std::move(*instructions);
    return result;
  }

  void forget_call(const CallCancellation* cancellation) {
    const auto entry = std::ranges::find(calls_, cancellation,
                                         [](const RunningCall& call) { return call.cancellation.get(); });
    if (entry != calls_.end()) calls_.erase(entry);
  }

  [[nodiscard]] bool others_running() const { return running_ > 1; }

  void request_finished() {
    --running_;
    if (ended_ && running_ == 0) {
      writer_->close();
      drained_signal_.set();
    }
  }

  // The first end wins. Calls still running are cancelled; the output closes
  // once the last of them has answered.
  void end(ServeResult result) {
    if (ended_) return;
    ended_ = true;
    result_ = std::move(result);
    std::vector<std::shared_ptr<CallCancellation>> running_calls;  // see on_notification
    for (const auto& call : calls_) running_calls.push_back(call.cancellation);
    const bool close_output = running_ == 0;
    for (auto& call : running_calls) call->cancel();
    if (close_output) {
      writer_->close();
      drained_signal_.set();
    }
    ended_signal_.set();
  }

  std::shared_ptr<Handler> handler_;
  Strand strand_;
  LineReader reader_;  // strand only
  std::shared_ptr<LineWriter> writer_;
  std::shared_ptr<Peer> peer_;
  const std::size_t max_unwritten_bytes_;

  // Strand only, like everything of the session but the signals.
  std::vector<RunningCall> calls_;  // in the order they came
  std::size_t running_ = 0;         // requests not yet answered
  bool ended_ = false;
  std::optional<ServeResult> result_;  // set before ended_signal_

  async::Signal ended_signal_;
  async::Signal drained_signal_;  // ended, and every request answered
};

}  // namespace detail

namespace {

std::expected<int, ServeError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return std::unexpected(
        ServeError{ServeError::Kind::Setup, std::error_code(errno, std::generic_category()).message()});
  }
  return copy;
}

std::expected<asio::posix::stream_descriptor, ServeError> take(const Strand& strand, int fd) {
  auto copy = duplicate(fd);
  if (!copy) return std::unexpected(copy.error());
  asio::posix::stream_descriptor descriptor(strand);
  std::error_code ec;
  descriptor.assign(*copy, ec);
  if (ec) {
    ::close(*copy);
    return std::unexpected(ServeError{ServeError::Kind::Setup, ec.message()});
  }
  return descriptor;
}

}  // namespace

asio::awaitable<std::expected<Server, ServeError>> Server::start(asio::any_io_executor executor,
                                                                 std::shared_ptr<Handler> handler,
                                                                 int input_fd, int output_fd,
                                                                 ServerOptions options) {
  Strand strand = async::serial_executor(executor);
  auto input = take(strand, input_fd);
  if (!input) co_return std::unexpected(input.error());
  auto output = take(strand, output_fd);
  if (!output) co_return std::unexpected(output.error());

  auto writer = std::make_shared<LineWriter>(strand, std::move(*output));
  auto session = std::make_shared<detail::Session>(
      std::move(handler), strand, LineReader(std::move(*input), options.max_line_bytes), writer,
      options.max_unwritten_bytes);
  writer->start([weak = std::weak_ptr<detail::Session>(session)](std::error_code ec) {
    if (auto alive = weak.lock()) alive->output_failed(ec);
  });

  auto shaken = co_await asio::co_spawn(session->strand(), session->handshake(), asio::use_awaitable);
  if (!shaken) {
    writer->close();
    co_return std::unexpected(std::move(shaken.error()));
  }
  session->start_serving();
  co_return Server(std::move(session));
}

asio::awaitable<std::expected<void, ServeError>> Server::wait() const {
  co_return co_await session_->wait();
}

asio::awaitable<void> Server::drained() const { co_await session_->drained(); }

}  // namespace tovrin_mcp::mcp
