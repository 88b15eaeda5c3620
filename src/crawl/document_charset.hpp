#pragma once

// Moving a crawled document between bytes and text. Only UTF-8 and the Latin
// family (windows-1252 and the labels read as it) are known: decoding reads
// any other charset as UTF-8, encoding refuses it.

#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::crawl {

// The label after the first "charset=" of the lower-cased text (a content
// type, or the start of a document), past any quotes: the run of ASCII
// letters, digits, "-" and "_" there, possibly empty. Nothing without
// "charset=".
[[nodiscard]] std::optional<std::string> charset(std::string_view text);

// "ascii", "latin1", "cp1252", "latin-1", "us-ascii", "iso8859-1",
// "iso-8859-1" or "windows-1252", exactly.
[[nodiscard]] bool latin_family(std::string_view label);

// The body as text. The charset comes from the content type, else from the
// first 2048 bytes of the body, else UTF-8. Under a Latin-family label or
// "iso-8859-15" a body that is not valid UTF-8 is read byte by byte through
// the windows-1252 table; otherwise the body is read as UTF-8 with each
// ill-formed part replaced by U+FFFD. Never fails.
[[nodiscard]] std::string decode_document(std::string_view body, std::string_view content_type);

// The bytes of a text in its charset (found the same way, from the first
// 2048 characters of the text), or nothing when the charset is neither UTF-8
// nor in the Latin family, or a character has no byte in windows-1252.
[[nodiscard]] std::optional<std::string> encode_document(std::string_view text, std::string_view content_type);

}  // namespace tovrin_mcp::crawl
