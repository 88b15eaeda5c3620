#include "crawl/document_charset.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "domain/utf8.hpp"

namespace tovrin_mcp::crawl {
namespace {

// The code points of bytes 0x80..0x9F in windows-1252 (the WHATWG index);
// the five bytes the index leaves unassigned stand for the C1 controls of the
// same value.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The UTF-8 form of every byte's character, for decoding.
struct Utf8Form {
  std::uint8_t length;
  char bytes[3];
};

constexpr std::array<Utf8Form, 256> make_utf8_forms() {
  std::array<Utf8Form, 256> forms{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    const char32_t code = byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80] : byte;
    Utf8Form& form = forms[byte];
    if (code < 0x80) {
      form = {1, {static_cast<char>(code), 0, 0}};
    } else if (code < 0x800) {
      form = {2, {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F)), 0}};
    } else {
      form = {3,
              {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
               static_cast<char>(0x80 | (code & 0x3F))}};
    }
  }
  return forms;
}

constexpr std::array<Utf8Form, 256> kUtf8Forms = make_utf8_forms();

constexpr std::size_t kSniffLength = 2048;

std::string label_for(std::string_view content_type, std::string_view sniff) {
  if (auto label = charset(content_type)) return std::move(*label);
  if (auto label = charset(sniff)) return std::move(*label);
  return "utf-8";
}

std::string windows_1252_to_utf8(std::string_view body) {
  // The exact size first, then one write per byte into the sized text.
  std::size_t size = 0;
  for (char c : body) size += kUtf8Forms[static_cast<unsigned char>(c)].length;
  std::string out;
  // Every character is written as three bytes and the write moves on by its
  // length, so the text is sized two bytes over and cut back.
  out.resize_and_overwrite(size + 2, [&](char* write, std::size_t) {
    for (char c : body) {
      const Utf8Form& form = kUtf8Forms[static_cast<unsigned char>(c)];
      std::memcpy(write, form.bytes, 3);
      write += form.length;
    }
    return size;
  });
  return out;
}

// The byte of a character in windows-1252, or nothing.
std::optional<char> latin_byte(char32_t code) {
  if (code <= 0xFF) return static_cast<char>(code);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == code) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> charset(std::string_view text) {
  static constexpr std::string_view kKey = "charset=";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t at = 0;
  for (; at + kKey.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < kKey.size() && lower(text[at + k]) == kKey[k]) ++k;
    if (k == kKey.size()) break;
  }
  if (at + kKey.size() > text.size()) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < text.size() && (text[i] == '\'' || text[i] == '"')) ++i;
  std::string label;
  for (; i < text.size(); ++i) {
    const char c = lower(text[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) break;
    label.push_back(c);
  }
  return label;
}

bool latin_family(std::string_view label) {
  static constexpr std::array<std::string_view, 8> kLatin = {"ascii",     "latin1",     "cp1252",
                                                             "latin-1",   "us-ascii",   "iso8859-1",
                                                             "iso-8859-1", "windows-1252"};
  for (std::string_view member : kLatin) {
    if (member == label) return true;
  }
  return false;
}

std::string decode_document(std::string_view body, std::string_view content_type) {
  // Only ASCII decides the label, so the raw first bytes serve as the sniff
  // text as well as their UTF-8 reading would.
  const std::string label = label_for(content_type, body.substr(0, kSniffLength));
  const bool valid = domain::valid_utf8(body);
  if (latin_family(label) || label == "iso-8859-15") {
    if (valid) return std::string(body);
    return windows_1252_to_utf8(body);
  }
  if (valid) return std::string(body);
  return domain::utf8_decode_replacing(body);
}

std::optional<std::string> encode_document(std::string_view text, std::string_view content_type) {
  std::size_t sniff = 0;
  for (std::size_t characters = 0; sniff < text.size() && characters < kSniffLength; ++characters) {
    ++sniff;
    while (sniff < text.size() && (static_cast<unsigned char>(text[sniff]) & 0xC0) == 0x80) ++sniff;
  }
  const std::string label = label_for(content_type, text.substr(0, sniff));
  if (latin_family(label)) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      if (lead < 0x80) {
        out.push_back(static_cast<char>(lead));
        ++i;
        continue;
      }
      const std::size_t length = domain::utf8_sequence_length(text.substr(i));
      if (length == 0) return std::nullopt;
      char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      const auto byte = latin_byte(code);
      if (!byte) return std::nullopt;
      out.push_back(*byte);
      i += length;
    }
    return out;
  }
  if (label == "utf-8" || label == "utf8") return std::string(text);
  return std::nullopt;
}

}  // namespace tovrin_mcp::crawl
