// Evaluate (0x700): a page script's result comes from the fixture's rules
// (the first whose match text the script contains, the page's own rules
// before the common ones), else document.title and location.href are
// answered from the page, else the script gives undefined. Values travel in
// the tagged binary encoding.

#include "model/ops.hpp"

#include <cmath>
#include <cstring>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxNodes = 65536;
constexpr std::size_t kMaxBody = 2097152;
constexpr std::size_t kMaxMessage = 4096;

// Depth and node count (object keys count as nodes) of a value.
void measure(const Json& value, std::size_t depth, std::size_t& max_depth, std::size_t& nodes) {
  max_depth = std::max(max_depth, depth);
  ++nodes;
  if (value.is_array()) {
    for (const auto& element : value) measure(element, depth + 1, max_depth, nodes);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      ++nodes;
      measure(member, depth + 1, max_depth, nodes);
    }
  }
}

void put_string(Writer& out, std::string_view text) {
  out.u32(text.size()).text(text);
}

void put(Writer& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.u8(value.get<bool>() ? 2 : 1);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double number = value.get<double>();
      if (number == 0) number = 0;  // no negative zero on the wire
      std::uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof(bits));
      out.u8(3).u64(bits);
      break;
    }
    case Json::value_t::string:
      out.u8(4);
      put_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      out.u8(5).u32(value.size());
      for (const auto& element : value) put(out, element);
      break;
    case Json::value_t::object:
      // The library keeps object keys in byte order, as the encoding wants.
      out.u8(6).u32(value.size());
      for (const auto& [key, member] : value.items()) {
        put_string(out, key);
        put(out, member);
      }
      break;
    default:
      out.u8(0);
      break;
  }
}

}  // namespace

Bytes encode_tagged(const Json& value) {
  Writer out;
  put(out, value);
  return out.take();
}

EvalResult evaluate_script(const State& state, const Tab& tab, std::string_view script) {
  for (const auto* rules : {&tab.page.evaluate, &state.evaluate}) {
    for (const auto& rule : *rules) {
      if (script.find(rule.match) != std::string_view::npos) return rule.result;
    }
  }
  EvalResult result;
  if (script.find("document.title") != std::string_view::npos) {
    result.kind = EvalResult::Kind::Value;
    result.value = tab.page.title;
  } else if (script.find("location.href") != std::string_view::npos) {
    result.kind = EvalResult::Kind::Value;
    result.value = tab.url;
  }
  return result;
}

Reply evaluate(State& state, const Request& request) {
  Reader in(request.metadata);
  const std::uint8_t fixed = in.u8();
  const bool reserved_zero = in.zeros(3);
  const std::uint32_t generation = in.u32();
  const TabId id = read_tab(in);
  if (fixed != 1 || !reserved_zero || !in.done() || generation == 0 || all_zero(id.token) || id.number == 0) {
    return bad_request();
  }
  auto found = tab_at(state, id, generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const std::string_view script(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  EvalResult result = evaluate_script(state, *tab, script);

  Bytes body;
  if (result.kind == EvalResult::Kind::Value) {
    std::size_t depth = 0;
    std::size_t nodes = 0;
    measure(result.value, 1, depth, nodes);
    if (depth <= kMaxDepth && nodes <= kMaxNodes) body = encode_tagged(result.value);
    // What the encoding cannot carry is not serializable for the page either.
    if (body.empty() || body.size() > kMaxBody) {
      body.clear();
      result.kind = EvalResult::Kind::Unserializable;
    }
  } else if (result.kind == EvalResult::Kind::Exception) {
    std::string message = result.message.substr(0, kMaxMessage);
    while (!valid_utf8(message)) message.pop_back();
    body.assign(message.begin(), message.end());
  }
  const auto kind = static_cast<std::uint8_t>(result.kind);
  const std::uint8_t body_kind = kind == 1 ? 1 : kind == 2 ? 2 : 0;
  Writer out;
  out.u32(generation).u8(kind).u8(body_kind).zeros(2).u32(body.size());
  return answer(out.take(), std::move(body));
}

}  // namespace tovrin_mcp::dev_peer::model::ops
