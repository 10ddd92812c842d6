// Web text decoding: a reply body and the charset its Content-Type names, turned into UTF-8 the way
// browsers do it (the WHATWG Encoding Standard's "decode").
//
// A byte-order mark at the start decides the encoding and is dropped; otherwise the label picks it
// through the standard's label table, and a label the table does not know means UTF-8. Malformed
// bytes become U+FFFD, so decoding never fails. UTF-8 is decoded here; the legacy single- and
// multi-byte encodings go through ICU's converters, chosen by the table's encoding name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::encoding {

// The standard's name of the encoding a label stands for ("latin1" → "windows-1252"), after
// trimming ASCII white space and ignoring ASCII case; none for a label the table does not have.
[[nodiscard]] std::optional<std::string_view> web_encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value ("text/html; charset=ISO-8859-1" → "ISO-8859-1"),
// unquoted; none when the value names none.
[[nodiscard]] std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` as UTF-8 text, decoded by the encoding `label` names (UTF-8 when it names none).
[[nodiscard]] std::string web_decode(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace tolvane::encoding
