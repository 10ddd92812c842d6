#include "peers/core/yaml-tree.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tolvane::peers::core {
namespace {

// Expanded nodes an alias may add in all; a configuration is far smaller than this.
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr int kMaxDepth = 128;

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

Json plain_scalar(std::string_view s) {
  if (is_null_text(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) base = 16, digits.remove_prefix(2);
  else if (digits.starts_with("0o")) base = 8, digits.remove_prefix(2);
  if (!digits.empty()) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (!negative) return value <= static_cast<unsigned long long>(INT64_MAX) ? Json(static_cast<std::int64_t>(value)) : Json(value);
      if (value <= static_cast<unsigned long long>(INT64_MAX) + 1ull) return Json(static_cast<std::int64_t>(0 - value));
    }
  }
  if (s == ".inf" || s == ".Inf" || s == "+.inf") return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN") return std::nan("");
  {
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    bool looks_numeric = s.find_first_not_of("+-0123456789.eE") == std::string_view::npos &&
                         s.find_first_of("0123456789") != std::string_view::npos;
    if (ec == std::errc{} && end == s.data() + s.size() && looks_numeric) return d;
  }
  return std::string(s);
}

class Reader {
 public:
  explicit Reader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<Json> document() {
    yaml_event_t ev;
    // Stream start, then either a document or the end of an empty stream.
    TVN_TRY(next(ev));
    yaml_event_delete(&ev);
    TVN_TRY(next(ev));
    if (ev.type == YAML_STREAM_END_EVENT) {
      yaml_event_delete(&ev);
      return Json(nullptr);
    }
    yaml_event_delete(&ev);
    TVN_TRY(next(ev));
    Json root = TVN_TRY(node(ev, 0));
    return root;
  }

 private:
  Status next(yaml_event_t& ev) {
    if (!yaml_parser_parse(&parser_, &ev)) {
      std::size_t line = (parser_.problem_mark.line ? parser_.problem_mark.line : parser_.context_mark.line) + 1;
      std::string problem = parser_.problem ? parser_.problem : "unknown error";
      return std::unexpected(Error(fmt::format("yaml: line {}: {}", line, problem)));
    }
    return {};
  }


  static std::size_t total_size(const Json& value) {
    std::size_t n = 1;
    if (value.is_structured())
      for (const auto& child : value) n += total_size(child);
    return n;
  }

  // Every node counts once, an alias as many times as the nodes it copies; checked before copying.
  Status count(std::size_t nodes) {
    nodes_ += nodes;
    if (nodes_ > kMaxNodes) return std::unexpected(Error("yaml: document is too large (alias expansion)"));
    return {};
  }

  void anchor(const std::string& name, const Json& value) {
    if (name.empty()) return;
    anchors_[name] = value;
    anchor_sizes_[name] = total_size(value);
  }

  // Consumes `ev` (already read) and everything below it.
  Result<Json> node(yaml_event_t& ev, int depth) {
    if (depth > kMaxDepth) {
      yaml_event_delete(&ev);
      return fail("yaml: document is nested too deeply");
    }
    std::size_t line = ev.start_mark.line + 1;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        yaml_event_delete(&ev);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return fail(fmt::format("yaml: line {}: unknown anchor '{}' referenced", line, name));
        TVN_TRY(count(anchor_sizes_[name]));
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        std::string text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        std::string tag = ev.data.scalar.tag ? reinterpret_cast<const char*>(ev.data.scalar.tag) : "";
        std::string anchor_name = ev.data.scalar.anchor ? reinterpret_cast<const char*>(ev.data.scalar.anchor) : "";
        yaml_event_delete(&ev);
        Json value = (plain && tag != "tag:yaml.org,2002:str" && tag != "!!str") ? plain_scalar(text) : Json(text);
        TVN_TRY(count(1));
        anchor(anchor_name, value);
        return value;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string anchor_name = ev.data.sequence_start.anchor ? reinterpret_cast<const char*>(ev.data.sequence_start.anchor) : "";
        yaml_event_delete(&ev);
        Json seq = Json::array();
        for (;;) {
          yaml_event_t item;
          TVN_TRY(next(item));
          if (item.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&item);
            break;
          }
          seq.push_back(TVN_TRY(node(item, depth + 1)));
        }
        TVN_TRY(count(1));
        anchor(anchor_name, seq);
        return seq;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string anchor_name = ev.data.mapping_start.anchor ? reinterpret_cast<const char*>(ev.data.mapping_start.anchor) : "";
        yaml_event_delete(&ev);
        Json map = Json::object();
        Json merged = Json::object();
        std::map<std::string, std::size_t> seen;
        for (;;) {
          yaml_event_t key_ev;
          TVN_TRY(next(key_ev));
          if (key_ev.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&key_ev);
            break;
          }
          std::size_t key_line = key_ev.start_mark.line + 1;
          Json key = TVN_TRY(node(key_ev, depth + 1));
          yaml_event_t value_ev;
          TVN_TRY(next(value_ev));
          Json value = TVN_TRY(node(value_ev, depth + 1));
          std::string key_text = key.is_string() ? key.get<std::string>() : key.dump();
          if (key_text == "<<" && key.is_string()) {
            auto merge_one = [&](const Json& m) -> Status {
              if (!m.is_object()) return std::unexpected(Error(fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value", key_line)));
              for (auto it = m.begin(); it != m.end(); ++it)
                if (!merged.contains(it.key())) merged[it.key()] = it.value();
              return {};
            };
            if (value.is_array()) {
              for (const auto& m : value) TVN_TRY(merge_one(m));
            } else {
              TVN_TRY(merge_one(value));
            }
            continue;
          }
          if (auto it = seen.find(key_text); it != seen.end())
            return fail(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}", key_line, key_text, it->second));
          seen[key_text] = key_line;
          map[key_text] = std::move(value);
        }
        for (auto it = merged.begin(); it != merged.end(); ++it)
          if (!map.contains(it.key())) map[it.key()] = it.value();
        TVN_TRY(count(1));
        anchor(anchor_name, map);
        return map;
      }
      default:
        yaml_event_delete(&ev);
        return fail(fmt::format("yaml: line {}: unexpected event", line));
    }
  }

  yaml_parser_t parser_{};
  std::map<std::string, Json> anchors_;
  std::map<std::string, std::size_t> anchor_sizes_;
  std::size_t nodes_ = 0;
};

}  // namespace

Result<Json> parse_yaml(std::string_view text) {
  Reader reader(text);
  return reader.document();
}

}  // namespace tolvane::peers::core
