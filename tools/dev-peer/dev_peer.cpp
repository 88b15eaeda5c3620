/*
 * Runs a development peer that listens on a local stream socket or adopts a connected descriptor,
 * performs the v7 handshake, and answers each client request with a Reply built by a registered
 * handler, recording frames, requests and violations in a Log that tests can read or wait on. All
 * socket work happens on one io_context thread started by the constructor; public DevPeer methods
 * post their work to that thread through run_on_peer and block until it finishes, while handlers
 * and the log are shared under State::mutex. A Session reads bytes, decodes them into frames and
 * handles every frame of one read inside a Batch, then delivers the replies gathered meanwhile so
 * their frames leave in one write. Streamed response bodies are paced by sender credit and resume
 * when a WindowUpdate, a cancel or a close wakes the credit timer.
 */
#include "dev_peer.hpp"

#include "domain/operation_codes.hpp"
#include "domain/sha256.hpp"
#include "ipc/pairing_id.hpp"
#include "ipc/v7/credit/receiver_credit.hpp"
#include "ipc/v7/credit/sender_credit.hpp"
#include "ipc/v7/decoder.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

namespace tovrin_mcp::dev_peer {

namespace {

using asio::experimental::as_tuple;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// Fills N bytes from libsodium's generator, which sodium_init in the DevPeer constructor prepares
// before any session exists.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

// An encoding failure becomes an empty vector, and Session::send drops empty vectors, so a frame
// that cannot be encoded is not sent.
std::vector<std::uint8_t> encode(const v7::Frame& frame) {
  auto bytes = frame.encode();
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Reply

Reply Reply::terminal(std::vector<std::uint8_t> metadata) {
  // Status and error code keep their defaults; respond puts the metadata into a terminal
  // ResponseStart only when the status is 0.
  Reply reply;
  reply.metadata = std::move(metadata);
  return reply;
}

// respond declares declared_body_len when set, else the body size, in a non-terminal
// ResponseStart; pump then cuts the body into chunks no larger than chunk_size or the available
// credit.
Reply Reply::streamed_body(std::vector<std::uint8_t> metadata, std::vector<std::uint8_t> body,
                           std::uint32_t chunk_size) {
  Reply reply;
  reply.metadata = std::move(metadata);
  reply.body = std::move(body);
  reply.streamed = true;
  reply.chunk_size = chunk_size;
  return reply;
}

// respond sends these values in a terminal ResponseStart; its metadata goes out only if status is
// 0.
Reply Reply::failure(std::uint16_t status, std::uint32_t error_code) {
  Reply reply;
  reply.status = status;
  reply.error_code = error_code;
  return reply;
}

// respond returns at once for this kind, so the request stays open and unanswered until it is
// cancelled or the connection ends.
Reply Reply::never() {
  Reply reply;
  reply.kind = Kind::Never;
  return reply;
}

// respond drops the request from the table and sends each vector unchanged, with no ResponseStart;
// empty vectors are skipped by send.
Reply Reply::raw_bytes(std::vector<std::vector<std::uint8_t>> raw) {
  Reply reply;
  reply.kind = Kind::Raw;
  reply.raw = std::move(raw);
  return reply;
}

// Rvalue-qualified so it chains on a temporary, as in Reply::terminal(m).after(50ms); deliver then
// holds the reply on a timer before responding.
Reply Reply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// A SHA-256 digest is 32 bytes, so the copy fills the Bytes32 exactly; the result is the binding
// sent in Hello.
v7::Bytes32 Config::default_profile_binding() {
  const auto digest = domain::sha256(std::string_view("tovrin dev peer profile"));
  v7::Bytes32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Entries advertised in the ConnectionReady frame when the configuration uses this catalog.
std::vector<v7::OperationCatalogEntry> Config::default_catalog() {
  return {{1, 1, 4}, {2, 1, 4}, {3, 1, 2}};
}

// ---------------------------------------------------------------------------
// Peer state and sessions

class Session;

// Shared by DevPeer and every Session through shared_ptr; callbacks of async handlers hold it
// weakly, so replies arriving after the peer is gone find nothing and are dropped.
struct DevPeer::State {
  explicit State(Config c) : config(std::move(c)) {}

  Config config;
  // Owned by the DevPeer, which outlives every use of it here.
  asio::io_context* io = nullptr;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;

  mutable std::mutex mutex;  // guards handlers and log
  // Notified by update_log after each change of the log, which is what wait_until sleeps on.
  mutable std::condition_variable changed;
  std::map<std::uint16_t, Handler> handlers;
  std::map<std::uint16_t, AsyncHandler> async_handlers;
  Log log;
  // Set under `mutex` once the peer stops; late answers are dropped then.
  bool stopped = false;

  // Peer thread only.
  std::size_t open_requests_peak = 0;  // what the log holds
  // The most recently started session; send_raw, grant, answer and close_connection act only on it
  // and do nothing once it has ended.
  std::weak_ptr<Session> latest;
  // Every session started, held weakly so the destructor can close those still alive; entries are
  // never removed.
  std::vector<std::weak_ptr<Session>> sessions;

  template <typename F>
  void update_log(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(log);
    }
    // Notifying after the lock is released lets a woken wait_until take the mutex at once.
    changed.notify_all();
  }

  void violation(std::string text) {
    update_log([&](Log& l) { l.violations.push_back(std::move(text)); });
  }

  // The handlers of an operation (an async one takes precedence).
  void handlers_for(std::uint16_t operation, Handler& handler, AsyncHandler& later) {
    // When neither map has the operation both outputs stay empty, and answer then replies with a
    // BadRequest failure.
    std::lock_guard lock(mutex);
    if (const auto it = async_handlers.find(operation); it != async_handlers.end()) {
      later = it->second;
    } else if (const auto plain = handlers.find(operation); plain != handlers.end()) {
      handler = plain->second;
    }
  }

  // Runs `f` on the peer's thread and waits for it.
  template <typename F>
  void run_on_peer(F&& f) {
    // The posted lambda captures f and the promise by reference, which holds because this call
    // blocks until set_value; calling it from the peer thread itself would wait forever, since the
    // posted work could never run.
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(*io, [&] {
      f();
      done.set_value();
    });
    finished.wait();
  }
};

// One client connection. Lives on the peer's single thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer is set to never expire, so an async_wait on it in pump_later returns only when
  // credit_changed_.cancel() wakes it; non-blocking mode makes write_some in flush report
  // would_block instead of stalling the peer thread.
  Session(std::shared_ptr<DevPeer::State> state, Socket socket)
      : state_(std::move(state)), socket_(std::move(socket)), credit_changed_(socket_.get_executor()) {
    credit_changed_.expires_at(Clock::time_point::max());
    // Writes are tried at once; what would block is left to the write loop.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  [[nodiscard]] asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<void> run() {
    // Keeps the session alive for the whole coroutine, even after it leaves State::latest.
    auto self = shared_from_this();
    // Each handshake path that gives up sets closed_, so the request loop below is skipped.
    co_await handshake();
    if (!closed_) {
      // Every frame of one read is handled before the requests among them
      // are answered, and what that produces leaves in one write.
      while (auto frame = co_await next_frame()) {
        // Declared before answer_ready so reply frames join the decoded frames' output; the
        // Batch's destruction at the end of each pass performs the single flush.
        const Batch batch(*this);
        handle(std::move(*frame));
        while (!frames_.empty()) handle(take_frame());
        answer_ready();
      }
    }
    close();
    // Reached when next_frame yields nothing: end of stream, read error, undecodable bytes or a
    // closed session.
    state_->update_log([](Log& log) { ++log.ended_connections; });
  }

  void send(std::vector<std::uint8_t> bytes) {
    // Outside any Batch a send flushes at once; inside one the outermost Batch flushes on
    // destruction.
    if (closed_ || bytes.empty()) return;
    outgoing_.push_back(std::move(bytes));
    if (batches_ == 0) flush();
  }

  void grant(std::uint32_t stream, std::uint32_t increment) {
    // The WindowUpdate is written first; with auto_grant the grant is also committed to
    // receive_credit_ so automatic grants are computed against what the client was actually given.
    send(encode(v7::Frame{v7::WindowUpdate{stream, v7::FrameDirection::BrowserToClient, increment}}));
    // The client may use the credit as soon as it reads the frame.
    if (state_->config.auto_grant) {
      [[maybe_unused]] const bool committed = receive_credit_.commit_grant(stream, increment);
    }
    // Stream 0 is the connection window; a grant for a stream with no open body changes no
    // allowance, so e.g. grant(5, 1000) for an ended stream 5 only writes the frame.
    if (stream == 0) {
      connection_allowance_ += increment;
    } else if (const auto it = stream_allowance_.find(stream); it != stream_allowance_.end()) {
      it->second += increment;
    }
  }

  // Answers a request whose body is complete and that has no answer yet.
  void answer_open(std::uint32_t id, const Handler& handler) {
    // Requests still receiving their body, already answered or unknown are skipped; the given
    // handler is used whatever handler is registered.
    const auto it = requests_.find(id);
    if (closed_ || it == requests_.end() || it->second.receiving || it->second.answered) return;
    const Batch batch(*this);
    answer(id, handler);
    answer_ready();
  }

  void close() {
    // Idempotent; cancelling the timer lets a waiting pump_later resume, see closed_ and finish.
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    credit_changed_.cancel();
  }

 private:
  // One client request from its start until its response ends or it is dropped.
  struct InRequest {
    Request call;                 // as handlers see it; the body grows as its data arrives
    std::uint64_t body_len = 0;   // declared by its start
    domain::Sha256 digest;
    // Sequence the next RequestData must carry; after the body ends it equals the number of chunks
    // received.
    std::uint32_t next_sequence = 0;
    // True from a non-terminal RequestStart until its RequestEnd or a Cancel.
    bool receiving = false;
    bool answered = false;  // a response (or its start) was written
    bool cancelled = false;
  };

  // Frames sent while a Batch lives leave together when the outermost ends.
  class Batch {
   public:
    explicit Batch(Session& session) : session_(session) { ++session_.batches_; }
    ~Batch() {
      if (--session_.batches_ == 0) session_.flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Session& session_;
  };

  // A streamed body on its way out.
  struct Stream {
    std::vector<std::uint8_t> body;
    std::uint64_t total = 0;
    domain::Sha256 digest;
    std::uint64_t sent = 0;
    std::uint32_t chunks = 0;
    std::uint16_t end_status = 0;
    std::uint32_t end_code = 0;
    std::uint32_t chunk_size = 0;
  };

  // The queued frames as one gathered buffer sequence.
  const std::vector<asio::const_buffer>& gathered() {
    // The buffers point into outgoing_'s vectors and are valid only while those vectors stay
    // unchanged; gather_ is reused across calls.
    gather_.clear();
    for (const auto& bytes : outgoing_) gather_.push_back(asio::buffer(bytes));
    return gather_;
  }

  // Writes what is queued with one system call; what the socket does not
  // take at once is left to the write loop.
  void flush() {
    // While writing_ is set, new frames just queue up and the running write loop sends them.
    if (writing_ || closed_ || outgoing_.empty()) return;
    std::error_code ec;
    std::size_t written = socket_.write_some(gathered(), ec);
    if (ec && ec != asio::error::would_block) {
      close();
      return;
    }
    // Drops what the socket took: with frames of 10 and 20 bytes and 15 written, the first is
    // popped and 5 bytes are cut from the front of the second.
    while (written > 0) {
      auto& front = outgoing_.front();
      if (written < front.size()) {
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(written));
        break;
      }
      written -= front.size();
      outgoing_.pop_front();
    }
    if (outgoing_.empty()) return;
    writing_ = true;
    // The coroutine holds a shared_ptr, so the session outlives run until the queue has drained.
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    // Swapping moves the queued vectors into writing without relocating them, so the buffers stay
    // valid while send appends new frames to outgoing_ during the await; the loop repeats while
    // anything new arrived.
    std::deque<std::vector<std::uint8_t>> writing;
    while (!self->outgoing_.empty() && !self->closed_) {
      auto buffers = self->gathered();
      writing.swap(self->outgoing_);
      auto [ec, n] = co_await asio::async_write(self->socket_, buffers, as_tuple(asio::use_awaitable));
      writing.clear();
      if (ec) {
        self->close();
        break;
      }
    }
    // Anything left after an error or close is discarded, and writing_ is cleared so a later flush
    // may start again.
    self->outgoing_.clear();
    self->writing_ = false;
  }

  // The next decoded frame, logged.
  v7::Frame take_frame() {
    v7::Frame frame = std::move(frames_.front());
    frames_.pop_front();
    // A copy goes into the log only when record_frames is on.
    if (state_->config.record_frames) state_->update_log([&](Log& log) { log.frames.push_back(frame); });
    return frame;
  }

  asio::awaitable<std::optional<v7::Frame>> next_frame() {
    while (frames_.empty()) {
      if (closed_) co_return std::nullopt;
      // Reads at most 64 KiB at once; one read may decode no frame, when bytes are partial, or
      // several, which are all queued.
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return std::nullopt;
      auto decoded = decoder_.push(std::span<const std::uint8_t>(buffer_.data(), n));
      if (!decoded) {
        state_->violation("undecodable bytes: " + std::string(v7::to_string(decoded.error())));
        co_return std::nullopt;
      }
      for (auto& frame : *decoded) frames_.push_back(std::move(frame));
    }
    co_return take_frame();
  }

  // config.silent and config.first_bytes replace the Hello exchange and then just drain frames
  // until the client leaves; otherwise a Hello with a random id and challenge goes out and the
  // first client frame must be a ClientProof.
  asio::awaitable<void> handshake() {
    const Config& config = state_->config;
    if (config.silent) {
      // Hold the connection open without a word until the client gives up.
      while (co_await next_frame()) {
      }
      closed_ = true;
      co_return;
    }
    if (config.first_bytes) {
      send(*config.first_bytes);
      while (co_await next_frame()) {
      }
      closed_ = true;
      co_return;
    }
    const v7::Hello hello{random_bytes<16>(), config.profile_binding, random_bytes<32>()};
    send(encode(v7::Frame{hello}));
    auto first = co_await next_frame();
    if (!first) {
      closed_ = true;
      co_return;
    }
    const auto* proof = first->get_if<v7::ClientProof>();
    if (proof == nullptr) {
      state_->violation("first client frame is not ClientProof");
      closed_ = true;
      co_return;
    }
    if (config.close_after_proof) {
      closed_ = true;
      co_return;
    }
    if (config.silent_after_proof) {
      while (co_await next_frame()) {
      }
      closed_ = true;
      co_return;
    }
    // The transcript joins the Hello's fields with the proof's; verification needs the pairing id
    // to be the one derived from the public key and the detached Ed25519 signature to cover the
    // transcript.
    const auto transcript = v7::pairing_transcript(hello.hello_id, hello.profile_binding, hello.challenge,
                                                   proof->pairing_id, proof->public_key, proof->client_nonce);
    const bool verifies = proof->pairing_id == ipc::pairing_id(proof->public_key) &&
                          crypto_sign_verify_detached(proof->signature.data(), transcript.data(),
                                                      transcript.size(), proof->public_key.data()) == 0;
    // An empty approved_keys list approves any key.
    const bool approved =
        config.approved_keys.empty() || std::find(config.approved_keys.begin(), config.approved_keys.end(),
                                                  proof->public_key) != config.approved_keys.end();
    // A signature that fails always yields code 1, even in Reject mode; config.reject_code is sent
    // only for a valid proof refused by Pairing::Reject.
    if (!verifies || config.pairing == Pairing::Reject) {
      send(encode(v7::Frame{v7::AuthenticationError{verifies ? config.reject_code : 1}}));
      closed_ = true;
      co_return;
    }
    // Checked after verification, so an unapproved but valid key, or Pending mode, gets
    // PairingPending with a fresh random id.
    if (!approved || config.pairing == Pairing::Pending) {
      send(encode(v7::Frame{v7::PairingPending{random_bytes<16>()}}));
      closed_ = true;
      co_return;
    }
    v7::ConnectionReady ready{random_bytes<16>(), config.feature_flags, config.max_concurrent_requests,
                              config.catalog};
    // A random id that came out all zero gets its first byte set to 1, so the id sent is never all
    // zero.
    if (ready.connection_id == v7::Id16{}) ready.connection_id[0] = 1;
    send(encode(v7::Frame{std::move(ready)}));
    state_->update_log([](Log& log) { ++log.ready_connections; });
  }

  void handle(v7::Frame frame) {
    // Only client-to-peer request frames and window updates are expected here; any other kind is
    // logged as a violation and ignored.
    switch (frame.kind()) {
      case v7::FrameKind::RequestStart:
        on_start(std::move(*frame.get_if<v7::RequestStart>()));
        break;
      case v7::FrameKind::RequestData:
        on_data(std::move(*frame.get_if<v7::RequestData>()));
        break;
      case v7::FrameKind::RequestEnd:
        on_end(*frame.get_if<v7::RequestEnd>());
        break;
      case v7::FrameKind::Cancel:
        on_cancel(*frame.get_if<v7::Cancel>());
        break;
      case v7::FrameKind::WindowUpdate: {
        const auto& update = *frame.get_if<v7::WindowUpdate>();
        // A refused grant is a violation only for the connection window; refused stream grants
        // pass quietly. The timer cancel lets a paused pump_later try again.
        if (!send_credit_.apply_grant(update.request_id, update.increment) && update.request_id == 0) {
          state_->violation("refused connection grant");
        }
        credit_changed_.cancel();
        break;
      }
      default:
        state_->violation("unexpected frame kind " + std::to_string(static_cast<int>(frame.kind())));
        break;
    }
  }

  // Updates the requests' records of the log, when they are kept.
  template <typename F>
  void record_request(F&& f) {
    // Request records exist only with record_frames, so without it nothing is locked here.
    if (state_->config.record_frames) state_->update_log(std::forward<F>(f));
  }

  // A request leaves the table once its response has ended.
  std::size_t open_requests() const { return requests_.size(); }

  void on_start(v7::RequestStart start) {
    const std::uint32_t id = start.request_id;
    // Ids must rise strictly: id 0 and repeated ids are logged as violations yet still served, a
    // repeated id replacing the earlier entry.
    if (id <= last_request_id_) state_->violation("request id " + std::to_string(id) + " not increasing");
    last_request_id_ = std::max(last_request_id_, id);
    const bool recorded = state_->config.record_frames;
    RequestRecord record;
    if (recorded) {
      record = RequestRecord{
          id, start.operation, start.version, start.deadline_ms, start.terminal, start.body_len, 0, {}, false,
          false, {}};
    }
    // A terminal start carries no body, so receiving is its negation and such a request is
    // answered at once below.
    InRequest request{Request{id, start.operation, start.version, start.deadline_ms, std::move(start.metadata), {}},
                      start.body_len,
                      domain::Sha256{},
                      0,
                      !start.terminal,
                      false,
                      false};
    if (request.receiving) {
      if (!receive_credit_.open_stream(id)) state_->violation("request stream reopened");
      // The allowance starts at the initial stream window and only rises through grant.
      stream_allowance_[id] = v7::credit::kInitialStreamWindow;
    }
    requests_.insert_or_assign(id, std::move(request));
    const std::size_t open = open_requests();
    // Exceeding max_concurrent_requests is recorded but the request is still handled; with a limit
    // of 4, the fifth open request triggers it.
    if (open > state_->config.max_concurrent_requests) state_->violation("more requests open than allowed");
    // The log is locked only when it changes.
    if (recorded || open > state_->open_requests_peak) {
      // The peak is kept on the peer thread and copied into the log only when it grows or a record
      // changes.
      state_->open_requests_peak = std::max(state_->open_requests_peak, open);
      state_->update_log([&](Log& log) {
        if (recorded) log.requests.insert_or_assign(id, std::move(record));
        log.open_requests_peak = state_->open_requests_peak;
      });
    }
    if (!requests_.at(id).receiving) answer(id);
  }

  void on_data(v7::RequestData data) {
    const auto it = requests_.find(data.request_id);
    if (it == requests_.end() || !it->second.receiving) {
      state_->violation("request data without an open body");
      return;
    }
    InRequest& request = it->second;
    // The counter advances whatever sequence arrived, so RequestEnd's chunk_count is checked
    // against the number of chunks received.
    if (data.sequence != request.next_sequence) state_->violation("request data out of sequence");
    ++request.next_sequence;
    // What the client may send is checked against every grant written so
    // far; the credit bookkeeping below only computes automatic grants.
    std::uint64_t& allowance = stream_allowance_[data.request_id];
    // With 1000 bytes allowed and a 1200-byte chunk a violation is logged and the allowance falls
    // to 0 instead of wrapping below zero.
    if (data.data.size() > allowance || data.data.size() > connection_allowance_) {
      state_->violation("request data beyond the granted credit");
    }
    allowance -= std::min<std::uint64_t>(allowance, data.data.size());
    connection_allowance_ -= std::min<std::uint64_t>(connection_allowance_, data.data.size());
    // Automatic grants come only from the receiver credit and are written only when auto_grant is
    // on.
    auto grants = receive_credit_.consume(data.request_id, static_cast<std::uint32_t>(data.data.size()));
    std::vector<std::uint8_t>& body = request.call.body;
    // Data past the declared length is still hashed and appended, so the end check fails too.
    if (body.size() + data.data.size() > request.body_len) {
      state_->violation("request data beyond the declared length");
    }
    request.digest.update(data.data);
    body.insert(body.end(), data.data.begin(), data.data.end());
    record_request([&](Log& log) {
      auto& record = log.requests[data.request_id];
      record.body_bytes += data.data.size();
      record.sequences.push_back(data.sequence);
    });
    if (grants && state_->config.auto_grant) {
      for (const auto& g : *grants) grant(g.stream_id, g.increment);
    }
  }

  void on_end(const v7::RequestEnd& end) {
    const auto it = requests_.find(end.request_id);
    if (it == requests_.end() || !it->second.receiving) {
      state_->violation("request end without an open body");
      return;
    }
    InRequest& request = it->second;
    request.receiving = false;
    const auto digest = request.digest.finish();
    // Digest, length against both the data received and the declared body_len, and chunk count
    // must all agree; a mismatch is only logged and the request is still answered.
    const bool ok = end.digest == digest && end.total_len == request.call.body.size() &&
                    end.total_len == request.body_len && end.chunk_count == request.next_sequence;
    if (!ok) state_->violation("request end does not match its body");
    record_request([&](Log& log) {
      auto& record = log.requests[end.request_id];
      record.ended = true;
      record.digest_ok = ok;
    });
    // Once the body ends no further data is allowed, so its allowance is dropped and any grants
    // that closing the receiver stream yields are sent.
    stream_allowance_.erase(end.request_id);
    auto grants = receive_credit_.finish_stream(end.request_id);
    if (grants && state_->config.auto_grant) {
      for (const auto& g : *grants) grant(g.stream_id, g.increment);
    }
    answer(end.request_id);
  }

  void on_cancel(const v7::Cancel& cancel) {
    // Recorded even for unknown ids or requests already answered.
    record_request([&](Log& log) { log.requests[cancel.request_id].cancel_reasons.push_back(cancel.reason); });
    const auto it = requests_.find(cancel.request_id);
    if (it == requests_.end()) return;
    InRequest& request = it->second;
    request.cancelled = true;
    // Stops accepting body data and returns the stream's receiver credit; a cancelled request is
    // not answered through on_end, whose receiving check fails.
    if (request.receiving) {
      request.receiving = false;
      auto grants = receive_credit_.finish_stream(cancel.request_id);
      if (grants && state_->config.auto_grant) {
        for (const auto& g : *grants) grant(g.stream_id, g.increment);
      }
    }
    credit_changed_.cancel();  // wakes a stream waiting for credit, which then ends early
    // With answer_cancels and no answer written yet, a terminal ResponseStart with status 2 and
    // error 10 is sent and the request dropped; otherwise it remains until a reply arrives or its
    // stream ends early.
    if (!request.answered && state_->config.answer_cancels) {
      send(encode(v7::Frame{v7::ResponseStart{
          cancel.request_id, 2, true, request.call.operation, request.call.version, 10, 0, {}}}));
      requests_.erase(it);
    }
  }

  void answer(std::uint32_t id) {
    Handler handler;
    AsyncHandler later;
    state_->handlers_for(requests_.at(id).call.operation, handler, later);
    // An async handler takes precedence over a plain one.
    if (later) {
      answer_later(id, later);
      return;
    }
    answer(id, handler);
  }

  void answer_later(std::uint32_t id, const AsyncHandler& handler) {
    const Request& call = requests_.at(id).call;
    // The reply callback may run on any thread and at any time, so it keeps only weak references
    // and posts delivery to the session's executor.
    std::weak_ptr<Session> weak = shared_from_this();
    std::weak_ptr<DevPeer::State> peer = state_;
    auto executor = socket_.get_executor();
    handler(call, [weak, peer, executor, id](Reply reply) {
      const auto state = peer.lock();
      if (!state) return;
      // Posting under the lock keeps the peer from stopping in between.
      std::lock_guard lock(state->mutex);
      if (state->stopped) return;
      asio::post(executor, [weak, id, reply = std::move(reply)]() mutable {
        // A session already destroyed drops the reply; a closed one is dropped by respond.
        if (auto self = weak.lock()) self->deliver(id, std::move(reply));
      });
    });
  }

  // The reply is sent by answer_ready, after the other frames of the read.
  void answer(std::uint32_t id, const Handler& handler) {
    const Request& call = requests_.at(id).call;
    // Without a handler the client gets a failure with status 1 and BadRequest.
    ready_.emplace_back(id, handler ? handler(call) : Reply::failure(1, domain::op::failure::BadRequest));
  }

  void answer_ready() {
    // deliver never adds to ready_, so iterating it while delivering is sound.
    for (auto& [id, reply] : ready_) deliver(id, std::move(reply));
    ready_.clear();
  }

  void deliver(std::uint32_t id, Reply reply) {
    // A delayed reply runs on its own timer coroutine, which keeps the session alive until it
    // fires.
    if (reply.delay.count() > 0) {
      asio::co_spawn(socket_.get_executor(), deliver_after(shared_from_this(), id, std::move(reply)),
                     asio::detached);
      return;
    }
    respond(id, std::move(reply));
  }

  static asio::awaitable<void> deliver_after(std::shared_ptr<Session> self, std::uint32_t id, Reply reply) {
    asio::steady_timer timer(self->socket_.get_executor());
    timer.expires_after(reply.delay);
    // The wait's outcome is ignored; respond's checks on closed_ and answered decide whether
    // anything is sent.
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
    self->respond(id, std::move(reply));
  }

  void respond(std::uint32_t id, Reply reply) {
    // Never replies and closed sessions stop here, as do unknown or answered requests, so a second
    // reply for one id is dropped.
    if (closed_ || reply.kind == Reply::Kind::Never) return;
    auto it = requests_.find(id);
    if (it == requests_.end() || it->second.answered) return;
    const Batch batch(*this);
    InRequest& request = it->second;
    if (reply.kind == Reply::Kind::Raw) {
      // A raw reply ends the request without marking it answered or touching credit.
      requests_.erase(it);
      for (auto& bytes : reply.raw) send(std::move(bytes));
      return;
    }
    const std::uint16_t operation = request.call.operation;
    const std::uint16_t version = request.call.version;
    request.answered = true;
    if (!reply.streamed) {
      requests_.erase(it);
      const bool ok = reply.status == 0;
      send(encode(v7::Frame{v7::ResponseStart{id, reply.status, true, operation, version, reply.error_code, 0,
                                              ok ? std::move(reply.metadata) : std::vector<std::uint8_t>{}}}));
      return;
    }
    // A declared length differing from the body's size reaches the client unchanged while pump
    // sends the real body.
    const std::uint64_t declared = reply.declared_body_len.value_or(reply.body.size());
    send(encode(v7::Frame{
        v7::ResponseStart{id, 0, false, operation, version, 0, declared, std::move(reply.metadata)}}));
    // A stream id already open in the sender credit is logged and no body or end is sent.
    if (!send_credit_.open_stream(id)) {
      state_->violation("response stream reopened");
      return;
    }
    Stream stream;
    stream.total = reply.body.size();
    stream.body = std::move(reply.body);
    stream.end_status = reply.status;
    stream.end_code = reply.error_code;
    stream.chunk_size = reply.chunk_size;
    // False means credit ran out; the coroutine takes over the Stream and resumes when credit
    // changes.
    if (!pump(id, stream)) {
      asio::co_spawn(socket_.get_executor(), pump_later(shared_from_this(), id, std::move(stream)),
                     asio::detached);
    }
  }

  // Sends as much of a streamed body as the credit allows and, once all of
  // it went (or the request was cancelled), its end. False when it has to
  // wait for credit.
  bool pump(std::uint32_t id, Stream& stream) {
    const Batch batch(*this);
    while (stream.sent < stream.total) {
      if (closed_) return true;
      const auto current = requests_.find(id);
      // A cancelled or dropped request ends early with status 2 and error 10, reporting what was
      // sent so far.
      if (current == requests_.end() || current->second.cancelled) {
        stream.end_status = 2;
        stream.end_code = 10;
        break;
      }
      const std::uint32_t sendable = send_credit_.sendable(id);
      if (sendable == 0) return false;
      const auto n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({sendable, stream.chunk_size, stream.total - stream.sent}));
      [[maybe_unused]] const auto reserved = send_credit_.reserve(id, n);
      std::vector<std::uint8_t> data;
      // n equals total only for a first chunk holding the whole body, since n never exceeds total
      // minus sent; the body is then moved instead of copied.
      if (n == stream.total) {
        data = std::move(stream.body);  // the whole body in one chunk
      } else {
        const auto first = stream.body.begin() + static_cast<std::ptrdiff_t>(stream.sent);
        data.assign(first, first + n);
      }
      stream.digest.update(data);
      send(encode(v7::Frame{v7::ResponseData{id, stream.chunks++, std::move(data)}}));
      send_credit_.commit_reserved(id, n);
      stream.sent += n;
    }
    // The sender stream is closed even when the connection closed mid-body; the ResponseEnd is
    // then skipped.
    send_credit_.close_stream(id);
    if (closed_) return true;
    send(encode(v7::Frame{
        v7::ResponseEnd{id, stream.end_status, stream.end_code, stream.chunks, stream.sent, stream.digest.finish()}}));
    // The request leaves the table here, so a later Cancel for it finds nothing.
    requests_.erase(id);
    return true;
  }

  // Owns the Stream; each wake-up resets the timer to never expire so the next wait blocks until
  // another cancel.
  static asio::awaitable<void> pump_later(std::shared_ptr<Session> self, std::uint32_t id, Stream stream) {
    while (!self->pump(id, stream)) {
      co_await self->credit_changed_.async_wait(as_tuple(asio::use_awaitable));
      self->credit_changed_.expires_at(Clock::time_point::max());
    }
  }

  std::shared_ptr<DevPeer::State> state_;
  Socket socket_;
  asio::steady_timer credit_changed_;
  // Decodes only client-to-browser frames.
  v7::Decoder decoder_{v7::FrameDirection::ClientToBrowser};
  std::array<std::uint8_t, 65536> buffer_{};
  std::deque<v7::Frame> frames_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::vector<asio::const_buffer> gather_;
  int batches_ = 0;  // open Batch scopes
  // Replies produced while one read's frames are handled, sent by answer_ready.
  std::vector<std::pair<std::uint32_t, Reply>> ready_;
  bool writing_ = false;
  bool closed_ = false;
  v7::credit::SenderCredit send_credit_;
  v7::credit::ReceiverCredit receive_credit_;
  std::unordered_map<std::uint32_t, InRequest> requests_;
  // Bytes each open request body may still receive, counted from the grants written, independent
  // of receive_credit_.
  std::unordered_map<std::uint32_t, std::uint64_t> stream_allowance_;
  // Starts at the initial connection window and is reduced by every data chunk.
  std::uint64_t connection_allowance_ = v7::credit::kInitialConnectionWindow;
  std::uint32_t last_request_id_ = 0;
};

namespace {

// Runs on the peer thread; the new session becomes the latest and log.requests is cleared, so
// request records describe only the newest connection.
void start_session(const std::shared_ptr<DevPeer::State>& state, Socket socket) {
  auto session = std::make_shared<Session>(state, std::move(socket));
  state->latest = session;
  state->sessions.push_back(session);
  state->update_log([](Log& log) {
    ++log.connections;
    log.requests.clear();
  });
  auto executor = session->executor();
  asio::co_spawn(executor, session->run(), asio::detached);
}

// Accepts until an error, such as the destructor closing the acceptor; sessions of earlier
// connections keep running on the same thread.
asio::awaitable<void> accept_loop(std::shared_ptr<DevPeer::State> state) {
  for (;;) {
    if (!state->acceptor) co_return;
    auto [ec, socket] = co_await state->acceptor->async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    start_session(state, std::move(socket));
  }
}

// Does nothing when the latest session has ended; blocks until f has run on the peer thread.
template <typename F>
void with_latest(DevPeer::State& state, F&& f) {
  state.run_on_peer([&] {
    if (auto session = state.latest.lock()) f(*session);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// DevPeer

DevPeer::DevPeer(Config config)
    : state_(std::make_shared<State>(std::move(config))),
      io_(std::make_unique<asio::io_context>(1)),
      work_(std::make_unique<Work>(io_->get_executor())) {
  // libsodium must be ready before random bytes or signature checks are used; failure aborts the
  // process.
  if (sodium_init() < 0) std::abort();
  state_->io = io_.get();
  // The work guard keeps run from returning while the peer is idle, until the destructor releases
  // it.
  thread_ = std::thread([io = io_.get()] {
    ::pthread_setname_np(::pthread_self(), "dev-peer");
    io->run();
  });
}

// Order matters: stopped is set under the mutex so late async replies are dropped, then the
// acceptor and sessions are closed on the peer thread, then the thread is stopped and joined
// before the acceptor and context are destroyed.
DevPeer::~DevPeer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->run_on_peer([&] {
    if (state_->acceptor) {
      std::error_code ignored;
      state_->acceptor->close(ignored);
    }
    for (auto& weak : state_->sessions) {
      if (auto session = weak.lock()) session->close();
    }
  });
  work_.reset();
  // Late replies may still be waiting on their timers: stop, and let the
  // context's destruction free whatever is still pending.
  io_->stop();
  thread_.join();
  state_->acceptor.reset();
  io_.reset();
}

void DevPeer::on(std::uint16_t operation, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // The async handler is removed, otherwise it would keep precedence over this plain one.
  state_->async_handlers.erase(operation);
  state_->handlers.insert_or_assign(operation, std::move(handler));
}

void DevPeer::on_async(std::uint16_t operation, AsyncHandler handler) {
  std::lock_guard lock(state_->mutex);
  // A plain handler for the same operation stays registered but is shadowed until on replaces this
  // one.
  state_->async_handlers.insert_or_assign(operation, std::move(handler));
}

std::error_code DevPeer::listen(const std::string& path, bool replace_existing) {
  std::error_code ec;
  state_->run_on_peer([&] {
    // replace_existing removes whatever file sits at the path first; each later step runs only
    // while no error occurred.
    if (replace_existing) ::unlink(path.c_str());
    asio::local::stream_protocol::acceptor acceptor(*state_->io);
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Asio's own category compares unequal to std::errc; callers test this one.
    if (ec == asio::error::address_in_use) ec = std::make_error_code(std::errc::address_in_use);
    if (ec) return;
    state_->acceptor.emplace(std::move(acceptor));
    // Accepting starts only after a successful listen; on error nothing is left open.
    asio::co_spawn(*state_->io, accept_loop(state_), asio::detached);
  });
  return ec;
}

void DevPeer::adopt(int fd) {
  state_->run_on_peer([&] {
    // The socket takes the descriptor and closes it when the session ends.
    Socket socket(*state_->io, asio::local::stream_protocol(), fd);
    start_session(state_, std::move(socket));
  });
}

void DevPeer::send_raw(std::vector<std::uint8_t> bytes) {
  with_latest(*state_, [&](Session& session) { session.send(std::move(bytes)); });
}

void DevPeer::send_frame(const v7::Frame& frame) {
  // A frame that fails to encode becomes empty bytes, which the session drops.
  send_raw(encode(frame));
}

void DevPeer::grant(std::uint32_t stream, std::uint32_t increment) {
  // Goes through Session::grant, so with auto_grant the increment also enters the receiver
  // bookkeeping.
  with_latest(*state_, [&](Session& session) { session.grant(stream, increment); });
}

void DevPeer::answer(std::uint32_t request_id, const Handler& handler) {
  // Only a request whose body is complete and that has no answer is answered, with this handler
  // rather than the registered one.
  with_latest(*state_, [&](Session& session) { session.answer_open(request_id, handler); });
}

void DevPeer::close_connection() {
  with_latest(*state_, [](Session& session) { session.close(); });
}

Log DevPeer::log() const {
  // Returns a copy, a snapshot unaffected by later changes.
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

bool DevPeer::wait_until(const std::function<bool(const Log&)>& condition,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is checked under the mutex after each update_log notification, so it must not
  // call log(); false means the timeout passed with it still false.
  return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->log); });
}

void DevPeer::run_forever() {
  std::promise<void> never;
  // Blocks the calling thread for good while the peer keeps serving on its own thread.
  never.get_future().wait();
}

}  // namespace tovrin_mcp::dev_peer
