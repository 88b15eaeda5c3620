#include "script/convert.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/compact_json.hpp"
#include "domain/json_text.hpp"

namespace tovrin_mcp::script {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;

// Builds the value from the reader's events, refusing deep nesting before it
// is built.
class Builder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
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
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool key(json::string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const json::exception& error) {
    error_ = error.what();
    return false;
  }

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
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    json& member = container[key_];
    member = std::move(value);
    return &member;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (open_.size() >= kMaxJsonNesting) {
      error_ = "JSON nests deeper than " + std::to_string(kMaxJsonNesting) + " levels";
      return false;
    }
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

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  const std::optional<std::string> repaired = domain::replace_unpaired_surrogate_escapes(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  Builder builder;
  const bool parsed = json::sax_parse(input, &builder);
  return builder.result(parsed);
}

std::expected<nlohmann::json, std::string> to_json(JSContext* ctx, JSValueConst value,
                                                   std::size_t max_text_bytes) {
  const Value text(ctx, JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED));
  if (JS_IsException(text.get())) return std::unexpected(caught_text(ctx));
  if (JS_IsUndefined(text.get())) return json(nullptr);
  // UTF-16 units, each at most three bytes of UTF-8: a text that is short
  // enough in units is never converted only to be refused.
  if (max_text_bytes != std::numeric_limits<std::size_t>::max()) {
    const Value length(ctx, JS_GetPropertyStr(ctx, text.get(), "length"));
    double units = 0;
    if (JS_ToFloat64(ctx, &units, length.get()) < 0) return std::unexpected(caught_text(ctx));
    if (units > static_cast<double>(max_text_bytes)) {
      return std::unexpected("JSON text longer than " + std::to_string(max_text_bytes) + " bytes");
    }
  }
  auto bytes = string_from_js(ctx, text.get());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > max_text_bytes) {
    return std::unexpected("JSON text longer than " + std::to_string(max_text_bytes) + " bytes");
  }
  return parse_json_text(*bytes);
}

std::expected<Value, std::string> to_js(JSContext* ctx, const nlohmann::json& value) {
  // Answers that are one flag (timer waits, for one) need no text.
  if (value.is_boolean()) return Value(ctx, JS_NewBool(ctx, value.get<bool>()));
  if (value.is_null()) return Value(ctx, JS_NULL);
  const std::string text = domain::compact_json(value);
  JSValue parsed = JS_ParseJSON(ctx, text.c_str(), text.size(), "host value");
  if (JS_IsException(parsed)) return std::unexpected(caught_text(ctx));
  return Value(ctx, parsed);
}

}  // namespace tovrin_mcp::script
