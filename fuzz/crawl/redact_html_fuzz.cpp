// Redactor::html on what sites send. The first byte picks the options, the
// next bytes up to a newline are a literal secret (kept to lower-case
// letters and digits, which the marker cannot form), the rest is the page.
// The output must be UTF-8, and a secret of three bytes or more must be gone.

#include "check.hpp"

#include "background/redact.hpp"
#include "crawl/rules.hpp"
#include "domain/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using tovrin_mcp::background::Redactor;
using tovrin_mcp::background::Regex;

using tovrin_mcp::fuzz::check;

const tovrin_mcp::background::Regex& sensitive() {
  static const tovrin_mcp::background::Regex regex = *tovrin_mcp::crawl::rules::regex(tovrin_mcp::crawl::kDefaultSensitiveParams,
                                                              "sensitiveParams");
  return regex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool strip = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = rest.find('\n');
  std::string secret;
  if (newline != std::string_view::npos) {
    for (char c : rest.substr(0, newline)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) secret.push_back(c);
    }
    rest.remove_prefix(newline + 1);
  }
  const tovrin_mcp::background::Redactor redactor({secret}, sensitive(), strip);
  const std::string out = redactor.html(rest);
  check(tovrin_mcp::domain::valid_utf8(out));
  if (secret.size() >= 3) check(out.find(secret) == std::string::npos);
  return 0;
}
