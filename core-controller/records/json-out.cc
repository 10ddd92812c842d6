/*
 * Writes lists of texts and runs of object members into a shared buffer, placing commas between
 * entries but none after the last.
 */
#include "core-controller/records/json-out.h"

namespace tolvane::core_controller::json_out {

void string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& s : items) {
    if (!first) out.push_back(',');
    first = false;
    string(out, s);
  }
  out.push_back(']');
}

// Adds no braces, so the caller opens and closes the object.
void other_fields(std::string& out, const OtherFields& fields, bool first) {
  for (const auto& [k, v] : fields) {
    key(out, k, first);
    first = false;
    value(out, v);
  }
}

}  // namespace tolvane::core_controller::json_out
