/*
 * Builds value trees from JSON text and converts them to and from nlohmann trees. Both parse entry
 * points share one function, which drives a recursive builder over a Cursor and turns a thrown
 * CursorError into a returned Error. The strict form records positions and keeps repeated keys in
 * text order; the lenient form has no positions and holds each object sorted by key, with the last
 * value of a repeated key. make_lenient brings an existing tree to that second form.
 */
#include "libs/json/reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>

#include "libs/json/cursor.h"

namespace tolvane::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& m = members();
  // The search runs backwards so that a repeated key gives its last value, as the lenient form
  // does: {"a":1,"a":2} yields 2.
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

namespace {

// Converts byte offsets to line and column. Offsets are asked for in rising order while reading,
// so counting is incremental.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  Position at(std::size_t i) {
    i = std::min(i, text_.size());
    // A smaller offset than the last one is still answered correctly, at the cost of counting
    // again from the top.
    if (i < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < i; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(i - line_start_)};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

void keep_last_of_each_key(Object& members) {
  // The sort must be stable: equal keys then stay in text order, and the last of each run is the
  // one written last. Keys b:1, a:2, b:3 sort to a:2, b:1, b:3 and leave a:2, b:3.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  Object kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

// Builds the tree over the cursor, placing each value where it stands in the text.
class TreeBuilder {
 public:
  TreeBuilder(Cursor& c, std::string_view text, bool lenient) : c_(c), lines_(text), lenient_(lenient) {}

  Value value() {
    const char next = c_.peek();
    const Position begin = pos(c_.offset());
    Value v;
    // peek returns '\0' both at the end and for a real zero byte, so at_end has to tell them
    // apart.
    if (c_.at_end()) c_.fail("EOF while parsing a value");
    switch (next) {
      case 'n': (void)c_.take_null(); break;
      case 't':
      case 'f': v = Value::boolean(c_.read_bool()); break;
      // The view may point into scratch_, which the next string overwrites, so the text is copied
      // at once.
      case '"': v = Value::string(std::string(c_.read_string_view(scratch_))); break;
      case '[': {
        c_.begin_array("any value");
        Array items;
        while (c_.next_element()) items.push_back(value());
        c_.end_array();
        v = Value::array(std::move(items));
        break;
      }
      case '{': {
        c_.begin_object("any value");
        Object members;
        std::string_view key;
        while (c_.next_key(key)) {
          // The key and its position are taken before the value is read, because a nested object
          // calls next_key too, which ends the life of the view and moves key_end.
          Member m{std::string(key), pos(c_.key_end()), Value()};
          m.value = value();
          members.push_back(std::move(m));
        }
        c_.end_object();
        if (lenient_) keep_last_of_each_key(members);
        v = Value::object(std::move(members));
        break;
      }
      default: {
        const Cursor::Number n = c_.read_number();
        switch (n.kind) {
          case Cursor::NumberKind::Unsigned: v = Value::number(n.u); break;
          case Cursor::NumberKind::Negative: v = Value::number(n.i); break;
          case Cursor::NumberKind::Float: v = Value::number(n.f); break;
        }
      }
    }
    // Positions are set last, since the assignments to v above replace the whole value.
    v.begin = begin;
    v.end = pos(c_.offset());
    return v;
  }

 private:
  Position pos(std::size_t offset) { return lenient_ ? Position{} : lines_.at(offset); }

  Cursor& c_;
  LineIndex lines_;
  bool lenient_;
  std::string scratch_;
};

Result<Value> parse(std::string_view text, bool lenient) {
  Cursor cursor(text);
  // The line index still counts the three bytes of the mark, so a value right after it begins at
  // column 3.
  cursor.skip_byte_order_mark();
  try {
    TreeBuilder builder(cursor, text, lenient);
    Value v = builder.value();
    cursor.finish();
    return v;
  } catch (const CursorError& e) {
    if (lenient) return std::unexpected(Error(e.message));
    return std::unexpected(cursor.to_error(e));
  }
}

}  // namespace

Result<Value> parse_strict(std::string_view text) { return parse(text, false); }
Result<Value> parse_lenient(std::string_view text) { return parse(text, true); }

Value from_nlohmann(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(j.get<bool>());
    case T::number_unsigned:
      return Value::number(j.get<std::uint64_t>());
    case T::number_integer:
      return Value::number(j.get<std::int64_t>());
    case T::number_float:
      return Value::number(j.get<double>());
    case T::string:
      return Value::string(j.get_ref<const std::string&>());
    case T::array: {
      Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(from_nlohmann(e));
      return Value::array(std::move(items));
    }
    case T::object: {
      Object members;
      members.reserve(j.size());
      for (const auto& [k, v] : j.items()) members.push_back(Member{k, {}, from_nlohmann(v)});
      return Value::object(std::move(members));
    }
    // JSON has no binary kind, so the bytes become a list of integers: 0x01 0xFF turns into
    // [1,255], and a subtype is lost.
    case T::binary: {
      Array items;
      for (auto b : j.get_binary()) items.push_back(Value::number(static_cast<std::uint64_t>(b)));
      return Value::array(std::move(items));
    }
  }
  return Value::null();
}

namespace {
template <class J>
J to_json_impl(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return J(nullptr);
    case Kind::Boolean:
      return J(v.as_bool());
    case Kind::Unsigned:
      return J(v.as_unsigned());
    case Kind::Signed:
      return J(v.as_signed());
    case Kind::Float:
      return J(v.as_float());
    case Kind::String:
      return J(v.as_string());
    case Kind::Array: {
      J out = J::array();
      for (const auto& e : v.items()) out.push_back(to_json_impl<J>(e));
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      // Assigning by key lets a later duplicate overwrite an earlier one. In the ordered form the
      // key keeps its first place: a:1, b:2, a:3 becomes a:3, b:2.
      for (const auto& m : v.members()) out[m.key] = to_json_impl<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}
}  // namespace

nlohmann::json to_nlohmann(const Value& v) { return to_json_impl<nlohmann::json>(v); }
nlohmann::ordered_json to_ordered_nlohmann(const Value& v) {
  return to_json_impl<nlohmann::ordered_json>(v);
}

// Works in place, children before their object's own list is rebuilt. Pointers obtained from find
// before the call must not be used afterwards, because members are moved to new storage.
void make_lenient(Value& v) {
  v.begin = {};
  v.end = {};
  if (v.is_array()) {
    for (auto& e : v.items()) make_lenient(e);
  } else if (v.is_object()) {
    auto& m = v.members();
    for (auto& e : m) {
      e.key_pos = {};
      make_lenient(e.value);
    }
    keep_last_of_each_key(m);
  }
}

}  // namespace tolvane::json
