#include "core-controller/records/connections.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {
constexpr std::string_view kConnectionKeys[] = {"id",     "metadata", "upload", "download",   "start",
                                                "chains", "providerChains", "rule", "rulePayload"};
constexpr std::string_view kSnapshotKeys[] = {"downloadTotal", "uploadTotal", "connections", "memory"};

Connections read_connections(json::Cursor& c) {
  Connections s;
  c.begin_object("struct Connections");
  read_members(c, kSnapshotKeys, s.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, s.download_total); break;
      case 1: read_field(c, s.upload_total); break;
      case 2: read_field(c, s.connections); break;
      case 3: read_field(c, s.memory); break;
    }
  });
  c.end_object();
  return s;
}
}  // namespace

void read_field(json::Cursor& c, Connection& conn) {
  c.begin_object("struct Connection");
  read_members(c, kConnectionKeys, conn.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, conn.id); break;
      case 1: read_field(c, conn.metadata); break;
      case 2: read_field(c, conn.upload); break;
      case 3: read_field(c, conn.download); break;
      case 4: read_field(c, conn.start); break;
      case 5: read_field(c, conn.chains); break;
      case 6: read_field(c, conn.provider_chains); break;
      case 7: read_field(c, conn.rule); break;
      case 8: read_field(c, conn.rule_payload); break;
    }
  });
  c.end_object();
}

void write_field(std::string& out, const Connection& conn) {
  out += "{\"id\":";
  write_field(out, conn.id);
  out += ",\"metadata\":";
  conn.metadata.write(out);
  out += ",\"upload\":";
  write_field(out, conn.upload);
  out += ",\"download\":";
  write_field(out, conn.download);
  out += ",\"start\":";
  write_field(out, conn.start);
  out += ",\"chains\":";
  write_field(out, conn.chains);
  out += ",\"providerChains\":";
  write_field(out, conn.provider_chains);
  out += ",\"rule\":";
  write_field(out, conn.rule);
  out += ",\"rulePayload\":";
  write_field(out, conn.rule_payload);
  json_out::other_fields(out, conn.other_fields);
  out.push_back('}');
}

Result<Connections> Connections::deserialize(std::string_view body) {
  return json::Cursor::run<Connections>(body, read_connections);
}

void Connections::write(std::string& out) const {
  out += "{\"downloadTotal\":";
  write_field(out, download_total);
  out += ",\"uploadTotal\":";
  write_field(out, upload_total);
  out += ",\"connections\":";
  write_field(out, connections);
  out += ",\"memory\":";
  write_field(out, memory);
  json_out::other_fields(out, other_fields);
  out.push_back('}');
}

}  // namespace tolvane::core_controller
