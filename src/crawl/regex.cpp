#include "crawl/regex.hpp"

#include <re2/re2.h>

namespace tovrin_mcp::crawl {

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  re2::RE2::Options engine_options;
  engine_options.set_encoding(re2::RE2::Options::EncodingUTF8);
  engine_options.set_case_sensitive(options.case_sensitive);
  engine_options.set_log_errors(false);
  engine_options.set_max_mem(options.max_mem);
  auto engine = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), engine_options);
  if (!engine->ok()) return std::unexpected(engine->error());
  return Regex(std::move(engine));
}

bool Regex::search(std::string_view text) const {
  return engine_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr,
                        0);
}

}  // namespace tovrin_mcp::crawl
