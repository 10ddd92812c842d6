#include "core-controller/records/rules.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {

constexpr std::string_view kRuleKeys[] = {"type", "index", "payload", "proxy", "size"};

Rules read_rules(json::Cursor& c) {
  Rules r;
  if (c.peek() == '[') {
    c.begin_array("struct Rules");
    if (c.next_element()) {
      read_field(c, r.rules);
      c.end_positional_array();
      return r;
    }
    c.end_array();
    return r;
  }
  c.begin_object("struct Rules");
  bool seen = false;
  std::string_view key;
  while (c.next_key(key)) {
    if (key == "rules") {
      if (seen) c.fail_duplicate("rules");
      seen = true;
      read_field(c, r.rules);
    } else {
      c.skip_value();
    }
  }
  c.end_object();
  return r;
}

}  // namespace

void read_field(json::Cursor& c, Rule& rule) {
  c.begin_object("struct Rule");
  read_members(c, kRuleKeys, rule.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, rule.type); break;
      case 1: read_field(c, rule.index); break;
      case 2: read_field(c, rule.payload); break;
      case 3: read_field(c, rule.proxy); break;
      case 4: read_field(c, rule.size); break;
    }
  });
  c.end_object();
}

void write_field(std::string& out, const Rule& rule) {
  out += "{\"type\":";
  write_field(out, rule.type);
  out += ",\"index\":";
  json_out::signed_int(out, rule.index);
  out += ",\"payload\":";
  json_out::string(out, rule.payload);
  out += ",\"proxy\":";
  json_out::string(out, rule.proxy);
  out += ",\"size\":";
  json_out::signed_int(out, rule.size);
  json_out::other_fields(out, rule.other_fields);
  out.push_back('}');
}

Result<Rules> Rules::deserialize(std::string_view body) { return json::Cursor::run<Rules>(body, read_rules); }

void Rules::write(std::string& out) const {
  out += "{\"rules\":";
  write_field(out, rules);
  out.push_back('}');
}

}  // namespace tolvane::core_controller
