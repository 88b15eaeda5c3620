/*
 * Gives each wait condition a readable name for logs; a value outside the three listed yields an
 * empty view.
 */
#include "browser/records/pages.hpp"

namespace tovrin_mcp::browser {

std::string_view debug_name(WaitCondition condition) {
  switch (condition) {
    case WaitCondition::Time:
      return "Time";
    case WaitCondition::Text:
      return "Text";
    case WaitCondition::Selector:
      return "Selector";
  }
  return "";
}

}  // namespace tovrin_mcp::browser
