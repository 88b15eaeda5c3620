// Page operations on Chromium: navigation with its generation, waits, the
// accessibility snapshot built from the engine's own tree, content reads
// built in the page, and evaluate.

#include "chromium/impl.hpp"
#include "chromium/scripts.hpp"

#include <cmath>
#include <limits>

namespace tovrin_mcp::dev_peer::chromium {

namespace {

namespace wire = model::page_wire;
using namespace std::chrono_literals;

// Roles that stand for their children only.
bool transparent(const std::string& role, const std::string& name) {
  // Unnamed generic, group, table-cell and section nodes, and the root and presentational roles
  // whatever their name, add nothing to a snapshot. TreeBuilder::add lifts their children to their
  // own level, so a nameless generic around a button shows the button at the generic's depth.
  return role == "RootWebArea" || role == "WebArea" || role == "none" || role == "presentation" ||
         ((role == "generic" || role == "group" || role == "LayoutTableCell" || role == "Section") &&
          name.empty());
}

// Reads `node[key].value` as text: a string as it stands, a number or boolean as its JSON text (3
// gives "3", true gives "true"), and anything else, or a missing key, as the empty text.
std::string property_text(const Json& node, const char* key) {
  const Json& value = node.value(key, Json::object());
  const auto it = value.find("value");
  if (it == value.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// The model's element tree from Chromium's accessibility nodes, so the
// snapshot reads like the model's; each element keeps its DOM node.
class TreeBuilder {
 public:
  // Indexes nodes by nodeId; a node with an empty id is never reachable as a child. Nodes without
  // parentId are the roots, kept in Chromium's order. The stored pointers point into `nodes`,
  // which must outlive the builder.
  explicit TreeBuilder(const Json& nodes) {
    for (const auto& node : nodes) {
      const std::string id = node.value("nodeId", std::string{});
      if (!id.empty()) by_id_[id] = &node;
    }
    for (const auto& node : nodes) {
      if (!node.contains("parentId")) roots_.push_back(&node);
    }
  }

  // Each root is added at level 0 with no parent name, so a transparent root such as RootWebArea
  // puts its children at the top level.
  std::vector<model::Element> build() {
    std::vector<model::Element> out;
    for (const Json* root : roots_) add(*root, out, 0, "");
    return out;
  }

 private:
  // The deepest level a snapshot shows; deeper nodes are left out.
  static constexpr int kMaxLevel = 101;

  // Child ids that are not strings, or that are missing from the index, are skipped. `name` is
  // passed down so that StaticText repeating the parent's name is dropped.
  void add_children(const Json& node, std::vector<model::Element>& out, int level, const std::string& name) {
    for (const auto& child : node.value("childIds", Json::array())) {
      if (!child.is_string()) continue;
      if (const auto it = by_id_.find(child.get<std::string>()); it != by_id_.end()) {
        add(*it->second, out, level, name);
      }
    }
  }

  void add(const Json& node, std::vector<model::Element>& out, int level, const std::string& parent_name) {
    // Only kept elements raise the level; transparent and ignored nodes pass their level on. The
    // limit therefore bounds the nesting of the output, and deeper elements are left out together
    // with their subtrees.
    if (level > kMaxLevel) return;
    const std::string role = property_text(node, "role");
    const std::string name = property_text(node, "name");
    // Ignored nodes are passed through like transparent ones, and they hand on the name of the
    // nearest kept ancestor.
    if (node.value("ignored", false) || transparent(role, name)) {
      add_children(node, out, level, parent_name);
      return;
    }
    // These roles are dropped together with any children they have.
    if (role == "InlineTextBox" || role == "ListMarker" || role == "LineBreak") return;
    model::Element element;
    // Without a backendDOMNodeId the element's node is 0, which render passes on as that handle's
    // node.
    element.node = node.value("backendDOMNodeId", std::int64_t{0});
    if (role == "StaticText") {
      // The text of a named element repeats its name.
      if (name.empty() || name == parent_name) return;
      element.role = "text";
      element.name = name;
      out.push_back(std::move(element));
      return;
    }
    element.role = role;
    element.name = name;
    element.value = property_text(node, "value");
    // `level` goes through atoi, so a missing or non-numeric level gives 0. `disabled` holds only
    // when the property's text is exactly true.
    for (const auto& property : node.value("properties", Json::array())) {
      const std::string key = property.value("name", std::string{});
      const std::string value = property_text(property, "value");
      if (key == "checked") element.checked = value == "\"true\"" || value == "true" || value == "\"mixed\"";
      if (key == "disabled") element.disabled = value == "true";
      if (key == "level") element.level = std::atoi(value.c_str());
    }
    // Children go into the element's own list one level deeper, with this element's name as their
    // parent name.
    add_children(node, element.children, level + 1, name);
    out.push_back(std::move(element));
  }

  std::map<std::string, const Json*> by_id_;
  std::vector<const Json*> roots_;
};

}  // namespace

// Passes only the tab's id into the coroutine, so the caller's ChromeTab is not held across its
// suspensions, during which the tab may be erased.
asio::awaitable<std::expected<Json, Reply>> ChromiumBrowser::Impl::page_value(const ChromeTab& tab,
                                                                              std::string expression) {
  return page_value_steps(tab.id, std::move(expression));
}

asio::awaitable<std::expected<Json, Reply>> ChromiumBrowser::Impl::page_value_steps(TabId id, std::string expression) {
  // returnByValue has Chromium send the result as JSON rather than as a remote object handle.
  // awaitPromise waits for a returned promise to settle.
  Json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  const auto reply = co_await page_call(id, "Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  // A Chromium error and a script exception both become Refused. A result without a value field,
  // such as undefined, comes back as JSON null.
  if (reply->error || reply->body.contains("exceptionDetails"))
    co_return std::unexpected(fail(failure::Refused));
  co_return reply->body.value("result", Json::object()).value("value", Json());
}

// Kind 1 navigates to a URL, 2 goes back, 3 goes forward, and any other kind reloads. Then settle
// waits for the next document to reach the requested level, and the answer names generation from +
// 1.
asio::awaitable<Reply> ChromiumBrowser::Impl::commit_navigation(const Request& request) {
  const auto parsed = wire::parse_navigation(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->head.tab, parsed->head.generation);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->head.tab;
  const std::uint32_t from = (*found)->generation;
  // The answer names from + 1, which would wrap at the maximum, so that case fails before any
  // command is sent.
  if (from == std::numeric_limits<std::uint32_t>::max()) co_return fail(failure::DocumentChanged);
  const std::string session = (*found)->session;
  // A deadline of 0 means 30 seconds.
  const auto deadline = Clock::now() + std::chrono::milliseconds(request.deadline_ms == 0 ? 30000 : request.deadline_ms);
  CdpReply started;
  switch (parsed->kind) {
    case 1: {
      // Invalid UTF-8, a URL that normalize_url rejects, or one longer than kUrlLimit fails as an
      // invalid URL before anything reaches Chromium.
      const auto target = model::valid_utf8(parsed->url) ? model::ops::normalize_url(parsed->url) : std::nullopt;
      if (!target || target->size() > model::ops::kUrlLimit) co_return fail(failure::InvalidUrl);
      Json params{{"url", *target}};
      started = co_await call("Page.navigate", std::move(params), session);
      // Chromium refusing Page.navigate is reported as an invalid URL, not as a closed target.
      if (started.error) co_return fail(failure::InvalidUrl);
      break;
    }
    case 2:
    case 3: {
      const CdpReply history = co_await call("Page.getNavigationHistory", Json::object(), session);
      if (history.error) co_return fail(failure::TargetClosed);
      const Json& entries = history.body.value("entries", Json::array());
      // Back is currentIndex - 1 and forward is + 1. With entries [a, b, c] at index 0, back gives
      // -1 and fails as unavailable, while forward sends b's id.
      const long index = history.body.value("currentIndex", 0L) + (parsed->kind == 2 ? -1 : 1);
      if (index < 0 || index >= static_cast<long>(entries.size()))
        co_return fail(failure::NavigationUnavailable);
      Json params{{"entryId", entries[static_cast<std::size_t>(index)].value("id", 0)}};
      started = co_await call("Page.navigateToHistoryEntry", std::move(params), session);
      break;
    }
    default:
      started = co_await call("Page.reload", Json::object(), session);
      break;
  }
  if (started.error) co_return fail(failure::TargetClosed);
  // settle counts from the generation read before the command. The tab is looked up again
  // afterwards because it may have closed during the wait.
  const auto level = co_await settle(id, from, parsed->level, deadline);
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // When no level was reached by the deadline, a dialog open at that point is reported as pending;
  // any other case is a renderer timeout.
  if (!level) co_return fail(tab->dialog ? failure::DialogPending : failure::RendererTimeout);
  // Another navigation came in between (a redirect made by the page): the
  // document the caller asked for is gone already.
  if (tab->generation != from + 1) co_return fail(failure::DocumentChanged);
  const auto [url, title] = co_await page_info(*tab);
  // page_info suspends, so the tab is checked again before the answer is built.
  if (find(id) == nullptr) co_return fail(failure::TargetClosed);
  co_return wire::navigation_answer(from + 1, *level, url, title);
}

// Condition 1 is a plain delay and is allowed while a dialog is open. Any other condition runs
// scripts::kWait in the page for the time left, and runs it again on each new document when the
// script yields no object.
asio::awaitable<Reply> ChromiumBrowser::Impl::wait_for_condition(const Request& request) {
  const auto parsed = wire::parse_wait(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->head.tab, parsed->head.generation, parsed->condition != 1);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->head.tab;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(parsed->timeout_ms);
  const auto elapsed = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, parsed->timeout_ms));
  };
  if (parsed->condition == 1) {
    // Sleeps for the duration capped by the timeout: a duration of 5000 with a timeout of 2000
    // sleeps 2000 and still answers satisfied.
    co_await sleep_until(start + std::chrono::milliseconds(std::min(parsed->duration_ms, parsed->timeout_ms)));
    const ChromeTab* tab = find(id);
    if (tab == nullptr) co_return fail(failure::TargetClosed);
    co_return wire::wait_answer(true, 1, elapsed(), tab->generation);
  }
  bool satisfied = false;
  // A navigation ends the page's own watch; the next document is watched again.
  while (!satisfied && Clock::now() < deadline) {
    const ChromeTab* tab = find(id);
    if (tab == nullptr) co_return fail(failure::TargetClosed);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const Json args = Json::array({parsed->condition, parsed->needle, std::max<std::int64_t>(left, 0)});
    // The JSON array [condition, needle, ms left] is spread into the script's call, so the
    // arguments reach the page as literals.
    const std::string expression = std::string("(") + scripts::kWait + ")(...(" + args.dump() + "))";
    const auto outcome = co_await page_value(*tab, expression);
    // Refused, which covers a script exception or a Chromium error, falls through to waiting for a
    // new document. Other failures, such as a closed tab or an open dialog, end the wait.
    if (!outcome && outcome.error().error_code != failure::Refused) co_return outcome.error();
    if (outcome && outcome->is_object()) {
      // An object is the script's verdict. An invalid selector fails, found ends the loop
      // satisfied, and not found ends it unsatisfied because the script already spent the time
      // left.
      if (outcome->value("invalid", false)) co_return fail(failure::InvalidSelector);
      satisfied = outcome->value("found", false);
      if (!satisfied) break;
    } else {
      // With no verdict, waits up to one second for the tab to close or its generation to change,
      // then tries again on the new document.
      const std::uint32_t generation = tab->generation;
      co_await until(
          [&] {
            const ChromeTab* t = find(id);
            return t == nullptr || t->generation != generation;
          },
          std::min(deadline, Clock::now() + 1s));
    }
  }
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // An unsatisfied wait reports the full timeout as elapsed rather than the measured time.
  co_return wire::wait_answer(satisfied, parsed->condition, satisfied ? elapsed() : parsed->timeout_ms,
                              tab->generation);
}

// Fetches Chromium's full accessibility tree, rebuilds it as model elements, and renders it with
// the model's own snapshot code, so both snapshots share one form. Each [ref=eN] path maps back to
// its element's backend DOM node, or to 0 when the path finds no element.
asio::awaitable<std::expected<ChromiumBrowser::Impl::Rendered, Reply>> ChromiumBrowser::Impl::render(
    const ChromeTab& tab, std::uint8_t mode, std::uint8_t depth) {
  const TabId id = tab.id;
  const auto tree = co_await page_call(id, "Accessibility.getFullAXTree", Json::object());
  if (!tree) co_return std::unexpected(tree.error());
  if (tree->error) co_return std::unexpected(fail(failure::Refused));
  model::Page page;
  page.elements = TreeBuilder(tree->body.value("nodes", Json::array())).build();
  model::ops::Rendered rendered = model::ops::render_snapshot(page, mode, depth, 0);
  Rendered out;
  out.text = std::move(rendered.text);
  out.total_length = rendered.total_length;
  out.truncated = rendered.truncated;
  for (const auto& path : rendered.refs) {
    const model::Element* element = model::ops::element_at(page, path);
    out.nodes.push_back(element != nullptr ? element->node : 0);
  }
  co_return out;
}

asio::awaitable<Reply> ChromiumBrowser::Impl::snapshot_ax(const Request& request) {
  const auto parsed = wire::parse_snapshot(request);
  if (!parsed) co_return fail(failure::BadRequest);
  // The tree is read from the page, so an open dialog fails the request here.
  auto found = tab_at(parsed->head.tab, parsed->head.generation, true);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->head.tab;
  auto rendered = co_await render(**found, parsed->mode, parsed->depth);
  if (!rendered) co_return std::move(rendered.error());
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  // The tree read belongs to the generation the request named only if no navigation came in between.
  if (tab->generation != parsed->head.generation) co_return fail(failure::DocumentChanged);
  // The handles are stored under the requested generation, which lets node_of refuse them after a
  // later navigation.
  const auto [url, title] = co_await page_info(*tab);
  const std::size_t references = rendered->nodes.size();
  NodeSnapshot snapshot{model::random_id(), id, parsed->head.generation, std::move(rendered->nodes)};
  const Id16 snapshot_id = snapshot.id;
  remember(std::move(snapshot));
  co_return wire::snapshot_answer({snapshot_id, parsed->head.generation, parsed->mode, parsed->depth,
                                   rendered->truncated, references, url, title, rendered->total_length,
                                   std::move(rendered->text)});
}

asio::awaitable<Reply> ChromiumBrowser::Impl::read_content(const Request& request) {
  const auto parsed = wire::parse_content(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->head.tab, parsed->head.generation, parsed->kind != 4);
  if (!found) co_return std::move(found.error());
  const TabId id = parsed->head.tab;
  std::string content;
  std::uint32_t items = 0;
  if (parsed->kind == 4) {
    std::tie(content, items) = console_lines(**found);
  } else {
    const Json args = Json::array({parsed->kind, parsed->selector, parsed->options});
    const auto value =
        co_await page_value(**found, std::string("(") + scripts::kContent + ")(...(" + args.dump() + "))");
    // A refused script leaves the content empty instead of failing. An object marked invalid means
    // a bad selector, and only a string result becomes the content.
    if (!value && value.error().error_code != failure::Refused) co_return value.error();
    if (value && value->is_object() && value->value("invalid", false))
      co_return fail(failure::InvalidSelector);
    if (value && value->is_string()) content = value->get<std::string>();
  }
  const ChromeTab* tab = find(id);
  if (tab == nullptr) co_return fail(failure::TargetClosed);
  const auto [url, title] = co_await page_info(*tab);
  co_return wire::content_answer(parsed->kind, parsed->head.generation, title, content, items);
}

asio::awaitable<Reply> ChromiumBrowser::Impl::evaluate(const Request& request) {
  const auto parsed = wire::parse_evaluate(request);
  if (!parsed) co_return fail(failure::BadRequest);
  auto found = tab_at(parsed->tab, parsed->generation, true);
  if (!found) co_return std::move(found.error());
  // The script is the body of an asynchronous function (it may return and
  // await at its top level), as the browser runs it.
  std::string expression = "(async () => {\n";
  // A body `return 1+1` becomes (async () => {\nreturn 1+1\n})(), and awaitPromise then waits for
  // the returned promise to resolve.
  expression.append(request.body.begin(), request.body.end()).append("\n})()");
  Json params{{"expression", std::move(expression)},
              {"returnByValue", true},
              {"awaitPromise", true},
              {"userGesture", true}};
  // A nonzero deadline is handed to Chromium as the evaluation's own timeout in milliseconds; 0
  // sets no timeout.
  if (request.deadline_ms > 0) params["timeout"] = request.deadline_ms;
  const auto answered = co_await page_call(parsed->tab, "Runtime.evaluate", std::move(params));
  if (!answered) co_return answered.error();
  const CdpReply& reply = *answered;
  model::EvalResult result;
  const Json& remote = reply.body.value("result", Json::object());
  if (reply.error) {
    // Chromium refuses to hand out what has no JSON form (cycles, host objects).
    result.kind = model::EvalResult::Kind::Unserializable;
  } else if (const auto details = reply.body.find("exceptionDetails"); details != reply.body.end()) {
    result.kind = model::EvalResult::Kind::Exception;
    const Json& exception = details->value("exception", Json::object());
    // The message is the exception's description, or else the details' text, or else the word
    // exception.
    result.message = exception.value("description", details->value("text", std::string("exception")));
  } else if (remote.value("type", std::string{}) == "undefined") {
    result.kind = model::EvalResult::Kind::Undefined;
  } else if (const auto value = remote.find("value"); value != remote.end()) {
    result.kind = model::EvalResult::Kind::Value;
    result.value = *value;
  } else if (remote.value("unserializableValue", std::string{}) == "-0") {
    result.kind = model::EvalResult::Kind::Value;
    result.value = 0;
  } else {
    result.kind = model::EvalResult::Kind::Unserializable;
  }
  co_return wire::evaluate_answer(parsed->generation, std::move(result));
}

}  // namespace tovrin_mcp::dev_peer::chromium
