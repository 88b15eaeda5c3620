#include "browser/wire/cdp.hpp"

#include "domain/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

namespace tovrin_mcp::browser::cdp {
namespace {

using nlohmann::json;
using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::refuse;

constexpr std::size_t kRequestHead = 64;
constexpr std::size_t kAnswerSize = 36;
constexpr std::uint8_t kResultSuccess = 0;
constexpr std::uint8_t kResultProtocolError = 1;
// The parser's error id for a number too large for a double.
constexpr int kNumberOverflow = 406;

// Builds the value as the parser reports it and stops the parser at the
// first event that breaks a rule, so nothing beyond the limits is ever held.
// Containers are entered by pointer: an element's address is stable while
// its parent does not grow, and a parent grows only after the child closes.
//
// A long array (a drain's batch of events) is not grown in place: doubling
// its storage mid-parse asks the allocator for a large block while the small
// blocks of the previous answer, freed a moment ago, wait to be reused, and
// glibc then merges them all, so the rest of the parse takes its slow path.
// Elements past the first kInlineElements wait in blocks of their own and
// join the array in one allocation when it closes.
class ValueSeed {
 public:
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    if (!std::isfinite(value)) return fail(JsonRefusal::NonFinite);
    return scalar(json(value));
  }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return fail(JsonRefusal::Syntax); }

  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool key(json::string_t& name) {
    auto& entries = stack_.back().value->get_ref<json::object_t&>();
    // The member is made here, its value to come: a key past the last one
    // is new and goes at the end without a search of the tree (objects
    // written with sorted keys); any other is looked up once, which also
    // finds a repeat.
    if (entries.empty() || entries.rbegin()->first < name) {
      member_ = &entries.emplace_hint(entries.end(), std::move(name), nullptr)->second;
      return true;
    }
    auto [at, fresh] = entries.try_emplace(std::move(name), nullptr);
    if (!fresh) return fail(JsonRefusal::DuplicateKey);
    member_ = &at->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_array() {
    if (const auto& spill = stack_.back().spill) {
      auto& elements = stack_.back().value->get_ref<json::array_t&>();
      elements.reserve(elements.size() + spill->size());
      std::move(spill->begin(), spill->end(), std::back_inserter(elements));
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    // The parser itself refuses a number that overflows to infinity.
    return fail(error.id == kNumberOverflow ? JsonRefusal::NonFinite : JsonRefusal::Syntax);
  }

  [[nodiscard]] std::optional<JsonRefusal> refusal() const { return refusal_; }
  [[nodiscard]] json take() && { return std::move(root_); }

 private:
  bool fail(JsonRefusal refusal) {
    if (!refusal_) refusal_ = refusal;
    return false;
  }

  // Counts one value at the next depth; false once a limit is passed.
  bool admit() {
    if (stack_.size() + 1 > kMaxJsonDepth || values_ >= kMaxJsonValues) return fail(JsonRefusal::Limit);
    ++values_;
    return true;
  }

  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    json& parent = *top.value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      if (!top.spill && elements.size() < kInlineElements) {
        elements.push_back(std::move(value));
        return &elements.back();
      }
      if (!top.spill) top.spill = std::make_unique<std::deque<json>>();
      top.spill->push_back(std::move(value));
      return &top.spill->back();
    }
    // key() has made the member.
    *member_ = std::move(value);
    return member_;
  }

  bool scalar(json value) {
    if (!admit()) return false;
    place(std::move(value));
    return true;
  }

  bool open(json::value_t type) {
    if (!admit()) return false;
    json* opened = place(json(type));
    stack_.push_back(Frame{opened, nullptr});
    return true;
  }

  // Elements an array holds in its own storage (512 bytes of it) before
  // the rest wait aside.
  static constexpr std::size_t kInlineElements = 32;

  struct Frame {
    json* value;
    // An array's elements past kInlineElements; a deque's elements keep
    // their addresses as it grows.
    std::unique_ptr<std::deque<json>> spill;
  };

  json root_;
  std::vector<Frame> stack_;
  json* member_ = nullptr;  // the member whose key came last
  std::size_t values_ = 0;
  std::optional<JsonRefusal> refusal_;
};

std::uint8_t target_kind(const CdpTarget& target) {
  return static_cast<std::uint8_t>(target.index() + 1);
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool identifier(std::string_view part) {
  if (part.empty() || !ascii_letter(part.front())) return false;
  for (const char c : part.substr(1)) {
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The params as compact JSON, or nothing when a string in them is not UTF-8.
std::optional<std::string> compact_text(const json& params) {
  try {
    return params.dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view message(JsonRefusal refusal) {
  switch (refusal) {
    case JsonRefusal::Syntax:
      return "invalid JSON";
    case JsonRefusal::Limit:
      return "CDP JSON limit";
    case JsonRefusal::NonFinite:
      return "non-finite JSON number";
    case JsonRefusal::DuplicateKey:
      return "duplicate JSON object key";
  }
  return "invalid JSON";
}

std::expected<json, JsonRefusal> parse_json(ByteView text) {
  if (text.size() > kMaxAnswerBytes) return std::unexpected(JsonRefusal::Limit);
  std::string_view chars = tranche::as_text(text);
  // The parser would stop at a NUL byte as if the text ended there.
  if (chars.find('\0') != std::string_view::npos) return std::unexpected(JsonRefusal::Syntax);
  // Whitespace around the value means nothing; skipping it here is far
  // quicker than the parser's byte-at-a-time lexer.
  constexpr std::string_view kWhitespace = " \t\n\r";
  const auto first = chars.find_first_not_of(kWhitespace);
  chars = first == std::string_view::npos
              ? std::string_view{}
              : chars.substr(first, chars.find_last_not_of(kWhitespace) - first + 1);
  // The parser skips a byte-order mark at the start of what it is given,
  // which after the whitespace above would pass one behind spaces too. A
  // JSON text holds none, before its whitespace or after it.
  if (chars.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonRefusal::Syntax);
  ValueSeed seed;
  const bool ok = json::sax_parse(chars.begin(), chars.end(), &seed);
  if (!ok) return std::unexpected(seed.refusal().value_or(JsonRefusal::Syntax));
  return std::move(seed).take();
}

bool validate_method(std::string_view method) {
  if (method.empty() || method.size() > kMaxMethodBytes) return false;
  const std::size_t dot = method.find('.');
  if (dot == std::string_view::npos) return false;
  return identifier(method.substr(0, dot)) && identifier(method.substr(dot + 1));
}

std::optional<domain::Bytes16> parse_session_id(std::string_view text) {
  const auto out = domain::from_hex_array<16>(text);
  if (!out || tranche::all_zero(*out)) return std::nullopt;
  return out;
}

std::optional<CdpProtocolError> protocol_error(json value) {
  if (!value.is_object()) return std::nullopt;
  auto& entries = value.get_ref<json::object_t&>();
  const auto code = entries.find("code");
  const auto text = entries.find("message");
  if (code == entries.end() || !code->second.is_number()) return std::nullopt;
  if (text == entries.end() || !text->second.is_string()) return std::nullopt;
  const auto data = entries.find("data");
  if (entries.size() != (data == entries.end() ? 2u : 3u)) return std::nullopt;
  CdpProtocolError out;
  out.code = std::move(code->second);
  out.message = std::move(text->second.get_ref<json::string_t&>());
  if (data != entries.end()) out.data = std::move(data->second);
  return out;
}

Decoded<tranche::EncodedRequest> encode_request(const CdpRequest& request) {
  if (tranche::all_zero(request.scope_id) || request.method.size() > 0xFFFF) return refuse();
  const bool close_scope = std::holds_alternative<cdp_target::CloseScope>(request.target);
  if (close_scope) {
    if (!request.method.empty() || !request.params.is_null()) return refuse();
  } else if (!validate_method(request.method) || !request.params.is_object()) {
    return refuse();
  }

  domain::TabRef tab{};
  domain::Bytes16 session_id{};
  if (const auto* page = std::get_if<cdp_target::Page>(&request.target)) {
    if (!tranche::valid_tab(page->tab)) return refuse();
    tab = page->tab;
  } else if (const auto* session = std::get_if<cdp_target::Session>(&request.target)) {
    if (tranche::all_zero(session->session_id)) return refuse();
    session_id = session->session_id;
  }

  Bytes body;
  if (!close_scope) {
    const std::optional<std::string> text = compact_text(request.params);
    if (!text || text->size() > kMaxParamsBytes) return refuse();
    body.assign(text->begin(), text->end());
  }

  tranche::Writer w(kRequestHead + request.method.size());
  w.u8(target_kind(request.target))
      .zeros(3)
      .bytes16(request.scope_id)
      .tab(tab)
      .bytes16(session_id)
      .u16(static_cast<std::uint16_t>(request.method.size()))
      .zeros(2)
      .text(request.method);
  return tranche::EncodedRequest{std::move(w).take(), std::move(body)};
}

Decoded<CdpSuccess> decode_success(ByteView metadata, ByteView body, const CdpRequest& request) {
  if (metadata.size() != kAnswerSize || body.size() > kMaxAnswerBytes) return refuse();
  const tranche::Fields f(metadata);
  const std::uint8_t result_kind = f.u8(0);
  const std::uint32_t generation = f.u32(4);
  const domain::TabRef tab = f.tab(8);
  if (result_kind > kResultProtocolError || !f.zero(1, 3)) return refuse();
  if (f.u32(32) != body.size()) return refuse();

  CdpSuccess out;
  out.generation = generation;
  if (const auto* page = std::get_if<cdp_target::Page>(&request.target)) {
    if (generation == 0 || tab != page->tab) return refuse();
    out.tab = tab;
  } else if (std::holds_alternative<cdp_target::Session>(request.target)) {
    // The tab the session belongs to, which the request did not name.
    if (generation == 0 || !tranche::valid_tab(tab)) return refuse();
    out.tab = tab;
  } else if (generation != 0 || !tab.token.is_zero() || tab.instance != 0) {
    return refuse();
  }

  auto value = parse_json(body);
  if (!value) return refuse();
  if (result_kind == kResultSuccess) {
    out.result = CdpCommandResult{std::move(*value)};
  } else {
    auto error = protocol_error(std::move(*value));
    if (!error) return refuse();
    out.result = std::move(*error);
  }
  return out;
}

std::optional<CdpRequest> cdp_json_for_page(const domain::Bytes16& scope_id, const domain::TabRef& tab,
                                            std::string method, std::string_view params) {
  json value = json::object();
  if (!params.empty()) {
    auto parsed = parse_json(tranche::as_bytes(params));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    value = std::move(*parsed);
  }
  CdpRequest out;
  out.method = std::move(method);
  out.target = cdp_target::Page{tab};
  out.params = std::move(value);
  out.scope_id = scope_id;
  return out;
}

}  // namespace tovrin_mcp::browser::cdp
