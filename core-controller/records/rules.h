// The core's rules: the reply to GET "/rules", on its way to the front end.
//
// Read with the core's camelCase keys only; the rule kind is an open enumeration, so a kind the client
// does not list is kept as the core wrote it. Unlisted keys of a rule travel in `other_fields`;
// unlisted keys beside "rules" at the top of the reply are read over and not kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"
#include "libs/base/error.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

struct Rule {
  RuleType type;  // Domain unless said otherwise
  std::int32_t index = 0;
  std::string payload;
  std::string proxy;
  std::int32_t size = 0;
  OtherFields other_fields;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Rules {
  std::vector<Rule> rules;
  [[nodiscard]] static Result<Rules> deserialize(std::string_view body);
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
  friend bool operator==(const Rules&, const Rules&) = default;
};

void read_field(json::Cursor& cursor, Rule& value);
void write_field(std::string& out, const Rule& value);

}  // namespace tolvane::core_controller
