#include "domain/compact_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovrin_mcp::domain {
namespace {

using nlohmann::json;

// Raw runs of a long string are handed over in slices of this size, so a
// refusing sink stops the scan after at most one slice past its budget.
constexpr std::size_t kRawSlice = 4096;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at text[i] (lead byte >= 0x80),
// or, when it is not valid, the negated number of bytes that form its maximal
// invalid prefix (at least 1). The ranges are those of well-formed UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::ptrdiff_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return -1;
  }
  std::size_t matched = 1;
  while (matched < length && i + matched < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i + matched]);
    const unsigned char lo = matched == 1 ? low : 0x80;
    const unsigned char hi = matched == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) break;
    ++matched;
  }
  if (matched == length) return static_cast<std::ptrdiff_t>(length);
  return -static_cast<std::ptrdiff_t>(matched);
}

// Bytes below 0x80 that go out as they are: all but the controls, the quote
// and the backslash.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

// Whether the eight bytes at `bytes` all go out unchanged without a closer
// look: ASCII, none below 0x20, no quote, no backslash. Each test flags a
// word that holds at least one such byte (a zero byte after the XOR, a byte
// below 0x20, a high bit).
bool plain_word(const char* bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t quote = has_zero(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero(word ^ (kOnes * '\\'));
  return ((word & kHigh) | below_space | quote | backslash) == 0;
}

// The end of the run from `i` of bytes that go out unchanged (plain ASCII and
// well-formed UTF-8 sequences), stopping at `cap` or up to three bytes past
// it when a sequence straddles it. Eight bytes at a time while they are
// plain, then byte by byte up to the byte that stopped the word.
std::size_t plain_run_end(std::string_view text, std::size_t i, std::size_t cap) {
  const char* bytes = text.data();
  while (i < cap) {
    while (cap - i >= 8 && plain_word(bytes + i)) i += 8;
    while (i < cap && kPlainAscii[static_cast<unsigned char>(bytes[i])]) ++i;
    if (i >= cap || static_cast<unsigned char>(bytes[i]) < 0x80) break;
    const auto length = utf8_sequence(text, i);
    if (length < 0) break;
    i += static_cast<std::size_t>(length);
  }
  return i;
}

std::string_view escape_for(unsigned char byte, std::array<char, 6>& scratch) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      scratch = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      return {scratch.data(), scratch.size()};
    }
  }
}

// Gathers small pieces so the sink sees a few larger writes; big raw runs
// bypass the buffer.
class Batcher {
 public:
  explicit Batcher(JsonSink& sink) : sink_(sink) {}

  [[nodiscard]] bool put(std::string_view piece) {
    if (piece.size() > buffer_.size() - used_) {
      if (!flush()) return false;
      if (piece.size() >= buffer_.size()) return sink_.write(piece);
    }
    piece.copy(buffer_.data() + used_, piece.size());
    used_ += piece.size();
    return true;
  }

  [[nodiscard]] bool flush() {
    if (used_ == 0) return true;
    const std::string_view pending(buffer_.data(), used_);
    used_ = 0;
    return sink_.write(pending);
  }

 private:
  JsonSink& sink_;
  std::array<char, 512> buffer_{};
  std::size_t used_ = 0;
};

// Appends straight to a string: no buffer in between and nothing to refuse.
class StringOut {
 public:
  explicit StringOut(std::string& text) : text_(text) {}

  bool put(std::string_view piece) {
    text_.append(piece);
    return true;
  }

 private:
  std::string& text_;
};

template <typename Out>
bool put_string(std::string_view text, Out& out) {
  if (!out.put("\"")) return false;
  std::array<char, 6> scratch{};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 && !kPlainAscii[byte]) {
      if (!out.put(escape_for(byte, scratch))) return false;
      ++i;
      continue;
    }
    // The longest run of bytes that go out unchanged, capped at one slice.
    const std::size_t run = plain_run_end(text, i, std::min(text.size(), i + kRawSlice));
    if (run > i) {
      if (!out.put(text.substr(i, run - i))) return false;
      i = run;
      continue;
    }
    // Invalid UTF-8: one replacement character for the maximal invalid
    // prefix; the byte that broke the sequence is read again.
    if (!out.put(kReplacement)) return false;
    i += static_cast<std::size_t>(-utf8_sequence(text, i));
  }
  return out.put("\"");
}

template <typename Integer, typename Out>
bool put_integer(Integer value, Out& out) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return out.put({digits.data(), static_cast<std::size_t>(result.ptr - digits.data())});
}

template <typename Out>
bool put_float(double value, Out& out) {
  if (!std::isfinite(value)) return out.put("null");
  // The library's own shortest-form conversion, so the digits match dump().
  std::array<char, 64> digits{};
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  return out.put({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

template <typename Out>
bool put_binary(const json::binary_t& bytes, Out& out) {
  if (!out.put("{\"bytes\":[")) return false;
  bool first = true;
  for (const std::uint8_t byte : bytes) {
    if (!first && !out.put(",")) return false;
    first = false;
    if (!put_integer(byte, out)) return false;
  }
  if (!out.put("],\"subtype\":")) return false;
  if (bytes.has_subtype()) {
    if (!put_integer(bytes.subtype(), out)) return false;
    return out.put("}");
  }
  return out.put("null}");
}

struct Frame {
  bool is_object = false;
  bool first = true;
  json::array_t::const_iterator array_next{};
  json::array_t::const_iterator array_end{};
  json::object_t::const_iterator object_next{};
  json::object_t::const_iterator object_end{};
};

// Writes a scalar, an empty container, or the opening bracket of a non-empty
// container, whose frame it then pushes.
template <typename Out>
bool open_value(const json& value, Out& out, std::vector<Frame>& stack) {
  switch (value.type()) {
    case json::value_t::null:
      return out.put("null");
    case json::value_t::boolean:
      return out.put(value.get_ref<const json::boolean_t&>() ? "true" : "false");
    case json::value_t::number_integer:
      return put_integer(value.get_ref<const json::number_integer_t&>(), out);
    case json::value_t::number_unsigned:
      return put_integer(value.get_ref<const json::number_unsigned_t&>(), out);
    case json::value_t::number_float:
      return put_float(value.get_ref<const json::number_float_t&>(), out);
    case json::value_t::string:
      return put_string(value.get_ref<const json::string_t&>(), out);
    case json::value_t::binary:
      return put_binary(value.get_ref<const json::binary_t&>(), out);
    case json::value_t::discarded:
      return out.put("<discarded>");
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      if (items.empty()) return out.put("[]");
      Frame frame;
      frame.array_next = items.begin();
      frame.array_end = items.end();
      stack.push_back(frame);
      return out.put("[");
    }
    case json::value_t::object: {
      const auto& members = value.get_ref<const json::object_t&>();
      if (members.empty()) return out.put("{}");
      Frame frame;
      frame.is_object = true;
      frame.object_next = members.begin();
      frame.object_end = members.end();
      stack.push_back(frame);
      return out.put("{");
    }
  }
  return false;
}

template <typename Out>
bool put_value(const json& root, Out& out) {
  std::vector<Frame> stack;
  if (!open_value(root, out, stack)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const json* child = nullptr;
    if (top.is_object) {
      if (top.object_next == top.object_end) {
        stack.pop_back();
        if (!out.put("}")) return false;
        continue;
      }
      if (!top.first && !out.put(",")) return false;
      top.first = false;
      const auto& member = *top.object_next++;
      if (!put_string(member.first, out) || !out.put(":")) return false;
      child = &member.second;
    } else {
      if (top.array_next == top.array_end) {
        stack.pop_back();
        if (!out.put("]")) return false;
        continue;
      }
      if (!top.first && !out.put(",")) return false;
      top.first = false;
      child = &*top.array_next++;
    }
    // `top` may dangle after this call: the stack can grow.
    if (!open_value(*child, out, stack)) return false;
  }
  return true;
}

}  // namespace

bool write_compact_json(const json& value, JsonSink& sink) {
  Batcher out(sink);
  return put_value(value, out) && out.flush();
}

bool write_json_string(std::string_view text, JsonSink& sink) {
  Batcher out(sink);
  return put_string(text, out) && out.flush();
}

std::string compact_json(const json& value) {
  std::string text;
  append_compact_json(value, text);
  return text;
}

void append_compact_json(const json& value, std::string& text) {
  StringOut out(text);
  static_cast<void>(put_value(value, out));
}

void append_json_string(std::string_view value, std::string& text) {
  StringOut out(text);
  static_cast<void>(put_string(value, out));
}

}  // namespace tovrin_mcp::domain
