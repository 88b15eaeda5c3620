#pragma once

// What the crawler remembers of a URL: the first 16 bytes of the SHA-256
// digest of its text. Sets of URLs (the URLs seen, the skip keys) hold these,
// never the text.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/ids.hpp"

namespace tovrin_mcp::crawl {

using Fingerprint = domain::Bytes16;

[[nodiscard]] Fingerprint fingerprint(std::string_view text);

// A set of fingerprints in one flat table (open addressing, linear probing,
// at most two thirds full: 24 to 48 bytes per member). The digests are
// uniform, so their first bytes serve as the hash.
class FingerprintSet {
 public:
  FingerprintSet() = default;

  // True when `value` was not in the set.
  bool insert(const Fingerprint& value);
  [[nodiscard]] bool contains(const Fingerprint& value) const;
  [[nodiscard]] std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  // Room for `count` members without growing.
  void reserve(std::size_t count);
  void clear();

 private:
  [[nodiscard]] std::size_t slot_of(const Fingerprint& value) const;
  void grow(std::size_t capacity);

  // A slot of all zero bytes is empty; the zero fingerprint itself is kept
  // aside.
  std::vector<Fingerprint> slots_;
  std::size_t size_ = 0;  // members in slots_
  bool has_zero_ = false;
};

}  // namespace tovrin_mcp::crawl
