#include "families/messages.hpp"

#include <initializer_list>

namespace tovrin_mcp::families {
namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace

std::string no_family(std::string_view operation_text) {
  return join({"unsupported browser SDK call: family.", operation_text});
}

std::string Texts::about(std::string_view operation, std::string_view detail, std::string_view key) const {
  const std::size_t hole = detail.find("{}");
  if (hole == std::string_view::npos) return join({"browser.", family_, ".", operation, " ", detail});
  return join({"browser.", family_, ".", operation, " ", detail.substr(0, hole), key, detail.substr(hole + 2)});
}

std::string Texts::unsupported_call(std::string_view operation) const {
  return join({"unsupported browser SDK call: ", family_, ".", operation});
}

std::string Texts::not_object(std::string_view operation) const {
  return about(operation, "arguments must be an object");
}

std::string Texts::unsupported_field(std::string_view operation, std::string_view key) const {
  return about(operation, "has unsupported field {}", key);
}

std::string Texts::requires_key(std::string_view operation, std::string_view key) const {
  return about(operation, "requires {}", key);
}

std::string Texts::invalid_result(std::string_view operation) const {
  return about(operation, "returned an invalid result");
}

std::string Texts::gated() const {
  return join({"browser.", family_, " is available only in unrestricted development"});
}

std::string Texts::family_error(std::string_view code, std::string_view message) const {
  return join({family_, ".", code, ": ", message});
}

}  // namespace tovrin_mcp::families
