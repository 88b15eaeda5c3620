/*
 * Encodes a script evaluation (generation and tab in the metadata, the script as the body) and
 * decodes the answer, whose result kind selects one of four outcomes. A value result is a tagged
 * binary tree that TaggedDecoder reads from the front of the body, counting each value and each
 * object key against kMaxNodes and refusing anything deeper than kMaxDepth. Refusing happens
 * during the read, so an oversized tree is never fully built. decode_tagged_value also requires
 * the tree to use the whole body, with nothing left over.
 */
#include "browser/wire/evaluate.hpp"

#include <bit>
#include <cmath>

namespace tovrin_mcp::browser::evaluate {
namespace {

using nlohmann::json;
using tranche::ByteView;
using tranche::Decoded;
using tranche::refuse;

constexpr std::size_t kAnswerSize = 12;
// A number with exactly these bits, negative zero, is refused by value() alongside NaN and the
// infinities.
constexpr std::uint64_t kNegativeZeroBits = 0x8000000000000000ull;

// Result kinds, in the order of EvaluateOutcome's alternatives.
constexpr std::uint8_t kResultUndefined = 0;
constexpr std::uint8_t kResultValue = 1;
constexpr std::uint8_t kResultException = 2;
constexpr std::uint8_t kResultUnserializable = 3;

// The body kind each result kind must announce.
constexpr std::uint8_t body_kind_of(std::uint8_t result_kind) {
  switch (result_kind) {
    case kResultValue:
      return 1;
    case kResultException:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

Decoded<tranche::EncodedRequest> encode_request(const domain::TabRef& tab, std::uint32_t generation,
                                                std::string_view script) {
  if (script.size() > kMaxScriptBytes) return refuse();
  if (generation == 0 || !tranche::valid_tab(tab)) return refuse();
  tranche::Writer w(32);
  w.u8(1).zeros(3).u32(generation).tab(tab);
  const ByteView body = tranche::as_bytes(script);
  return tranche::EncodedRequest{std::move(w).take(), tranche::Bytes(body.begin(), body.end())};
}

// Shared by every value and object key in one decode, so the budget covers the whole tree rather
// than each level.
bool TaggedDecoder::count_node() {
  if (nodes_ >= kMaxNodes) return false;
  ++nodes_;
  return true;
}

std::optional<std::uint32_t> TaggedDecoder::u32() {
  const auto bytes = reader_.take(4);
  if (!bytes) return std::nullopt;
  return tranche::Fields(*bytes).u32(0);
}

// A 4-byte length followed by that many bytes; a length over kMaxStringBytes is refused before any
// bytes are taken, and the bytes must be valid UTF-8.
Decoded<std::string> TaggedDecoder::string() {
  const auto length = u32();
  if (!length || *length > kMaxStringBytes) return refuse();
  const auto bytes = reader_.take(*length);
  if (!bytes || !tranche::valid_utf8(*bytes)) return refuse();
  return std::string(tranche::as_text(*bytes));
}

// Depth starts at 1 from decode_tagged_value. before holds the nodes spent ahead of this one, so
// the count checks below take into account budget already used elsewhere in the tree.
Decoded<json> TaggedDecoder::value(std::uint32_t depth) {
  if (depth > kMaxDepth) return refuse();
  const std::uint32_t before = nodes_;
  if (!count_node()) return refuse();
  const auto tag = reader_.take(1);
  if (!tag) return refuse();
  switch ((*tag)[0]) {
    case kTagNull:
      return json(nullptr);
    case kTagFalse:
      return json(false);
    case kTagTrue:
      return json(true);
    case kTagNumber: {
      const auto bytes = reader_.take(8);
      if (!bytes) return refuse();
      const std::uint64_t bits = tranche::Fields(*bytes).u64(0);
      const auto number = std::bit_cast<double>(bits);
      // NaN, the infinities and negative zero are all refused.
      if (!std::isfinite(number) || bits == kNegativeZeroBits) return refuse();
      return json(number);
    }
    case kTagString: {
      auto text = string();
      if (!text) return refuse();
      return json(std::move(*text));
    }
    case kTagArray: {
      const auto count = u32();
      // The array and its elements stay within the node budget.
      if (!count || *count > kMaxNodes - 1 - before) return refuse();
      json out = json::array();
      auto& elements = out.get_ref<json::array_t&>();
      // Each element takes at least its tag byte, so the body bounds the reservation.
      elements.reserve(std::min<std::size_t>(*count, reader_.remaining()));
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto element = value(depth + 1);
        if (!element) return refuse();
        elements.push_back(std::move(*element));
      }
      return out;
    }
    case kTagObject: {
      const auto count = u32();
      // Each entry costs a key and a value.
      if (!count || *count > (kMaxNodes - 1 - before) / 2) return refuse();
      json out = json::object();
      auto& entries = out.get_ref<json::object_t&>();
      for (std::uint32_t i = 0; i < *count; ++i) {
        // The key is counted here, and its value is counted when the recursive call below is made.
        if (!count_node()) return refuse();
        auto key = string();
        if (!key) return refuse();
        // Strictly increasing byte order, so no key repeats.
        if (!entries.empty() && std::string_view(entries.rbegin()->first) >= std::string_view(*key)) {
          return refuse();
        }
        auto entry = value(depth + 1);
        if (!entry) return refuse();
        // Keys arrive in ascending order, so the end is always the right hint.
        entries.emplace_hint(entries.end(), std::move(*key), std::move(*entry));
      }
      return out;
    }
    default:
      return refuse();
  }
}

Decoded<json> decode_tagged_value(ByteView body) {
  TaggedDecoder decoder(body);
  auto out = decoder.value(1);
  // Leftover bytes after the top value make the whole body invalid.
  if (!out || !decoder.at_end()) return refuse();
  return out;
}

Decoded<EvaluateSuccess> decode_success(ByteView metadata, ByteView body, std::uint32_t generation) {
  // The body size is limited before any field or tree is read.
  if (metadata.size() != kAnswerSize || body.size() > kMaxBodyBytes) return refuse();
  const tranche::Fields f(metadata);
  const std::uint32_t answered = f.u32(0);
  const std::uint8_t result_kind = f.u8(4);
  // Generation 0 is refused even when the caller passed 0, so a valid answer always carries a real
  // generation.
  if (answered == 0 || answered != generation) return refuse();
  if (result_kind > kResultUnserializable || f.u8(5) != body_kind_of(result_kind)) return refuse();
  // The length at offset 8 must equal the body that actually arrived.
  if (!f.zero(6, 2) || f.u32(8) != body.size()) return refuse();

  EvaluateSuccess out;
  out.generation = answered;
  switch (result_kind) {
    case kResultUndefined:
    case kResultUnserializable:
      if (!body.empty()) return refuse();
      if (result_kind == kResultUndefined) {
        out.outcome = EvaluateUndefined{};
      } else {
        out.outcome = EvaluateUnserializable{};
      }
      break;
    case kResultValue: {
      auto value = decode_tagged_value(body);
      if (!value) return refuse();
      out.outcome = EvaluateValue{std::move(*value)};
      break;
    }
    case kResultException:
      // The exception text is checked for size and UTF-8 before it is copied into a string.
      if (body.size() > kMaxExceptionBytes || !tranche::valid_utf8(body)) return refuse();
      out.outcome = EvaluateException{std::string(tranche::as_text(body))};
      break;
  }
  return out;
}

}  // namespace tovrin_mcp::browser::evaluate
