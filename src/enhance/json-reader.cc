#include "src/enhance/json-reader.h"

#include <iterator>
#include <string>
#include <vector>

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
        std::vector<yaml::Value>& items = levels_[depth_++];
        while (c_.next_element()) {
          if (!value(items.emplace_back())) return false;
        }
        --depth_;
        c_.end_array();
        yaml::Value::Sequence seq(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        items.clear();
        out = yaml::Value(std::move(seq));
        return true;
      }
      case '{': {
        c_.begin_object("any value");
        std::vector<yaml::Value>& pairs = levels_[depth_++];  // key, value, key, value, ...
        std::string_view key;
        while (c_.next_key(key)) {
          pairs.emplace_back(std::string(key));
          if (!value(pairs.emplace_back())) return false;
        }
        --depth_;
        c_.end_object();
        yaml::Mapping m;
        m.reserve(pairs.size() / 2);
        for (std::size_t i = 0; i < pairs.size(); i += 2)
          m.insert(std::move(pairs[i]), std::move(pairs[i + 1]));  // a repeated key keeps its first place, takes the last value
        pairs.clear();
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
  // Per nesting level, what the open list or object has read so far (an object's keys and values in
  // turns). Only one container is open per level at a time, so each level's storage grows once for
  // the whole text, and every container is built at its final size instead of doubling its way up.
  // The cursor refuses deeper nesting than it has levels.
  std::vector<std::vector<yaml::Value>> levels_ = std::vector<std::vector<yaml::Value>>(json::Cursor::kDepthLimit + 1);
  std::size_t depth_ = 0;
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
