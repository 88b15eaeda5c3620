/*
 * Derives fingerprints from the SHA-256 digest of text and keeps them in a set with open
 * addressing and linear probing over a power-of-two slot array. Since an all-zero value marks an
 * empty slot, that value is held in a flag instead. Inserts grow the array so it stays at most two
 * thirds full, so every probe reaches an empty slot.
 */
#include "crawl/fingerprint.hpp"

#include <algorithm>
#include <utility>
#include <bit>
#include <cstring>

#include "domain/sha256.hpp"

namespace tovrin_mcp::crawl {

namespace {

constexpr Fingerprint kEmpty{};

std::uint64_t leading_word(const Fingerprint& value) {
  std::uint64_t word = 0;
  std::memcpy(&word, value.data(), sizeof word);
  return word;
}

}  // namespace

Fingerprint fingerprint(std::string_view text) {
  const domain::Sha256Digest digest = domain::sha256(text);
  Fingerprint out;
  // Keeps the digest's leading bytes, as many as a fingerprint holds.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::size_t FingerprintSet::slot_of(const Fingerprint& value) const {
  // The mask relies on a non-empty, power-of-two slot count.
  return static_cast<std::size_t>(leading_word(value)) & (slots_.size() - 1);
}

bool FingerprintSet::insert(const Fingerprint& value) {
  // Only the first insert of the zero value returns true.
  if (value == kEmpty) return !std::exchange(has_zero_, true);
  // At most two thirds full.
  if ((size_ + 1) * 3 > slots_.size() * 2) grow(std::max<std::size_t>(slots_.size() * 2, 64));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(value);; i = (i + 1) & mask) {
    if (slots_[i] == value) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = value;
      ++size_;
      return true;
    }
  }
}

bool FingerprintSet::contains(const Fingerprint& value) const {
  if (value == kEmpty) return has_zero_;
  // Without slots the mask would wrap to all ones.
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(value);; i = (i + 1) & mask) {
    if (slots_[i] == value) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

void FingerprintSet::reserve(std::size_t count) {
  // For example, a count of 100 gives 151, rounded up to 256; the array never shrinks here.
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(count + count / 2 + 1, 64));
  if (wanted > slots_.size()) grow(wanted);
}

void FingerprintSet::clear() {
  // The next insert then starts again at 64 slots.
  slots_.clear();
  size_ = 0;
  has_zero_ = false;
}

void FingerprintSet::grow(std::size_t capacity) {
  std::vector<Fingerprint> old = std::exchange(slots_, std::vector<Fingerprint>(capacity));
  const std::size_t mask = capacity - 1;
  for (const Fingerprint& value : old) {
    if (value == kEmpty) continue;
    std::size_t i = slot_of(value);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = value;
  }
}

}  // namespace tovrin_mcp::crawl
