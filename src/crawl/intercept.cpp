#include "crawl/intercept.hpp"

#include <ada.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "background/form.hpp"
#include "crawl/load.hpp"
#include "crawl/scope.hpp"
#include "domain/debug_text.hpp"
#include "domain/encoding.hpp"
#include "domain/json_fields.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

bool encoded(const Headers& headers) {
  const auto encoding = header(headers, "content-encoding");
  if (!encoding) return false;
  const std::string value = background::ascii_lower(domain::trim_white_space(*encoding));
  return !value.empty() && value != "identity";
}

bool is_favicon(std::string_view url) {
  const auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return false;
  const std::string path = background::ascii_lower(parsed->get_pathname());
  return path.ends_with("/favicon.ico") || path.ends_with("/apple-touch-icon.png");
}

}  // namespace engine

namespace {

using nlohmann::json;
namespace fields = domain::fields;

// What a "Fetch.requestPaused" event says, with the defaults of missing or
// malformed members.
struct Pause {
  std::string request_id;
  std::string url;
  std::string method = "GET";
  std::string resource_type;
  std::string network_id;
  std::optional<std::uint64_t> status;  // present at the response stage
  bool main_document = false;
};

Pause read_pause(const json& params, const Tab& tab) {
  Pause pause;
  pause.request_id = fields::text_at(params, "requestId");
  if (const json* request = fields::member(params, "request")) {
    pause.url = fields::text_at(*request, "url");
    if (const std::string* method = fields::string_at(*request, "method")) pause.method = *method;
  }
  pause.resource_type = fields::text_at(params, "resourceType");
  pause.network_id = fields::text_at(params, "networkId");
  pause.status = fields::non_negative_integer(fields::member(params, "responseStatusCode"));
  const std::string* frame = fields::string_at(params, "frameId");
  pause.main_document = pause.resource_type == "Document" && frame != nullptr && *frame == tab.target();
  return pause;
}

engine::Headers read_headers(const json& params) {
  engine::Headers headers;
  const json* listed = fields::member(params, "responseHeaders");
  if (listed == nullptr || !listed->is_array()) return headers;
  headers.reserve(listed->size());
  for (const json& header : *listed) {
    headers.emplace_back(fields::text_at(header, "name"), fields::text_at(header, "value"));
  }
  return headers;
}

asio::awaitable<void> continue_request(Fetcher& fetcher, const Tab& tab, const Pause& pause) {
  std::string shown_url;
  if (fetcher.tracing()) {
    shown_url = rules::bounded_url(fetcher.redactor().url(pause.url));
    fetcher.trace({"continue request ", pause.method, " ", shown_url, " (", pause.resource_type, ")"});
  }
  const Instant sent = fetcher.clock().now();
  json params{{"requestId", pause.request_id}};
  const CdpOutcome done = co_await fetcher.session_command(tab, "Fetch.continueRequest", std::move(params));
  if (!fetcher.tracing()) co_return;
  if (done) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(fetcher.clock().now() - sent);
    fetcher.trace({"continued ", shown_url, " after ", std::to_string(took.count()), " ms"});
  } else {
    fetcher.trace({"continue request ", shown_url, " failed: ", done.error()});
  }
}

asio::awaitable<void> refuse_request(Fetcher& fetcher, Tab& tab, const Pause& pause, std::string_view reason) {
  json params{{"requestId", pause.request_id}, {"errorReason", "BlockedByClient"}};
  (void)co_await fetcher.session_command(tab, "Fetch.failRequest", std::move(params));
  json record = json::object();
  record["method"] = pause.method;
  record["reason"] = reason;
  record["resource_type"] = pause.resource_type;
  record["url"] = rules::bounded_url(fetcher.redactor().url(pause.url));
  tab.with_navigation([&](Navigation& navigation) { navigation.blocked.push_back(record); });
  const std::string page = tab.page();
  if (reason == "favicon") co_return;
  fetcher.scheduler().with_state([](Shared& state) { ++state.stats.blocked_requests; });
  if (reason == "blocked_resource_type") co_return;
  record["kind"] = "request";
  record["source"] = rules::bounded_url(fetcher.redactor().url(page));
  (void)fetcher.pipeline().write_skipped(std::move(record));
}

// Refuses a main-document request or response of a page being read: no
// other document may replace it before its record is whole. (Left waiting,
// the navigation would hold up every command the page's own renderer is to
// run.) The page stays as it loaded; what it would have gone on to is not
// read. True when refused.
asio::awaitable<bool> refused_while_read(Fetcher& fetcher, Tab& tab, const Pause& pause) {
  if (!pause.main_document || tab.file_fetch) co_return false;
  const bool reading = tab.with_navigation([](const Navigation& navigation) { return navigation.reading; });
  if (!reading) co_return false;
  json params{{"requestId", pause.request_id}, {"errorReason", "Aborted"}};
  (void)co_await fetcher.session_command(tab, "Fetch.failRequest", std::move(params));
  if (fetcher.tracing()) {
    fetcher.trace({"refused ", pause.status ? "response " : "request ",
                   rules::bounded_url(fetcher.redactor().url(pause.url)), " while the page is read"});
  }
  co_return true;
}

asio::awaitable<void> request_stage(Fetcher& fetcher, Tab& tab, const Pause& pause) {
  if (pause.main_document) tab.with_navigation([](Navigation& navigation) { navigation.requested = true; });
  if (co_await refused_while_read(fetcher, tab, pause)) co_return;
  std::optional<std::string_view> reason;
  const std::vector<std::string>& blocked_types = fetcher.config().policy.block_resource_types;
  if (std::ranges::find(blocked_types, pause.resource_type) != blocked_types.end()) {
    reason = "blocked_resource_type";
  } else if (pause.resource_type == "Other" && engine::is_favicon(pause.url)) {
    reason = "favicon";
  } else if (pause.main_document) {
    // A robots.txt or sitemap goes out without the page rules, but only to
    // the crawl's own sites: a redirect cannot lead the tab elsewhere.
    const bool file_fetch = tab.file_fetch;
    if (file_fetch) {
      reason = fetcher.context().rules.check_scope(pause.url);
    } else if (pause.method == "POST" && tab.submitting.exchange(false)) {
      // The login form's submission, once.
    } else if (const auto refused = fetcher.context().rules.check_navigation(pause.url, pause.method)) {
      reason = refused;
    } else if (!fetcher.robots_allows(pause.url)) {
      reason = "robots_txt";
    }
    if (!reason) {
      if (!file_fetch) {
        fetcher.scheduler().hold_host(engine::url_host(pause.url));
      }
      const Instant now = fetcher.clock().now();
      tab.with_navigation([&](Navigation& navigation) { navigation.held.emplace(pause.network_id, now); });
    }
  } else {
    reason = fetcher.context().rules.check_request(pause.url, pause.method);
  }
  if (reason) {
    co_await refuse_request(fetcher, tab, pause, *reason);
  } else {
    co_await continue_request(fetcher, tab, pause);
  }
}

// The body of a main-document response while it is paused: taken when its
// declared length fits, refused when it does not, left for after the load
// when it declares none.
asio::awaitable<void> take_body(Fetcher& fetcher, const Tab& tab, const Pause& pause, engine::Doc& doc,
                                std::optional<std::uint64_t> declared) {
  if (fetcher.is_large_body(pause.url) || (declared && *declared > fetcher.body_limit)) {
    doc.body_error = fetcher.body_limit_message();
    co_return;
  }
  if (!declared) {
    doc.deferred = true;
    co_return;
  }
  json params{{"requestId", pause.request_id}};
  const CdpOutcome answer = co_await fetcher.session_command(tab, "Fetch.getResponseBody", std::move(params));
  if (!answer) {
    doc.body_error = answer.error();
    // A browser that could not hand the body over will not do better on a
    // retry of the page.
    if (engine::loses_scope(answer.error())) fetcher.add_large_body(pause.url);
    co_return;
  }
  const std::string_view text = fields::text_at(*answer, "body");
  if (fields::bool_at(*answer, "base64Encoded") == true) {
    doc.body = domain::from_base64(text);
  } else {
    doc.body = std::string(text);
  }
}

// The body of a robots.txt or sitemap, read from the paused response as a
// stream, piece by piece and at most `tab.file_bytes` of it; the tab then
// gets an empty document of the same status instead, so that nothing of the
// file is rendered (a large sitemap's XML view outlasts any page timeout).
asio::awaitable<void> take_file(Fetcher& fetcher, Tab& tab, const Pause& pause, engine::Doc& doc,
                                std::optional<std::uint64_t> declared) {
  doc.finished = true;
  const std::uint64_t limit = tab.file_bytes;
  const bool whole = tab.file_whole;
  const std::string past_bound = "body passes the " + std::to_string(limit) + "-byte bound of this file";
  const auto piece_came = [&] { tab.file_piece_at = fetcher.clock().now().time_since_epoch().count(); };
  piece_came();
  tab.file_reading = true;
  struct Done {
    Tab& tab;
    ~Done() { tab.file_reading = false; }
  } done_reading{tab};
  if (whole && declared && *declared > limit) {
    // Said to be past the bound: nothing of it would be used.
    doc.body_error = past_bound;
  } else if (doc.status >= 200 && doc.status <= 299) {
    json take{{"requestId", pause.request_id}};
    const CdpOutcome taken = co_await fetcher.session_command(tab, "Fetch.takeResponseBodyAsStream", std::move(take));
    const std::string* stream = taken ? fields::string_at(*taken, "stream") : nullptr;
    if (stream == nullptr) {
      doc.body_error = taken ? std::string("browser gave no body stream") : taken.error();
    } else {
      std::string body;
      bool kept = true;  // every piece read, or a prefix that will do
      for (;;) {
        json read{{"handle", *stream}, {"size", engine::kFileChunkBytes}};
        const CdpOutcome piece = co_await fetcher.session_command(tab, "IO.read", std::move(read));
        if (!piece) {
          doc.body_error = piece.error();
          kept = false;
          break;
        }
        piece_came();
        const std::string_view data = fields::text_at(*piece, "data");
        if (fields::bool_at(*piece, "base64Encoded") == true) {
          const auto bytes = domain::from_base64(data);
          if (bytes) body += *bytes;
        } else {
          body += data;
        }
        if (body.size() > limit) {
          doc.body_error = past_bound;
          // A file cut at the bound keeps what was read, unless only all
          // of it would do.
          if (whole) {
            kept = false;
          } else {
            body.resize(static_cast<std::size_t>(limit));
          }
          break;
        }
        if (fields::bool_at(*piece, "eof") == true || data.empty()) break;
      }
      json close{{"handle", *stream}};
      (void)co_await fetcher.session_command(tab, "IO.close", std::move(close));
      doc.size = body.size();
      // A robots.txt cut at the bound is read that far, as its readers do.
      if (kept) doc.body = std::move(body);
    }
  }
  // One blank: with no body at all, a status outside 2xx would show the
  // browser's error page and fail the navigation.
  json empty{{"requestId", pause.request_id},
             {"responseCode", doc.status},
             {"responseHeaders", json::array({json{{"name", "Content-Type"}, {"value", "text/plain"}}})},
             {"body", "IA=="}};
  const CdpOutcome done = co_await fetcher.session_command(tab, "Fetch.fulfillRequest", std::move(empty));
  if (fetcher.tracing()) {
    const std::optional<std::string> failure = done ? std::nullopt : std::optional<std::string>(done.error());
    fetcher.trace({"read file ", rules::bounded_url(fetcher.redactor().url(pause.url)), " ",
                  std::to_string(doc.size), " bytes ", engine::debug_option(failure)});
  }
}

asio::awaitable<void> response_stage(Fetcher& fetcher, Tab& tab, const Pause& pause, const json& params) {
  if (co_await refused_while_read(fetcher, tab, pause)) co_return;
  if (pause.main_document) {
    tab.with_navigation([&](Navigation& navigation) {
      if (navigation.held && navigation.held->first == pause.network_id) navigation.held.reset();
    });
    const std::uint64_t status = *pause.status;
    if (status < 300 || status > 399) {
      engine::Doc doc;
      doc.request_id = pause.network_id;
      doc.url = pause.url;
      doc.status = static_cast<std::uint16_t>(status);
      doc.headers = read_headers(params);
      // A declared length counts the bytes on the wire: of an encoded body
      // (gzip, br, ...) it says nothing of the bytes the body decodes to,
      // which are what the browser hands over. Such a body is counted as it
      // arrives instead, and read after the load when it stayed within the
      // limit.
      std::optional<std::uint64_t> declared;
      if (const auto length = engine::header(doc.headers, "content-length"); length && !engine::encoded(doc.headers)) {
        declared = parse_decimal(*length);
      }
      doc.size = declared.value_or(0);
      doc.declared = declared.has_value();
      if (tab.file_fetch) {
        co_await take_file(fetcher, tab, pause, doc, declared);
        tab.with_navigation([&](Navigation& navigation) { navigation.docs.push_back(std::move(doc)); });
        co_return;
      }
      co_await take_body(fetcher, tab, pause, doc, declared);
      // Recorded, and so let on, only while the tab's page is not being
      // read: the page loaded meanwhile, and this document would replace it.
      const bool recorded = tab.with_navigation([&](Navigation& navigation) {
        if (navigation.reading) return false;
        navigation.docs.push_back(std::move(doc));
        return true;
      });
      if (!recorded) {
        json refuse{{"requestId", pause.request_id}, {"errorReason", "Aborted"}};
        (void)co_await fetcher.session_command(tab, "Fetch.failRequest", std::move(refuse));
        co_return;
      }
    }
  }
  json answer{{"requestId", pause.request_id}};
  const CdpOutcome done = co_await fetcher.session_command(tab, "Fetch.continueRequest", std::move(answer));
  if (fetcher.tracing()) {
    const std::optional<std::string> failure = done ? std::nullopt : std::optional<std::string>(done.error());
    fetcher.trace({"continue response ", rules::bounded_url(fetcher.redactor().url(pause.url)), " ",
                  engine::debug_option(failure)});
  }
}

asio::awaitable<void> paused_steps(std::shared_ptr<Fetcher> fetcher, std::shared_ptr<Tab> tab, json params) {
  const Pause pause = read_pause(params, *tab);
  if (pause.status) {
    co_await response_stage(*fetcher, *tab, pause, params);
  } else {
    co_await request_stage(*fetcher, *tab, pause);
  }
}

}  // namespace

asio::awaitable<void> paused(Fetcher& fetcher, std::shared_ptr<Tab> tab, nlohmann::json params) {
  return paused_steps(fetcher.shared(), std::move(tab), std::move(params));
}

}  // namespace tovrin_mcp::crawl
