/*
 * Moves values between JSON and the engine. parse_json_text feeds nlohmann's SAX reader into
 * Builder, which builds the tree itself so that deep nesting is refused as a container opens and
 * out-of-range integers become floats. to_json lets the engine's JSON.stringify write the text,
 * bounds its length first in UTF-16 units and then in bytes, and reads it back through
 * parse_json_text. to_js goes the other way, through compact text and the engine's JSON parser.
 * Locator stands apart: after a refusal it walks the value again with its own stack and a running
 * size estimate, to name the first place that does not convert.
 */
#include "script/convert.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/compact_json.hpp"
#include "domain/json_text.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::script {

namespace {

using nlohmann::json;

// 2^53 - 1: beyond it a double no longer holds every integer, so Builder stores larger magnitudes
// as floats, as the engine would.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;

// Builds the value from the reader's events, refusing deep nesting before it
// is built.
class Builder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  // nlohmann's reader reports non-negative integers through number_unsigned, so only the lower
  // bound is checked here; -9007199254740993, for one, becomes a double.
  bool number_integer(json::number_integer_t value) {
    if (value < -static_cast<json::number_integer_t>(kMaxSafeInteger))
      return add(json(static_cast<double>(value)));
    return add(json(value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (value > kMaxSafeInteger) return add(json(static_cast<double>(value)));
    return add(json(value));
  }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  // JSON text yields no binary value; the false return stops the parse, and result then reports
  // "invalid JSON".
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  // The key waits here for the value that follows it; place uses it for that value.
  bool key(json::string_t& value) {
    key_ = std::move(value);
    return true;
  }
  // The reader pairs each end with a start that succeeded, so open_ holds the container being
  // closed.
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // A false return makes sax_parse return false; the reader's message is kept for result.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const json::exception& error) {
    error_ = error.what();
    return false;
  }

  // `parsed` is what sax_parse returned. A handler that returned false without setting a message
  // leaves error_ empty, hence the generic text.
  [[nodiscard]] std::expected<json, std::string> result(bool parsed) {
    if (!parsed) {
      if (error_.empty()) error_ = "invalid JSON";
      return std::unexpected(std::move(error_));
    }
    return std::move(root_);
  }

 private:
  // Where the next value goes; the root before anything is open.
  json* place(json value) {
    // The first value of the text becomes the root. For `[1]`, the array is placed here, and 1
    // then goes through the array branch.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    // operator[] creates the member or finds the one with the same key, so a duplicate key keeps
    // the later value: {"a":1,"a":2} gives a = 2. The object's map storage keeps its keys sorted.
    json& member = container[key_];
    member = std::move(value);
    return &member;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    // Checked before the container is placed, so the refused level is never built. With 128
    // containers open, the next start fails, refusing level 129.
    if (open_.size() >= kMaxJsonNesting) {
      error_ = "JSON nests deeper than " + std::to_string(kMaxJsonNesting) + " levels";
      return false;
    }
    // place returns where the container now lives inside its parent, so later values go into the
    // tree and not into the local copy.
    open_.push_back(place(std::move(container)));
    return true;
  }

  json root_;
  // The open containers, innermost last. Only the innermost one grows, so
  // the pointers stay valid.
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

// Walks an engine value as JSON.stringify would, without recursion, until
// it finds what stops the value from converting.
class Locator {
 public:
  Locator(JSContext* ctx, std::size_t max_text_bytes) : ctx_(ctx), max_text_bytes_(max_text_bytes) {}
  // A finding can end the walk with frames still open, and their enumerated names are freed here.
  ~Locator() {
    for (Frame& frame : frames_) JS_FreePropertyEnum(ctx_, frame.names, frame.count);
  }
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // Depth-first over an explicit stack, so deep nesting costs no C++ stack. The first finding
  // returns at once. Objects go in the order their own enumerable string keys were enumerated,
  // arrays by index.
  std::optional<std::string> walk(JSValueConst root) {
    if (auto found = visit(root)) return found;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      // An array runs to the length read when its frame opened, an object to the number of names
      // enumerated then.
      if (frame.next >= (frame.array ? static_cast<std::uint64_t>(frame.length) : frame.count)) {
        JS_FreePropertyEnum(ctx_, frame.names, frame.count);
        // The root frame has no segment. A nested frame's segment was pushed by its parent and
        // leaves with the frame.
        if (frame.named) path_.pop_back();
        frames_.pop_back();
        continue;
      }
      const std::uint64_t index = frame.next++;
      Value child;
      if (frame.array) {
        child = Value(ctx_, JS_GetPropertyInt64(ctx_, frame.object.get(), static_cast<std::int64_t>(index)));
        // The exception is cleared, and the walk ends with no finding.
        if (JS_IsException(child.get())) return drop_exception();
        if (!storable(child.get())) {
          // JSON.stringify writes such an element as null. It is counted at five bytes and gets no
          // path segment.
          bytes_ += 5;  // null
          continue;
        }
        path_.push_back("[" + std::to_string(index) + "]");
      } else {
        JSPropertyDescriptor descriptor;
        const JSAtom atom = frame.names[index].atom;
        // The descriptor is read rather than the property, so a getter is never called.
        const int found = JS_GetOwnProperty(ctx_, &descriptor, frame.object.get(), atom);
        if (found < 0) return drop_exception();
        // The name is no longer an own property, so it is skipped like a left-out member.
        if (found == 0) continue;
        // These wrappers exist only so that the descriptor's references are freed.
        const Value getter(ctx_, descriptor.getter);
        const Value setter(ctx_, descriptor.setter);
        child = Value(ctx_, descriptor.value);
        if ((descriptor.flags & JS_PROP_GETSET) != 0 || !storable(child.get())) continue;
        std::size_t length = 0;
        const char* key = JS_AtomToCStringLen(ctx_, &length, atom);
        if (key == nullptr) return drop_exception();
        path_.push_back(key_segment(std::string_view(key, length)));
        // The key's bytes, plus two quotes, a colon and a comma.
        bytes_ += length + 4;
        JS_FreeCString(ctx_, key);
      }
      const std::size_t depth = frames_.size();
      if (auto found = visit(child.get())) return found;
      // A leaf pushed no frame, so its segment goes now. A child that opened a frame keeps its
      // segment until that frame is popped.
      if (frames_.size() == depth) path_.pop_back();  // a leaf
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    Value object;
    bool array = false;
    bool named = false;  // its place is the last segment of the path
    std::int64_t length = 0;
    JSPropertyEnum* names = nullptr;
    std::uint32_t count = 0;
    std::uint64_t next = 0;
  };

  static constexpr std::size_t kKeyBytes = 40;
  static constexpr std::size_t kPathBytes = 400;

  // What JSON.stringify leaves out of an object (and writes as null in an array).
  bool storable(JSValueConst value) const {
    return !JS_IsUndefined(value) && !JS_IsSymbol(value) && !JS_IsFunction(ctx_, value);
  }

  // Identifier-like keys of up to 40 bytes show as ".name". Any other key (empty, starting with a
  // digit, holding other bytes, or longer) shows JSON-quoted in brackets, cut at utf8_floor's
  // point within 40 bytes, with "..." added when cut: "my key" gives ["my key"], and "0" gives
  // ["0"].
  static std::string key_segment(std::string_view key) {
    const bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9') &&
                       std::ranges::all_of(key, [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '$';
                       });
    if (plain && key.size() <= kKeyBytes) return "." + std::string(key);
    std::string shown(key.substr(0, domain::utf8_floor(key, kKeyBytes)));
    if (shown.size() < key.size()) shown += "...";
    return "[" + domain::compact_json(json(std::move(shown))) + "]";
  }

  // Segments join into a script-like path without its leading dot: ".a", "[2]", ".b" read
  // "a[2].b". Past 400 bytes, the middle becomes "...", keeping at most 200 bytes at each end.
  std::string path() const {
    std::string out;
    for (const std::string& segment : path_) out += segment;
    if (out.starts_with('.')) out.erase(0, 1);
    if (out.empty()) return "the value";
    if (out.size() > kPathBytes) {
      const std::size_t head = domain::utf8_floor(out, kPathBytes / 2);
      std::size_t tail = out.size() - kPathBytes / 2;
      while (tail < out.size() && (static_cast<unsigned char>(out[tail]) & 0xC0) == 0x80) ++tail;
      out = out.substr(0, head) + "..." + out.substr(tail);
    }
    return out;
  }

  std::optional<std::string> too_long(std::string_view what) {
    // bytes_ is an estimate checked after every addition, so the place named is the one where the
    // running total first passes the limit.
    if (bytes_ <= max_text_bytes_) return std::nullopt;
    return "the value passes " + std::to_string(max_text_bytes_) + " bytes as JSON at " + path() + std::string(what);
  }

  std::optional<std::string> drop_exception() {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return std::nullopt;
  }

  // Counts a value, or opens it; what is wrong with it, if anything.
  std::optional<std::string> visit(JSValueConst value) {
    // The BigInt test comes first, as a BigInt is neither a string nor an object.
    if (JS_IsBigInt(value)) return path() + " is a BigInt, which JSON cannot hold";
    if (JS_IsString(value)) {
      std::int64_t units = 0;
      if (JS_GetLength(ctx_, value, &units) < 0) return drop_exception();
      // UTF-16 units plus two quotes, so "abc" counts 5.
      bytes_ += static_cast<std::size_t>(units) + 2;
      return too_long(" (a string of " + std::to_string(units) + " characters)");
    }
    if (!JS_IsObject(value)) {
      // Numbers, booleans and null all count five bytes, whatever their printed length.
      bytes_ += 5;
      return too_long("");
    }
    const Value to_json(ctx_, JS_GetPropertyStr(ctx_, value, "toJSON"));
    if (JS_IsException(to_json.get())) return drop_exception();
    // toJSON is not called. The object counts two bytes and is not opened.
    if (JS_IsFunction(ctx_, to_json.get())) {
      bytes_ += 2;
      return too_long("");
    }
    const void* identity = JS_VALUE_GET_PTR(value);
    // frames_ holds exactly the open ancestors, so a match is a cycle. An object reached twice
    // through separate branches is not.
    for (const Frame& frame : frames_) {
      if (JS_VALUE_GET_PTR(frame.object.get()) == identity) return path() + " refers to an object that contains it";
    }
    if (frames_.size() >= kMaxJsonNesting) {
      return "the value nests deeper than " + std::to_string(kMaxJsonNesting) + " levels at " + path();
    }
    Frame frame;
    frame.object = Value::dup(ctx_, value);
    // The root frame, pushed onto an empty stack, gets no path segment.
    frame.named = !frames_.empty();
    frame.array = JS_IsArray(value);
    if (frame.array) {
      if (JS_GetLength(ctx_, value, &frame.length) < 0) return drop_exception();
    } else if (JS_GetOwnPropertyNames(ctx_, &frame.names, &frame.count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) <
               0) {
      return drop_exception();
    }
    // The two brackets or braces.
    bytes_ += 2;
    frames_.push_back(std::move(frame));
    return too_long("");
  }

  JSContext* ctx_;
  std::size_t max_text_bytes_;
  std::size_t bytes_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
};

}  // namespace

std::optional<std::string> locate_unconvertible(JSContext* ctx, JSValueConst value, std::size_t max_text_bytes) {
  Locator locator(ctx, max_text_bytes);
  return locator.walk(value);
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  // The repaired copy is parsed only when the function returns one; otherwise the text is read as
  // given.
  const std::optional<std::string> repaired = domain::replace_unpaired_surrogate_escapes(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  Builder builder;
  const bool parsed = json::sax_parse(input, &builder);
  return builder.result(parsed);
}

std::expected<nlohmann::json, std::string> to_json(JSContext* ctx, JSValueConst value,
                                                   std::size_t max_text_bytes) {
  // The engine writes the text, so toJSON, unwrapped wrappers, left-out members and NaN follow
  // JSON.stringify exactly.
  const Value text(ctx, JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED));
  if (JS_IsException(text.get())) return std::unexpected(caught_text(ctx));
  // JSON.stringify returns undefined for an undefined, function or symbol top value, and that
  // becomes null.
  if (JS_IsUndefined(text.get())) return json(nullptr);
  // UTF-16 units, each at most three bytes of UTF-8: a text that is short
  // enough in units is never converted only to be refused.
  if (max_text_bytes != std::numeric_limits<std::size_t>::max()) {
    // The default limit skips this check. Each unit becomes at least one byte, so more units than
    // max_text_bytes surely means too many bytes.
    const Value length(ctx, JS_GetPropertyStr(ctx, text.get(), "length"));
    double units = 0;
    if (JS_ToFloat64(ctx, &units, length.get()) < 0) return std::unexpected(caught_text(ctx));
    if (units > static_cast<double>(max_text_bytes)) {
      return std::unexpected("JSON text longer than " + std::to_string(max_text_bytes) + " bytes");
    }
  }
  // The byte check remains because a unit can take three bytes. With max_text_bytes 10, the text
  // "日本語" with its quotes is 5 units and passes above, but it is 11 bytes here.
  auto bytes = string_from_js(ctx, text.get());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > max_text_bytes) {
    return std::unexpected("JSON text longer than " + std::to_string(max_text_bytes) + " bytes");
  }
  // Reading the engine's text back gives the same tree parse_json_text gives: sorted keys, and big
  // integers as floats.
  return parse_json_text(*bytes);
}

std::expected<Value, std::string> to_js(JSContext* ctx, const nlohmann::json& value) {
  // Answers that are one flag (timer waits, for one) need no text.
  if (value.is_boolean()) return Value(ctx, JS_NewBool(ctx, value.get<bool>()));
  if (value.is_null()) return Value(ctx, JS_NULL);
  // Other values go through compact text into the engine's own parser, which names "host value" as
  // the source in its errors.
  const std::string text = domain::compact_json(value);
  JSValue parsed = JS_ParseJSON(ctx, text.c_str(), text.size(), "host value");
  if (JS_IsException(parsed)) return std::unexpected(caught_text(ctx));
  return Value(ctx, parsed);
}

}  // namespace tovrin_mcp::script
