// Records coded from the list of their members: one generic reader and writer over the JSON cursor.
//
// A record lists its members once, with Boost.Describe (`BOOST_DESCRIBE_STRUCT(T, (), (a, b))` after
// the struct), and says how it is spelled with a `record_form(const T*)` found by argument lookup:
// the form name of its errors ("struct TunConfig"), the key style read and the one written (a member
// `dns_hijack` is "dns-hijack" in kebab style, "dnsHijack" in camel style), the keys that follow no
// style, how an absent optional is written and where unlisted keys go. The reader then matches keys
// straight from the text (a listed key met twice is the "duplicate field" error, anything else keeps
// its value in the record's others or is skipped), and the writer emits members in declaration order,
// so no field list is kept beside the struct by hand.
//
// A member's type picks its JSON form and the name its errors use: bool "a boolean", text "a string",
// lists "a sequence", integers "u8" ... "u64", "i32", "i64"; `std::optional` takes null as absent; a
// described record nests. Other types add `read_field(Cursor&, T&)` and `write_field(std::string&,
// const T&)` beside themselves, where argument lookup finds them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "libs/json/cursor.h"
#include "libs/json/writer.h"

namespace tolvane::json {

// Every key of an object that its record does not list, with its value. A key met twice holds the
// later value; nlohmann's default objects inside keep their keys in byte order.
using OtherMembers = std::unordered_map<std::string, nlohmann::json>;

// How a member's name becomes its key: as it is ("dns_hijack"), kebab ("dns-hijack"), camel
// ("dnsHijack").
enum class KeyStyle : std::uint8_t { Snake, Kebab, Camel };
[[nodiscard]] std::string styled_key(std::string_view member, KeyStyle style);

// A key that follows no style, for the read and the written form alike.
struct KeyRename {
  std::string_view member;
  std::string_view key;
};

// Whether an absent optional member is left out of the written object or written as null.
enum class Absent : std::uint8_t { Omit, Null };

template <class T>
struct RecordForm {
  std::string_view name;  // in invalid-type errors: "struct TunConfig"
  KeyStyle read = KeyStyle::Snake;
  KeyStyle written = KeyStyle::Snake;
  std::span<const KeyRename> renames = {};
  Absent absent = Absent::Omit;
  OtherMembers T::*others = nullptr;  // where unlisted keys go, written back after the listed ones
};

// Whether the form keeps unlisted keys (a function, so that a known member address is not compared
// in place).
template <class T>
constexpr bool keeps_others(const RecordForm<T>& form) {
  return form.others != nullptr;
}

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && requires(const T* t) {
  { record_form(t) };
};

// ---- the per-type rules -------------------------------------------------------------------------

inline void read_field(Cursor& c, bool& v) { v = c.read_bool("a boolean"); }
inline void read_field(Cursor& c, std::string& v) { c.read_string(v, "a string"); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void read_field(Cursor& c, T& v) {
  constexpr std::string_view name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  v = static_cast<T>(c.read_unsigned(name, std::numeric_limits<T>::max()));
}
template <std::signed_integral T>
void read_field(Cursor& c, T& v) {
  constexpr std::string_view name = sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  v = static_cast<T>(c.read_signed(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
template <class T>
void read_field(Cursor& c, std::vector<T>& v);
template <class T>
void read_field(Cursor& c, std::optional<T>& v);
template <DescribedRecord T>
void read_field(Cursor& c, T& v);

inline void write_field(std::string& o, bool v) { o += v ? "true" : "false"; }
inline void write_field(std::string& o, const std::string& v) { append_quoted(o, v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void write_field(std::string& o, T v) {
  append_integer(o, static_cast<std::uint64_t>(v));
}
template <std::signed_integral T>
void write_field(std::string& o, T v) {
  append_integer(o, static_cast<std::int64_t>(v));
}
template <class T>
void write_field(std::string& o, const std::vector<T>& v);
template <class T>
void write_field(std::string& o, const std::optional<T>& v);
template <DescribedRecord T>
void write_field(std::string& o, const T& v);

template <class T>
void read_field(Cursor& c, std::vector<T>& v) {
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
void read_field(Cursor& c, std::optional<T>& v) {
  if (c.take_null()) {
    v.reset();
    return;
  }
  T item{};
  read_field(c, item);
  v = std::move(item);
}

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

// An absent optional is written as null; records that leave absent members out say so in their form.
template <class T>
void write_field(std::string& o, const std::optional<T>& v) {
  if (v)
    write_field(o, *v);
  else
    o += "null";
}

// Stores the value of an unlisted key. The key is copied first: it may point into the cursor's
// scratch buffer, which reading the value reuses.
inline void store_other(Cursor& c, OtherMembers& other, std::string_view key) {
  std::string k(key);
  nlohmann::json v = c.read_value();
  other.insert_or_assign(std::move(k), std::move(v));
}

// Writes unlisted keys as further members of the object being written.
void write_others(std::string& out, const OtherMembers& others, bool first);

// ---- the listed keys of one record object ------------------------------------------------------

// `match` returns the key's index among `keys`, or -1 for an unlisted key; a listed key met twice
// fails with the duplicate-field error.
template <std::size_t N>
class FieldMatcher {
 public:
  explicit FieldMatcher(std::span<const std::string_view, N> keys) : keys_(keys) {}
  explicit constexpr FieldMatcher(const std::string_view (&keys)[N]) : keys_(keys) {}

  [[nodiscard]] int match(Cursor& c, std::string_view key) {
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
  std::span<const std::string_view, N> keys_;
  std::bitset<N> seen_;
};

// Walks the members of the object the cursor has entered: a listed key calls `on_field(index)`, which
// reads its value; the value of any other key is kept in `other`, or skipped where there is none.
template <std::size_t N, class F>
void read_members(Cursor& c, std::span<const std::string_view, N> keys, OtherMembers* other, F&& on_field) {
  FieldMatcher<N> matcher(keys);
  std::string_view key;
  while (c.next_key(key)) {
    const int index = matcher.match(c, key);
    if (index >= 0)
      on_field(static_cast<std::size_t>(index));
    else if (other)
      store_other(c, *other, key);
    else
      c.skip_value();
  }
}
template <std::size_t N, class F>
void read_members(Cursor& c, const std::string_view (&keys)[N], OtherMembers& other, F&& on_field) {
  read_members(c, std::span<const std::string_view, N>(keys), &other, std::forward<F>(on_field));
}
template <std::size_t N, class F>
void read_members(Cursor& c, const std::string_view (&keys)[N], F&& on_field) {
  read_members(c, std::span<const std::string_view, N>(keys), nullptr, std::forward<F>(on_field));
}

// ---- described records -------------------------------------------------------------------------

namespace detail {

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
constexpr std::size_t member_count = boost::mp11::mp_size<Members<T>>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The key of a member: its rename, else its name in the style.
std::string key_of(std::string_view member, KeyStyle style, std::span<const KeyRename> renames);

// The keys of a record, built once: the read keys, and the written ones as `,"key":` (a member
// after the first starts at the comma, the first one after it).
template <class T>
struct RecordKeys {
  static constexpr std::size_t N = member_count<T>;
  std::array<std::string, N> read_storage;
  std::array<std::string_view, N> read;
  std::array<std::string, N> written;

  static const RecordKeys& get() {
    static const RecordKeys keys = [] {
      RecordKeys k;
      const RecordForm<T> form = record_form(static_cast<const T*>(nullptr));
      std::size_t i = 0;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        k.read_storage[i] = key_of(d.name, form.read, form.renames);
        k.written[i] = ",\"" + key_of(d.name, form.written, form.renames) + "\":";
        ++i;
      });
      for (std::size_t j = 0; j < N; ++j) k.read[j] = k.read_storage[j];
      return k;
    }();
    return keys;
  }
};

// One reader per member, in declaration order, so that a matched key is one indirect call.
template <class T, class D>
void read_member(Cursor& c, T& out) {
  read_field(c, out.*D::pointer);
}
template <class T, template <class...> class L, class... D>
constexpr std::array<void (*)(Cursor&, T&), sizeof...(D)> member_readers(L<D...>) {
  return {&read_member<T, D>...};
}
template <class T>
inline constexpr auto kMemberReaders = member_readers<T>(Members<T>{});

}  // namespace detail

// Reads the members of a record object the cursor has entered (its opening brace consumed) up to
// its closing brace, which the caller consumes.
template <DescribedRecord T>
void read_record_members(Cursor& c, T& out) {
  constexpr RecordForm<T> form = record_form(static_cast<const T*>(nullptr));
  const auto& keys = detail::RecordKeys<T>::get();
  constexpr std::size_t N = detail::member_count<T>;
  OtherMembers* others = nullptr;
  if constexpr (keeps_others(form)) others = &(out.*form.others);
  read_members(c, std::span<const std::string_view, N>(keys.read), others,
               [&](std::size_t index) { detail::kMemberReaders<T>[index](c, out); });
}

// A record as a whole object, read into a default-constructed one: anything else is the invalid-type
// error naming the record's form.
template <DescribedRecord T>
void read_field(Cursor& c, T& v) {
  constexpr RecordForm<T> form = record_form(static_cast<const T*>(nullptr));
  c.begin_object(form.name);
  read_record_members(c, v);
  c.end_object();
}

// The compact written form: listed members in declaration order, then the unlisted ones.
template <DescribedRecord T>
void write_field(std::string& o, const T& v) {
  constexpr RecordForm<T> form = record_form(static_cast<const T*>(nullptr));
  const auto& keys = detail::RecordKeys<T>::get();
  o.push_back('{');
  bool first = true;
  std::size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<T>>([&](auto d) {
    const auto& member = v.*d.pointer;
    const std::string& key = keys.written[i++];
    if constexpr (detail::IsOptional<std::decay_t<decltype(member)>>::value) {
      if (form.absent == Absent::Omit && !member) return;
    }
    o.append(key, first ? 1 : 0);
    first = false;
    write_field(o, member);
  });
  if constexpr (keeps_others(form)) write_others(o, v.*form.others, first);
  o.push_back('}');
}

// A whole text as one record.
template <DescribedRecord T>
[[nodiscard]] Result<T> read_record(std::string_view text) {
  return Cursor::run<T>(text, [](Cursor& c) {
    T v{};
    read_field(c, v);
    return v;
  });
}
template <DescribedRecord T>
[[nodiscard]] std::string write_record(const T& v) {
  std::string out;
  write_field(out, v);
  return out;
}

}  // namespace tolvane::json
