// Compact JSON output for the controller records' written forms.
//
// Records are written by hand, key by key, into one growing buffer through the project's one JSON
// writer (libs/json/writer.h): no white space, texts with the standard JSON escapes (quote, backslash
// and control characters; everything else, non-ASCII included, as it is). Generic values of unlisted
// keys come out as read: integers exact, other numbers in their shortest floating-point form, nested
// objects in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/json-value.h"
#include "libs/json/writer.h"

namespace tolvane::core_controller::json_out {

inline void string(std::string& out, std::string_view text) { json::append_quoted(out, text); }
inline void value(std::string& out, const JsonValue& v) { json::append_json(out, v); }

inline void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void unsigned_int(std::string& out, std::uint64_t v) { json::append_integer(out, v); }
inline void signed_int(std::string& out, std::int64_t v) { json::append_integer(out, v); }

// `"key":`, preceded by a comma unless it opens the object. Keys are written escaped like texts.
inline void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out.push_back(',');
  string(out, k);
  out.push_back(':');
}
// A key known to need no escaping, given with its quotes and colon: `"port":`.
inline void raw_key(std::string& out, std::string_view quoted_with_colon, bool first = false) {
  if (!first) out.push_back(',');
  out += quoted_with_colon;
}

void string_list(std::string& out, const std::vector<std::string>& items);

// The unlisted keys of a record, as further members of the object being written.
void other_fields(std::string& out, const OtherFields& fields, bool first = false);

}  // namespace tolvane::core_controller::json_out
