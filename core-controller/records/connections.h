// The core's snapshot of its open connections: the reply to GET "/connections".
//
// The client never looks inside; the records check the reply's shape, fill absent fields with defaults
// and hand the front end one stable form (camelCase keys in a fixed order) while keeping every key they
// do not list. Keys are read in the core's camelCase only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-controller/records/connection-metadata.h"
#include "core-controller/records/json-value.h"
#include "libs/base/error.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

struct Connection {
  std::string id;
  ConnectionMetaData metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;  // the core's time text, never parsed
  std::vector<std::string> chains;
  std::optional<std::vector<std::string>> provider_chains;  // null is kept apart from an empty list
  std::string rule;
  std::string rule_payload;
  OtherFields other_fields;

  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Connections {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::optional<std::vector<Connection>> connections;  // null unless the core sent a list
  std::uint64_t memory = 0;
  OtherFields other_fields;

  // Reads the whole body: one JSON object, white space around it allowed.
  [[nodiscard]] static Result<Connections> deserialize(std::string_view body);
  // Every listed field always, in table order, then `other_fields`.
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
  friend bool operator==(const Connections&, const Connections&) = default;
};

void read_field(json::Cursor& cursor, Connection& value);
void write_field(std::string& out, const Connection& value);

}  // namespace tolvane::core_controller
