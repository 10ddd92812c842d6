// The controller records' own field rules beside the generic ones of libs/json/record.h: the
// controller's enums, and members written one by one after the first.
//
// A field's type picks its JSON form and the form name of its errors: bool "a boolean", text "a string",
// lists "a sequence", integers "u8" "u16" "u32" "u64" "i32" "i64"; `std::optional` takes JSON null as
// absent. Nested records add their own `read_field`/`write_field` overloads beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-out.h"
#include "core-controller/records/json-value.h"
#include "libs/json/cursor.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// The per-type rules of the one record codec (libs/json/record.h): bool, text, integers, lists,
// optionals, described records, the listed keys of an object and its unlisted ones.
using json::FieldMatcher;
using json::read_field;
using json::read_members;
using json::store_other;
using json::write_field;

// ---- reading -----------------------------------------------------------------------------------

template <class Tr>
void read_field(json::Cursor& c, OpenEnum<Tr>& v) {
  v = read_open_enum<OpenEnum<Tr>>(c);
}
inline void read_field(json::Cursor& c, LogLevel& v) { v = read_log_level(c); }
inline void read_field(json::Cursor& c, ClashMode& v) { v = read_clash_mode(c); }
inline void read_field(json::Cursor& c, FindProcessMode& v) { v = read_find_process_mode(c); }

// ---- writing -----------------------------------------------------------------------------------

template <class Tr>
void write_field(std::string& o, const OpenEnum<Tr>& v) {
  json_out::string(o, v.text());
}
inline void write_field(std::string& o, LogLevel v) { json_out::string(o, log_level_text(v)); }
inline void write_field(std::string& o, ClashMode v) { json_out::string(o, clash_mode_text(v)); }
inline void write_field(std::string& o, FindProcessMode v) { json_out::string(o, find_process_mode_text(v)); }

// A member after the first: `,"key":value`, the key given with its quotes and colon. An absent
// optional is left out entirely, key and all.
template <class T>
void write_member(std::string& o, std::string_view quoted_key, const T& v) {
  o.push_back(',');
  o += quoted_key;
  write_field(o, v);
}
template <class T>
void write_member(std::string& o, std::string_view quoted_key, const std::optional<T>& v) {
  if (v) write_member(o, quoted_key, *v);
}

}  // namespace tolvane::core_controller
