// Settings (0x800): fifteen settings, read and changed one at a time or
// several at once, in the plain schemas 1 and 2 (the twelve boolean
// settings) and the typed schemas 3 (also the browser layout) and 4 (also
// the bookmark bar and the font size). Locked settings cannot be changed;
// the three non-boolean settings can be unavailable.

#include "model/ops.hpp"

#include <array>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

// Operation codes sent in metadata byte 1; anything above kResetMany is rejected before decoding.
enum Operation : std::uint8_t { kList = 0, kGet, kSet, kReset, kGetMany, kSetMany, kResetMany };

// Ids below kLayout are the boolean settings; these three hold small numbers instead.
constexpr std::size_t kLayout = 12;
constexpr std::size_t kBookmarkBar = 13;
constexpr std::size_t kFontSize = 14;

// How many settings a schema covers: ids 0..11, 0..12 or 0..14.
std::size_t covered(std::uint16_t schema) {
  // Anything above 3, schema 4 included, covers every setting; e.g. schema 3 gives 13, so ids
  // 0..12.
  return schema <= 2 ? 12 : schema == 3 ? 13 : kSettingCount;
}

std::uint8_t value_type(std::size_t id) {
  // Type code 0 for booleans, 2 for the font size, 1 for the layout and the bookmark bar.
  return id < kLayout ? 0 : id == kFontSize ? 2 : 1;
}

// Booleans take 0 or 1, the layout 0..3, the bookmark bar 0..2, and any id past kBookmarkBar
// 9..72.
bool fits(std::size_t id, std::uint8_t value) {
  if (id < kLayout) return value <= 1;
  if (id == kLayout) return value <= 3;
  if (id == kBookmarkBar) return value <= 2;
  return value >= 9 && value <= 72;
}

bool modifiable(const Settings& s, std::size_t id) {
  return !s.locked[id] && !s.unavailable[id];
}

// The value as answered: an unavailable font size reads 0.
std::uint8_t shown(const Settings& s, std::size_t id) {
  return s.unavailable[id] && id == kFontSize ? 0 : s.values[id];
}

struct Change {
  std::size_t id;
  std::uint8_t value;
};

}  // namespace

Reply settings(State& state, const Request& request) {
  Settings& s = state.settings;
  const std::uint16_t schema = request.version;
  const bool typed = schema >= 3;
  const std::size_t count = covered(schema);
  const Bytes& m = request.metadata;
  // Every request is exactly 24 metadata bytes with an empty body and byte 0 zero.
  if (m.size() != 24 || !request.body.empty() || m[0] != 0 || m[1] > kResetMany) return bad_request();
  const std::uint8_t op = m[1];
  // Big-endian bytes 2-3: a 1-based id for single operations, a bitmask of ids for the
  // many-operations.
  const std::uint16_t field = static_cast<std::uint16_t>((m[2] << 8) | m[3]);
  const auto zero_from = [&](std::size_t at) { return all_zero(ByteView(m).subspan(at)); };

  // Decode and check the request before anything changes.
  std::vector<std::size_t> ids;
  std::vector<Change> changes;
  bool valid = true;
  if (op == kList) {
    valid = zero_from(2);
  } else if (op <= kReset) {
    // Field 0 wraps id to a huge value, but the field >= 1 test rejects it first; field 3 names id
    // 2. Set carries its value in byte 4, so zeros start at 5.
    const std::size_t id = field - 1u;
    valid = field >= 1 && id < count && zero_from(op == kSet ? 5 : 4);
    if (valid) ids.push_back(id);
    if (valid && op == kSet) {
      valid = fits(id, m[4]);
      changes.push_back({id, m[4]});
    }
  } else {
    // A nonzero mask using only covered ids; with count 13 the field must stay below 8192.
    valid = field != 0 && field < (1u << count);
    for (std::size_t id = 0; valid && id < count; ++id) {
      if ((field >> id) & 1) ids.push_back(id);
    }
    if (valid && op == kSetMany) {
      // Bytes 4-5 are the boolean values: only requested booleans may be set, and the four bits
      // above them must be clear.
      const std::uint16_t trues = static_cast<std::uint16_t>((m[4] << 8) | m[5]);
      valid = (trues & ~field & 0x0FFF) == 0 && (trues >> 12) == 0;
      // Bytes 6, 7 and 8 carry the layout, bookmark bar and font size values.
      const std::array<std::uint8_t, 3> others = {m[6], m[7], m[8]};
      for (const auto id : ids) {
        const std::uint8_t value =
            id < kLayout ? static_cast<std::uint8_t>((trues >> id) & 1) : others[id - kLayout];
        valid = valid && fits(id, value);
        changes.push_back({id, value});
      }
      // Bytes of settings outside the request stay zero.
      for (std::size_t id = kLayout; id < kSettingCount; ++id) {
        if (!((field >> id) & 1) && others[id - kLayout] != 0) valid = false;
      }
      valid = valid && zero_from(typed ? 9 : 6);
    } else {
      valid = valid && zero_from(4);
    }
  }
  if (!valid) return bad_request();

  // Every requested id is checked before any is written, so a refused request changes nothing; the
  // first failing id decides between Unsupported and Refused.
  if (op == kSet || op == kSetMany || op == kReset || op == kResetMany) {
    for (const auto id : ids) {
      if (s.unavailable[id]) return fail(failure::Unsupported);
      if (s.locked[id]) return fail(failure::Refused);
    }
    // A set first restores defaults, then writes the new values over them.
    for (const auto id : ids) s.values[id] = s.defaults[id];
    if (op == kSet || op == kSetMany) {
      for (const auto& change : changes) s.values[change.id] = change.value;
    }
  }

  Writer out;
  if (op == kList) {
    out.u8(0).u8(0).zeros(22);
    Writer body;
    for (std::size_t id = 0; id < count; ++id) {
      if (typed) {
        // Typed entries take 8 bytes (id, type, availability, modifiability, shown value,
        // padding); plain entries take 4 and show the raw value.
        body.u16(id + 1).u8(value_type(id)).u8(s.unavailable[id] ? 0 : 1).u8(modifiable(s, id) ? 1 : 0);
        body.u8(shown(s, id)).zeros(2);
      } else {
        body.u16(id + 1).u8(s.values[id]).u8(modifiable(s, id) ? 1 : 0);
      }
    }
    return answer(out.take(), body.take());
  }
  if (op <= kReset) {
    const std::size_t id = ids.front();
    // 1+1+2+1+1+2+16 bytes make the 24-byte answer.
    out.u8(0).u8(op).u16(id + 1).u8(shown(s, id)).u8(modifiable(s, id) ? 1 : 0);
    if (typed && id >= kLayout) {
      out.u8(value_type(id)).u8(s.unavailable[id] ? 0 : 1);
    } else {
      out.zeros(2);
    }
    out.zeros(16);
    return answer(out.take());
  }
  // values marks requested booleans that are nonzero; user marks requested settings that are
  // modifiable.
  std::uint16_t values = 0;
  std::uint16_t user = 0;
  for (const auto id : ids) {
    if (id < kLayout && s.values[id] != 0) values = static_cast<std::uint16_t>(values | (1u << id));
    if (modifiable(s, id)) user = static_cast<std::uint16_t>(user | (1u << id));
  }
  const std::uint16_t available_booleans = field & 0x0FFF;
  out.u8(0).u8(op).u16(field).u16(values).u16(user);
  const auto pair = [&](std::size_t id) {
    if ((field >> id) & 1) {
      out.u8(shown(s, id)).u8(s.unavailable[id] ? 0 : 1);
    } else {
      out.zeros(2);
    }
  };
  // Each tail is 16 bytes, after the 8-byte head, keeping the answer at 24.
  if (schema == 3) {
    pair(kLayout);
    out.u16(available_booleans).zeros(12);
  } else if (schema == 4) {
    pair(kLayout);
    pair(kBookmarkBar);
    pair(kFontSize);
    out.u16(available_booleans).zeros(8);
  } else {
    out.zeros(16);
  }
  return answer(out.take());
}

}  // namespace tovrin_mcp::dev_peer::model::ops
