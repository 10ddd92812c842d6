// Proxies and proxy groups as the running core reports them, with their delay history.
//
// `Proxy` is one proxy or group (the reply of "/proxies/NAME" and "/group/NAME"), `Proxies` the reply of
// "/proxies" (every proxy by name), `Groups` the reply of "/group", `ProxyDelay` the answer of a delay
// test or node health check. Keys are read as the core sends them: camelCase, except "dialer-proxy",
// "routing-mark" and "provider-name", which the core spells in kebab-case and the front end receives in
// camelCase. Listed keys are decoded straight from the reply text; only values of unlisted keys are
// kept as generic JSON values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"
#include "libs/base/error.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

// One delay measurement.
struct DelayHistory {
  std::string time;  // as the core wrote it
  std::uint16_t delay = 0;
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// Health-check results of a proxy against one test URL.
struct Extra {
  bool alive = false;
  std::vector<DelayHistory> history;
  friend bool operator==(const Extra&, const Extra&) = default;
};

struct Proxy {
  std::optional<std::vector<std::string>> all;
  std::optional<std::string> expected_status;
  std::optional<std::string> fixed;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> now;
  std::optional<std::string> test_url;
  std::optional<std::string> id;
  bool alive = false;
  std::vector<DelayHistory> history;
  std::unordered_map<std::string, Extra> extra;  // by test URL
  std::string name;
  bool udp = false;
  bool uot = false;
  ProxyType type;  // Direct unless said otherwise
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface;
  std::string dialer_proxy;   // read from "dialer-proxy"
  std::int32_t routing_mark = 0;  // read from "routing-mark"
  std::string provider_name;  // read from "provider-name"
  OtherFields other_fields;

  // The member loop of a proxy object: after its opening brace, up to (not including) its closing one.
  [[nodiscard]] static Proxy deserialize(json::Cursor& cursor);
  // The written form (`serialize_core_proxy_json`) as a text of its own.
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The answer of a delay test or node health check.
struct ProxyDelay {
  std::uint32_t delay = 0;
  [[nodiscard]] static Result<ProxyDelay> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const ProxyDelay&, const ProxyDelay&) = default;
};

// The reply of "/proxies".
struct Proxies {
  std::unordered_map<std::string, Proxy> proxies;
  [[nodiscard]] static Result<Proxies> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const Proxies&, const Proxies&) = default;
};

// The reply of "/group".
struct Groups {
  std::vector<Proxy> proxies;
  [[nodiscard]] static Result<Groups> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const Groups&, const Groups&) = default;
};

// Reads one proxy object (else the invalid-type error naming "struct Proxy"), braces included.
[[nodiscard]] Proxy deserialize_core_proxy_json(json::Cursor& cursor);
// The same for a whole reply body: one proxy object and nothing but blanks after it.
[[nodiscard]] Result<Proxy> deserialize_core_proxy_json(std::string_view body);
// A JSON array of proxy objects.
[[nodiscard]] std::vector<Proxy> read_proxy_list(json::Cursor& cursor);
// A "history" array of measurements, each an object {time, delay} or a list [time, delay].
[[nodiscard]] std::vector<DelayHistory> read_delay_history_list(json::Cursor& cursor);

// Writers; each appends to `out`. The `serialize_field_*` ones write the key too, without a comma.
void serialize_core_proxy_json(std::string& out, const Proxy& proxy);
void serialize_field_proxies(std::string& out, const std::vector<Proxy>& proxies);
void serialize_field_delay_history(std::string& out, const std::vector<DelayHistory>& history);
void serialize_field_proxy_extra(std::string& out, const std::unordered_map<std::string, Extra>& extra);
void serialize_field_proxy_type(std::string& out, const ProxyType& type);

// Whether the type's text equals `name` with ASCII letters compared case-insensitively ("selector"
// matches Selector; "URL-Test" matches nothing).
[[nodiscard]] bool type_name_matches(const ProxyType& type, std::string_view name);

// Walks the (owner, member) pairs of the proxy view, yielding the members of one owner that its
// excluded types do not remove. A member is removed only when `type_of` knows it and its type matches
// one of the excluded names.
struct ExcludeTypeFilter {
  std::span<const std::pair<std::string, std::string>> pairs;
  // The type of the proxy-view entry of that name, or nullptr when the table has no such entry.
  std::function<const ProxyType*(std::string_view name)> type_of;
  std::span<const std::string> excluded;
  std::size_t position = 0;
};
[[nodiscard]] std::optional<std::string_view> exclude_type_filter_next(ExcludeTypeFilter& filter,
                                                                       std::string_view owner);

}  // namespace tolvane::core_controller
