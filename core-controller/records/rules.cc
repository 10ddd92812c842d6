/*
 * Reads the rules reply and writes it back. The outer "rules" wrapper is handled by hand here,
 * while a single `Rule` goes through the generic record codec, driven by its described members and
 * `record_form`.
 */
#include "core-controller/records/rules.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// Every listed member is written, in declaration order, then the unlisted keys.
BOOST_DESCRIBE_STRUCT(Rule, (), (type, index, payload, proxy, size))

constexpr json::RecordForm<Rule> record_form(const Rule*) {
  // Names the record for errors and the member that takes unlisted keys.
  return {.name = "struct Rule", .others = &Rule::other_fields};
}

namespace {

// Accepts {"rules":[...]} or the list [[...]]; {} and [] both give no rules.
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

// The `json::` prefix matters: unqualified, the call would choose this very overload and recurse
// without end.
void read_field(json::Cursor& c, Rule& rule) { json::read_field(c, rule); }
void write_field(std::string& out, const Rule& rule) { json::write_field(out, rule); }

Result<Rules> Rules::deserialize(std::string_view body) { return json::Cursor::run<Rules>(body, read_rules); }

void Rules::write(std::string& out) const {
  out += "{\"rules\":";
  write_field(out, rules);
  out.push_back('}');
}

}  // namespace tolvane::core_controller
