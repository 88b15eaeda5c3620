/*
 * Checks emulate options into an Emulation value and turns each group of settings into the CDP
 * commands that apply it. emulate_change starts from a copy of the stored settings, replaces only
 * the fields named in the options, and records which groups must be resent. key_commands then
 * builds a group's commands from the whole new settings, so an applied group always carries all of
 * its fields, not only the changed one. number() is the shared reader of optional finite numbers,
 * also used by the compare and events code.
 */
#include "visual/emulation.hpp"

#include <cmath>

namespace tovrin_mcp::visual {

using Json = nlohmann::json;

namespace {

// Both media features are taken from the full settings, so changing one keeps the other in effect.
// When neither is set, the feature list is empty.
Json media_params(const Emulation& emulation) {
  Json features = Json::array();
  if (emulation.color_scheme) {
    features.push_back(Json{{"name", "prefers-color-scheme"}, {"value", *emulation.color_scheme}});
  }
  if (emulation.reduced_motion) {
    features.push_back(Json{{"name", "prefers-reduced-motion"}, {"value", *emulation.reduced_motion}});
  }
  return Json{{"media", ""}, {"features", std::move(features)}};
}

// Sent when network emulation is unset: not offline, no added latency, and -1 for both
// throughputs, which CDP reads as no throttling.
Json default_network() {
  return Json{{"offline", false}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}};
}

// Null clears the field by returning an empty optional. Any other value, including a string in
// another case such as "Dark", is an error carrying `message`.
std::expected<std::optional<std::string>, std::string> one_of(const Json& value, std::string_view first,
                                                              std::string_view second, const char* message) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == first || text == second) return std::optional<std::string>{text};
  }
  return std::unexpected(std::string(message));
}

// Width and height are required, and a missing deviceScaleFactor becomes 0. The range test runs on
// the raw doubles before rounding, so 0.6 is refused while 1280.4 passes and is sent as 1280.
// "mobile" is true only for a JSON true; any other value, a string included, counts as false.
std::expected<std::optional<Json>, std::string> viewport_of(const Json& value) {
  if (value.is_null()) return std::optional<Json>{};
  if (!value.is_object()) return std::unexpected(std::string("viewport must be an object or null"));
  const auto width = number(value, "width");
  if (!width) return std::unexpected(width.error());
  if (!*width) return std::unexpected(std::string("viewport.width is required"));
  const auto height = number(value, "height");
  if (!height) return std::unexpected(height.error());
  if (!*height) return std::unexpected(std::string("viewport.height is required"));
  const auto scale = number(value, "deviceScaleFactor");
  if (!scale) return std::unexpected(scale.error());
  const double w = **width;
  const double h = **height;
  const double s = scale->value_or(0.0);
  if (!(w >= 1 && w <= 10000 && h >= 1 && h <= 10000 && s >= 0 && s <= 8)) {
    return std::unexpected(std::string("viewport needs width/height 1..10000 and deviceScaleFactor 0..8"));
  }
  const auto mobile = value.find("mobile");
  const bool is_mobile = mobile != value.end() && mobile->is_boolean() && mobile->get<bool>();
  return std::optional<Json>{Json{{"width", static_cast<std::uint64_t>(std::round(w))},
                                  {"height", static_cast<std::uint64_t>(std::round(h))},
                                  {"deviceScaleFactor", s},
                                  {"mobile", is_mobile}}};
}

// Missing fields fall back to neutral values, and a negative latency is clamped to 0. Each
// throughput is scaled by 1024 × 0.125: for example 800 becomes 800 × 1024 × 0.125 = 102400.
std::expected<std::optional<Json>, std::string> network_of(const Json& value) {
  if (value.is_null()) return std::optional<Json>{};
  if (!value.is_object()) return std::unexpected(std::string("network must be an object or null"));
  const auto offline = value.find("offline");
  const bool is_offline = offline != value.end() && offline->is_boolean() && offline->get<bool>();
  const auto latency = number(value, "latencyMs");
  if (!latency) return std::unexpected(latency.error());
  const auto down = number(value, "downloadKbps");
  if (!down) return std::unexpected(down.error());
  const auto up = number(value, "uploadKbps");
  if (!up) return std::unexpected(up.error());
  return std::optional<Json>{Json{{"offline", is_offline},
                                  {"latency", latency->has_value() ? std::max(**latency, 0.0) : 0.0},
                                  {"downloadThroughput", down->has_value() ? **down * 1024 * 0.125 : -1.0},
                                  {"uploadThroughput", up->has_value() ? **up * 1024 * 0.125 : -1.0}}};
}

// An empty array is accepted and stored as a set but empty list, which sends no patterns. Null
// instead unsets the field.
std::expected<std::optional<std::vector<std::string>>, std::string> block_urls_of(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>{};
  if (!value.is_array()) return std::unexpected(std::string("blockUrls must be an array or null"));
  std::vector<std::string> urls;
  urls.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string("blockUrls must contain non-empty strings"));
    }
    urls.push_back(entry.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(urls)};
}

}  // namespace

// A holder that is not an object is treated like an absent key, so callers can pass options of any
// type and get their defaults.
std::expected<std::optional<double>, std::string> number(const Json& object, const std::string& key) {
  if (!object.is_object()) return std::optional<double>{};
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<double>{};
  if (!found->is_number()) return std::unexpected(key + " must be a number");
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::unexpected(key + " must be a finite number");
  return std::optional<double>{value};
}

std::vector<CdpCommand> key_commands(EmulationKey key, const Emulation& emulation) {
  std::vector<CdpCommand> out;
  switch (key) {
    case EmulationKey::Media:
      out.push_back({"Emulation.setEmulatedMedia", media_params(emulation)});
      break;
    case EmulationKey::Viewport:
      if (emulation.viewport) {
        out.push_back({"Emulation.setDeviceMetricsOverride", *emulation.viewport});
      } else {
        out.push_back({"Emulation.clearDeviceMetricsOverride", Json::object()});
      }
      break;
    case EmulationKey::CpuThrottle:
      // An unset throttle sends rate 1, which undoes an earlier slowdown.
      out.push_back({"Emulation.setCPUThrottlingRate", Json{{"rate", emulation.cpu_throttle.value_or(1.0)}}});
      break;
    case EmulationKey::Network:
      // Each of the two network groups sends Network.enable ahead of its own command, so neither
      // relies on the other having run.
      out.push_back({"Network.enable", Json::object()});
      out.push_back(
          {"Network.emulateNetworkConditions", emulation.network ? *emulation.network : default_network()});
      break;
    case EmulationKey::BlockUrls: {
      Json patterns = Json::array();
      if (emulation.block_urls) {
        for (const auto& url : *emulation.block_urls)
          patterns.push_back(Json{{"urlPattern", url}, {"block", true}});
      }
      out.push_back({"Network.enable", Json::object()});
      out.push_back({"Network.setBlockedURLs", Json{{"urlPatterns", std::move(patterns)}}});
      break;
    }
  }
  return out;
}

// Carries the same patterns as a plain "urls" list, the form that key_commands does not send.
CdpCommand block_urls_retry(const Emulation& emulation) {
  Json urls = Json::array();
  if (emulation.block_urls) {
    for (const auto& url : *emulation.block_urls) urls.push_back(url);
  }
  return {"Network.setBlockedURLs", Json{{"urls", std::move(urls)}}};
}

// A null pointer gives an empty object, as do settings with nothing set. Only fields that are set
// appear.
Json emulation_json(const Emulation* emulation) {
  Json out = Json::object();
  if (emulation == nullptr) return out;
  if (emulation->color_scheme) out["colorScheme"] = *emulation->color_scheme;
  if (emulation->reduced_motion) out["reducedMotion"] = *emulation->reduced_motion;
  if (emulation->viewport) out["viewport"] = *emulation->viewport;
  if (emulation->cpu_throttle) out["cpuThrottle"] = *emulation->cpu_throttle;
  if (emulation->network) out["network"] = *emulation->network;
  if (emulation->block_urls) out["blockUrls"] = *emulation->block_urls;
  return out;
}

std::expected<EmulateChange, std::string> emulate_change(const Emulation& stored, const Json& options) {
  // The change starts as a copy of the stored settings. Fields the options omit keep their stored
  // values, and an error anywhere leaves `stored` untouched.
  EmulateChange change{stored, {}};
  // Null options reset every field and request all five groups in their full-application order.
  if (options.is_null()) {
    change.settings = Emulation{};
    change.keys.assign(std::begin(kAllEmulationKeys), std::end(kAllEmulationKeys));
    return change;
  }
  if (!options.is_object()) return std::unexpected(std::string("emulate options must be an object or null"));
  // A JSON object iterates its keys in byte-wise ascending order.
  for (const auto& [key, value] : options.items()) {
    if (key == "blockUrls") {
      auto urls = block_urls_of(value);
      if (!urls) return std::unexpected(urls.error());
      change.settings.block_urls = std::move(*urls);
      change.keys.push_back(EmulationKey::BlockUrls);
    } else if (key == "colorScheme") {
      auto scheme = one_of(value, "light", "dark", "colorScheme must be 'dark', 'light' or null");
      if (!scheme) return std::unexpected(scheme.error());
      change.settings.color_scheme = std::move(*scheme);
      change.keys.push_back(EmulationKey::Media);
    } else if (key == "cpuThrottle") {
      if (value.is_null()) {
        change.settings.cpu_throttle.reset();
      } else {
        if (!value.is_number()) return std::unexpected(std::string("cpuThrottle must be a number or null"));
        const double rate = value.get<double>();
        // The negated test also refuses NaN. A rate of 1 means no slowdown.
        if (!(rate >= 1 && rate <= 100)) return std::unexpected(std::string("cpuThrottle must be 1..100"));
        change.settings.cpu_throttle = rate;
      }
      change.keys.push_back(EmulationKey::CpuThrottle);
    } else if (key == "network") {
      auto network = network_of(value);
      if (!network) return std::unexpected(network.error());
      change.settings.network = std::move(*network);
      change.keys.push_back(EmulationKey::Network);
    } else if (key == "reducedMotion") {
      auto motion =
          one_of(value, "reduce", "no-preference", "reducedMotion must be 'reduce', 'no-preference' or null");
      if (!motion) return std::unexpected(motion.error());
      change.settings.reduced_motion = std::move(*motion);
      change.keys.push_back(EmulationKey::Media);
    } else if (key == "viewport") {
      auto viewport = viewport_of(value);
      if (!viewport) return std::unexpected(viewport.error());
      change.settings.viewport = std::move(*viewport);
      change.keys.push_back(EmulationKey::Viewport);
    } else {
      // Any unknown key fails the whole change, even when earlier keys were already accepted.
      return std::unexpected("unknown emulate option: " + key);
    }
  }
  return change;
}

}  // namespace tovrin_mcp::visual
