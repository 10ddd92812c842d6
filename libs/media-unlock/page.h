// The page operations the checks share: fetch a page as text, read a trace page's "loc=" line, pick
// the quoted value of a key out of a page, and the phrase test of the status parsers.
//
// No page is parsed as JSON or HTML: all reading is plain scanning of the text. An absent result
// only means that the fact is not available (the caller decides what that means for its check);
// the empty text is a value and is never confused with absence. Nothing here logs or keeps an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/media-unlock/check-client.h"
#include "libs/runtime/task-type.h"

namespace tolvane::media_unlock {

// One GET with nothing added, its body as text whatever the status; absent when no answer came or
// its body could not be read.
[[nodiscard]] runtime::Task<std::optional<std::string>> fetch_page_text(CheckClient& client, std::string url);

// The rest of the first line that begins with "loc=" (case-sensitive, from the first column), as it
// stands; lines end at LF with one CR before it dropped. Absent when the fetch failed or no line
// begins so.
[[nodiscard]] runtime::Task<std::optional<std::string>> fetch_trace_region(CheckClient& client, std::string url);
// The scan of a trace page's text.
[[nodiscard]] std::optional<std::string> trace_region(std::string_view text);

// The text between the quotes after the first `"key"`, the next colon and optional white space;
// escapes are not interpreted. Absent when any step finds nothing.
[[nodiscard]] std::optional<std::string_view> extract_quoted_value(std::string_view text, std::string_view key);

// The text after the first `marker` (which ends with its opening quote) up to the next double
// quote, as it stands; absent when the marker or the closing quote is missing.
[[nodiscard]] std::optional<std::string_view> value_after_marker(std::string_view text, std::string_view marker);

// Whether `phrase` occurs in `text`, exact and case-sensitive (the empty phrase always does).
[[nodiscard]] bool text_contains(std::string_view text, std::string_view phrase);

}  // namespace tolvane::media_unlock
