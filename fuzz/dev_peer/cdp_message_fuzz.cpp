// The stand-in's reading of Chromium's DevTools pipe on arbitrary bytes:
// three commands are open, the bytes arrive as Chromium's side of the pipe
// (messages ending in NUL), then that side closes. Every command must be
// answered exactly once, by its answer or by the close. An event read from
// its frame must name what the whole message names when it is JSON: the
// same method and session, and no answer's id.

#include "chromium/cdp_pipe.hpp"

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace chromium = tovrin_mcp::dev_peer::chromium;
using chromium::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void check_event(const chromium::RawEvent& event) {
  const Json whole = chromium::parse_message(event.text);
  (void)event.parse();
  if (!whole.is_object()) return;
  const auto method = whole.find("method");
  check(method != whole.end() && method->is_string() && method->get_ref<const std::string&>() == event.method);
  const auto session = whole.find("sessionId");
  const bool has_session = session != whole.end() && session->is_string();
  check(event.session == (has_session ? session->get_ref<const std::string&>() : std::string()));
  const auto id = whole.find("id");
  check(id == whole.end() || !id->is_number_unsigned());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A closed pipe is an error, not a signal.
  static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  int commands[2];
  int messages[2];
  check(::pipe2(commands, O_CLOEXEC) == 0 && ::pipe2(messages, O_CLOEXEC) == 0);

  asio::io_context io(1);
  auto pipe = std::make_shared<chromium::CdpPipe>(io.get_executor(), commands[1], messages[0]);
  int closed = 0;
  pipe->start(check_event, [&closed] { ++closed; });
  int answers[3] = {0, 0, 0};
  for (int& answered : answers) {
    pipe->send("Runtime.evaluate", Json::object(), "", [&answered](const chromium::CdpReply&) { ++answered; });
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::thread writer([fd = messages[1], bytes] {
    write_all(fd, bytes);
    ::close(fd);
  });
  io.run();
  writer.join();
  ::close(commands[0]);

  check(closed == 1 && pipe->closed());
  for (const int answered : answers) check(answered == 1);
  return 0;
}
