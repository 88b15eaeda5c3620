#include "background/redact.hpp"

#include <ada.h>
#include <re2/re2.h>
#include <string.h>  // memmem

#include <algorithm>
#include <utility>

#include "background/form.hpp"
#include "domain/invariant.hpp"
#include "domain/utf8.hpp"

namespace tovrin_mcp::background {
namespace {

#define TOVRIN_SECRET_WORD \
  "[A-Za-z0-9_-]*(?:tok_|token|csrf|password|passe|secret|session|nonce|signature|apikey|api_key)[A-Za-z0-9_-]*"

constexpr std::string_view kTagPattern = R"(<(?:input|meta|textarea|button)\b[^>]*>)";
constexpr std::string_view kValueAttributePattern = R"(\b(value|content)(\s*=\s*)("[^"]*"|'[^']*'|[^\s>"']+))";
constexpr std::string_view kUrlAttributePattern = R"(\b(href|src|action|data-url|formaction)(\s*=\s*)("[^"]*"|'[^']*'))";
constexpr std::string_view kKeyValuePattern = R"((["']?)" TOVRIN_SECRET_WORD R"(["']?\s*[=:]\s*["'])[^"']+(["']))";
constexpr std::string_view kQuerySecretPattern = R"(((?:[?&]|&amp;))" TOVRIN_SECRET_WORD R"(=)[^&"'\s<>]+)";
constexpr std::string_view kNameAttributePattern = R"(\b(?:name|id|property|autocomplete)\s*=\s*["']?([^"'\s>]+))";

#undef TOVRIN_SECRET_WORD

re2::RE2::Options builtin_options() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

std::string_view view_of(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// Appends to `out` the text with every match of `pattern` replaced by what
// `rewrite` appends for its groups (group 0 is the whole match; a group that
// took no part is empty), asking the engine for the first `groups` groups.
// Without a match nothing is appended and the result is false.
template <class Rewrite>
bool replace_matches_into(const re2::RE2& pattern, std::string_view text, int groups, std::string& out,
                          Rewrite&& rewrite) {
  constexpr int kMostGroups = 4;
  re2::StringPiece found[kMostGroups];
  const int count = std::min({kMostGroups, groups, 1 + pattern.NumberOfCapturingGroups()});
  const re2::StringPiece whole(text.data(), text.size());
  bool matched = false;
  std::size_t copied = 0;
  std::size_t position = 0;
  while (position <= text.size() &&
         pattern.Match(whole, position, text.size(), re2::RE2::UNANCHORED, found, count)) {
    if (!matched) {
      out.reserve(out.size() + text.size() + text.size() / 16);
      matched = true;
    }
    const auto begin = static_cast<std::size_t>(found[0].data() - text.data());
    const std::size_t end = begin + found[0].size();
    out.append(text.substr(copied, begin - copied));
    rewrite(found, out);
    copied = end;
    position = end;
    if (end == begin) {
      // An empty match: the next search starts after the character here.
      if (end >= text.size()) break;
      const std::size_t length = std::max<std::size_t>(1, domain::utf8_sequence_length(text.substr(end)));
      out.append(text.substr(end, length));
      copied = position = end + length;
    }
  }
  if (matched) out.append(text.substr(copied));
  return matched;
}

// The passes of html() over the whole document, each reading what the one
// before wrote: two buffers take turns, so a large page is copied into
// memory already in use rather than into a fresh block per pass.
class PassBuffers {
 public:
  explicit PassBuffers(std::string_view input) : current_(input) {}
  PassBuffers(const PassBuffers&) = delete;
  PassBuffers& operator=(const PassBuffers&) = delete;

  template <class Rewrite>
  void pass(const re2::RE2& pattern, int groups, Rewrite&& rewrite) {
    std::string& target = owner_ == &first_ ? second_ : first_;
    target.clear();
    if (replace_matches_into(pattern, current_, groups, target, std::forward<Rewrite>(rewrite))) {
      current_ = target;
      owner_ = &target;
    }
  }

  [[nodiscard]] std::string_view current() const { return current_; }
  // The buffer holding current(), or nothing while it is still the input.
  [[nodiscard]] std::string* owner() { return owner_; }

 private:
  std::string first_;
  std::string second_;
  std::string_view current_;
  std::string* owner_ = nullptr;
};

// A query secret's match: the separator, the name and "=" stay (everything up
// to the first "=", which the name cannot hold), the value goes.
void append_query_mask(const re2::StringPiece* g, std::string& out) {
  const std::string_view match = view_of(g[0]);
  out.append(match.substr(0, match.find('=') + 1));
  out.append(kRedacted);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

struct Redactor::Patterns {
  Patterns()
      : tag(to_piece(kTagPattern), builtin_options()),
        value_attribute(to_piece(kValueAttributePattern), builtin_options()),
        url_attribute(to_piece(kUrlAttributePattern), builtin_options()),
        key_value(to_piece(kKeyValuePattern), builtin_options()),
        query_secret(to_piece(kQuerySecretPattern), builtin_options()),
        name_attribute(to_piece(kNameAttributePattern), builtin_options()) {
    for (const re2::RE2* pattern : {&tag, &value_attribute, &url_attribute, &key_value, &query_secret, &name_attribute}) {
      if (!pattern->ok()) domain::invariant_failure("static redaction regex");
    }
  }

  static re2::StringPiece to_piece(std::string_view text) { return {text.data(), text.size()}; }

  re2::RE2 tag;
  re2::RE2 value_attribute;
  re2::RE2 url_attribute;
  re2::RE2 key_value;
  re2::RE2 query_secret;
  re2::RE2 name_attribute;
};

// The built-in patterns, compiled once for every redactor of the process
// (RE2 objects are safe to search from many threads).
std::shared_ptr<const Redactor::Patterns> Redactor::shared_patterns() {
  static const std::shared_ptr<const Patterns> patterns = std::make_shared<const Patterns>();
  return patterns;
}

Redactor::Redactor(std::vector<std::string> secrets, Regex sensitive_params, bool strip_query_in_html)
    : secrets_(std::move(secrets)),
      sensitive_(std::move(sensitive_params)),
      patterns_(shared_patterns()),
      strip_query_in_html_(strip_query_in_html) {
  std::erase_if(secrets_, [](const std::string& secret) { return secret.size() <= 2; });
  std::ranges::stable_sort(secrets_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const auto repeats = std::ranges::unique(secrets_);
  secrets_.erase(repeats.begin(), repeats.end());
}

std::string Redactor::text(std::string_view input) const {
  std::string out = replace_secrets(input);
  if (out.empty() && !input.empty()) out.assign(input);
  return out;
}

// Every occurrence of every secret replaced, or an empty string when no
// secret occurs (the caller still holds the text).
std::string Redactor::replace_secrets(std::string_view input) const {
  std::string current;
  std::string_view view = input;
  for (const std::string& secret : secrets_) {
    const void* hit = memmem(view.data(), view.size(), secret.data(), secret.size());
    if (hit == nullptr) continue;
    std::string next;
    next.reserve(view.size());
    std::size_t copied = 0;
    while (hit != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - view.data());
      next.append(view.substr(copied, at - copied));
      next.append(kRedacted);
      copied = at + secret.size();
      hit = memmem(view.data() + copied, view.size() - copied, secret.data(), secret.size());
    }
    next.append(view.substr(copied));
    current = std::move(next);
    view = current;
  }
  return current;
}

std::string Redactor::url(std::string_view input) const {
  auto parsed = ada::parse<ada::url_aggregator>(input);
  if (!parsed) return text(input);
  if (parsed->has_search()) {
    std::vector<FormPair> pairs = form_pairs(parsed->get_search());
    for (auto& [name, value] : pairs) {
      if (sensitive_.search(name)) value = kRedacted;
    }
    // With no pairs at all the query stays, empty.
    parsed->set_search(pairs.empty() ? std::string("?") : form_serialize(pairs));
  }
  parsed->set_password("");
  return text(parsed->get_href());
}

std::string Redactor::html(std::string_view input) const {
  std::string repaired;
  if (!domain::valid_utf8(input)) {
    repaired = domain::utf8_decode_replacing(input);
    input = repaired;
  }
  const Patterns& p = *patterns_;
  PassBuffers passes(input);

  // 1. Sensitive input, meta, textarea and button tags: their values go.
  const auto sensitive_tag = [&](std::string_view tag) {
    const std::string lowered = ascii_lower(tag);
    if (lowered.find("type=\"password\"") != std::string::npos || lowered.find("type='password'") != std::string::npos ||
        lowered.find("type=password") != std::string::npos) {
      return true;
    }
    re2::StringPiece groups[2];
    const re2::StringPiece whole(tag.data(), tag.size());
    std::size_t position = 0;
    while (position < tag.size() &&
           p.name_attribute.Match(whole, position, tag.size(), re2::RE2::UNANCHORED, groups, 2)) {
      const std::string_view name = view_of(groups[1]);
      if (sensitive_.search(name) || ascii_equal_ignoring_case(name, "current-password")) return true;
      position = static_cast<std::size_t>(groups[0].data() - tag.data()) + std::max<std::size_t>(groups[0].size(), 1);
    }
    return false;
  };
  passes.pass(p.tag, 1, [&](const re2::StringPiece* g, std::string& out) {
    const std::string_view tag = view_of(g[0]);
    if (!sensitive_tag(tag)) {
      out.append(tag);
      return;
    }
    const bool masked = replace_matches_into(p.value_attribute, tag, 3, out, [](const re2::StringPiece* v, std::string& into) {
      into.append(view_of(v[1]));
      into.append(view_of(v[2]));
      into.push_back('"');
      into.append(kRedacted);
      into.push_back('"');
    });
    if (!masked) out.append(tag);
  });

  // 2. URL attributes: the query and fragment cut off, or secret-looking
  // query values masked. The match is the name, "=" with its blanks, and
  // the quoted value from the first quote on.
  passes.pass(p.url_attribute, 1, [&](const re2::StringPiece* g, std::string& out) {
    const std::string_view match = view_of(g[0]);
    const std::size_t quote_at = match.find_first_of("\"'", match.find('='));
    const char quote = match[quote_at];
    const std::string_view inner = match.substr(quote_at + 1, match.size() - quote_at - 2);
    out.append(match.substr(0, quote_at + 1));
    if (strip_query_in_html_) {
      out.append(inner.substr(0, inner.find_first_of("?#")));
    } else if (!replace_matches_into(p.query_secret, inner, 1, out, append_query_mask)) {
      out.append(inner);
    }
    out.push_back(quote);
  });

  // 3. Quoted values of secret-looking keys: the match ends with the value's
  // closing quote, and its opening quote is the last one before that.
  passes.pass(p.key_value, 1, [](const re2::StringPiece* g, std::string& out) {
    const std::string_view match = view_of(g[0]);
    const std::size_t opening = match.find_last_of("\"'", match.size() - 2);
    out.append(match.substr(0, opening + 1));
    out.append(kRedacted);
    out.push_back(match.back());
  });

  // 4. Secret-looking query parameters anywhere.
  passes.pass(p.query_secret, 1, append_query_mask);

  // 5. Literal secrets.
  std::string replaced = replace_secrets(passes.current());
  if (!replaced.empty()) return replaced;
  if (std::string* owner = passes.owner()) return std::move(*owner);
  return std::string(passes.current());
}

void Redactor::json(nlohmann::json& value) const {
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      auto& string = node->get_ref<std::string&>();
      string = text(string);
    } else if (node->is_array() || node->is_object()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
}

}  // namespace tovrin_mcp::background
