#pragma once

// The texts a family call can fail with. Every text that names a family goes
// through `Texts`, made with the family's SDK name; a family's own value texts
// are details joined to "browser.{family}.{operation} ".

#include <string>
#include <string_view>

namespace tovrin_mcp::families {

// The operation text of a family host call names no family.
[[nodiscard]] std::string no_family(std::string_view operation_text);

class Texts {
 public:
  constexpr explicit Texts(std::string_view family) : family_(family) {}

  // "browser.{family}.{operation} {detail}", the first "{}" of the detail
  // replaced by `key`.
  [[nodiscard]] std::string about(std::string_view operation, std::string_view detail,
                                  std::string_view key = {}) const;

  [[nodiscard]] std::string unsupported_call(std::string_view operation) const;
  [[nodiscard]] std::string not_object(std::string_view operation) const;
  [[nodiscard]] std::string unsupported_field(std::string_view operation, std::string_view key) const;
  [[nodiscard]] std::string requires_key(std::string_view operation, std::string_view key) const;
  [[nodiscard]] std::string invalid_result(std::string_view operation) const;
  // The unrestricted gate is closed.
  [[nodiscard]] std::string gated() const;
  // The browser answered with a family error.
  [[nodiscard]] std::string family_error(std::string_view code, std::string_view message) const;

 private:
  std::string_view family_;
};

}  // namespace tovrin_mcp::families
