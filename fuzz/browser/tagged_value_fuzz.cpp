// The evaluate answer's tagged value decoder on arbitrary bytes. The encoding
// is canonical (keys in byte order, every number a double), so whatever the
// decoder accepts must encode back to exactly the input, and stay within the
// depth and node limits. The first 12 bytes also serve as answer metadata
// for the rest.

#include "check.hpp"

#include "browser/wire/evaluate.hpp"
#include "browser/wire/tranche.hpp"

#include "domain/json.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using nlohmann::json;
using tovrin_mcp::browser::tranche::ByteView;
using tovrin_mcp::browser::tranche::Writer;
namespace evaluate = tovrin_mcp::browser::evaluate;

using tovrin_mcp::fuzz::check;

struct Shape {
  std::uint32_t deepest = 0;
  std::uint32_t nodes = 0;
};

void encode(const json& value, Writer& out, std::uint32_t depth, Shape& shape) {
  ++shape.nodes;
  shape.deepest = std::max(shape.deepest, depth);
  switch (value.type()) {
    case json::value_t::null:
      out.u8(evaluate::kTagNull);
      break;
    case json::value_t::boolean:
      out.u8(value.get<bool>() ? evaluate::kTagTrue : evaluate::kTagFalse);
      break;
    case json::value_t::number_float:
      out.u8(evaluate::kTagNumber).u64(std::bit_cast<std::uint64_t>(value.get<double>()));
      break;
    case json::value_t::string: {
      const auto& text = value.get_ref<const json::string_t&>();
      out.u8(evaluate::kTagString).u32(static_cast<std::uint32_t>(text.size())).text(text);
      break;
    }
    case json::value_t::array:
      out.u8(evaluate::kTagArray).u32(static_cast<std::uint32_t>(value.size()));
      for (const json& element : value) encode(element, out, depth + 1, shape);
      break;
    case json::value_t::object:
      out.u8(evaluate::kTagObject).u32(static_cast<std::uint32_t>(value.size()));
      for (const auto& [key, entry] : value.items()) {
        ++shape.nodes;
        out.u32(static_cast<std::uint32_t>(key.size())).text(key);
        encode(entry, out, depth + 1, shape);
      }
      break;
    default:
      std::abort();  // the decoder builds no integers and no binary values
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const auto value = evaluate::decode_tagged_value(bytes);
  if (value) {
    Writer out;
    Shape shape;
    encode(*value, out, 1, shape);
    const std::vector<std::uint8_t> again = std::move(out).take();
    check(again.size() == size && std::equal(again.begin(), again.end(), data));
    check(shape.deepest <= evaluate::kMaxDepth && shape.nodes <= evaluate::kMaxNodes);
  }

  if (size >= 12) {
    const ByteView metadata = bytes.first(12);
    const std::uint32_t generation = tovrin_mcp::browser::tranche::Fields(metadata).u32(0);
    const auto answer = evaluate::decode_success(metadata, bytes.subspan(12), generation);
    if (answer) check(answer->generation == generation && generation != 0);
  }
  return 0;
}
