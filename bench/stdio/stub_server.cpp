// The floor of start-up: a server that does nothing but answer the first line
// of standard input with a fixed initialize result, then reads to the end.
#include <unistd.h>

#include <cstring>

int main() {
  static const char kAnswer[] =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":"
      "{\"tools\":{}},\"serverInfo\":{\"name\":\"stub\",\"version\":\"1\"}}}\n";
  char buffer[4096];
  bool answered = false;
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) return 0;
    if (!answered && std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) {
      answered = true;
      if (::write(1, kAnswer, sizeof kAnswer - 1) < 0) return 1;
    }
  }
}
