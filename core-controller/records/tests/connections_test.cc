/*
 * Checks reading and writing of the `Connections` snapshot, its list of connections and the
 * metadata inside each one. Bodies pass through `connections_written`, and `metadata_written`
 * wraps a metadata object in a one-connection snapshot and cuts the written form back out. The
 * keys here are camelCase on both input and output, and unlisted keys are kept at the end of the
 * object they came in. Error cases pin the message along with its line and column.
 */
#include <gtest/gtest.h>

#include "core-controller/records/connections.h"
#include "core-controller/records/tests/json-compare.h"

namespace tolvane::core_controller {
namespace {

using testing::compare_json;
using testing::read_fixture;

// What an empty metadata object is written as. The two GeoIP lists default to null, the ports are
// text and default to "", and the three enumerations have named defaults: `tcp`, `HTTP` and
// `normal`.
constexpr std::string_view kDefaultMetadata =
    R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,"destinationGeoIP":null,)"
    R"("sourceIPASN":"","destinationIPASN":"","sourcePort":"","destinationPort":"","inboundIP":"","inboundPort":"",)"
    R"("inboundName":"","inboundUser":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
    R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})";

// Folds a read error into the returned text with an "ERROR " prefix, which lets the malformed
// cases compare one string and `metadata_written` recognise a failure.
std::string connections_written(std::string_view body) {
  auto snapshot = Connections::deserialize(body);
  if (!snapshot) return "ERROR " + snapshot.error().message();
  return snapshot->to_json();
}

// The written metadata of a snapshot with one connection whose metadata is `metadata`.
std::string metadata_written(std::string_view metadata) {
  const std::string out = connections_written(std::string(R"({"connections":[{"metadata":)") + std::string(metadata) + "}]}");
  // Returns the error unchanged, since the searches below would find no metadata in it.
  if (out.starts_with("ERROR")) return out;
  // `"metadata":` is 11 characters long, so the sum points at the opening brace of the object.
  const auto at = out.find(R"("metadata":)") + 11;
  // Relies on `upload` being written directly after `metadata`. If that order changes, the cut
  // goes wrong and the callers fail.
  return out.substr(at, out.find(R"(,"upload":)") - at);
}

TEST(Connections, FixtureSnapshotIsWrittenBack) {
  const std::string out = connections_written(read_fixture("connections.reply.json"));
  EXPECT_EQ(compare_json(read_fixture("connections.written.json"), out), "") << out;
}

// A missing `connections` and a null one give the same null, while an empty list stays an empty
// list. Within a connection, `chains` defaults to [] but `providerChains` to null.
TEST(Connections, DefaultsAndNulls) {
  EXPECT_EQ(connections_written("{}"), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  EXPECT_EQ(connections_written(R"({"connections":null})"), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  EXPECT_EQ(connections_written(R"({"connections":[]})"), R"({"downloadTotal":0,"uploadTotal":0,"connections":[],"memory":0})");
  EXPECT_EQ(connections_written(R"({"connections":[{}]})"),
            std::string(R"({"downloadTotal":0,"uploadTotal":0,"connections":[{"id":"","metadata":)") +
                std::string(kDefaultMetadata) +
                R"(,"upload":0,"download":0,"start":"","chains":[],"providerChains":null,"rule":"","rulePayload":""}],"memory":0})");
  EXPECT_EQ(metadata_written("{}"), kDefaultMetadata);
  // Unlisted keys at the top level, kebab-case forms included, are kept; a repeated one keeps the later value.
  EXPECT_EQ(compare_json(R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0,"tag":2,"download-total":1})",
                         connections_written(R"({"download-total":1,"tag":1,"tag":2})")),
            "");
  // The kebab-case `download-total` does not set the field, which stays 0. It is stored as an
  // unknown key, and the repeated `tag` leaves one entry, so two remain.
  auto s = *Connections::deserialize(R"({"download-total":1,"tag":1,"tag":2})");
  EXPECT_EQ(s.download_total, 0u);
  EXPECT_EQ(s.other_fields.at("download-total"), 1);
  EXPECT_EQ(s.other_fields.at("tag"), 2);
  EXPECT_EQ(s.other_fields.size(), 2u);
}

// Values at the edge of what is accepted. Enumeration text is written as it came, so `TCP` is not
// lowered and an empty network stays empty. 4294967295 and 255 are the largest values a u32 and a
// u8 hold. Escapes are decoded on reading: the surrogate pair comes out as four raw UTF-8 bytes,
// while the control character U+0001 has to be escaped again.
TEST(Connections, MetadataValues) {
  struct Case {
    std::string_view metadata;
    std::string_view expected_member;
  };
  const Case cases[] = {
      {R"({"network":"TCP"})", R"("network":"TCP")"},
      {R"({"network":""})", R"("network":"")"},
      {R"({"network":"udp"})", R"("network":"udp")"},
      {R"({"type":"Hysteria"})", R"("type":"Hysteria")"},
      {R"({"type":"TrustTunnel"})", R"("type":"TrustTunnel")"},
      {R"({"dnsMode":"fakeip"})", R"("dnsMode":"fakeip")"},
      {R"({"dnsMode":"redir-host"})", R"("dnsMode":"redir-host")"},
      {R"({"sourceGeoIP":[]})", R"("sourceGeoIP":[])"},
      {R"({"sourceGeoIP":null})", R"("sourceGeoIP":null)"},
      {R"({"sourcePort":"53"})", R"("sourcePort":"53")"},
      {R"({"uid":4294967295})", R"("uid":4294967295)"},
      {R"({"dscp":255})", R"("dscp":255)"},
      {R"({"host":"a\"b\\c\u0001\n"})", R"("host":"a\"b\\c\u0001\n")"},
      {R"({"host":"\u00e9\ud83d\ude00"})", "\"host\":\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    const std::string out = metadata_written(c.metadata);
    EXPECT_NE(out.find(c.expected_member), std::string::npos) << c.metadata << " -> " << out;
  }
  // The table above sees only text, which would look the same for an unrecognised name. These
  // checks prove that known names become their own kinds.
  auto m = Connections::deserialize(R"({"connections":[{"metadata":{"type":"Tun","network":"all"}}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m->connections)[0].metadata.type, InboundTypeTraits::Kind::Tun);
  EXPECT_EQ((*m->connections)[0].metadata.network, NetworkTypeTraits::Kind::All);
  // Keys given in any order come out in table order; unlisted ones after sniffHost.
  EXPECT_TRUE(metadata_written(R"({"sniffHost":"s","x-y":[1],"network":"udp"})")
                  .ends_with(R"("dscp":0,"sniffHost":"s","x-y":[1]})"));
}

// Type, range, duplicate and syntax faults at different depths. Columns run across the whole body:
// in `{"connections":[{"id":"a","id":"b"}]}` the second `id` closes at column 30.
TEST(Connections, MalformedSnapshots) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Null is refused for `chains`, `metadata` and the numbers, although `connections` itself may be
  // null. 18446744073709551616 is one above the largest u64, so it is read as floating point and
  // reported as a wrong type, whereas -1 is an integer and is reported as a wrong value.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct Connections at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"uploadTotal":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"memory":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {R"({"memory":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 30"},
      {R"({"connections":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"connections":["x"]})", "invalid type: string \"x\", expected struct Connection at line 1 column 19"},
      {R"({"connections":[[]]})", "invalid type: sequence, expected struct Connection at line 1 column 16"},
      {R"({"connections":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1 column 30"},
      {R"({"connections":[{"upload":null}]})", "invalid type: null, expected u64 at line 1 column 30"},
      {R"({"connections":[{"upload":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"connections":[{"chains":null}]})", "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"connections":[{"metadata":null}]})",
       "invalid type: null, expected struct ConnectionMetaData at line 1 column 32"},
      {R"({"connections":[{"metadata":[]}]})",
       "invalid type: sequence, expected struct ConnectionMetaData at line 1 column 28"},
      {R"({"connections":[{"metadata":{"host":"a","host":"b"}}]})", "duplicate field `host` at line 1 column 46"},
      {R"({"connections":[{"metadata":{"uid":4294967296}}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"connections":[{"metadata":{"uid":-1}}]})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"connections":[{"metadata":{"uid":1.0}}]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 38"},
      {R"({"connections":[{"metadata":{"dscp":256}}]})", "invalid value: integer `256`, expected u8 at line 1 column 39"},
      {R"({"connections":[{"metadata":{"dscp":null}}]})", "invalid type: null, expected u8 at line 1 column 40"},
      {R"({"connections":[{"metadata":{"sourcePort":53}}]})",
       "invalid type: integer `53`, expected a string at line 1 column 44"},
      {R"({"connections":[{"metadata":{"sourceGeoIP":[1]}}]})",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"({"connections":[{"metadata":{"sourceGeoIP":"US"}}]})",
       "invalid type: string \"US\", expected a sequence at line 1 column 47"},
      {R"({"connections":[{"metadata":{"network":null}}]})", "invalid type: null, expected a string at line 1 column 43"},
      {R"({"connections":[{},]})", "trailing comma at line 1 column 20"},
      {R"({"connections":[{"id":"a"})", "EOF while parsing a list at line 1 column 26"},
      {"{\"connections\":[{\"id\":\"a\tb\"}]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
  };
  // A body that reads without error returns its JSON with no "ERROR " prefix, so it cannot match
  // by accident.
  for (const auto& c : cases) EXPECT_EQ(connections_written(c.body), "ERROR " + std::string(c.error)) << c.body;
}

}  // namespace
}  // namespace tolvane::core_controller
