#pragma once

#include "ipc/v7/catalog.hpp"
#include "ipc/v7/frame.hpp"
#include "ipc/v7/pairing_signer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

// A stand-in for the browser's side of protocol v7 over a Unix-domain socket:
// it sends Hello, checks the client's pairing proof, announces a catalog and
// answers requests from a table of handlers, keeping flow-control credit in
// both directions. For tests it runs in-process on a thread of its own, logs
// every frame it receives and can misbehave on purpose.
namespace tovrin_mcp::dev_peer {

namespace v7 = ipc::v7;

// One request as the client sent it (its body complete and checked).
struct Request {
  std::uint32_t request_id = 0;
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t deadline_ms = 0;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> body;
};

// How to answer one request.
struct Reply {
  enum class Kind : std::uint8_t {
    Respond,  // a response as described by the fields below
    Never,    // no answer of its own (a Cancel may still be answered)
    Raw,      // the byte strings in `raw`, written as they are, and nothing else
  };
  Kind kind = Kind::Respond;
  // Status and error code of the response (of its ResponseEnd when streamed).
  std::uint16_t status = 0;
  std::uint32_t error_code = 0;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> body;
  // Streamed: ResponseStart, the body in ResponseData frames of at most
  // `chunk_size` bytes within the client's credit, then ResponseEnd.
  // Otherwise the ResponseStart is the whole (terminal) response.
  bool streamed = false;
  std::uint32_t chunk_size = v7::kMaxDataLen;
  // Announce this body length instead of the body's own.
  std::optional<std::uint64_t> declared_body_len;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  std::vector<std::vector<std::uint8_t>> raw;

  [[nodiscard]] static Reply terminal(std::vector<std::uint8_t> metadata = {});
  [[nodiscard]] static Reply streamed_body(std::vector<std::uint8_t> metadata, std::vector<std::uint8_t> body,
                                           std::uint32_t chunk_size = v7::kMaxDataLen);
  // A failure status (1 with a code 1..=9 or 12..=22, 2/10, 3/11, 4/15).
  [[nodiscard]] static Reply failure(std::uint16_t status, std::uint32_t error_code);
  [[nodiscard]] static Reply never();
  [[nodiscard]] static Reply raw_bytes(std::vector<std::vector<std::uint8_t>> raw);
  [[nodiscard]] Reply after(std::chrono::milliseconds wait) &&;
};

using Handler = std::function<Reply(const Request&)>;
// Answers one request, from any thread and at any later time; the first call
// counts, and a call after the request ended (cancelled, its connection
// gone, the peer stopped) is dropped.
using Respond = std::function<void(Reply)>;
// A handler that answers later through its Respond.
using AsyncHandler = std::function<void(const Request&, Respond)>;

// What the client sent on one request stream.
struct RequestRecord {
  std::uint32_t request_id = 0;
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t deadline_ms = 0;
  bool terminal = false;
  std::uint64_t declared_body_len = 0;
  std::uint64_t body_bytes = 0;          // request data received
  std::vector<std::uint32_t> sequences;  // of its RequestData frames, in order
  bool ended = false;                    // a RequestEnd arrived
  bool digest_ok = false;                // and it matched what arrived
  std::vector<std::uint16_t> cancel_reasons;
};

enum class Pairing : std::uint8_t {
  Approve,  // a valid proof (from an approved key, when keys are listed) is answered with ConnectionReady
  Pending,  // every proof is answered with PairingPending
  Reject,   // every proof is answered with AuthenticationError(reject_code)
};

struct Config {
  v7::Bytes32 profile_binding = default_profile_binding();
  std::vector<v7::OperationCatalogEntry> catalog = default_catalog();
  std::uint32_t feature_flags = v7::kRequiredFeatureFlags;
  std::uint16_t max_concurrent_requests = 32;
  Pairing pairing = Pairing::Approve;
  std::uint32_t reject_code = 1;
  // Keys the user approved; empty approves every key whose proof verifies.
  // A verifying proof from another key gets PairingPending.
  std::vector<v7::PublicKey> approved_keys;
  // Grant request-body credit back as the client spends it; when false only
  // DevPeer::grant gives more.
  bool auto_grant = true;
  // Answer a client's Cancel with status 2 (cancelled).
  bool answer_cancels = true;
  // Keep every received frame and a record of every request in the log
  // (tests); off for long runs, where both would grow without end.
  bool record_frames = true;

  // Faults of the handshake.
  bool silent = false;                                   // sends nothing at all
  std::optional<std::vector<std::uint8_t>> first_bytes;  // sent instead of Hello
  bool close_after_proof = false;                        // closes the socket instead of answering the proof
  bool silent_after_proof = false;                       // never answers the proof

  [[nodiscard]] static v7::Bytes32 default_profile_binding();
  // Operations 1 and 2 (class 4) and 3 (class 2), version 1.
  [[nodiscard]] static std::vector<v7::OperationCatalogEntry> default_catalog();
};

// Everything the peer saw, across all its connections.
struct Log {
  std::vector<v7::Frame> frames;                    // every frame received, in order
  std::map<std::uint32_t, RequestRecord> requests;  // of the latest connection, when frames are recorded
  std::vector<std::string> violations;              // the client's protocol or credit faults
  std::size_t connections = 0;
  std::size_t ready_connections = 0;
  std::size_t ended_connections = 0;  // read to their end (or given up): nothing more comes from them
  std::size_t open_requests_peak = 0;
};

class DevPeer {
 public:
  struct State;  // shared with the peer's sessions

  explicit DevPeer(Config config = {});
  ~DevPeer();
  DevPeer(const DevPeer&) = delete;
  DevPeer& operator=(const DevPeer&) = delete;

  // Adds or replaces the handler of an operation. Operations without a
  // handler are answered with status 1, code 1.
  void on(std::uint16_t operation, Handler handler);
  // The same for a handler that answers later; it replaces a plain handler of the operation.
  void on_async(std::uint16_t operation, AsyncHandler handler);

  // Accepts connections on a Unix-domain socket at `path`, replacing a file
  // there; without `replace_existing` a file there fails with
  // std::errc::address_in_use.
  [[nodiscard]] std::error_code listen(const std::string& path, bool replace_existing = true);
  // Serves one connection on an already connected socket; takes the descriptor.
  void adopt(int fd);

  // Control of the latest connection; callable from any thread except the peer's own.
  void send_raw(std::vector<std::uint8_t> bytes);
  void send_frame(const v7::Frame& frame);
  void grant(std::uint32_t stream, std::uint32_t increment);
  // Answers the open request `request_id` now with the reply `handler` gives
  // for it, as if its operation's handler had (which, to hold the request
  // back, returned Reply::never()). Nothing when the request is not open, its
  // body is still arriving, or it was answered already.
  void answer(std::uint32_t request_id, const Handler& handler);
  void close_connection();

  [[nodiscard]] Log log() const;
  // Waits until `condition` holds for the log; false after `timeout`.
  bool wait_until(const std::function<bool(const Log&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Blocks until the peer has stopped (the executable's main).
  void run_forever();

 private:
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::shared_ptr<State> state_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Work> work_;
  std::thread thread_;
};

}  // namespace tovrin_mcp::dev_peer
