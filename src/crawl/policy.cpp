/*
 * Builds PolicyRules once from the configured policy and answers whether a URL may be loaded or
 * requested, returning a short reason text when it may not. Each public check parses its text with
 * ada once and passes the parsed Url to the private verdicts. check_navigation runs scope_verdict,
 * then the document-extension test, then the allow and deny lists, then request_verdict.
 * check_request runs only request_verdict. request_verdict tests the method and the denyRequests
 * list, then calls read_only_verdict when the preset is on. read_only_verdict relies on
 * dangerous_term, which splits a path, a parameter name or a parameter value into lower-case
 * tokens.
 */
#include "crawl/policy.hpp"

#include <ada.h>

#include <algorithm>
#include <array>
#include <utility>

#include "crawl/form.hpp"
#include "crawl/rules.hpp"

namespace tovrin_mcp::crawl {
namespace {

// The defaults for document_extensions_, used only when the policy gives no list of its own. build
// strips leading dots from these and lower-cases them, as it does configured entries.
constexpr std::array<std::string_view, 47> kDocumentExtensions = {
    "7z",   "avi", "bmp", "css",  "csv",  "dmg", "doc",  "docx", "eot", "exe",  "gif",  "gz",
    "ico",  "jpeg", "jpg", "js",  "json", "m4a", "mov",  "mp3",  "mp4", "mpeg", "ods",  "odt",
    "ogg",  "otf", "pdf", "png",  "ppt",  "pptx", "rar", "rss",  "svg", "tar",  "tgz",  "tif",
    "tiff", "ttf", "wav", "webm", "webp", "woff", "woff2", "xls", "xlsx", "xml", "zip"};

constexpr std::array<std::string_view, 41> kDangerousWords = {
    "activate", "add",      "ajout",     "annuler",     "cancel",     "clone",       "confirm",
    "copy",     "create",   "deconnexion", "delete",    "destroy",    "download",    "duplicate",
    "effacer",  "enregistrer", "export", "generate",    "import",     "imprimer",    "insert",
    "logout",   "mail",     "new",       "print",       "publish",    "refund",      "remove",
    "reset",    "save",     "send",      "signout",     "suppr",      "supprimer",   "telecharger",
    "unsubscribe", "update", "upload",   "valide",      "validate",   "valider"};

// Suffixes that keep a dangerous word dangerous when glued to it: with "delete", "deleteticket"
// matches but "deleted" does not.
constexpr std::array<std::string_view, 6> kObjectWords = {"client", "member", "order", "planning", "product",
                                                          "ticket"};

constexpr std::array<std::string_view, 9> kViewingActions = {"show",    "view",    "voir",    "edit",   "fiche",
                                                             "detail", "affiche", "consult", "display"};

// A value passes if it is an exact entry of kViewingActions, or one of the stems alone or followed
// by an underscore. So "edit_user" and "modif_3" pass, while "editor" and "modify" are refused.
bool viewing_action(std::string_view value) {
  if (std::ranges::find(kViewingActions, value) != kViewingActions.end()) return true;
  for (std::string_view stem : {std::string_view("edit"), std::string_view("modif"), std::string_view("modifier")}) {
    if (value == stem) return true;
    if (value.size() > stem.size() && value.starts_with(stem) && value[stem.size()] == '_') return true;
  }
  return false;
}

bool dangerous_token(std::string_view token, std::string_view word) {
  if (!token.starts_with(word)) return false;
  const std::string_view rest = token.substr(word.size());
  if (rest.empty()) return true;
  return std::ranges::any_of(kObjectWords, [&](std::string_view object) { return rest.starts_with(object); });
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only ASCII a-z change; every other byte, UTF-8 ones included, passes through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ada reports the scheme with its trailing colon, hence "http:" and "https:".
bool http_url(const ada::url_aggregator& url) {
  const std::string_view scheme = url.get_protocol();
  return scheme == "http:" || scheme == "https:";
}

// Whether a pattern of the list matches; when the engine cannot tell (its
// memory ran out), `otherwise`: the answer that loads nothing the list
// might refuse.
bool any_match(const RegexSet& patterns, std::string_view text, bool otherwise) {
  return patterns.search(text).value_or(otherwise);
}

}  // namespace

// Defined only here, so the header can name a parsed URL without including ada.
class PolicyRules::Url {
 public:
  explicit Url(ada::url_aggregator parsed) : url(std::move(parsed)) {}
  ada::url_aggregator url;
};

std::span<const std::string_view> builtin_document_extensions() { return kDocumentExtensions; }
std::span<const std::string_view> builtin_dangerous_words() { return kDangerousWords; }

// The first pattern list that fails to compile, tested in the order allow, deny, denyRequests,
// ends the build with its error, and no PolicyRules is returned.
std::expected<PolicyRules, std::string> PolicyRules::build(const PolicyConfig& policy,
                                                           std::vector<std::string> allowed_domains) {
  PolicyRules out;
  out.allowed_domains_ = std::move(allowed_domains);
  auto allow = rules::regex_set(policy.allow, "policy.allow");
  if (!allow) return std::unexpected(std::move(allow.error()));
  auto deny = rules::regex_set(policy.deny, "policy.deny");
  if (!deny) return std::unexpected(std::move(deny.error()));
  auto deny_requests = rules::regex_set(policy.deny_requests, "policy.denyRequests");
  if (!deny_requests) return std::unexpected(std::move(deny_requests.error()));
  out.allow_ = std::move(*allow);
  out.deny_ = std::move(*deny);
  out.deny_requests_ = std::move(*deny_requests);
  // Terms are lowered because dangerous_term compares them against lower-cased tokens. Methods are
  // upper-cased, and request_verdict upper-cases the tested method too, so "get" in the
  // configuration admits a "GET" request. An empty methods list refuses every request.
  for (const std::string& term : policy.dangerous_terms) out.dangerous_terms_.push_back(ascii_lower(term));
  for (const std::string& method : policy.methods) out.methods_.insert(ascii_upper(method));
  auto add_extension = [&](std::string_view extension) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    out.document_extensions_.insert(ascii_lower(extension));
  };
  // A configured list, even an empty one, replaces the built-in extensions entirely; ".PDF" and
  // "pdf" both end up as "pdf".
  if (policy.document_extensions) {
    for (const std::string& extension : *policy.document_extensions) add_extension(extension);
  } else {
    for (std::string_view extension : kDocumentExtensions) add_extension(extension);
  }
  // The comparison is exact; any other preset text leaves the read-only tests off.
  out.read_only_ = policy.preset == "readOnly";
  return out;
}

std::optional<std::string_view> PolicyRules::check_navigation(std::string_view text, std::string_view method) const {
  auto parsed = ada::parse<ada::url_aggregator>(text);
  if (!parsed) return "invalid_url";
  const Url url(std::move(*parsed));
  // Scope is tested first, so an offsite or non-http URL is refused for that reason before its
  // extension or patterns are examined.
  if (const auto refused = scope_verdict(url)) return refused;

  const std::string_view path = url.url.get_pathname();
  // Takes the text after the last slash (npos plus one wraps to 0, giving the whole path). For
  // "/files/Report.PDF" the extension "pdf" is refused, while "/v1.2/page" has a last segment
  // without a dot and passes.
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  if (const auto dot = segment.rfind('.'); dot != std::string_view::npos) {
    if (document_extensions_.contains(ascii_lower(segment.substr(dot + 1)))) return "document_or_asset";
  }

  // When the engine cannot tell, the allow list counts as no match and the deny list as a match,
  // so either failure refuses the URL.
  if (!allow_.empty() && !any_match(allow_, text, false)) return "not_allowed";
  if (any_match(deny_, text, true)) return "denied_pattern";
  return request_verdict(text, url, method);
}

std::optional<std::string_view> PolicyRules::check_scope(std::string_view text) const {
  auto parsed = ada::parse<ada::url_aggregator>(text);
  if (!parsed) return "invalid_url";
  return scope_verdict(Url(std::move(*parsed)));
}

std::optional<std::string_view> PolicyRules::scope_verdict(const Url& url) const {
  if (!http_url(url.url)) return "unsupported_scheme";
  // No allowed domains means every http(s) host is in scope.
  if (allowed_domains_.empty()) return std::nullopt;
  const std::string host = ascii_lower(url.url.get_hostname());
  const bool allowed = std::ranges::any_of(allowed_domains_, [&](const std::string& domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  });
  if (!allowed) return "offsite";
  return std::nullopt;
}

std::optional<std::string_view> PolicyRules::check_request(std::string_view text, std::string_view method) const {
  auto parsed = ada::parse<ada::url_aggregator>(text);
  // Unlike check_navigation, there is no scope or extension test here.
  if (!parsed || !http_url(*parsed)) return std::nullopt;
  return request_verdict(text, Url(std::move(*parsed)), method);
}

std::optional<std::string_view> PolicyRules::request_verdict(std::string_view text, const Url& url,
                                                             std::string_view method) const {
  if (!methods_.contains(ascii_upper(method))) return "method_not_allowed";
  if (any_match(deny_requests_, text, true)) return "denied_request_pattern";
  // The read-only tests run only after the method and pattern tests pass, so a refused method
  // reports "method_not_allowed" even on a dangerous URL.
  if (read_only_) return read_only_verdict(url);
  return std::nullopt;
}

std::optional<std::string_view> PolicyRules::read_only_violation(std::string_view text) const {
  auto parsed = ada::parse<ada::url_aggregator>(text);
  if (!parsed || !http_url(*parsed)) return std::nullopt;
  return read_only_verdict(Url(std::move(*parsed)));
}

std::optional<std::string_view> PolicyRules::read_only_verdict(const Url& url) const {
  // The whole path is tokenized, so a segment such as "delete" in "/user/delete/5" refuses the
  // URL.
  if (dangerous_term(dangerous_terms_, url.url.get_pathname())) return "dangerous_path";
  std::vector<std::string> seen;
  // Pairs are checked in order and the first failure decides. Names are lower-cased before the
  // duplicate test, so "?ID=1&id=2" is refused as "duplicate_parameter".
  for (const auto& [raw_name, raw_value] : form_pairs(url.url.get_search())) {
    std::string name = ascii_lower(raw_name);
    if (std::ranges::find(seen, name) != seen.end()) return "duplicate_parameter";
    if (dangerous_term(dangerous_terms_, name)) return "dangerous_parameter";
    const std::string value = ascii_lower(raw_value);
    // An action parameter with a value is judged only by viewing_action, so "delete" there gives
    // "unknown_action" rather than "dangerous_value". An empty action value falls to the value
    // test, which finds no token in it.
    if (rules::action_parameter(name) && !value.empty()) {
      if (!viewing_action(value)) return "unknown_action";
    } else if (dangerous_term(dangerous_terms_, value)) {
      return "dangerous_value";
    }
    seen.push_back(std::move(name));
  }
  return std::nullopt;
}

bool PolicyRules::dangerous_term(std::span<const std::string> terms, std::string_view text) {
  // Lower case, and "%20" read as a blank (a separator, whereas its "20"
  // would otherwise join the token after it).
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With this, "page%20new" yields the tokens "page" and "new", and "new" matches. Read byte by
    // byte it would give "page" and "20new", which starts with no word.
    if (text.substr(i, 3) == "%20") {
      lowered.push_back(' ');
      i += 2;
    } else {
      const char c = text[i];
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // Skips separators, then takes the next run of letters and digits; an empty run means only
  // separators remained. Built-in words are tried before configured terms, and the first hit
  // returns true.
  std::size_t start = 0;
  while (start < lowered.size()) {
    while (start < lowered.size() && !ascii_alnum(lowered[start])) ++start;
    std::size_t end = start;
    while (end < lowered.size() && ascii_alnum(lowered[end])) ++end;
    if (end == start) break;
    const std::string_view token(lowered.data() + start, end - start);
    for (std::string_view word : kDangerousWords) {
      if (dangerous_token(token, word)) return true;
    }
    for (const std::string& term : terms) {
      if (dangerous_token(token, term)) return true;
    }
    start = end;
  }
  return false;
}

}  // namespace tovrin_mcp::crawl
