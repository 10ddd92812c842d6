#include "src/enhance/json-reader.h"

#include <string>

#include "libs/json/cursor.h"

namespace tolvane::enhance {
namespace {

// Builds the value model over the project's one JSON reader. Whatever it refuses, and the few texts
// it reads to a value the general parser would not give (a float too small to hold), are declined.
class Builder {
 public:
  explicit Builder(json::Cursor& c) : c_(c) {}

  // False when the text is one to leave to the general parser.
  bool value(yaml::Value& out) {
    switch (c_.peek()) {
      case 'n': (void)c_.take_null(); out = yaml::Value(); return true;
      case 't':
      case 'f': out = yaml::Value(c_.read_bool()); return true;
      case '"': out = yaml::Value(std::string(c_.read_string_view(scratch_))); return true;
      case '[': {
        c_.begin_array("any value");
        yaml::Value::Sequence items;
        while (c_.next_element()) {
          if (!value(items.emplace_back())) return false;
        }
        c_.end_array();
        out = yaml::Value(std::move(items));
        return true;
      }
      case '{': {
        c_.begin_object("any value");
        yaml::Mapping m;
        std::string_view key;
        while (c_.next_key(key)) {
          yaml::Value k{std::string(key)};
          yaml::Value v;
          if (!value(v)) return false;
          m.insert(std::move(k), std::move(v));  // a repeated key keeps its first place, takes the last value
        }
        c_.end_object();
        out = yaml::Value(std::move(m));
        return true;
      }
      default: {
        const json::Cursor::Number n = c_.read_number();
        switch (n.kind) {
          case json::Cursor::NumberKind::Unsigned: out = yaml::Value(yaml::Number::from_u64(n.u)); return true;
          case json::Cursor::NumberKind::Negative: out = yaml::Value(yaml::Number::from_i64(n.i)); return true;
          case json::Cursor::NumberKind::Float:
            if (n.underflow) return false;
            // "-0" is the integer zero to the general parser.
            if (n.integer_text && n.f == 0) out = yaml::Value(yaml::Number::from_i64(0));
            else out = yaml::Value(n.f);
            return true;
        }
        return false;
      }
    }
  }

 private:
  json::Cursor& c_;
  std::string scratch_;
};

}  // namespace

std::optional<yaml::Value> read_json_value(std::string_view text) {
  json::Cursor cursor(text);
  try {
    Builder builder(cursor);
    yaml::Value v;
    if (!builder.value(v)) return std::nullopt;
    cursor.finish();
    return v;
  } catch (const json::CursorError&) {
    return std::nullopt;
  }
}

}  // namespace tolvane::enhance
