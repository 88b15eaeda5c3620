// Extensions and profiles: the extension list (0x820), developer mode
// (0x821 read, 0x822 change), enabling and disabling one extension (0x823),
// installing a packed one (0x824) or loading an unpacked one (0x825), and
// the profile list (0x830).

#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

constexpr std::size_t kMaxExtensions = 512;
constexpr std::size_t kMaxProfiles = 256;
constexpr std::uint8_t kEnabled = 0;
constexpr std::uint8_t kDisabled = 1;

bool is_extension_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool list_request(const Request& request) {
  const Bytes& m = request.metadata;
  return m.size() == 24 && request.body.empty() && m[0] == 0 && m[1] == 1 && all_zero(ByteView(m).subspan(2));
}

Reply flag_answer(bool value) {
  Writer out;
  out.u8(value ? 1 : 0).zeros(23);
  return answer(out.take());
}

}  // namespace

Reply extensions_list(State& state, const Request& request) {
  if (!list_request(request)) return bad_request();
  Writer body;
  std::size_t count = 0;
  for (const auto& [id, extension] : state.extensions) {
    if (count == kMaxExtensions) break;
    body.text(id).u8(extension.state + 1).u8(extension.user_modifiable ? 1 : 0).zeros(6);
    ++count;
  }
  Writer out;
  out.u8(0).u8(1).u16(count).u32(count * 40).zeros(16);
  return answer(out.take(), body.take());
}

Reply developer_mode(State& state, const Request& request) {
  const Bytes& m = request.metadata;
  const bool set = request.operation == domain::op::DeveloperModeSet;
  if (m.size() != 24 || !request.body.empty() || !all_zero(ByteView(m).subspan(1)) ||
      (set ? m[0] > 1 : m[0] != 0)) {
    return bad_request();
  }
  if (set) state.developer_mode = m[0] == 1;
  return flag_answer(state.developer_mode);
}

Reply extension_state(State& state, const Request& request) {
  const Bytes& m = request.metadata;
  const std::string id(request.body.begin(), request.body.end());
  if (m.size() != 24 || m[0] > 1 || !all_zero(ByteView(m).subspan(1)) || !is_extension_id(id))
    return bad_request();
  const auto it = state.extensions.find(id);
  if (it == state.extensions.end()) return fail(failure::Refused);
  Extension& extension = it->second;
  // Only the user's own switch moves: blocked extensions stay as they are.
  if (!extension.user_modifiable || extension.state > kDisabled) return fail(failure::Refused);
  extension.state = m[0] == 1 ? kEnabled : kDisabled;
  Writer out;
  out.zeros(24);
  return answer(out.take());
}

Reply extension_install(State& state, const Request& request) {
  const Bytes& m = request.metadata;
  const std::uint8_t kind = request.operation == domain::op::InstallPacked ? 1 : 2;
  const bool packed = kind == 1;
  if (m.size() != 24 || m[0] != kind || m[1] != (packed ? 1 : 0) || m[2] != 1 || m[3] != 0 ||
      !all_zero(ByteView(m).subspan(6))) {
    return bad_request();
  }
  const std::size_t path_length = static_cast<std::size_t>((m[4] << 8) | m[5]);
  Reader body(request.body);
  const std::string path = body.text(path_length);
  const std::string digest = packed ? body.text(64) : std::string();
  const std::string id = body.text(32);
  const bool digest_ok = !packed || std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!body.done() || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
      !digest_ok || !is_extension_id(id)) {
    return bad_request();
  }
  auto [it, inserted] = state.extensions.try_emplace(id, Extension{});
  const bool changed = inserted || it->second.state != kEnabled;
  if (!inserted && !it->second.user_modifiable) return fail(failure::Refused);
  it->second.state = kEnabled;
  Writer out;
  out.text(id).u8(it->second.state + 1).u8(kind).u8(0).u8(changed ? 1 : 0).zeros(4);
  return answer(out.take());
}

Reply profiles_list(State& state, const Request& request) {
  if (!list_request(request)) return bad_request();
  Writer body;
  std::size_t count = 0;
  for (const auto& profile : state.profiles) {
    if (count == kMaxProfiles) break;
    body.bytes(profile.id).u8(profile.loaded ? 1 : 0).u8(profile.bound ? 1 : 0).zeros(2);
    ++count;
  }
  Writer out;
  out.u8(0).u8(1).u16(count).u32(count * 20).zeros(16);
  return answer(out.take(), body.take());
}

}  // namespace tovrin_mcp::dev_peer::model::ops
