/*
 * Decodes the core's provider replies from JSON text into records and writes them back as compact
 * JSON. The deserialize entry points each start a cursor run; for whole replies it passes through
 * read_provider_reply, which picks the read_field overload of the provider type for each map
 * entry. The key tables drive the object readers: a key's position in its table selects the field
 * to fill. Writing goes the other way, with to_json wrapping the output of each provider's write
 * in a "providers" object.
 */
#include "core-controller/records/providers.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {

// The position of a key is the case number in read_field's switch, so moving or inserting a key
// means renumbering the cases. For instance, "proxies" is at position 3 and is read by case 3.
constexpr std::string_view kProxyProviderKeys[] = {"name",    "type",           "vehicleType", "proxies",
                                                   "testUrl", "expectedStatus", "updatedAt",   "subscriptionInfo"};
constexpr std::string_view kRuleProviderKeys[] = {"behavior", "format",    "name",       "ruleCount",
                                                  "type",     "updatedAt", "vehicleType"};
constexpr std::string_view kSubscriptionKeys[] = {"Upload", "Download", "Total", "Expire"};

// Accepts three shapes: null gives no figures at all, a list is read by position, and an object is
// read by key. Anything else fails in begin_object.
std::optional<SubScriptionInfo> read_subscription_info(json::Cursor& c) {
  if (c.take_null()) return std::nullopt;
  SubScriptionInfo s;
  // Must keep the order of kSubscriptionKeys: the object form indexes this array by key position,
  // and the list form fills it from the front. "Total" is key 2, so it lands in figures[2], which
  // is s.total.
  std::int64_t* figures[] = {&s.upload, &s.download, &s.total, &s.expire};
  if (c.peek() == '[') {
    c.begin_array("struct SubScriptionInfo");
    for (std::int64_t* figure : figures) {
      // A short list is accepted: [5,7] sets upload to 5 and download to 7, while total and expire
      // stay 0. A fifth element is refused by end_positional_array.
      if (!c.next_element()) {
        c.end_array();
        return s;
      }
      read_field(c, *figure);
    }
    c.end_positional_array();
    return s;
  }
  c.begin_object("struct SubScriptionInfo");
  read_members(c, kSubscriptionKeys, [&](std::size_t field) { read_field(c, *figures[field]); });
  c.end_object();
  return s;
}

// "providers" beside keys that are read over, or the map alone as a one-element list.
template <class Provider>
std::unordered_map<std::string, Provider> read_provider_reply(json::Cursor& c, std::string_view form) {
  std::unordered_map<std::string, Provider> map;
  auto read_map = [&] {
    map.clear();
    c.begin_object("a map");
    std::string_view key;
    while (c.next_key(key)) {
      // Copied because the key is a view that lasts only until the next key is read, and reading
      // the provider moves the cursor through further keys.
      std::string name(key);
      Provider provider;
      read_field(c, provider);
      map.insert_or_assign(std::move(name), std::move(provider));  // a name met twice keeps the later one
    }
    c.end_object();
  };
  if (c.peek() == '[') {
    c.begin_array(form);
    // An empty list gives an empty map, and a second element after the map is an error.
    if (c.next_element()) {
      read_map();
      c.end_positional_array();
      return map;
    }
    c.end_array();
    return map;
  }
  c.begin_object(form);
  bool seen = false;
  std::string_view key;
  while (c.next_key(key)) {
    if (key == "providers") {
      // A repeated "providers" key fails the whole reply, unlike a repeated provider name inside
      // the map, where the later entry wins.
      if (seen) c.fail_duplicate("providers");
      seen = true;
      read_map();
    } else {
      c.skip_value();
    }
  }
  c.end_object();
  return map;
}

// An empty map gives {"providers":{}}. Entries come out in the hash map's iteration order, so
// equal maps need not produce the same text.
template <class Provider>
std::string write_provider_map(const std::unordered_map<std::string, Provider>& providers) {
  std::string out = "{\"providers\":{";
  bool first = true;
  for (const auto& [name, provider] : providers) {
    json_out::key(out, name, first);
    first = false;
    provider.write(out);
  }
  out += "}}";
  return out;
}

}  // namespace

void read_field(json::Cursor& c, ProxyProvider& p) {
  c.begin_object("struct ProxyProvider");
  read_members(c, kProxyProviderKeys, p.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, p.name); break;
      case 1: read_field(c, p.type); break;
      case 2: read_field(c, p.vehicle_type); break;
      case 3: p.proxies = read_proxy_list(c); break;
      case 4: read_field(c, p.test_url); break;
      case 5: read_field(c, p.expected_status); break;
      case 6: read_field(c, p.updated_at); break;
      case 7: p.subscription_info = read_subscription_info(c); break;
    }
  });
  c.end_object();
}

void read_field(json::Cursor& c, RuleProvider& p) {
  c.begin_object("struct RuleProvider");
  read_members(c, kRuleProviderKeys, p.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, p.behavior); break;
      case 1: read_field(c, p.format); break;
      case 2: read_field(c, p.name); break;
      case 3: read_field(c, p.rule_count); break;
      case 4: read_field(c, p.type); break;
      case 5: read_field(c, p.updated_at); break;
      case 6: read_field(c, p.vehicle_type); break;
    }
  });
  c.end_object();
}

// The cursor's run also requires the text to end after this one object, so a second value
// following it turns the result into an error.
Result<ProxyProvider> ProxyProvider::deserialize(std::string_view body) {
  return json::Cursor::run<ProxyProvider>(body, [](json::Cursor& c) {
    ProxyProvider p;
    read_field(c, p);
    return p;
  });
}

void ProxyProvider::write(std::string& out) const {
  out += "{\"name\":";
  json_out::string(out, name);
  out += ",\"type\":";
  write_field(out, type);
  out += ",\"vehicleType\":";
  write_field(out, vehicle_type);
  // No key is written here for the proxies, only the comma; serialize_field_proxies has to supply
  // the "proxies" key along with its value.
  out.push_back(',');
  serialize_field_proxies(out, proxies);
  out += ",\"testUrl\":";
  json_out::string(out, test_url);
  out += ",\"expectedStatus\":";
  json_out::string(out, expected_status);
  out += ",\"updatedAt\":";
  write_field(out, updated_at);
  out += ",\"subscriptionInfo\":";
  // Absent figures are written as null, the form that read_subscription_info takes back as no
  // value.
  if (subscription_info) {
    out += "{\"Upload\":";
    json_out::signed_int(out, subscription_info->upload);
    out += ",\"Download\":";
    json_out::signed_int(out, subscription_info->download);
    out += ",\"Total\":";
    json_out::signed_int(out, subscription_info->total);
    out += ",\"Expire\":";
    json_out::signed_int(out, subscription_info->expire);
    out.push_back('}');
  } else {
    out += "null";
  }
  // Goes last because each unlisted key brings its own leading comma, which needs a member before
  // it. With no such keys nothing is added and the brace closes the object directly.
  json_out::other_fields(out, other_fields);
  out.push_back('}');
}

void RuleProvider::write(std::string& out) const {
  out += "{\"behavior\":";
  write_field(out, behavior);
  out += ",\"format\":";
  write_field(out, format);
  out += ",\"name\":";
  json_out::string(out, name);
  out += ",\"ruleCount\":";
  json_out::unsigned_int(out, rule_count);
  out += ",\"type\":";
  write_field(out, type);
  out += ",\"updatedAt\":";
  json_out::string(out, updated_at);
  out += ",\"vehicleType\":";
  write_field(out, vehicle_type);
  json_out::other_fields(out, other_fields);
  out.push_back('}');
}

Result<ProxyProviders> ProxyProviders::deserialize(std::string_view body) {
  return json::Cursor::run<ProxyProviders>(body, [](json::Cursor& c) {
    return ProxyProviders{read_provider_reply<ProxyProvider>(c, "struct ProxyProviders")};
  });
}

std::string ProxyProviders::to_json() const { return write_provider_map(providers); }

Result<RuleProviders> RuleProviders::deserialize(std::string_view body) {
  return json::Cursor::run<RuleProviders>(body, [](json::Cursor& c) {
    return RuleProviders{read_provider_reply<RuleProvider>(c, "struct RuleProviders")};
  });
}

std::string RuleProviders::to_json() const { return write_provider_map(providers); }

}  // namespace tolvane::core_controller
