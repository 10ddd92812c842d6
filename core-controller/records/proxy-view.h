// `ProxyView`: the one picture of the running core's groups, proxies and providers that the page and
// the tray share, and its compact JSON form.
//
// These are the records only; the builder that joins the core's replies with the runtime
// configuration lives with its command. Every proxy a group can reach is one `ProxyViewRecord`,
// named by a record id ("c:N" for the core's own records, "p:P:K" for provider proxies) and kept in
// an ordered map, so "records" is written in ascending byte order of the ids ("c:10" before "c:2").
// Optional group and record keys are left out when absent, never written as null; only "global"
// and "direct" are written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/providers.h"
#include "core-controller/records/proxy.h"

namespace tolvane::core_controller {

// Whether at least one group was placed by the runtime configuration's "proxy-groups" order.
enum class ProxyViewOrderSource : std::uint8_t {
  Runtime = 0,   // "runtime"
  Fallback = 1,  // "fallback"
};

// Whether the core's provider list was obtained.
enum class ProxyViewProviderState : std::uint8_t {
  Ready = 0,        // "ready"
  Unavailable = 1,  // "unavailable"
};

// Why a group member names no record.
enum class UnresolvedReason : std::uint8_t {
  Missing = 0,              // "missing": no record of that name
  Ambiguous = 1,            // "ambiguous": several provider records of that name
  ProviderUnavailable = 2,  // "provider-unavailable": not a core record, and no provider list
};

// How a provider gets its proxies.
enum class ProxyViewVehicleType : std::uint8_t {
  Http = 0,    // "HTTP"
  File = 1,    // "File"
  Inline = 2,  // "Inline"
};

[[nodiscard]] std::string_view order_source_text(ProxyViewOrderSource v);
[[nodiscard]] std::string_view provider_state_text(ProxyViewProviderState v);
[[nodiscard]] std::string_view unresolved_reason_text(UnresolvedReason v);
[[nodiscard]] std::string_view vehicle_type_text(ProxyViewVehicleType v);

// One member of a group, in one of three shapes told apart by `kind`.
struct ProxyViewMember {
  enum class Kind : std::uint8_t {
    Node,        // {"kind":"node","name":…,"recordId":…}
    Group,       // {"kind":"group","name":…}
    Unresolved,  // {"kind":"unresolved","name":…,"reason":…}
  };
  Kind kind = Kind::Node;
  std::string name;
  std::string record_id;                               // Node only
  UnresolvedReason reason = UnresolvedReason::Missing;  // Unresolved only

  [[nodiscard]] static ProxyViewMember node(std::string name, std::string record_id);
  [[nodiscard]] static ProxyViewMember group(std::string name);
  [[nodiscard]] static ProxyViewMember unresolved(std::string name, UnresolvedReason reason);

  void write(std::string& out) const;
  friend bool operator==(const ProxyViewMember&, const ProxyViewMember&) = default;
};

// One group of the view; all but `name` and `members` are copied from the core's record of it.
struct ProxyViewGroup {
  std::string name;
  ProxyType type;
  bool alive = false;
  std::optional<std::string> now;
  std::optional<std::string> fixed;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;  // "testUrl"
  std::vector<DelayHistory> history;
  std::unordered_map<std::string, Extra> extra;  // by test URL
  bool udp = false;
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::vector<ProxyViewMember> members;

  void write(std::string& out) const;
  friend bool operator==(const ProxyViewGroup&, const ProxyViewGroup&) = default;
};

// Where a record comes from: a provider's list when it has a provider name, else the core's own.
struct ProxyViewSource {
  std::optional<std::string> provider_name;  // "providerName"; absent: {"kind":"core",…}
  std::string proxy_name;                    // "proxyName"

  void write(std::string& out) const;
  friend bool operator==(const ProxyViewSource&, const ProxyViewSource&) = default;
};

// One selectable proxy.
struct ProxyViewRecord {
  std::string record_id;  // "recordId"
  std::string name;
  ProxyType type;
  bool alive = false;
  std::vector<DelayHistory> history;
  std::unordered_map<std::string, Extra> extra;  // by test URL
  std::optional<std::string> id;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;  // "testUrl"
  bool udp = false;
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  ProxyViewSource source;

  void write(std::string& out) const;
  friend bool operator==(const ProxyViewRecord&, const ProxyViewRecord&) = default;
};

// One proxy provider and the record ids of its proxies, in its own order.
struct ProxyViewProvider {
  std::string name;
  ProxyViewVehicleType vehicle_type = ProxyViewVehicleType::File;  // "vehicleType"
  std::optional<std::string> updated_at;                           // "updatedAt"
  std::optional<SubScriptionInfo> subscription_info;               // "subscriptionInfo"
  std::vector<std::string> proxy_record_ids;                       // "proxyRecordIds"

  void write(std::string& out) const;
  friend bool operator==(const ProxyViewProvider&, const ProxyViewProvider&) = default;
};

struct ProxyView {
  static constexpr std::uint8_t kSchemaVersion = 1;

  ProxyViewOrderSource order_source = ProxyViewOrderSource::Fallback;
  ProxyViewProviderState provider_state = ProxyViewProviderState::Ready;
  std::optional<ProxyViewGroup> global;  // the core's group named exactly "GLOBAL"
  std::optional<std::string> direct;     // the record id of the core's "DIRECT"
  std::vector<ProxyViewGroup> groups;    // in view order
  std::map<std::string, ProxyViewRecord> records;  // by record id, ascending byte order
  std::vector<std::string> standalone;             // record ids, in held order
  std::vector<ProxyViewProvider> providers;

  // The nine keys, "schemaVersion" first, compact.
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const ProxyView&, const ProxyView&) = default;
};

}  // namespace tolvane::core_controller
