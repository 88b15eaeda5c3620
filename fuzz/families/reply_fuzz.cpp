// The settings families' replies on arbitrary bytes, for every family. The
// first byte picks the family, the second its operation (one past the last
// names an operation the family lacks), the third the answer's status; the
// rest is the reply body. The body is read as the browser client reads it,
// then held to the operation's reply shape.
//
// The reader must agree with the JSON library's own: what it accepts is the
// value the library builds (integral numbers made integers alike), and what
// it refuses the library refuses too, or it lies too deep, or it starts with
// a byte-order mark the library skips. A reply the shape accepts must dump
// as JSON and pass its shape again unchanged; one it refuses fails with the
// family's own text.

#include "check.hpp"

#include "browser/wire/families.hpp"
#include "families/engine.hpp"
#include "families/family.hpp"

#include "domain/json.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using nlohmann::json;
using tovrin_mcp::browser::FamilyError;
using tovrin_mcp::browser::FamilySuccess;
using tovrin_mcp::browser::tranche::ByteView;
namespace wire = tovrin_mcp::browser::families;
namespace families = tovrin_mcp::families;

using tovrin_mcp::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t id = data[0] % families::kFamilyCount;
  const families::Family& family = families::REGISTRY[id];
  const auto operations = family.table().operations;
  const std::size_t pick = data[1] % (operations.size() + 1);
  const std::string_view operation = pick < operations.size() ? operations[pick].name : "noSuchOperation";
  const auto number = static_cast<std::uint8_t>(pick + 1);
  const std::uint8_t status = data[2] & 1;
  const ByteView body(data + 3, size - 3);

  const std::array<std::uint8_t, wire::kHeaderSize> metadata = {0, number, status, 0, 0, 0, 0, 0};
  auto decoded = wire::decode_response(metadata, body, number);

  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  json library = json::parse(text, nullptr, false);
  if (!library.is_discarded()) wire::normalize_integral_numbers(library);
  if (!decoded) {
    check(library.is_discarded() || wire::nesting_depth(library) > wire::kMaxReplyDepth ||
          !library.is_object() || status == 1 || text.starts_with("\xEF\xBB\xBF"));
    return 0;
  }
  if (status == 1) {
    const auto* error = std::get_if<FamilyError>(&*decoded);
    check(error != nullptr && library.is_object() && library.size() == 2 && library["code"] == error->code &&
          library["message"] == error->message);
    return 0;
  }
  auto* success = std::get_if<FamilySuccess>(&*decoded);
  check(success != nullptr && !library.is_discarded() && success->object == library);

  const std::string refused =
      "browser." + std::string(family.name()) + "." + std::string(operation) + " returned an invalid result";
  auto value = family.response(operation, std::move(success->object));
  if (!value) {
    check(value.error() == refused);
    return 0;
  }
  (void)value->dump();  // throws, and so stops the run, on a string that is not UTF-8
  const auto again = family.response(operation, *value);
  check(again.has_value() && *again == *value);
  return 0;
}
