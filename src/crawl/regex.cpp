/*
 * Compiles single patterns (Regex) and pattern lists (RegexSet) with the same engine options:
 * UTF-8, the requested case sensitivity, no error logging, and the memory budget. Each Regex
 * compilation takes a unique id from a process-wide counter. search_recurring keys a per-thread,
 * direct-mapped cache by that id plus the text, so copies of one Regex share remembered answers
 * while distinct compilations never do. RegexSet::search reports an engine error as an unknown
 * answer, not as a no-match.
 */
#include "crawl/regex.hpp"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <cstring>

namespace tovrin_mcp::crawl {
namespace {

// Starts at 1 so that 0 can mark an empty cache slot; relaxed ordering suffices because only
// uniqueness of the values is needed.
std::atomic<std::uint64_t> next_regex_id{1};

// A thread's remembered answers: direct-mapped by a hash of the regex and the
// text, each slot holding its whole key.
constexpr std::size_t kRecurringSlots = 512;
constexpr std::size_t kRecurringMaxLength = 32;

// The text holds at most kRecurringMaxLength bytes, so its length fits in a uint8_t.
struct RecurringSlot {
  std::uint64_t id = 0;  // 0: empty
  std::uint8_t length = 0;
  bool matched = false;
  char text[kRecurringMaxLength];
};

// Mixes the regex id with every text byte, so one text under two regexes usually lands in
// different slots. The final shift folds high bits into the low ones that the modulo by
// kRecurringSlots keeps.
std::uint64_t recurring_hash(std::uint64_t id, std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull ^ (id * 0x9E3779B97F4A7C15ull);
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash ^ (hash >> 29);
}

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  re2::RE2::Options engine_options;
  engine_options.set_encoding(re2::RE2::Options::EncodingUTF8);
  engine_options.set_case_sensitive(options.case_sensitive);
  engine_options.set_log_errors(false);
  engine_options.set_max_mem(options.max_mem);
  auto engine = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), engine_options);
  if (!engine->ok()) return std::unexpected(engine->error());
  // A fresh id is drawn even for a pattern compiled before, so two compilations never share cached
  // answers.
  return Regex(std::move(engine), next_regex_id.fetch_add(1, std::memory_order_relaxed));
}

std::expected<RegexSet, RegexSet::Fault> RegexSet::compile(std::span<const std::string> patterns,
                                                           const RegexOptions& options) {
  // No patterns gives the default set, whose search answers false.
  if (patterns.empty()) return RegexSet();
  re2::RE2::Options engine_options;
  engine_options.set_encoding(re2::RE2::Options::EncodingUTF8);
  engine_options.set_case_sensitive(options.case_sensitive);
  engine_options.set_log_errors(false);
  engine_options.set_max_mem(options.max_mem);
  auto set = std::make_shared<re2::RE2::Set>(engine_options, re2::RE2::UNANCHORED);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string error;
    // Add returns a negative index for a bad pattern; the Fault carries that pattern's position i.
    if (set->Add(re2::StringPiece(patterns[i].data(), patterns[i].size()), &error) < 0) {
      return std::unexpected(Fault{i, std::move(error)});
    }
  }
  // Fails when the combined program exceeds max_mem, so no single pattern is named.
  if (!set->Compile()) return std::unexpected(Fault{std::nullopt, "pattern too large - compile failed"});
  return RegexSet(std::move(set));
}

std::optional<bool> RegexSet::search(std::string_view text) const {
  if (!set_) return false;
  re2::RE2::Set::ErrorInfo error{};
  // Passing nullptr asks only whether some pattern matched, not which ones.
  if (set_->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  if (error.kind != re2::RE2::Set::kNoError) return std::nullopt;
  return false;
}

bool Regex::search(std::string_view text) const {
  return engine_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr,
                        0);
}

bool Regex::search_recurring(std::string_view text) const {
  // Texts longer than a slot holds bypass the cache.
  if (text.size() > kRecurringMaxLength) return search(text);
  // One array per thread needs no lock. Its zeroed slots have id 0, which never equals a compiled
  // id.
  thread_local std::array<RecurringSlot, kRecurringSlots> slots{};
  RecurringSlot& slot = slots[recurring_hash(id_, text) % kRecurringSlots];
  // A hit needs the id, the length and every byte to be equal, so a slot collision alone never
  // returns another text's answer.
  if (slot.id == id_ && slot.length == text.size() && std::memcmp(slot.text, text.data(), text.size()) == 0) {
    return slot.matched;
  }
  const bool matched = search(text);
  // On a miss the slot is overwritten; each slot keeps only the last text that hashed there.
  slot.id = id_;
  slot.length = static_cast<std::uint8_t>(text.size());
  slot.matched = matched;
  std::memcpy(slot.text, text.data(), text.size());
  return matched;
}

}  // namespace tovrin_mcp::crawl
