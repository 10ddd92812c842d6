#include "libs/json/reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

#include "libs/json/decode.h"

namespace tolvane::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& m = members();
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An input iterator over the text that records how far nlohmann's lexer has fetched, so that each
// SAX event can be tied to a place in the text.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** high = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (p > *high) *high = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p == b.p; }
};

// Converts byte offsets to line and column. Offsets are asked for in rising order while parsing,
// so counting is incremental.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  Position at(std::size_t i) {
    i = std::min(i, text_.size());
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

// What the grammar wants next; used to tell a syntax error in the project's words.
enum class Want { Value, ElemOrEnd, CommaOrEndArray, KeyOrEnd, Colon, CommaOrEndObject, Done };

class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  TreeBuilder(std::string_view text, const char** high, bool lenient)
      : text_(text), high_(high), lines_(text), lenient_(lenient) {}

  // --- nlohmann SAX interface ---
  bool null() { return scalar(Value::null(), token_end()); }
  bool boolean(bool b) { return scalar(Value::boolean(b), token_end()); }
  bool number_integer(json_t::number_integer_t n) {
    // nlohmann reads "-0" as a signed zero integer; it is a float (negative zero) to our readers.
    if (n == 0) return number(Value::number(-0.0));
    return number(Value::number(static_cast<std::int64_t>(n)));
  }
  bool number_unsigned(json_t::number_unsigned_t n) {
    return number(Value::number(static_cast<std::uint64_t>(n)));
  }
  bool number_float(json_t::number_float_t d, const std::string&) { return number(Value::number(d)); }
  bool string(std::string& s) { return scalar(Value::string(std::move(s)), token_end()); }
  bool binary(json_t::binary_t&) { return fail_at("expected value", fetched()); }
  bool start_object(std::size_t) { return open(Value::object(), '{', Want::KeyOrEnd); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array(), '[', Want::ElemOrEnd); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    std::size_t end = token_end();
    std::size_t colon = skip_ws(end);
    Value& obj = *stack_.back();
    obj.members().push_back(Member{std::move(k), pos(colon), Value()});
    prev_end_ = end;
    want_ = Want::Colon;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) diagnose(ex.id == 406);
    return false;
  }

  // --- results ---
  [[nodiscard]] Result<Value> finish(bool parsed) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!parsed || want_ != Want::Done) {
      diagnose(false);
      return std::unexpected(std::move(*error_));
    }
    std::size_t q = skip_ws(prev_end_);
    if (q < text_.size()) {
      fail_at("trailing characters", q + 1);
      return std::unexpected(std::move(*error_));
    }
    return std::move(root_);
  }

 private:
  std::size_t fetched() const { return static_cast<std::size_t>(*high_ - text_.data()); }
  // Strings and literals end exactly where the lexer stopped fetching.
  std::size_t token_end() const { return fetched(); }
  // Where the number token that begins at `start` ends, by the JSON number grammar (nlohmann's
  // lexer has fetched one byte past it, or not, depending on what follows).
  std::size_t number_end(std::size_t start) const {
    std::size_t n = text_.size(), i = start;
    auto digits = [&] {
      while (i < n && is_digit(text_[i])) ++i;
    };
    if (i < n && text_[i] == '-') ++i;
    if (i < n && text_[i] == '0')
      ++i;
    else
      digits();
    if (i + 1 < n && text_[i] == '.' && is_digit(text_[i + 1])) {
      ++i;
      digits();
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < n && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (j < n && is_digit(text_[j])) {
        i = j;
        digits();
      }
    }
    return i;
  }
  std::size_t skip_ws(std::size_t i) const {
    while (i < text_.size() && is_ws(text_[i])) ++i;
    return i;
  }
  // The first byte of the token that follows the previous one: past white space and one separator.
  std::size_t token_start() const {
    std::size_t i = skip_ws(prev_end_);
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = skip_ws(i + 1);
    return i;
  }
  Position pos(std::size_t i) { return lenient_ ? Position{} : lines_.at(i); }

  bool fail_at(std::string message, std::size_t offset) {
    if (!error_) {
      if (lenient_) {
        error_ = Error(std::move(message));
      } else {
        error_ = error_at(std::move(message), lines_.at(offset));
      }
    }
    return false;
  }

  bool number(Value v) {
    std::size_t start = token_start();
    std::size_t end = number_end(start);
    // A leading zero ends nlohmann's number token early ("01" reads as 0 then 1); it is one bad
    // number to us.
    std::size_t digits = start < text_.size() && text_[start] == '-' ? start + 1 : start;
    if (end == digits + 1 && text_[digits] == '0' && end < text_.size() && is_digit(text_[end]))
      return fail_at("invalid number", end + 1);
    return place(std::move(v), start, end);
  }

  bool scalar(Value v, std::size_t end) { return place(std::move(v), token_start(), end); }

  bool place(Value v, std::size_t start, std::size_t end) {
    v.begin = pos(start);
    v.end = pos(end);
    attach(std::move(v));
    prev_end_ = end;
    after_value();
    return true;
  }

  Value* attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.items().push_back(std::move(v));
      return &top.items().back();
    }
    top.members().back().value = std::move(v);
    return &top.members().back().value;
  }

  void after_value() {
    if (stack_.empty())
      want_ = Want::Done;
    else
      want_ = stack_.back()->is_array() ? Want::CommaOrEndArray : Want::CommaOrEndObject;
  }

  bool open(Value v, char bracket, Want next) {
    std::size_t at = fetched() == 0 ? 0 : fetched() - 1;
    if (static_cast<int>(stack_.size()) + 1 >= kMaxDepth)
      return fail_at("recursion limit exceeded", at + 1);
    v.begin = pos(at);
    stack_.push_back(attach(std::move(v)));
    prev_end_ = at + 1;
    want_ = next;
    return true;
  }

  bool close() {
    std::size_t end = fetched();
    Value& top = *stack_.back();
    top.end = pos(end);
    if (lenient_ && top.is_object()) make_lenient_members(top.members());
    stack_.pop_back();
    prev_end_ = end;
    after_value();
    return true;
  }

  static void make_lenient_members(Object& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    Object kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      kept.push_back(std::move(members[i]));
    }
    members = std::move(kept);
  }

  // --- telling syntax errors ---
  void diagnose(bool out_of_range) {
    std::size_t n = text_.size();
    std::size_t p = skip_ws(prev_end_);
    switch (want_) {
      case Want::Value:
      case Want::Done:
        diagnose_value(p, out_of_range);
        return;
      case Want::Colon:
        if (p >= n) return void(fail_at("EOF while parsing an object", n));
        if (text_[p] == ':') return diagnose_value(skip_ws(p + 1), out_of_range);
        return void(fail_at("expected `:`", p + 1));
      case Want::ElemOrEnd:
        if (p >= n) return void(fail_at("EOF while parsing a list", n));
        return diagnose_value(p, out_of_range);
      case Want::CommaOrEndArray: {
        if (p >= n) return void(fail_at("EOF while parsing a list", n));
        if (text_[p] != ',') return void(fail_at("expected `,` or `]`", p + 1));
        std::size_t q = skip_ws(p + 1);
        if (q >= n) return void(fail_at("EOF while parsing a value", n));
        if (text_[q] == ']') return void(fail_at("trailing comma", q + 1));
        return diagnose_value(q, out_of_range);
      }
      case Want::KeyOrEnd:
        if (p >= n) return void(fail_at("EOF while parsing an object", n));
        if (text_[p] == '"') return diagnose_string(p);
        return void(fail_at("key must be a string", p + 1));
      case Want::CommaOrEndObject: {
        if (p >= n) return void(fail_at("EOF while parsing an object", n));
        if (text_[p] != ',') return void(fail_at("expected `,` or `}`", p + 1));
        std::size_t q = skip_ws(p + 1);
        if (q >= n) return void(fail_at("EOF while parsing a value", n));
        if (text_[q] == '}') return void(fail_at("trailing comma", q + 1));
        if (text_[q] == '"') return diagnose_string(q);
        return void(fail_at("key must be a string", q + 1));
      }
    }
  }

  void diagnose_value(std::size_t p, bool out_of_range) {
    std::size_t n = text_.size();
    if (p >= n) return void(fail_at("EOF while parsing a value", n));
    char c = text_[p];
    if (c == 'n' || c == 't' || c == 'f') {
      std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      for (std::size_t k = 1; k < word.size(); ++k) {
        std::size_t i = p + k;
        if (i >= n) return void(fail_at("EOF while parsing a value", n));
        if (text_[i] != word[k]) return void(fail_at("expected ident", i + 1));
      }
      return void(fail_at("expected value", p + 1));
    }
    if (c == '-' || is_digit(c)) return diagnose_number(p, out_of_range);
    if (c == '"') return diagnose_string(p);
    fail_at("expected value", p + 1);
  }

  void diagnose_number(std::size_t p, bool out_of_range) {
    std::size_t n = text_.size();
    std::size_t i = p;
    if (text_[i] == '-') ++i;
    if (i >= n) return void(fail_at("EOF while parsing a value", n));
    if (text_[i] == '0') {
      ++i;
      if (i < n && is_digit(text_[i])) return void(fail_at("invalid number", i + 1));
    } else if (is_digit(text_[i])) {
      while (i < n && is_digit(text_[i])) ++i;
    } else {
      return void(fail_at("invalid number", i + 1));
    }
    if (i < n && text_[i] == '.') {
      ++i;
      if (i >= n) return void(fail_at("EOF while parsing a value", n));
      if (!is_digit(text_[i])) return void(fail_at("invalid number", i + 1));
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (i >= n) return void(fail_at("EOF while parsing a value", n));
      if (!is_digit(text_[i])) return void(fail_at("invalid number", i + 1));
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (out_of_range) return void(fail_at("number out of range", i));
    fail_at("invalid number", i + 1);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at i; -1 with the error set when they are not there.
  int hex4(std::size_t i) {
    if (i + 4 > text_.size()) return fail_at("EOF while parsing a string", text_.size()), -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(text_[i + k]);
      if (h < 0) return fail_at("invalid escape", i + k + 1), -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Length of the UTF-8 sequence at i, or 0 when it is not well formed.
  std::size_t utf8_length(std::size_t i) const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[k]); };
    unsigned char c = b(i);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > text_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return len;
  }

  void diagnose_string(std::size_t p) {
    std::size_t n = text_.size();
    std::size_t i = p + 1;
    while (true) {
      if (i >= n) return void(fail_at("EOF while parsing a string", n));
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c == '\\') {
        ++i;
        if (i >= n) return void(fail_at("EOF while parsing a string", n));
        char e = text_[i++];
        if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
        if (e != 'u') return void(fail_at("invalid escape", i));
        int u = hex4(i);
        if (u < 0) return;
        i += 4;
        if (u >= 0xDC00 && u <= 0xDFFF) return void(fail_at("lone leading surrogate in hex escape", i));
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i >= n) return void(fail_at("EOF while parsing a string", n));
          if (text_[i] != '\\') return void(fail_at("unexpected end of hex escape", i + 1));
          if (i + 1 >= n) return void(fail_at("EOF while parsing a string", n));
          if (text_[i + 1] != 'u') return void(fail_at("unexpected end of hex escape", i + 2));
          int low = hex4(i + 2);
          if (low < 0) return;
          if (low < 0xDC00 || low > 0xDFFF)
            return void(fail_at("lone leading surrogate in hex escape", i + 6));
          i += 6;
        }
        continue;
      }
      if (c < 0x20)
        return void(fail_at("control character (\\u0000-\\u001F) found while parsing a string", i + 1));
      if (c >= 0x80) {
        std::size_t len = utf8_length(i);
        if (len == 0) return void(fail_at("invalid unicode code point", i + 1));
        i += len;
        continue;
      }
      ++i;
    }
    // The string itself is sound; nlohmann refused something we do not tell apart.
    fail_at("expected value", i + 1);
  }

  std::string_view text_;
  const char** high_;
  LineIndex lines_;
  bool lenient_;
  Value root_;
  std::vector<Value*> stack_;
  std::size_t prev_end_ = 0;
  Want want_ = Want::Value;
  std::optional<Error> error_;
};

Result<Value> parse(std::string_view text, bool lenient) {
  const char* high = text.data();
  TreeBuilder builder(text, &high, lenient);
  CountingIterator first{text.data(), &high};
  CountingIterator last{text.data() + text.size(), &high};
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/false);
  } catch (const std::exception&) {
    parsed = false;
  }
  return builder.finish(parsed);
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
    std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    Object kept;
    kept.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
      kept.push_back(std::move(m[i]));
    }
    m = std::move(kept);
  }
}

}  // namespace tolvane::json
