// Shared pieces of the record readers and writers: reading a field by its C++ type, writing it back,
// and telling listed keys from unlisted ones.
//
// A field's type picks its JSON form and the form name of its errors: bool "a boolean", text "a string",
// lists "a sequence", integers "u8" "u16" "u32" "u64" "i32" "i64"; `std::optional` takes JSON null as
// absent. Nested records add their own `read_field`/`write_field` overloads beside them.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "libs/json/cursor.h"
#include "core-controller/records/json-out.h"
#include "core-controller/records/json-value.h"

namespace tolvane::core_controller {

// ---- reading -----------------------------------------------------------------------------------

inline void read_field(json::Cursor& c, bool& v) { v = c.read_bool("a boolean"); }
inline void read_field(json::Cursor& c, std::string& v) { c.read_string(v, "a string"); }
inline void read_field(json::Cursor& c, std::uint8_t& v) { v = static_cast<std::uint8_t>(c.read_unsigned("u8", 0xFF)); }
inline void read_field(json::Cursor& c, std::uint16_t& v) {
  v = static_cast<std::uint16_t>(c.read_unsigned("u16", 0xFFFF));
}
inline void read_field(json::Cursor& c, std::uint32_t& v) {
  v = static_cast<std::uint32_t>(c.read_unsigned("u32", 0xFFFFFFFFu));
}
inline void read_field(json::Cursor& c, std::uint64_t& v) {
  v = c.read_unsigned("u64", std::numeric_limits<std::uint64_t>::max());
}
inline void read_field(json::Cursor& c, std::int32_t& v) {
  v = static_cast<std::int32_t>(
      c.read_signed("i32", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
inline void read_field(json::Cursor& c, std::int64_t& v) {
  v = c.read_signed("i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}
template <class Tr>
void read_field(json::Cursor& c, OpenEnum<Tr>& v) {
  v = read_open_enum<OpenEnum<Tr>>(c);
}
inline void read_field(json::Cursor& c, LogLevel& v) { v = read_log_level(c); }
inline void read_field(json::Cursor& c, ClashMode& v) { v = read_clash_mode(c); }
inline void read_field(json::Cursor& c, FindProcessMode& v) { v = read_find_process_mode(c); }

template <class T>
void read_field(json::Cursor& c, std::vector<T>& v) {
  c.begin_array("a sequence");
  v.clear();
  while (c.next_element()) {
    T item{};
    read_field(c, item);
    v.push_back(std::move(item));
  }
  c.end_array();
}

template <class T>
void read_field(json::Cursor& c, std::optional<T>& v) {
  if (c.take_null()) {
    v.reset();
    return;
  }
  T item{};
  read_field(c, item);
  v = std::move(item);
}

// Stores the value of an unlisted key. The key is copied first: it may point into the cursor's
// scratch buffer, which reading the value reuses.
inline void store_other(json::Cursor& c, OtherFields& other, std::string_view key) {
  std::string k(key);
  JsonValue v = c.read_value();
  other.insert_or_assign(std::move(k), std::move(v));
}

// The listed keys of one record object and which of them were seen. `match` returns the field's index,
// or -1 for an unlisted key; a listed key met twice fails with the duplicate-field error.
template <std::size_t N>
class FieldMatcher {
 public:
  explicit constexpr FieldMatcher(const std::string_view (&keys)[N]) : keys_(keys) {}

  [[nodiscard]] int match(json::Cursor& c, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view k = keys_[i];
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) {
        if (seen_[i]) c.fail_duplicate(k);
        seen_[i] = true;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  const std::string_view (&keys_)[N];
  std::bitset<N> seen_;
};

// Walks the members of the object the cursor has entered: a listed key calls `on_field(index)`, which
// reads its value; the value of any other key is kept in `other` for writing back, or skipped where
// the record keeps none.
template <std::size_t N, class F>
void read_members(json::Cursor& c, const std::string_view (&keys)[N], OtherFields& other, F&& on_field) {
  FieldMatcher matcher(keys);
  std::string_view key;
  while (c.next_key(key)) {
    const int index = matcher.match(c, key);
    if (index < 0)
      store_other(c, other, key);
    else
      on_field(static_cast<std::size_t>(index));
  }
}
template <std::size_t N, class F>
void read_members(json::Cursor& c, const std::string_view (&keys)[N], F&& on_field) {
  FieldMatcher matcher(keys);
  std::string_view key;
  while (c.next_key(key)) {
    const int index = matcher.match(c, key);
    if (index < 0)
      c.skip_value();
    else
      on_field(static_cast<std::size_t>(index));
  }
}

// ---- writing -----------------------------------------------------------------------------------

inline void write_field(std::string& o, bool v) { json_out::boolean(o, v); }
inline void write_field(std::string& o, const std::string& v) { json_out::string(o, v); }
inline void write_field(std::string& o, std::uint8_t v) { json_out::unsigned_int(o, v); }
inline void write_field(std::string& o, std::uint16_t v) { json_out::unsigned_int(o, v); }
inline void write_field(std::string& o, std::uint32_t v) { json_out::unsigned_int(o, v); }
inline void write_field(std::string& o, std::uint64_t v) { json_out::unsigned_int(o, v); }
inline void write_field(std::string& o, std::int32_t v) { json_out::signed_int(o, v); }
inline void write_field(std::string& o, std::int64_t v) { json_out::signed_int(o, v); }
template <class Tr>
void write_field(std::string& o, const OpenEnum<Tr>& v) {
  json_out::string(o, v.text());
}
inline void write_field(std::string& o, LogLevel v) { json_out::string(o, log_level_text(v)); }
inline void write_field(std::string& o, ClashMode v) { json_out::string(o, clash_mode_text(v)); }
inline void write_field(std::string& o, FindProcessMode v) { json_out::string(o, find_process_mode_text(v)); }

template <class T>
void write_field(std::string& o, const std::vector<T>& v) {
  o.push_back('[');
  bool first = true;
  for (const auto& item : v) {
    if (!first) o.push_back(',');
    first = false;
    write_field(o, item);
  }
  o.push_back(']');
}

// An absent optional is written as null; records that leave absent fields out check before the key.
template <class T>
void write_field(std::string& o, const std::optional<T>& v) {
  if (v)
    write_field(o, *v);
  else
    o += "null";
}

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
