#include "core-controller/records/connections.h"

#include <boost/describe/class.hpp>

#include "core-controller/records/record-fields.h"
#include "libs/json/record.h"

namespace tolvane::core_controller {

// Declaration order is the written order, under the core's camelCase keys read and written alike;
// every listed field is written, an absent optional as null, then the unlisted keys.
BOOST_DESCRIBE_STRUCT(Connection, (),
                      (id, metadata, upload, download, start, chains, provider_chains, rule, rule_payload))
BOOST_DESCRIBE_STRUCT(Connections, (), (download_total, upload_total, connections, memory))

constexpr json::RecordForm<Connection> record_form(const Connection*) {
  return {.name = "struct Connection",
          .read = json::KeyStyle::Camel,
          .written = json::KeyStyle::Camel,
          .absent = json::Absent::Null,
          .others = &Connection::other_fields};
}

constexpr json::RecordForm<Connections> record_form(const Connections*) {
  return {.name = "struct Connections",
          .read = json::KeyStyle::Camel,
          .written = json::KeyStyle::Camel,
          .absent = json::Absent::Null,
          .others = &Connections::other_fields};
}

void read_field(json::Cursor& c, Connection& conn) { json::read_field(c, conn); }
void write_field(std::string& out, const Connection& conn) { json::write_field(out, conn); }

Result<Connections> Connections::deserialize(std::string_view body) { return json::read_record<Connections>(body); }

void Connections::write(std::string& out) const { json::write_field(out, *this); }

}  // namespace tolvane::core_controller
