/*
 * Implements YAML values: numbers, tagged values, an insertion-ordered mapping, the loader that
 * builds them from a parsed document, and the resolving of "<<" merge keys. `parse` hands its text
 * to `Document::parse`, and `load` walks the events recursively through `load_node`, which turns
 * scalars into typed values and rejects duplicate keys. A mapping keeps its entries in a sequence
 * and, once it has 16 of them, a hash index of their positions beside it, so every edit that moves
 * an entry must update both. Equality and hashing go together: values that compare equal must hash
 * alike, or hashed lookups would miss them. `apply_merge` is a separate step for the caller, since
 * loading leaves "<<" as an ordinary key.
 */
#include "libs/yaml/value.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace tolvane::yaml {

// ---- Number ----

std::optional<std::uint64_t> Number::as_u64() const {
  // Only the non-negative kind answers; a float such as 3.0 is not converted.
  if (kind_ == Kind::PosInt) return u_;
  return std::nullopt;
}
std::optional<std::int64_t> Number::as_i64() const {
  if (kind_ == Kind::NegInt) return i_;
  // A non-negative number is given only up to INT64_MAX; 2^63 yields nothing instead of wrapping
  // to a negative.
  if (kind_ == Kind::PosInt && u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
  return std::nullopt;
}
// Answers for every kind, but integers beyond 2^53 may be rounded to the nearest double.
double Number::as_f64() const {
  switch (kind_) {
    case Kind::PosInt: return static_cast<double>(u_);
    case Kind::NegInt: return static_cast<double>(i_);
    case Kind::Float: return f_;
  }
  return 0;
}

std::string Number::text() const {
  switch (kind_) {
    case Kind::PosInt: return std::to_string(u_);
    case Kind::NegInt: return std::to_string(i_);
    case Kind::Float: break;
  }
  if (std::isnan(f_)) return ".nan";
  if (std::isinf(f_)) return f_ > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, `to_chars` writes the shortest digits that read back as the same double,
  // which fit well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, f_);
  std::string out(buf, r.ptr);
  // A whole float such as 3.0 is written as "3"; the added ".0" keeps it from reading back as an
  // integer. Text such as "1e+30" already shows that it is a float.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

bool operator==(const Number& a, const Number& b) {
  // 1 and 1.0 are different keys because the kinds are compared before the numbers.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::PosInt: return a.u_ == b.u_;
    case Number::Kind::NegInt: return a.i_ == b.i_;
    // NaN counts as equal to NaN here, unlike in C++ arithmetic, so that a NaN key can be found
    // again and a value equals its copy.
    case Number::Kind::Float: return (std::isnan(a.f_) && std::isnan(b.f_)) || a.f_ == b.f_;
  }
  return false;
}

// ---- Value ----

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.v_ = Box<Tagged>(Tagged{std::move(tag), std::move(inner)});
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* n = as_number()) return n->as_u64();
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_i64() const {
  if (auto* n = as_number()) return n->as_i64();
  return std::nullopt;
}
std::optional<double> Value::as_f64() const {
  if (auto* n = as_number()) return n->as_f64();
  return std::nullopt;
}
const Mapping* Value::as_mapping() const {
  auto* m = std::get_if<Box<Mapping>>(&v_);
  return m ? &**m : nullptr;
}
Mapping* Value::as_mapping() {
  auto* m = std::get_if<Box<Mapping>>(&v_);
  return m ? &**m : nullptr;
}
const Tagged* Value::as_tagged() const {
  auto* t = std::get_if<Box<Tagged>>(&v_);
  return t ? &**t : nullptr;
}
Tagged* Value::as_tagged() {
  auto* t = std::get_if<Box<Tagged>>(&v_);
  return t ? &**t : nullptr;
}
// Goes through nested tags to the innermost value. The reference points into this value, or is
// this value itself when it has no tag.
const Value& Value::untagged() const {
  const Value* v = this;
  while (const Tagged* t = v->as_tagged()) v = &t->value;
  return *v;
}
Value& Value::untagged() {
  Value* v = this;
  while (Tagged* t = v->as_tagged()) v = &t->value;
  return *v;
}
// Null means either that the key is missing or that this is no mapping. Tags are not looked
// through: a tagged mapping needs `untagged()` first.
const Value* Value::get(std::string_view key) const {
  const Mapping* m = as_mapping();
  return m ? m->get(key) : nullptr;
}
Value* Value::get(std::string_view key) {
  Mapping* m = as_mapping();
  return m ? m->get(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Values of different kinds are never equal, so the accessors dereferenced below are known to be
  // non-null on both sides.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.as_bool() == *b.as_bool();
    case Value::Kind::Number: return *a.as_number() == *b.as_number();
    // Only the text counts; a quoted and a plain text with the same characters are equal.
    case Value::Kind::String: return *a.as_string() == *b.as_string();
    case Value::Kind::Sequence: return *a.as_sequence() == *b.as_sequence();
    case Value::Kind::Mapping: return *a.as_mapping() == *b.as_mapping();
    case Value::Kind::Tagged: return *a.as_tagged() == *b.as_tagged();
  }
  return false;
}

bool operator==(const Tagged& a, const Tagged& b) { return a.tag == b.tag && a.value == b.value; }

namespace {
// Folds the high bits into the low ones, since the index picks a slot from the low bits alone.
std::size_t mix(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}
// Text keys are hashed here both from a `Value` and from a bare string, so that a lookup by text
// needs no `Value` built for it.
std::size_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
}  // namespace

// Must stay in step with `operator==`: whatever compares equal has to give the same hash.
// Different values may share one, as lookups still compare the keys.
std::size_t Value::hash() const {
  switch (kind()) {
    case Kind::Null: return 0x51ed2701;
    case Kind::Bool: return *as_bool() ? 0x7a11 : 0x7a10;
    case Kind::Number: {
      const Number& n = *as_number();
      switch (n.kind()) {
        case Number::Kind::PosInt: return mix(*n.as_u64());
        case Number::Kind::NegInt: return mix(static_cast<std::size_t>(*n.as_i64()) ^ 0x5bd1e995);
        case Number::Kind::Float: {
          double f = n.as_f64();
          // All NaNs compare equal, whatever their bits, so they share one fixed hash.
          if (std::isnan(f)) return 0x7ff8;
          if (f == 0) f = 0;  // -0.0 equals 0.0
          return mix(std::bit_cast<std::uint64_t>(f) ^ 0xf10a7);
        }
      }
      return 0;
    }
    case Kind::String: return text_hash(*as_string());
    case Kind::Sequence: {
      std::size_t h = 0x5e9;
      // The running hash is mixed at each item, so the order of the items matters, as it does in
      // their comparison.
      for (const Value& v : *as_sequence()) h = mix(h * 31 + v.hash());
      return h;
    }
    case Kind::Mapping: {
      std::size_t h = 0x3a9;  // order-insensitive, as equality is
      // Adding the entry hashes gives the same sum in any order. Key and value are mixed together
      // first, so that swapping two values between keys normally changes the sum.
      for (const auto& e : *as_mapping()) h += mix(e.key().hash() * 31 + e.value.hash());
      return h;
    }
    case Kind::Tagged: return mix(text_hash(as_tagged()->tag) ^ as_tagged()->value.hash());
  }
  return 0;
}

// ---- Mapping ----

// Open addressing with linear probing over entry positions; kept for mappings past a few entries.
struct Mapping::Index {
  // The added 1 frees 0 to mark an empty slot: entry 0 is stored as 1. A lookup stops at the first
  // empty slot.
  std::vector<std::uint32_t> slots;  // entry position + 1, 0 for empty
  // Runs parallel to the entries, so each edit of the entries must make the same edit here. It
  // spares rehashing keys when slots are moved or probed.
  std::vector<std::size_t> hashes;   // per entry
  // The slot count minus 1. The count is a power of two, so `h & mask` is the remainder of the
  // hash.
  std::size_t mask = 0;
};

namespace {
constexpr std::size_t kIndexThreshold = 16;
}

Mapping::Mapping() = default;
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
// The index holds positions, not pointers, so a plain copy of it fits the copied entries without
// any rehashing.
Mapping::Mapping(const Mapping& o)
    : entries_(o.entries_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
Mapping& Mapping::operator=(const Mapping& o) {
  if (this != &o) {
    entries_ = o.entries_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}
Mapping::~Mapping() = default;

void Mapping::clear() {
  entries_.clear();
  index_.reset();
}

// Builds the index anew from the entries, or drops it when they are too few. The keys must be
// unique, since nothing here checks for duplicates.
void Mapping::reindex() {
  if (entries_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<Index>();
  Index& ix = *index_;
  // The smallest power of two, from 64 up, that is at least twice the entry count: 16 entries get
  // 64 slots, 100 get 256. With at least half of them empty, the probing loops always end.
  std::size_t cap = 64;
  while (cap < entries_.size() * 2) cap <<= 1;
  ix.slots.assign(cap, 0);
  ix.mask = cap - 1;
  ix.hashes.resize(entries_.size());
  for (std::size_t j = 0; j < entries_.size(); ++j) {
    std::size_t h = entries_[j].key().hash();
    ix.hashes[j] = h;
    // Starts at the slot the hash names and takes the next free one, wrapping round at the end of
    // the table.
    std::size_t s = h & ix.mask;
    while (ix.slots[s]) s = (s + 1) & ix.mask;
    ix.slots[s] = static_cast<std::uint32_t>(j + 1);
  }
}

// Adds the entry at `i` to the index. It must already stand in `entries_` as the last one, because
// its hash is appended at the end of `hashes`.
void Mapping::index_append(std::size_t i) {
  // The new entry is already counted: with 64 slots, the 33rd entry makes 66 and leads to a table
  // of 128.
  if (!index_ || entries_.size() * 2 > index_->slots.size()) {
    reindex();  // first time past the threshold, or the table is half full
    return;
  }
  Index& ix = *index_;
  std::size_t h = entries_[i].key().hash();
  ix.hashes.push_back(h);
  std::size_t s = h & ix.mask;
  while (ix.slots[s]) s = (s + 1) & ix.mask;
  ix.slots[s] = static_cast<std::uint32_t>(i + 1);
}

// Finds the slot that points at entry `i` by walking from its stored hash. The entry must be in
// the index, for the loop has no other way to end.
std::size_t Mapping::slot_of(std::size_t i) const {
  const Index& ix = *index_;
  std::size_t s = ix.hashes[i] & ix.mask;
  while (ix.slots[s] != i + 1) s = (s + 1) & ix.mask;
  return s;
}

// Empties the slot of entry `i`, shifting later members of its probe run back so that no lookup
// stops early at the hole.
void Mapping::index_erase_slot(std::size_t i) {
  Index& ix = *index_;
  std::size_t hole = slot_of(i);
  ix.slots[hole] = 0;
  // Walks on to the first empty slot, where the probe run ends. Each entry moved back leaves a new
  // hole, which the rest of the walk then tries to fill.
  for (std::size_t s = (hole + 1) & ix.mask; ix.slots[s]; s = (s + 1) & ix.mask) {
    // The slot where a lookup of this entry begins. With the hole at 5 and an entry at 6, home 5
    // lets it move back, while home 6 keeps it, since a lookup from 6 would never see slot 5. The
    // second form covers a run that wraps: hole 62, entry at 1, home 63 stays.
    std::size_t home = ix.hashes[ix.slots[s] - 1] & ix.mask;
    // The entry at s may move into the hole when its home is not within (hole, s].
    bool movable = hole <= s ? (home <= hole || home > s) : (home <= hole && home > s);
    if (movable) {
      ix.slots[hole] = ix.slots[s];
      ix.slots[s] = 0;
      hole = s;
    }
  }
}

// Serves both kinds of lookup: with `key` set whole values are compared, otherwise only text keys
// equal to `text` match. Without an index it scans the entries and ignores `h`.
std::optional<std::size_t> Mapping::find_hashed(std::size_t h, const Value* key, std::string_view text) const {
  auto matches = [&](const Value& k) {
    if (key) return k == *key;
    const std::string* s = k.as_string();
    return s && *s == text;
  };
  if (!index_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (matches(entries_[i].key())) return i;
    return std::nullopt;
  }
  const Index& ix = *index_;
  for (std::size_t s = h & ix.mask; ix.slots[s]; s = (s + 1) & ix.mask) {
    std::size_t i = ix.slots[s] - 1;
    // The stored hash is compared first, so keys that merely share a probe run are mostly passed
    // over without a full comparison.
    if (ix.hashes[i] == h && matches(entries_[i].key())) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Mapping::find(const Value& key) const {
  // The hash is computed only when an index will use it; small mappings are scanned instead.
  return find_hashed(index_ ? key.hash() : 0, &key, {});
}
std::optional<std::size_t> Mapping::find(std::string_view key) const {
  return find_hashed(index_ ? text_hash(key) : 0, nullptr, key);
}
// The pointer leads into the entries, so it must not be held across a removal, which may put
// another entry in that place.
Value* Mapping::get(const Value& key) {
  auto i = find(key);
  return i ? &entries_[*i].value : nullptr;
}
const Value* Mapping::get(const Value& key) const {
  auto i = find(key);
  return i ? &entries_[*i].value : nullptr;
}
Value* Mapping::get(std::string_view key) {
  auto i = find(key);
  return i ? &entries_[*i].value : nullptr;
}
const Value* Mapping::get(std::string_view key) const {
  auto i = find(key);
  return i ? &entries_[*i].value : nullptr;
}

// Appends without looking for the key, so the caller must know that it is absent. A duplicate
// would break lookups and equality, which rely on unique keys.
void Mapping::push_back_unique(Value key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  // An index that survived a shrink below 16 entries must still learn of the new one, hence the
  // first condition.
  if (index_ || entries_.size() >= kIndexThreshold) index_append(entries_.size() - 1);
}

// An existing key keeps its place and its own key object; only the value changes, and the old one
// is returned. A new key goes to the end and nothing is returned.
std::optional<Value> Mapping::insert(Value key, Value value) {
  if (auto i = find(key)) {
    std::optional<Value> old(std::move(entries_[*i].value));
    entries_[*i].value = std::move(value);
    return old;
  }
  push_back_unique(std::move(key), std::move(value));
  return std::nullopt;
}

// When the key exists, `fallback` is dropped unused.
Value& Mapping::get_or_insert(Value key, Value fallback) {
  if (auto i = find(key)) return entries_[*i].value;
  push_back_unique(std::move(key), std::move(fallback));
  return entries_.back().value;
}

Value& Mapping::operator[](std::string_view key) {
  if (auto i = find(key)) return entries_[*i].value;
  push_back_unique(Value(std::string(key)), Value());
  return entries_.back().value;
}

// Constant-time removal that puts the last entry in the hole, so the order changes. `i` must be a
// valid position.
Mapping::Entry Mapping::swap_remove_at(std::size_t i) {
  const std::size_t last = entries_.size() - 1;
  if (index_) {
    // The index is updated before the entries and hashes move, since finding a slot depends on the
    // hash still stored under the old position.
    index_erase_slot(i);
    if (i != last) {
      // The last entry's slot is found while its hash is still at `last`, then pointed at its new
      // place. Removing entry 1 of 5 turns the slot value 5 into 2.
      index_->slots[slot_of(last)] = static_cast<std::uint32_t>(i + 1);
      index_->hashes[i] = index_->hashes[last];
    }
    index_->hashes.pop_back();
  }
  Entry out = std::move(entries_[i]);
  if (i != last) entries_[i] = std::move(entries_.back());
  entries_.pop_back();
  // The index goes only below 8 entries though it is built at 16, so a mapping that wavers around
  // 16 does not rebuild it at every step.
  if (index_ && entries_.size() < kIndexThreshold / 2) index_.reset();
  return out;
}
Mapping::Entry Mapping::shift_remove_at(std::size_t i) {
  Entry out = std::move(entries_[i]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Every entry after `i` has moved up by one, so all later positions in the index are stale and
  // it is rebuilt. The cost grows with the whole mapping, unlike that of `swap_remove_at`.
  reindex();
  return out;
}
std::optional<Value> Mapping::remove(const Value& key) {
  if (auto i = find(key)) return std::move(swap_remove_at(*i).value);
  return std::nullopt;
}
std::optional<Value> Mapping::remove(std::string_view key) {
  if (auto i = find(key)) return std::move(swap_remove_at(*i).value);
  return std::nullopt;
}
std::optional<Value> Mapping::shift_remove(const Value& key) {
  if (auto i = find(key)) return std::move(shift_remove_at(*i).value);
  return std::nullopt;
}
std::optional<Value> Mapping::shift_remove(std::string_view key) {
  if (auto i = find(key)) return std::move(shift_remove_at(*i).value);
  return std::nullopt;
}
bool operator==(const Mapping& a, const Mapping& b) {
  // With equal sizes and unique keys, finding every entry of `a` in `b` leaves none over in `b`,
  // so one direction is enough.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Mapping::Entry& e = a.entries_[i];
    // Mappings compared are mostly in the same order (a configuration and its copy or its JSON
    // round trip): the entry at the same place is the one to look up, since keys are unique.
    const Mapping::Entry& same_place = b.entries_[i];
    const Value* v = same_place.key() == e.key() ? &same_place.value : b.get(e.key());
    if (!v || !(*v == e.value)) return false;
  }
  return true;
}

// ---- describe ----

namespace {
// Escapes quotes and backslashes only; line breaks and other control characters go through as they
// are.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    case Value::Kind::Number: {
      const Number& n = *v.as_number();
      return fmt::format("{} `{}`", n.is_integer() ? "integer" : "floating point", n.text());
    }
    case Value::Kind::String: return "string " + quote_text(*v.as_string());
    case Value::Kind::Sequence: return "sequence";
    case Value::Kind::Mapping: return "map";
    case Value::Kind::Tagged: return "tagged value";
  }
  return "value";
}

// ---- loading ----

namespace {

std::string duplicate_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Null: return "duplicate entry with null key";
    case Value::Kind::Bool: return fmt::format("duplicate entry with key {}", *key.as_bool() ? "true" : "false");
    case Value::Kind::Number: return "duplicate entry with key " + key.as_number()->text();
    case Value::Kind::String: return "duplicate entry with key " + quote_text(*key.as_string());
    default: return "duplicate entry in YAML map";
  }
}

// Gives an unquoted, untagged scalar its type from its looks alone. What fits no other kind stays
// a text with the plain style.
Value plain_value(std::string_view text) {
  switch (classify_plain(text)) {
    case PlainKind::Null: return Value();
    case PlainKind::Bool: return Value(*parse_bool(text));
    case PlainKind::Int: {
      ParsedInt pi;
      if (parse_int(text, pi) == IntSyntax::Fits) {
        if (!pi.negative) return Value(Number::from_u64(pi.magnitude));
        // A negative magnitude may reach 2^63, one past INT64_MAX. Subtracting from 0 in unsigned
        // arithmetic avoids signed overflow: 16 wraps to 2^64 - 16, which the cast turns into -16.
        if (pi.magnitude <= (static_cast<std::uint64_t>(INT64_MAX) + 1))
          return Value(Number::from_i64(static_cast<std::int64_t>(0 - pi.magnitude)));
      }
      break;  // past 64 bits: kept as its text
    }
    case PlainKind::Float: return Value(Number::from_f64(*parse_float(text)));
    case PlainKind::String: break;
  }
  return Value::text(std::string(text), ScalarStyle::Plain);
}

// Without a tag the style decides: plain scalars are resolved, quoted and block ones stay texts. A
// core tag forces its kind or fails, whatever the quoting.
ReadResult<Value> scalar_value(const Document& doc, const Event& e) {
  std::string_view text = doc.text(e);
  std::string_view tag = doc.tag(e);
  auto invalid = [&](std::string_view expected) {
    return std::unexpected(ReadError(fmt::format("invalid value: string {}, expected {}", quote_text(text), expected), e.mark));
  };
  if (tag.empty()) {
    if (e.style == ScalarStyle::Plain) return plain_value(text);
    return Value::text(std::string(text), e.style);
  }
  if (tag == "!" || tag == kTagStr) return Value::text(std::string(text), e.style);
  if (tag == kTagNull) {
    if (is_null_text(text)) return Value();
    return invalid("null");
  }
  if (tag == kTagBool) {
    if (auto b = parse_bool(text)) return Value(*b);
    return invalid("a boolean");
  }
  if (tag == kTagInt) {
    ParsedInt pi;
    if (parse_int(text, pi) == IntSyntax::Fits) {
      if (!pi.negative) return Value(Number::from_u64(pi.magnitude));
      if (pi.magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return Value(Number::from_i64(static_cast<std::int64_t>(0 - pi.magnitude)));
    }
    return invalid("an integer");
  }
  if (tag == kTagFloat) {
    if (auto f = parse_float(text)) return Value(Number::from_f64(*f));
    return invalid("a float");
  }
  // A custom tag does not change how the scalar is read, so `!Ref 12` holds the number 12 and
  // `!Ref 'x'` a text.
  Value inner = e.style == ScalarStyle::Plain ? plain_value(text) : Value::text(std::string(text), e.style);
  return Value::tagged(std::string(tag), std::move(inner));
}

}  // namespace

// Builds the value of one node and, by recursion, of all below it. The first error ends the whole
// load; a value built only in part is not returned.
ReadResult<Value> load_node(const Document& doc, std::uint32_t index, Budget& budget) {
  if (index >= doc.event_count()) return std::unexpected(ReadError::end_of_events(doc));
  // An alias is turned into the index of the node it names, which is then loaded again. Each use
  // therefore gets its own copy, and the budget is asked at every node.
  auto resolved = budget.resolve(index);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const std::uint32_t i = *resolved;
  const Event& e = doc.event(i);
  std::string_view tag = doc.tag(e);
  // The lone `!` and the standard sequence and mapping tags say nothing beyond the node's kind, so
  // they are dropped instead of wrapping the value.
  const bool keep_tag = !tag.empty() && tag != "!" && tag != kTagSeq && tag != kTagMap;
  switch (e.kind) {
    case NodeKind::Scalar: return scalar_value(doc, e);
    case NodeKind::Alias: break;  // resolved above
    case NodeKind::Sequence: {
      // Depth is claimed before going down and the guard is made only once that succeeded, so a
      // refused level has no guard.
      if (auto s = budget.enter(e.mark); !s) return std::unexpected(std::move(s).error());
      DepthGuard level(budget);
      Value::Sequence items;
      const std::uint32_t end = doc.children_end(i);
      std::size_t count = 0;
      // `next` skips the whole subtree of a child, so this counts direct items only: [1, [2, 3]]
      // has two.
      for (std::uint32_t j = i + 1; j < end; j = doc.event(j).next) ++count;
      items.reserve(count);
      for (std::uint32_t j = i + 1; j < end; j = doc.event(j).next) {
        auto item = load_node(doc, j, budget);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      // The events ran out before the sequence was closed, so the items read so far are not the
      // whole of it.
      if (!e.closed) return std::unexpected(ReadError::end_of_events(doc));
      Value out(std::move(items));
      if (keep_tag) return Value::tagged(std::string(tag), std::move(out));
      return out;
    }
    case NodeKind::Mapping: {
      if (auto s = budget.enter(e.mark); !s) return std::unexpected(std::move(s).error());
      DepthGuard level(budget);
      Mapping map;
      const std::uint32_t end = doc.children_end(i);
      std::size_t count = 0;
      for (std::uint32_t j = i + 1; j < end; j = doc.event(j).next) ++count;
      // Keys and values alternate among the children, so there are half as many entries as
      // children.
      map.reserve(count / 2);
      for (std::uint32_t k = i + 1; k < end;) {
        const std::uint32_t v = doc.event(k).next;
        auto key = load_node(doc, k, budget);
        if (!key) return key;
        // Checked before the value is loaded, so the error points at the second key. It also
        // provides the uniqueness that `push_back_unique` needs below.
        if (map.contains(*key)) return std::unexpected(ReadError(duplicate_text(*key), doc.event(k).mark));
        // The events can stop right after a key; `v` would then name no child of this mapping.
        if (v >= end) return std::unexpected(ReadError::end_of_events(doc));
        auto value = load_node(doc, v, budget);
        if (!value) return value;
        map.push_back_unique(std::move(*key), std::move(*value));
        k = doc.event(v).next;
      }
      if (!e.closed) return std::unexpected(ReadError::end_of_events(doc));
      Value out(std::move(map));
      if (keep_tag) return Value::tagged(std::string(tag), std::move(out));
      return out;
    }
  }
  return Value();
}

// An error found while building the value is reported ahead of a syntax error further on, and that
// ahead of a second document. An empty document gives null.
ReadResult<Value> load(const Document& doc, Limits limits) {
  Value out;
  if (!doc.empty()) {
    Budget budget(doc, limits);
    auto v = load_node(doc, 0, budget);
    if (!v) return v;
    out = std::move(*v);
  }
  // The value may be complete and the text still be broken after it, so this is checked even when
  // loading succeeded.
  if (doc.syntax_error()) return std::unexpected(ReadError::end_of_events(doc));
  if (doc.has_more_documents()) return std::unexpected(ReadError(std::string(kMoreThanOneDocument)));
  return out;
}

ReadResult<Value> parse(std::string_view text, Limits limits) { return load(Document::parse(text), limits); }

// ---- merge keys ----

namespace {

// Keys already in `target` win, so with several sources the earliest one to bring a key decides
// it. Values are moved out, which leaves `from` fit only to be thrown away.
void merge_into(Mapping& target, Mapping& from) {
  for (auto& entry : from) {
    if (!target.contains(entry.key())) target.push_back_unique(entry.key(), std::move(entry.value));
  }
}

// Resolves the "<<" entry of one mapping. A mapping pulled in has its own "<<" resolved first, so a
// chain of merges (a mapping merging one that merges another) gives every key and no literal "<<".
// The mappings below its entries are left to the caller's walk. Depth follows the merge chain,
// which the reader's nesting limit bounds.
Status resolve_merge_key(Mapping& m) {
  // Taking "<<" out first swaps the last key into its place and makes `merged` the sole owner of
  // the pulled-in value, which may then be emptied. If a later step fails, the mapping has already
  // lost its "<<".
  auto merged = m.remove(std::string_view("<<"));
  if (!merged) return {};
  if (Mapping* from = merged->as_mapping()) {
    TVN_TRY(resolve_merge_key(*from));
    merge_into(m, *from);
  } else if (Value::Sequence* list = merged->as_sequence()) {
    // Items are merged in list order, so for [*b, *o] a key found in both comes from b.
    for (Value& item : *list) {
      if (Mapping* f = item.as_mapping()) {
        TVN_TRY(resolve_merge_key(*f));
        merge_into(m, *f);
      } else if (item.is_sequence()) {
        return fail("expected a mapping for merging, but found sequence");
      } else if (item.is_tagged()) {
        return fail("unexpected tagged value in merge");
      } else {
        return fail("expected a mapping for merging, but found scalar");
      }
    }
  } else if (merged->is_tagged()) {
    return fail("unexpected tagged value in merge");
  } else {
    return fail("expected a mapping or list of mappings for merging, but found scalar");
  }
  return {};
}

}  // namespace

// Walks the whole tree with its own stack instead of recursion. What is pushed last is visited
// first, so with several bad merges the one reported need not be the first in the text.
Status apply_merge(Value& root) {
  std::vector<Value*> stack{&root};
  while (!stack.empty()) {
    Value* node = stack.back();
    stack.pop_back();
    switch (node->kind()) {
      case Value::Kind::Mapping: {
        Mapping& m = *node->as_mapping();
        TVN_TRY(resolve_merge_key(m));
        // The pointers are taken only after the merge, which may move entries; later steps change
        // just the insides of these values. Values merged in are visited too, so a "<<" deeper
        // within them is resolved as well.
        for (auto& e : m) stack.push_back(&e.value);
        break;
      }
      case Value::Kind::Sequence:
        for (Value& v : *node->as_sequence()) stack.push_back(&v);
        break;
      case Value::Kind::Tagged: stack.push_back(&node->as_tagged()->value); break;
      default: break;
    }
  }
  return {};
}

}  // namespace tolvane::yaml
