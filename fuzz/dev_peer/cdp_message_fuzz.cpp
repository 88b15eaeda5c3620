// The stand-in's reading of Chromium's DevTools pipe on arbitrary bytes:
// three commands are open, the bytes arrive as Chromium's side of the pipe
// (messages ending in NUL), then that side closes. Inputs larger than a pipe
// holds are skipped. Every command must be
// answered exactly once, by its answer or by the close. An event has a
// method; when it was read from its frame, it must name what the whole
// message names where that is JSON: the same method and session, and no
// answer's id.

#include "check.hpp"

#include "chromium/cdp_pipe.hpp"

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace chromium = tovrin_mcp::dev_peer::chromium;
using chromium::Json;

using tovrin_mcp::fuzz::check;

void check_event(const chromium::RawEvent& event) {
  check(!event.method.empty());
  const Json whole = chromium::parse_message(event.text);
  (void)event.parse();
  if (!whole.is_object()) return;
  const auto method = whole.find("method");
  check(method != whole.end() && method->is_string() &&
        method->get_ref<const std::string&>() == event.method);
  const auto session = whole.find("sessionId");
  const bool has_session = session != whole.end() && session->is_string();
  check(event.session == (has_session ? session->get_ref<const std::string&>() : std::string()));
  const auto id = whole.find("id");
  check(id == whole.end() || !id->is_number_unsigned());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int commands[2];
  int messages[2];
  check(::pipe2(commands, O_CLOEXEC) == 0 && ::pipe2(messages, O_CLOEXEC) == 0);
  // The pipe must hold the whole input: 64 KiB unless asked for more, 1 MiB
  // being the usual most.
  const int room = size <= 65536 ? 65536 : ::fcntl(messages[1], F_SETPIPE_SZ, 1 << 20);
  if (room < 0 || size > static_cast<std::size_t>(room)) {
    for (const int fd : {commands[0], commands[1], messages[0], messages[1]}) ::close(fd);
    return 0;
  }

  asio::io_context io(1);
  auto pipe = std::make_shared<chromium::CdpPipe>(io.get_executor(), commands[1], messages[0]);
  int closed = 0;
  pipe->start(check_event, [&closed] { ++closed; });
  int answers[3] = {0, 0, 0};
  for (int& answered : answers) {
    pipe->send("Runtime.evaluate", Json::object(), "",
               [&answered](const chromium::CdpReply&) { ++answered; });
  }

  // Written whole before the reading starts (a pipe with room takes one
  // write whole): no thread of its own, which under the sanitizers would
  // cost more than the reading.
  check(::write(messages[1], data, size) == static_cast<ssize_t>(size));
  ::close(messages[1]);
  io.run();
  ::close(commands[0]);

  check(closed == 1 && pipe->closed());
  for (const int answered : answers) check(answered == 1);
  return 0;
}
