// Evaluate (0x700): a page script's result comes from the fixture's rules
// (the first whose match text the script contains, the page's own rules
// before the common ones), else document.title and location.href are
// answered from the page, else the script gives undefined. Values travel in
// the tagged binary encoding.

#include "model/ops.hpp"
#include "model/page_wire.hpp"

#include <cmath>
#include <cstring>

namespace tovrin_mcp::dev_peer::model::ops {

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
  const auto parsed = page_wire::parse_evaluate(request);
  if (!parsed) return bad_request();
  auto found = tab_at(state, parsed->tab, parsed->generation);
  if (!found) return std::move(found.error());
  Tab* tab = *found;
  const std::string_view script(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  return page_wire::evaluate_answer(parsed->generation, evaluate_script(state, *tab, script));
}

}  // namespace tovrin_mcp::dev_peer::model::ops
