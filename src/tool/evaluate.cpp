/*
 * Implements the evaluate tool. The user's code becomes a function body, which is wrapped in a
 * JavaScript harness that races it against a timer and sent through boundary::canonical_evaluate
 * with a longer deadline. The harness resolves with an object keyed by kStatusKey whose status is
 * ok, timeout or error, so script errors and timeouts come back as values. evaluate_result reads
 * that object and renders plain values, showing whole floats as integers.
 */
#include "tool/evaluate.hpp"

#include <array>
#include <cmath>
#include <expected>
#include <utility>
#include <variant>

#include <re2/re2.h>

#include "boundary/page_generation.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool {

namespace {

constexpr std::uint32_t kDefaultScriptMs = 10000;
constexpr std::uint32_t kMaxScriptMs = 28000;
// The browser deadline is the script timeout plus this margin, capped at kMaxDeadlineMs: 28000 +
// 2000 reaches the cap exactly, so the harness timer is always set 2000 ms before the deadline.
constexpr std::uint32_t kDeadlineMarginMs = 2000;
constexpr std::uint32_t kMaxDeadlineMs = 30000;
constexpr double kIntegralLimit = 9e15;

// Must match the literal key written in the harness text below.
constexpr std::string_view kStatusKey = "__tovrinEvaluate";

// The length of the Unicode white-space character at the front of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  // Recognizes ASCII space and tab through carriage return, U+0085 and U+00A0 as two UTF-8 bytes,
  // and the three-byte spaces listed below.
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length of the Unicode white-space character at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  // Tries tails of 1, 2 and then 3 bytes, accepting one only if leading_space reads exactly that
  // tail as one space. For text ending in U+3000, the 1- and 2-byte tails fail and the 3-byte tail
  // matches.
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    if (leading_space(tail) == width) return width;
  }
  return 0;
}

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view drop_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return text;
}

bool has_return_word(std::string_view text) {
  // The word boundaries also exclude $ and Unicode letters and digits, so `returned` or `$return`
  // do not count.
  static const RE2 kReturnWord(R"((?:^|[^A-Za-z0-9_$\p{L}\p{N}])return(?:$|[^A-Za-z0-9_$\p{L}\p{N}]))");
  return RE2::PartialMatch(text, kReturnWord);
}

bool reads_as_statements(std::string_view code) {
  // Trims, drops trailing semicolons, then trims again: "x ; " becomes "x ;", then "x ", then "x".
  const std::string_view s = trim_space(drop_trailing_semicolons(trim_space(code)));
  if (s.empty()) return true;
  // Any semicolon left, a return word, or a statement prefix marks the code as statements;
  // anything else is taken as one expression.
  if (s.find(';') != std::string_view::npos) return true;
  if (has_return_word(s)) return true;
  static constexpr std::string_view kPrefixes[] = {"const ",   "let ",   "var ",    "if ", "if(",    "for ",
                                                   "for(",     "while",  "do ",     "try", "switch", "throw ",
                                                   "function", "class ", "import ", "{"};
  // Prefix match only; "if(" and "for(" are listed for the forms without a space.
  for (const std::string_view prefix : kPrefixes) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// __tovrinPlain turns elements into outerHTML and other nodes into textContent, and functions,
// symbols and bigints into strings. Anything else takes a JSON round trip, falling back to String
// when that throws. The user's code sits inside an async arrow, so it can use await and return.
constexpr std::string_view kHarnessHead =
    "const __tovrinPlain = (value) => {\n"
    "  if (value === undefined) return undefined;\n"
    "  if (typeof Node !== \"undefined\" && value instanceof Node) {\n"
    "    return value.nodeType === 1 ? value.outerHTML : value.textContent;\n"
    "  }\n"
    "  if (typeof value === \"function\" || typeof value === \"symbol\" || typeof value === \"bigint\") {\n"
    "    return String(value);\n"
    "  }\n"
    "  try {\n"
    "    return JSON.parse(JSON.stringify(value));\n"
    "  } catch (_) {\n"
    "    return String(value);\n"
    "  }\n"
    "};\n"
    "return await new Promise((resolve) => {\n"
    "  const timer = setTimeout(() => resolve({ __tovrinEvaluate: \"timeout\" }), ";
constexpr std::string_view kHarnessBeforeBody =
    ");\n"
    "  (async () => {\n";
// Both settle paths clear the timer. An undefined plain value gives an ok status with no value
// field, which evaluate_result shows as "undefined".
constexpr std::string_view kHarnessTail =
    "\n  })().then(\n"
    "    (value) => {\n"
    "      clearTimeout(timer);\n"
    "      const plain = __tovrinPlain(value);\n"
    "      resolve(plain === undefined ? { __tovrinEvaluate: \"ok\" } : { __tovrinEvaluate: \"ok\", value: "
    "plain });\n"
    "    },\n"
    "    (error) => {\n"
    "      clearTimeout(timer);\n"
    "      const message = error instanceof Error ? `${error.name}: ${error.message}` : String(error);\n"
    "      resolve({ __tovrinEvaluate: \"error\", message });\n"
    "    },\n"
    "  );\n"
    "});";

}  // namespace

EvaluateTimes evaluate_times(std::optional<double> timeout) {
  std::uint32_t script = kDefaultScriptMs;
  // Non-finite, zero or negative timeouts keep the 10000 ms default; other values round up and are
  // capped. Example: 1500.2 gives a script time of 1501 and a deadline of 3501; 40000 gives 28000
  // and 30000.
  if (timeout && std::isfinite(*timeout) && *timeout > 0) {
    const double up = std::ceil(*timeout);
    script = up >= kMaxScriptMs ? kMaxScriptMs : static_cast<std::uint32_t>(up);
  }
  const std::uint32_t deadline = std::min(script + kDeadlineMarginMs, kMaxDeadlineMs);
  return {script, deadline};
}

std::string evaluate_body(std::string_view code) {
  if (reads_as_statements(code)) return std::string(code);
  // An expression is trimmed, stripped of trailing semicolons and returned in parentheses on lines
  // of its own, so "1 + 2;" becomes "return (\n1 + 2\n);" and a trailing line comment cannot
  // swallow the closing parenthesis.
  const std::string_view expression = drop_trailing_semicolons(trim_space(code));
  std::string body = "return (\n";
  body += expression;
  body += "\n);";
  return body;
}

std::string wrap_evaluate_code(std::string_view code, std::uint32_t timeout_ms) {
  const std::string body = evaluate_body(code);
  std::string script;
  // The 16 spare bytes cover the decimal timeout, which is at most 10 digits for a 32-bit value.
  script.reserve(kHarnessHead.size() + kHarnessBeforeBody.size() + body.size() + kHarnessTail.size() + 16);
  script += kHarnessHead;
  script += std::to_string(timeout_ms);
  script += kHarnessBeforeBody;
  script += body;
  script += kHarnessTail;
  return script;
}

nlohmann::json integral_numbers(nlohmann::json value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Finite whole doubles under 9e15 in magnitude become int64, so 3.0 prints as 3 and -0.0 as 0;
    // fractional or larger values stay doubles. Arrays and objects are walked recursively.
    if (std::isfinite(number) && std::fabs(number) < kIntegralLimit && std::trunc(number) == number) {
      return static_cast<std::int64_t>(number);
    }
    return value;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) element = integral_numbers(std::move(element));
  }
  return value;
}

std::string render_evaluate_value(nlohmann::json value) {
  value = integral_numbers(std::move(value));
  // A string comes back as its raw text without JSON quotes; anything else is dumped with a
  // two-space indent, and invalid UTF-8 is replaced instead of throwing.
  if (value.is_string()) return std::move(value.get_ref<std::string&>());
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

mcp::ToolResult evaluate_success(std::string text) {
  mcp::ToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text)});
  result.is_error = false;
  return result;
}

mcp::ToolResult evaluate_exception(std::string text) {
  mcp::ToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text)});
  result.is_error = true;
  return result;
}

std::string_view evaluate_failure_message(broker::BrokerError kind) {
  // Only these two kinds get evaluate-specific text; every other kind uses the shared tool
  // message.
  switch (kind) {
    case broker::BrokerError::ResourceLimit:
      return "evaluate hit a browser limit: the result exceeds 2 MiB, 65,536 values, or 32 levels of "
             "nesting; a "
             "synchronous script ran past its timeout; or another evaluate is still running on this page. "
             "Return "
             "less data or page through it, then retry.";
    case broker::BrokerError::InvalidEvaluate:
      return "evaluate script is invalid or larger than 1 MiB";
    default:
      return tool_failure_message(kind);
  }
}

mcp::ToolResult evaluate_result(browser::EvaluateOutcome outcome, std::uint32_t script_ms) {
  // The outcome is checked in order: undefined, thrown, unserializable, then a value. Thrown and
  // timed-out scripts become error results, while an unserializable value becomes a plain failure
  // message.
  if (std::holds_alternative<browser::EvaluateUndefined>(outcome)) return evaluate_success("undefined");
  if (auto* thrown = std::get_if<browser::EvaluateException>(&outcome)) {
    return evaluate_exception(std::move(thrown->message));
  }
  if (std::holds_alternative<browser::EvaluateUnserializable>(outcome)) {
    return failure_message(
        "evaluate result could not be serialized; return plain JSON data (no NaN, Infinity, -0, cycles, or "
        "class "
        "instances)");
  }
  nlohmann::json& value = std::get<browser::EvaluateValue>(outcome).value;
  // A value that is not an object carrying the status key is rendered as it is.
  if (!value.is_object() || !value.contains(kStatusKey))
    return evaluate_success(render_evaluate_value(std::move(value)));
  const nlohmann::json& status = value[kStatusKey];
  if (status == "ok") {
    auto found = value.find("value");
    if (found == value.end()) return evaluate_success("undefined");
    return evaluate_success(render_evaluate_value(std::move(*found)));
  }
  if (status == "timeout") {
    return evaluate_exception("evaluate timed out after " + std::to_string(script_ms) + " ms");
  }
  // Any status other than ok or timeout is read as an error; a missing or non-string message gives
  // "script threw".
  auto message = value.find("message");
  if (message != value.end() && message->is_string()) return evaluate_exception(message->get<std::string>());
  return evaluate_exception("script threw");
}

asio::awaitable<ToolOutcome> evaluate_tool(const TovrinMcpService& service, canonical_evaluate::Args args,
                                           const browser::CallContext& ctx) {
  const EvaluateTimes times = evaluate_times(args.timeout);
  std::string script = wrap_evaluate_code(args.code, times.script_ms);
  // The harness timer uses script_ms, while the browser call is bounded by deadline_ms, which is
  // always 2000 ms later.
  auto answer = co_await boundary::canonical_evaluate(*service.broker(), service.tool_context(), ctx,
                                                      args.page, std::move(script), times.deadline_ms);
  // Broker errors become failure messages rather than exception results.
  if (!answer) co_return failure_message(evaluate_failure_message(answer.error()));
  co_return evaluate_result(std::move(answer->outcome), times.script_ms);
}

namespace {

using EvaluateArgs = canonical_evaluate::Args;

constexpr std::string_view kEvaluateDescription =
    "Evaluate JavaScript in a page context through CDP Runtime.evaluate. Use this for page-state reads or "
    "small DOM "
    "scripts that are awkward with read/grep. Return a value to read it back. Results are limited to 2 MiB, "
    "65,536 "
    "values, and 32 levels of nesting; page through larger data.";

// The timeout is an optional number of milliseconds, read through evaluate_times.
constexpr std::array<FieldRule<EvaluateArgs>, 3> kEvaluateFields{{
    {"page", Presence::Required, &assign_field<&EvaluateArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"code",
     Presence::Required,
     &assign_field<&EvaluateArgs::code, &read_string>,
     {.type = SchemaType::Text}},
    {"timeout",
     Presence::Optional,
     &assign_field<&EvaluateArgs::timeout, &read_number>,
     {.type = SchemaType::Double}},
}};

}  // namespace

std::expected<EvaluateArgs, ArgsRefusal> EvaluateArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kEvaluateFields);
}

// Carries the open-world hint, since the code runs against live pages.
extern constinit const ToolSpec kEvaluateTool{
    .name = "evaluate",
    .description = kEvaluateDescription,
    .input_schema_fn = [] { return record_schema(kEvaluateFields, {}); },
    .hints = kOpenWorld,
    .body = &read_then_run<canonical_evaluate::Args, &evaluate_tool>,
};

}  // namespace tovrin_mcp::tool
