/*
 * Turns the JSON envelope a page script returns into a ValidatedRunResult, or into the first
 * RunEnvelopeError it runs into. Checks run cheapest first: the members and their types, then how
 * ok, error and value may combine, then the log count and the value's depth and node count on the
 * parsed tree. Only after the strings and value are moved out are the byte budgets measured with
 * fits_json, ending with the whole result as the run-result view lays it out.
 */
#include "boundary/run_result.hpp"

#include <utility>

#include "boundary/json_budget.hpp"

namespace tovrin_mcp::boundary {

using nlohmann::json;

std::string_view message(RunEnvelopeError error) {
  switch (error) {
    case RunEnvelopeError::CodeBytesExceeded:
      return "code bytes exceeded";
    case RunEnvelopeError::InvalidResultShape:
      return "invalid result shape";
    case RunEnvelopeError::InvalidResultAlgebra:
      return "invalid result algebra";
    case RunEnvelopeError::LogEntriesExceeded:
      return "log entries exceeded";
    case RunEnvelopeError::ValueDepthExceeded:
      return "value depth exceeded";
    case RunEnvelopeError::ValueNodesExceeded:
      return "value nodes exceeded";
    case RunEnvelopeError::LogsBytesExceeded:
      return "logs bytes exceeded";
    case RunEnvelopeError::ErrorBytesExceeded:
      return "error bytes exceeded";
    case RunEnvelopeError::ValueBytesExceeded:
      return "value bytes exceeded";
    case RunEnvelopeError::ResultBytesExceeded:
      return "result bytes exceeded";
  }
  // Reached only for a value outside the enumerators.
  return "invalid result shape";
}

std::string_view debug_name(RunEnvelopeError error) {
  switch (error) {
    case RunEnvelopeError::CodeBytesExceeded:
      return "CodeBytesExceeded";
    case RunEnvelopeError::InvalidResultShape:
      return "InvalidResultShape";
    case RunEnvelopeError::InvalidResultAlgebra:
      return "InvalidResultAlgebra";
    case RunEnvelopeError::LogEntriesExceeded:
      return "LogEntriesExceeded";
    case RunEnvelopeError::ValueDepthExceeded:
      return "ValueDepthExceeded";
    case RunEnvelopeError::ValueNodesExceeded:
      return "ValueNodesExceeded";
    case RunEnvelopeError::LogsBytesExceeded:
      return "LogsBytesExceeded";
    case RunEnvelopeError::ErrorBytesExceeded:
      return "ErrorBytesExceeded";
    case RunEnvelopeError::ValueBytesExceeded:
      return "ValueBytesExceeded";
    case RunEnvelopeError::ResultBytesExceeded:
      return "ResultBytesExceeded";
  }
  return "InvalidResultShape";
}

// Taken by value so its strings and value can be moved into the result rather than copied.
std::expected<ValidatedRunResult, RunEnvelopeError> validate_run_result(json envelope,
                                                                        const RunEnvelopeLimits& limits) {
  using enum RunEnvelopeError;
  if (!envelope.is_object()) return std::unexpected(InvalidResultShape);
  auto& members = envelope.get_ref<json::object_t&>();

  const auto ok_it = members.find("ok");
  const auto logs_it = members.find("logs");
  if (ok_it == members.end() || logs_it == members.end()) return std::unexpected(InvalidResultShape);
  for (const auto& [key, unused] : members) {
    if (key != "ok" && key != "logs" && key != "value" && key != "error") {
      return std::unexpected(InvalidResultShape);
    }
  }
  if (!ok_it->second.is_boolean()) return std::unexpected(InvalidResultShape);
  const bool ok = ok_it->second.get<bool>();

  if (!logs_it->second.is_array()) return std::unexpected(InvalidResultShape);
  auto& log_items = logs_it->second.get_ref<json::array_t&>();
  for (const auto& line : log_items) {
    if (!line.is_string()) return std::unexpected(InvalidResultShape);
  }

  const auto error_it = members.find("error");
  if (error_it != members.end() && !error_it->second.is_null() && !error_it->second.is_string()) {
    return std::unexpected(InvalidResultShape);
  }
  // A null error counts as no error.
  const bool has_error = error_it != members.end() && error_it->second.is_string();
  const auto value_it = members.find("value");
  const bool has_value = value_it != members.end();

  // ok true forbids an error string but allows a value; ok false needs an error string and forbids
  // a value. So {"ok":false,"logs":[],"error":null} fails, since a null error counts as none.
  if (ok ? has_error : (!has_error || has_value)) return std::unexpected(InvalidResultAlgebra);

  if (log_items.size() > limits.log_entries) return std::unexpected(LogEntriesExceeded);
  if (has_value) {
    // Depth and node limits run on the tree before any byte measurement.
    if (value_depth_exceeds(value_it->second, limits.value_depth)) return std::unexpected(ValueDepthExceeded);
    if (value_nodes_exceeds(value_it->second, limits.value_nodes)) return std::unexpected(ValueNodesExceeded);
  }

  ValidatedRunResult result;
  result.ok = ok;
  result.logs.reserve(log_items.size());
  // Moving the strings out leaves the envelope's copies empty; the envelope is not read again.
  for (auto& line : log_items) result.logs.push_back(std::move(line.get_ref<std::string&>()));
  if (has_error) result.error = std::move(error_it->second.get_ref<std::string&>());
  // A present null value is kept and is measured later as "value":null.
  if (has_value) result.value = std::move(value_it->second);

  // Each part is measured against its own budget before the whole, so the more specific error is
  // reported first.
  if (!fits_json(std::span<const std::string>(result.logs), limits.logs_bytes)) {
    return std::unexpected(LogsBytesExceeded);
  }
  if (result.error && !fits_json(std::string_view(*result.error), limits.error_bytes)) {
    return std::unexpected(ErrorBytesExceeded);
  }
  // Resolves to the json template overload, which measures the value's compact text.
  if (result.value && !fits_json(*result.value, limits.value_bytes))
    return std::unexpected(ValueBytesExceeded);
  const RunResultView view{
      .ok = result.ok,
      .logs = result.logs,
      .value = result.value ? &*result.value : nullptr,
      .error = result.error ? &*result.error : nullptr,
  };
  // The whole counts the wrapper text and commas too, so it can fail even when every part fit.
  if (!fits_json(view, limits.result_bytes)) return std::unexpected(ResultBytesExceeded);
  return result;
}

}  // namespace tovrin_mcp::boundary
