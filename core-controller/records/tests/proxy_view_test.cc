/*
 * Builds `ProxyView` values by hand and compares their JSON with exact text. One test leaves
 * nearly everything at its default to show which absent values become null and which are left out;
 * the other fills the view to fix the order and spelling of its keys. A view refers to records by
 * id: members, `direct`, `standalone` and the providers carry ids, and `records` holds the entries
 * themselves.
 */
#include "core-controller/records/proxy-view.h"

#include <gtest/gtest.h>

namespace tolvane::core_controller {
namespace {

// Makes a record whose source has no provider name, which is written as kind `core`. The type is a
// placeholder that callers may replace.
ProxyViewRecord core_record(std::string id, std::string name) {
  ProxyViewRecord r;
  r.record_id = id;
  r.name = name;
  r.type = ProxyType::Kind::Shadowsocks;
  r.source.proxy_name = name;
  return r;
}

// The smallest view: no GLOBAL group, no DIRECT record, a group with none of its optional keys.
TEST(ProxyViewRecord, NullsAndLeftOutKeys) {
  ProxyView view;
  ProxyViewGroup g;
  g.name = "G";
  g.type = ProxyType::Kind::Selector;
  view.groups.push_back(g);
  // At the top level, an absent `global` or `direct` is written as null. In a group, unset keys
  // such as `now`, `fixed` or `icon` are left out altogether.
  EXPECT_EQ(view.to_json(),
            R"({"schemaVersion":1,"orderSource":"fallback","providerState":"ready","global":null,"direct":null,)"
            R"("groups":[{"name":"G","type":"Selector","alive":false,"history":[],"extra":{},"udp":false,)"
            R"("xudp":false,"tfo":false,"mptcp":false,"smux":false,"members":[]}],)"
            R"("records":{},"standalone":[],"providers":[]})");
}

// Every key present: the group's optional keys in place, the three member shapes, records keyed in
// byte order ("c:10" before "c:2", upper case before lower), both source shapes, a provider with a
// negative counter and one without its optional keys.
TEST(ProxyViewRecord, FullView) {
  ProxyView view;
  view.order_source = ProxyViewOrderSource::Runtime;
  view.provider_state = ProxyViewProviderState::Unavailable;
  ProxyViewGroup global;
  global.name = "GLOBAL";
  global.type = ProxyType::Kind::Selector;
  global.now = "DIRECT";
  global.members = {ProxyViewMember::node("DIRECT", "c:0")};
  view.global = global;
  view.direct = "c:0";

  ProxyViewGroup g;
  g.name = "Auto \"1\"";
  g.type = ProxyType::Kind::URLTest;
  g.alive = true;
  g.now = "HK";
  g.fixed = "HK";
  // An explicit false differs from an unset value: `hidden` appears in this group's output but not
  // in that of `Chain`.
  g.hidden = false;
  g.icon = "https://icon.test/a.png";
  g.test_url = "http://t.test/204";
  g.history = {{"2026-01-01T00:00:00Z", 120}};
  // `extra` is keyed by test address, and each entry has its own alive flag and history, separate
  // from the group's.
  g.extra = {{"http://t.test/204", Extra{true, {{"2026-01-01T00:00:01Z", 99}}}}};
  g.udp = true;
  g.smux = true;
  // The shape follows the member's kind: a node carries a record id, a group just its name, and an
  // unresolved member a reason in place of an id.
  g.members = {ProxyViewMember::node("HK", "c:10"), ProxyViewMember::group("Inner"),
               ProxyViewMember::unresolved("gone", UnresolvedReason::Missing),
               ProxyViewMember::unresolved("twice", UnresolvedReason::Ambiguous),
               ProxyViewMember::unresolved("far", UnresolvedReason::ProviderUnavailable)};
  view.groups.push_back(g);
  ProxyViewGroup relay;
  relay.name = "Chain";
  // A type outside the known kinds is written as the text it was given.
  relay.type = ProxyType::other("Smart");
  view.groups.push_back(relay);

  auto direct = core_record("c:0", "DIRECT");
  direct.type = ProxyType::Kind::Direct;
  // The map key repeats the record's own id, and both appear in the output.
  view.records.emplace("c:0", direct);
  auto hk = core_record("c:10", "HK");
  // In a record the optional keys are written after `extra`, whereas a group has them between
  // `alive` and `history`.
  hk.alive = true;
  hk.id = "id-hk";
  hk.hidden = true;
  hk.icon = "i";
  hk.test_url = "u";
  hk.xudp = true;
  view.records.emplace("c:10", hk);
  view.records.emplace("c:2", core_record("c:2", "JP"));
  auto sub = core_record("p:0:0", "sub-1");
  // Setting the provider name is what turns the source into kind `provider` and adds
  // `providerName` ahead of `proxyName`.
  sub.source.provider_name = "sub";
  view.records.emplace("p:0:0", sub);
  // Inserted last yet expected first, which shows that insertion order plays no part in `records`.
  view.records.emplace("C:9", core_record("C:9", "Upper"));
  // This list keeps the order given, so `c:2` stands before `c:10` here, unlike in the `records`
  // object.
  view.standalone = {"c:0", "c:2", "c:10"};

  ProxyViewProvider provider;
  provider.name = "sub";
  provider.vehicle_type = ProxyViewVehicleType::Http;
  provider.updated_at = "2026-01-01T00:00:00Z";
  // The values are upload, download, total and expire. 3000000000 does not fit a signed 32-bit
  // integer, and the last is the smallest signed 64-bit value, written as a subtraction because
  // 9223372036854775808 is too large for a signed 64-bit literal.
  provider.subscription_info = SubScriptionInfo{-1, 20, 3000000000, -9223372036854775807 - 1};
  provider.proxy_record_ids = {"p:0:0"};
  view.providers.push_back(provider);
  ProxyViewProvider inline_provider;
  inline_provider.name = "inline";
  inline_provider.vehicle_type = ProxyViewVehicleType::Inline;
  view.providers.push_back(inline_provider);
  // Leaves the vehicle type untouched, so the expected `File` is the default.
  ProxyViewProvider file_provider;
  file_provider.name = "file";
  view.providers.push_back(file_provider);

  // Shared by the entries whose five flags are all false. Entries with a flag set spell the run
  // out below.
  const std::string flags_off = R"("udp":false,"xudp":false,"tfo":false,"mptcp":false,"smux":false)";
  // Adjacent literals are joined before `+` is applied, so each `+` has a `std::string` on one
  // side. A stray `+` between two plain literals would not compile.
  const std::string expected =
      R"({"schemaVersion":1,"orderSource":"runtime","providerState":"unavailable",)"
      R"("global":{"name":"GLOBAL","type":"Selector","alive":false,"now":"DIRECT","history":[],"extra":{},)" +
      flags_off + R"(,"members":[{"kind":"node","name":"DIRECT","recordId":"c:0"}]},"direct":"c:0",)"
      R"("groups":[{"name":"Auto \"1\"","type":"URLTest","alive":true,"now":"HK","fixed":"HK","hidden":false,)"
      R"("icon":"https://icon.test/a.png","testUrl":"http://t.test/204",)"
      R"("history":[{"time":"2026-01-01T00:00:00Z","delay":120}],)"
      R"("extra":{"http://t.test/204":{"alive":true,"history":[{"time":"2026-01-01T00:00:01Z","delay":99}]}},)"
      R"("udp":true,"xudp":false,"tfo":false,"mptcp":false,"smux":true,"members":[)"
      R"({"kind":"node","name":"HK","recordId":"c:10"},{"kind":"group","name":"Inner"},)"
      R"({"kind":"unresolved","name":"gone","reason":"missing"},)"
      R"({"kind":"unresolved","name":"twice","reason":"ambiguous"},)"
      R"({"kind":"unresolved","name":"far","reason":"provider-unavailable"}]},)"
      R"({"name":"Chain","type":"Smart","alive":false,"history":[],"extra":{},)" + flags_off +
      R"(,"members":[]}],)"
      R"("records":{)"
      R"("C:9":{"recordId":"C:9","name":"Upper","type":"Shadowsocks","alive":false,"history":[],"extra":{},)" +
      flags_off + R"(,"source":{"kind":"core","proxyName":"Upper"}},)"
      R"("c:0":{"recordId":"c:0","name":"DIRECT","type":"Direct","alive":false,"history":[],"extra":{},)" +
      flags_off + R"(,"source":{"kind":"core","proxyName":"DIRECT"}},)"
      R"("c:10":{"recordId":"c:10","name":"HK","type":"Shadowsocks","alive":true,"history":[],"extra":{},)"
      R"("id":"id-hk","hidden":true,"icon":"i","testUrl":"u",)"
      R"("udp":false,"xudp":true,"tfo":false,"mptcp":false,"smux":false,"source":{"kind":"core","proxyName":"HK"}},)"
      R"("c:2":{"recordId":"c:2","name":"JP","type":"Shadowsocks","alive":false,"history":[],"extra":{},)" +
      flags_off + R"(,"source":{"kind":"core","proxyName":"JP"}},)"
      R"("p:0:0":{"recordId":"p:0:0","name":"sub-1","type":"Shadowsocks","alive":false,"history":[],"extra":{},)" +
      flags_off + R"(,"source":{"kind":"provider","providerName":"sub","proxyName":"sub-1"}}},)"
      R"("standalone":["c:0","c:2","c:10"],)"
      R"("providers":[{"name":"sub","vehicleType":"HTTP","updatedAt":"2026-01-01T00:00:00Z",)"
      R"("subscriptionInfo":{"upload":-1,"download":20,"total":3000000000,"expire":-9223372036854775808},)"
      R"("proxyRecordIds":["p:0:0"]},)"
      R"({"name":"inline","vehicleType":"Inline","proxyRecordIds":[]},)"
      R"({"name":"file","vehicleType":"File","proxyRecordIds":[]}]})";
  // An exact comparison, since key order is part of what is being checked and `compare_json` would
  // let some reordering through.
  EXPECT_EQ(view.to_json(), expected);
}

}  // namespace
}  // namespace tolvane::core_controller
