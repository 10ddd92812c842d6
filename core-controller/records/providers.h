// The core's proxy providers and rule providers: the replies of "/providers/proxies",
// "/providers/proxies/NAME" and "/providers/rules".
//
// Read with the core's camelCase keys only (the subscription figures keep their capitalised "Upload" ...
// "Expire"), written back in a fixed order for the front end, with the provider kinds as open
// enumerations and every unlisted key of a provider kept in `other_fields`. Unlisted keys beside
// "providers" at the top of a reply are read over and not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core-controller/records/controller-enums.h"
#include "core-controller/records/json-value.h"
#include "core-controller/records/proxy.h"
#include "libs/base/error.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

// The subscription figures of a proxy provider, in the core's units.
struct SubScriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
  friend bool operator==(const SubScriptionInfo&, const SubScriptionInfo&) = default;
};

struct ProxyProvider {
  std::string name;
  ProviderType type;         // Proxy unless said otherwise
  VehicleType vehicle_type;  // File unless said otherwise
  std::vector<Proxy> proxies;
  std::string test_url;
  std::string expected_status;  // stored as text, never parsed
  std::optional<std::string> updated_at;  // null and absent are the same; written as null
  std::optional<SubScriptionInfo> subscription_info;
  OtherFields other_fields;

  // One provider as a whole reply body.
  [[nodiscard]] static Result<ProxyProvider> deserialize(std::string_view body);
  void write(std::string& out) const;
  [[nodiscard]] std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
  friend bool operator==(const ProxyProvider&, const ProxyProvider&) = default;
};

struct ProxyProviders {
  std::unordered_map<std::string, ProxyProvider> providers;
  [[nodiscard]] static Result<ProxyProviders> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const ProxyProviders&, const ProxyProviders&) = default;
};

// Declared, and written, in alphabetical order of their keys.
struct RuleProvider {
  RuleBehavior behavior;  // Domain unless said otherwise
  RuleFormat format;      // YamlRule unless said otherwise
  std::string name;
  std::uint32_t rule_count = 0;
  ProviderType type;  // Proxy unless said otherwise, also for a rule provider
  std::string updated_at;
  VehicleType vehicle_type;
  OtherFields other_fields;

  void write(std::string& out) const;
  friend bool operator==(const RuleProvider&, const RuleProvider&) = default;
};

struct RuleProviders {
  std::unordered_map<std::string, RuleProvider> providers;
  [[nodiscard]] static Result<RuleProviders> deserialize(std::string_view body);
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const RuleProviders&, const RuleProviders&) = default;
};

void read_field(json::Cursor& cursor, ProxyProvider& value);
void read_field(json::Cursor& cursor, RuleProvider& value);

}  // namespace tolvane::core_controller
