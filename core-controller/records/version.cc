/*
 * Parses the core's version reply and error body, and turns two command arguments into
 * enumerators. The version record goes through the generic described-record code, while the error
 * body has a hand-written cursor reader because it drops unknown keys. The argument readers look a
 * text up in a table and cast its index, so table order must match enumerator order.
 */
#include "core-controller/records/version.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/decode.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

BOOST_DESCRIBE_STRUCT(MihomoVersion, (), (meta, version))

constexpr json::RecordForm<MihomoVersion> record_form(const MihomoVersion*) {
  return {.name = "struct MihomoVersion", .others = &MihomoVersion::other_fields};
}

namespace {

ErrorResponse read_error_response(json::Cursor& c) {
  ErrorResponse e;
  if (c.peek() == '[') {
    c.begin_array("struct ErrorResponse");
    // An empty list is accepted and leaves the message empty, as does an object without "message".
    if (c.next_element()) {
      read_field(c, e.message);
      c.end_positional_array();
      return e;
    }
    c.end_array();
    return e;
  }
  c.begin_object("struct ErrorResponse");
  bool seen = false;
  std::string_view key;
  while (c.next_key(key)) {
    if (key == "message") {
      // Only "message" is checked for repeats; other keys are skipped with their values, however
      // often they occur.
      if (seen) c.fail_duplicate("message");
      seen = true;
      read_field(c, e.message);
    } else {
      c.skip_value();
    }
  }
  c.end_object();
  return e;
}

// Upper-case and lower-case spellings sit five apart in the same order, which the modulo in
// `read_log_level_argument` relies on.
constexpr std::string_view kLogLevelTexts[] = {"DEBUG", "INFO",  "WARNING", "ERROR",   "SILENT",
                                               "debug", "info", "warning", "error", "silent"};
constexpr std::string_view kChannelTexts[] = {"release", "alpha", "auto"};

}  // namespace

Result<MihomoVersion> MihomoVersion::deserialize(std::string_view body) {
  return json::read_record<MihomoVersion>(body);
}

void MihomoVersion::write(std::string& out) const { json::write_field(out, *this); }

Result<ErrorResponse> ErrorResponse::deserialize(std::string_view body) {
  return json::Cursor::run<ErrorResponse>(body, read_error_response);
}

Result<LogLevel> read_log_level_argument(const json::Value& value) {
  auto index = json::read_variant(value, kLogLevelTexts, "a string");
  if (!index) return std::unexpected(std::move(index).error());
  // Folds both spellings onto one level: "WARNING" is index 2 and "warning" is 7, and 7 % 5 is
  // also 2.
  return static_cast<LogLevel>(*index % 5);
}

Result<CoreUpdateChannel> read_update_channel(const json::Value& value) {
  json::Value name;
  if (value.is_string()) {
    name = value;
  } else if (value.is_object()) {
    // The object form names the variant by its only key; its value must be null.
    std::vector<const json::Member*> distinct;
    // Counts distinct keys rather than members, so {"alpha":null,"alpha":null} still names one
    // channel, while an empty object or two different keys fail below.
    for (const json::Member& m : value.members()) {
      bool repeated = false;
      for (const json::Member* d : distinct) repeated = repeated || d->key == m.key;
      if (!repeated) distinct.push_back(&m);
    }
    if (distinct.size() != 1) return std::unexpected(json::invalid_value(value, "map with a single key"));
    const json::Value& unit = *value.find(distinct.front()->key);
    if (!unit.is_null()) return std::unexpected(json::invalid_type(unit, "unit"));
    // The key becomes a string value, so both argument forms share the lookup below and an unknown
    // channel name fails the same way in either.
    name = json::Value::string(distinct.front()->key);
  } else {
    return std::unexpected(json::invalid_type(value, "string or map"));
  }
  auto index = json::read_variant(name, kChannelTexts, "a string");
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<CoreUpdateChannel>(*index);
}

}  // namespace tolvane::core_controller
