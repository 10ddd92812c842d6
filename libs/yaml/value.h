// The editable YAML value: null, boolean, number, text, sequence, order-keeping mapping, tagged value.
//
// It is what configuration files become when they are read as plain data (profiles, merge items,
// the runtime configuration). Mappings keep their entries in insertion order and follow three rules
// the enhancement chain depends on: inserting a present key replaces its value in place, a new key is
// appended, `remove` moves the last entry into the removed entry's place (`shift_remove` keeps the
// order instead). Keys are compared as YAML values (1 and 0x1 are the same key, "1" is another);
// big mappings keep a hash index, updated with every edit, so that lookups stay O(1) and a const
// mapping is never written to (snapshots are read from several threads at once). Texts remember the
// scalar style they were read with; the emitter honours it where it is valid for the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/yaml/budget.h"
#include "libs/yaml/document.h"
#include "libs/yaml/scalar.h"

namespace tolvane::yaml {

class Value;
class Mapping;
struct Tagged;

// A heap slot with value semantics (deep copies), so that recursive alternatives stay copyable.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(implicit)
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// A YAML number: non-negative integer, negative integer or float. Integers never compare equal to
// floats (as keys 1 and 1.0 are different).
class Number {
 public:
  enum class Kind : std::uint8_t { PosInt, NegInt, Float };
  Number() = default;
  static Number from_u64(std::uint64_t v) { Number n; n.kind_ = Kind::PosInt; n.u_ = v; return n; }
  static Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n; n.kind_ = Kind::NegInt; n.i_ = v; return n;
  }
  static Number from_f64(double v) { Number n; n.kind_ = Kind::Float; n.f_ = v; return n; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_integer() const { return kind_ != Kind::Float; }
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] double as_f64() const;
  // Plain YAML text: decimal integers; floats as the shortest text that reads back, always with a
  // point or exponent ("1.0", "1e+20"), ".inf", "-.inf", ".nan".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_ = Kind::PosInt;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };
  using Sequence = std::vector<Value>;

  Value() = default;
  Value(std::nullptr_t) {}                          // NOLINT(implicit)
  Value(bool b) : v_(b) {}                          // NOLINT(implicit)
  Value(int i) : v_(Number::from_i64(i)) {}         // NOLINT(implicit)
  Value(long i) : v_(Number::from_i64(i)) {}        // NOLINT(implicit)
  Value(long long i) : v_(Number::from_i64(i)) {}   // NOLINT(implicit)
  Value(unsigned u) : v_(Number::from_u64(u)) {}    // NOLINT(implicit)
  Value(unsigned long u) : v_(Number::from_u64(u)) {}       // NOLINT(implicit)
  Value(unsigned long long u) : v_(Number::from_u64(u)) {}  // NOLINT(implicit)
  Value(double d) : v_(Number::from_f64(d)) {}      // NOLINT(implicit)
  Value(Number n) : v_(n) {}                        // NOLINT(implicit)
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT(implicit)
  Value(std::string_view s) : v_(std::string(s)) {} // NOLINT(implicit)
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT(implicit)
  Value(Sequence s) : v_(std::move(s)) {}           // NOLINT(implicit)
  Value(Mapping m);                                 // NOLINT(implicit)
  static Value text(std::string s, ScalarStyle style) {
    Value v(std::move(s));
    v.style_ = style;
    return v;
  }
  static Value tagged(std::string tag, Value inner);
  static Value sequence() { return Value(Sequence{}); }
  static Value mapping();

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_sequence() const { return kind() == Kind::Sequence; }
  [[nodiscard]] bool is_mapping() const { return kind() == Kind::Mapping; }
  [[nodiscard]] bool is_tagged() const { return kind() == Kind::Tagged; }

  [[nodiscard]] std::optional<bool> as_bool() const;
  [[nodiscard]] const Number* as_number() const { return std::get_if<Number>(&v_); }
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] std::optional<double> as_f64() const;
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Sequence* as_sequence() const { return std::get_if<Sequence>(&v_); }
  [[nodiscard]] Sequence* as_sequence() { return std::get_if<Sequence>(&v_); }
  [[nodiscard]] const Mapping* as_mapping() const;
  [[nodiscard]] Mapping* as_mapping();
  [[nodiscard]] const Tagged* as_tagged() const;
  [[nodiscard]] Tagged* as_tagged();

  // Looks through tags: the innermost wrapped value (the value itself when untagged).
  [[nodiscard]] const Value& untagged() const;
  [[nodiscard]] Value& untagged();

  // The scalar style a text was read with or should be written with (Any: the emitter decides).
  [[nodiscard]] ScalarStyle style() const { return style_; }

  // Convenience for mappings: the value of a text key, or null when this is no mapping or lacks it.
  [[nodiscard]] const Value* get(std::string_view key) const;
  [[nodiscard]] Value* get(std::string_view key);

  // Structural equality as YAML values (styles are presentation and don't count).
  friend bool operator==(const Value& a, const Value& b);
  [[nodiscard]] std::size_t hash() const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Sequence, Box<Mapping>, Box<Tagged>> v_;
  ScalarStyle style_ = ScalarStyle::Any;
};

class Mapping {
 public:
  class Entry {
   public:
    Entry(Value k, Value v) : key_(std::move(k)), value(std::move(v)) {}
    [[nodiscard]] const Value& key() const { return key_; }

   private:
    friend class Mapping;
    Value key_;

   public:
    Value value;
  };
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Mapping();
  Mapping(const Mapping& o);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping& o);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  Entry& at(std::size_t i) { return entries_[i]; }
  [[nodiscard]] const Entry& at(std::size_t i) const { return entries_[i]; }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear();

  // Position of a key, if present. The string form looks up a text key without building a Value.
  [[nodiscard]] std::optional<std::size_t> find(const Value& key) const;
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;
  [[nodiscard]] Value* get(const Value& key);
  [[nodiscard]] const Value* get(const Value& key) const;
  [[nodiscard]] Value* get(std::string_view key);
  [[nodiscard]] const Value* get(std::string_view key) const;
  [[nodiscard]] bool contains(const Value& key) const { return find(key).has_value(); }
  [[nodiscard]] bool contains(std::string_view key) const { return find(key).has_value(); }
  // Text literals pick the text overloads.
  [[nodiscard]] std::optional<std::size_t> find(const char* key) const { return find(std::string_view(key)); }
  [[nodiscard]] std::optional<std::size_t> find(const std::string& key) const { return find(std::string_view(key)); }
  [[nodiscard]] Value* get(const char* key) { return get(std::string_view(key)); }
  [[nodiscard]] const Value* get(const char* key) const { return get(std::string_view(key)); }
  [[nodiscard]] bool contains(const char* key) const { return contains(std::string_view(key)); }
  [[nodiscard]] Value* get(const std::string& key) { return get(std::string_view(key)); }
  [[nodiscard]] const Value* get(const std::string& key) const { return get(std::string_view(key)); }
  [[nodiscard]] bool contains(const std::string& key) const { return contains(std::string_view(key)); }

  // Present key: the value is replaced in place and the old one returned; new key: appended.
  std::optional<Value> insert(Value key, Value value);
  // Appends without looking for the key: only for keys known to be absent (readers, builders).
  void push_back_unique(Value key, Value value);
  // The value of `key`, inserting `fallback` at the end when absent.
  Value& get_or_insert(Value key, Value fallback);
  // A text key's value, inserting null at the end when absent.
  Value& operator[](std::string_view key);

  // Swap removal: the last entry takes the removed entry's place.
  std::optional<Value> remove(const Value& key);
  std::optional<Value> remove(std::string_view key);
  // Order-keeping removal.
  std::optional<Value> shift_remove(const Value& key);
  std::optional<Value> shift_remove(std::string_view key);
  std::optional<Value> remove(const char* key) { return remove(std::string_view(key)); }
  std::optional<Value> remove(const std::string& key) { return remove(std::string_view(key)); }
  std::optional<Value> shift_remove(const char* key) { return shift_remove(std::string_view(key)); }
  std::optional<Value> shift_remove(const std::string& key) { return shift_remove(std::string_view(key)); }
  // Removes the entry at `i` (swap removal) and returns it.
  Entry swap_remove_at(std::size_t i);
  Entry shift_remove_at(std::size_t i);
  // Keeps the entries for which `keep(key, value)` is true, in order.
  template <class F>
  void retain(F&& keep);

  // Equal as YAML mappings: the same entries, whatever their order.
  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  struct Index;
  // Rebuilds the index after an edit that moved many entries (or drops it for a small mapping).
  void reindex();
  void index_append(std::size_t i);
  void index_erase_slot(std::size_t i);
  [[nodiscard]] std::size_t slot_of(std::size_t i) const;
  [[nodiscard]] std::optional<std::size_t> find_hashed(std::size_t h, const Value* key, std::string_view text) const;

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

// A value with a local tag such as "!Ref" (the tag text includes its "!").
struct Tagged {
  std::string tag;
  Value value;
  friend bool operator==(const Tagged& a, const Tagged& b);
};

// Reads the document's root as a value: aliases expanded under the budget, every collection taking
// a nesting level, duplicate keys refused ("duplicate entry with key \"a\""). An empty document is
// null. A syntax error is reported when the value needs an event past it, or after the value.
[[nodiscard]] ReadResult<Value> load(const Document& doc, Limits limits = {});
// The node at `index` under a budget the caller shares with other reads of the same document.
[[nodiscard]] ReadResult<Value> load_node(const Document& doc, std::uint32_t index, Budget& budget);
// Parses `text` as exactly one document (a second one fails with kMoreThanOneDocument).
[[nodiscard]] ReadResult<Value> parse(std::string_view text, Limits limits = {});

// Resolves the merge keys ("<<") of every mapping in the tree: the merged mapping's entries (or
// those of each mapping of a merged sequence, in order) are added where the key is absent, after the
// "<<" entry has been removed (swap removal). A merged mapping's own "<<" is resolved the same way
// before it is merged. Fails with "expected a mapping or list of mappings for merging, but found
// scalar" and the like.
[[nodiscard]] Status apply_merge(Value& value);

// Description of a value for error texts: "null", "boolean `true`", "integer `5`",
// "string \"a\"", "sequence", "map", "tagged value".
[[nodiscard]] std::string describe(const Value& value);

inline Value::Value(Mapping m) : v_(Box<Mapping>(std::move(m))) {}
inline Value Value::mapping() { return Value(Mapping{}); }

template <class F>
void Mapping::retain(F&& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (keep(entries_[i].key(), entries_[i].value)) {
      if (out != i) entries_[out] = std::move(entries_[i]);
      ++out;
    }
  }
  if (out != entries_.size()) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
    reindex();
  }
}

}  // namespace tolvane::yaml
