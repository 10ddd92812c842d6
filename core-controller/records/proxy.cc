/*
 * Turns the core's proxy, group and delay replies from JSON into records, and the records back
 * into JSON text. Reading passes one cursor down through nested readers: a whole-reply
 * `deserialize` gets it from `json::Cursor::run`, and each reader consumes its own value before
 * the caller goes on, so calls must follow the order of the text. Several records can arrive as an
 * object or as a positional list. Writing appends to one shared string, where a `first` flag
 * decides about commas. A separate step walks group members and drops those of excluded types,
 * without touching JSON.
 */
#include "core-controller/records/proxy.h"

#include "core-controller/records/record-fields.h"
#include "libs/base/ascii.h"

namespace tolvane::core_controller {

namespace {

// A key's position, counted from 0, is the case number in `Proxy::deserialize`: "dialer-proxy"
// stands at 20 and case 20 fills `dialer_proxy`. A key inserted or moved here without renumbering
// the cases sends values to the wrong fields.
constexpr std::string_view kProxyKeys[] = {
    "all", "expectedStatus", "fixed", "hidden", "icon", "now", "testUrl", "id", "alive", "history", "extra", "name",
    "udp", "uot", "type", "xudp", "tfo", "mptcp", "smux", "interface", "dialer-proxy", "routing-mark",
    "provider-name"};

// In the list form the place decides the field, and a short list is accepted: [] leaves both
// defaults, and ["t"] sets the time and leaves the delay at 0.
DelayHistory read_delay_history(json::Cursor& c) {
  static constexpr std::string_view kKeys[] = {"time", "delay"};
  DelayHistory h;
  if (c.peek() == '[') {
    c.begin_array("struct DelayHistory");
    if (c.next_element()) {
      read_field(c, h.time);
      if (c.next_element()) {
        read_field(c, h.delay);
        // Reached right after the last listed element, without asking for a further one;
        // `end_array` below follows a `next_element` that has already found the end.
        c.end_positional_array();
        return h;
      }
    }
    c.end_array();
    return h;
  }
  c.begin_object("struct DelayHistory");
  read_members(c, kKeys, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, h.time); break;
      case 1: read_field(c, h.delay); break;
    }
  });
  c.end_object();
  return h;
}

// Accepts the same two forms as `read_delay_history`, so [true] gives a live entry with an empty
// history. The keys' positions in `kKeys` again match the case numbers.
Extra read_extra(json::Cursor& c) {
  static constexpr std::string_view kKeys[] = {"alive", "history"};
  Extra e;
  if (c.peek() == '[') {
    c.begin_array("struct Extra");
    if (c.next_element()) {
      read_field(c, e.alive);
      if (c.next_element()) {
        e.history = read_delay_history_list(c);
        c.end_positional_array();
        return e;
      }
    }
    c.end_array();
    return e;
  }
  c.begin_object("struct Extra");
  read_members(c, kKeys, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, e.alive); break;
      case 1: e.history = read_delay_history_list(c); break;
    }
  });
  c.end_object();
  return e;
}

std::unordered_map<std::string, Extra> read_extra_map(json::Cursor& c) {
  std::unordered_map<std::string, Extra> map;
  c.begin_object("a map");
  std::string_view key;
  while (c.next_key(key)) {
    // Copied out of the view before the value is read, so the map key does not depend on what the
    // view refers to once the cursor has moved on.
    std::string url(key);
    map.insert_or_assign(std::move(url), read_extra(c));  // a URL met twice holds the later value
  }
  c.end_object();
  return map;
}

// An absent value leaves `first` untouched, so the comma depends on what was really written, not
// on the member's place: with only `hidden` and `now` set, the text gets `"hidden":true` without a
// comma and then `,"now":` with one.
template <class T>
void write_optional(std::string& out, bool& first, std::string_view quoted_key, const std::optional<T>& v) {
  if (!v) return;
  if (!first) out.push_back(',');
  first = false;
  out += quoted_key;
  write_field(out, *v);
}

// Writes the object form whichever form was read: [["t",5]] comes back as
// [{"time":"t","delay":5}]. An empty history gives [].
void write_history_entries(std::string& out, const std::vector<DelayHistory>& history) {
  out.push_back('[');
  bool first = true;
  for (const auto& h : history) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"time\":";
    json_out::string(out, h.time);
    out += ",\"delay\":";
    json_out::unsigned_int(out, h.delay);
    out.push_back('}');
  }
  out.push_back(']');
}

void write_proxy_list(std::string& out, const std::vector<Proxy>& proxies) {
  out.push_back('[');
  bool first = true;
  for (const auto& p : proxies) {
    if (!first) out.push_back(',');
    first = false;
    serialize_core_proxy_json(out, p);
  }
  out.push_back(']');
}

// Records that take an object with one listed key, or a one-element list in its place; unlisted keys
// are read over and dropped.
template <class T, class ReadValue>
T read_single_field_record(json::Cursor& c, std::string_view form, std::string_view key_name, ReadValue read) {
  // Value-initialised, so an empty object, an empty list or an object without the listed key
  // yields the record's defaults rather than an error.
  T record{};
  if (c.peek() == '[') {
    c.begin_array(form);
    if (c.next_element()) {
      read(c, record);
      c.end_positional_array();
      return record;
    }
    c.end_array();
    return record;
  }
  c.begin_object(form);
  bool seen = false;
  std::string_view key;
  while (c.next_key(key)) {
    if (key == key_name) {
      // A repeat of the listed key is reported as a duplicate before its value is read, whereas a
      // repeated name inside a map replaces the earlier entry.
      if (seen) c.fail_duplicate(key_name);
      seen = true;
      read(c, record);
    } else {
      c.skip_value();
    }
  }
  c.end_object();
  return record;
}

}  // namespace

std::vector<DelayHistory> read_delay_history_list(json::Cursor& c) {
  std::vector<DelayHistory> list;
  c.begin_array("a sequence");
  while (c.next_element()) list.push_back(read_delay_history(c));
  c.end_array();
  return list;
}

Proxy Proxy::deserialize(json::Cursor& c) {
  // Fields whose keys the reply leaves out keep the defaults of a new `Proxy`: empty optionals,
  // false flags, a routing mark of 0.
  Proxy p;
  read_members(c, kProxyKeys, p.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, p.all); break;
      case 1: read_field(c, p.expected_status); break;
      case 2: read_field(c, p.fixed); break;
      case 3: read_field(c, p.hidden); break;
      case 4: read_field(c, p.icon); break;
      case 5: read_field(c, p.now); break;
      case 6: read_field(c, p.test_url); break;
      case 7: read_field(c, p.id); break;
      case 8: read_field(c, p.alive); break;
      case 9: p.history = read_delay_history_list(c); break;
      case 10: p.extra = read_extra_map(c); break;
      case 11: read_field(c, p.name); break;
      case 12: read_field(c, p.udp); break;
      case 13: read_field(c, p.uot); break;
      case 14: read_field(c, p.type); break;
      case 15: read_field(c, p.xudp); break;
      case 16: read_field(c, p.tfo); break;
      case 17: read_field(c, p.mptcp); break;
      case 18: read_field(c, p.smux); break;
      case 19: read_field(c, p.interface); break;
      case 20: read_field(c, p.dialer_proxy); break;
      case 21: read_field(c, p.routing_mark); break;
      case 22: read_field(c, p.provider_name); break;
    }
  });
  return p;
}

// Supplies the braces that `Proxy::deserialize` leaves to its caller; calling that one directly
// needs the same pair around it.
Proxy deserialize_core_proxy_json(json::Cursor& c) {
  c.begin_object("struct Proxy");
  Proxy p = Proxy::deserialize(c);
  c.end_object();
  return p;
}

Result<Proxy> deserialize_core_proxy_json(std::string_view body) {
  // The lambda passes a cursor, which selects the overload above and not this one again.
  return json::Cursor::run<Proxy>(body, [](json::Cursor& c) { return deserialize_core_proxy_json(c); });
}

std::vector<Proxy> read_proxy_list(json::Cursor& c) {
  std::vector<Proxy> list;
  c.begin_array("a sequence");
  while (c.next_element()) list.push_back(deserialize_core_proxy_json(c));
  c.end_array();
  return list;
}

// The eight optionals come first and vanish when empty; the members after them are written even at
// their defaults, so a default `Proxy` still yields "alive", "history", "extra" and the rest.
void serialize_core_proxy_json(std::string& out, const Proxy& p) {
  out.push_back('{');
  bool first = true;
  write_optional(out, first, "\"all\":", p.all);
  write_optional(out, first, "\"expectedStatus\":", p.expected_status);
  write_optional(out, first, "\"fixed\":", p.fixed);
  write_optional(out, first, "\"hidden\":", p.hidden);
  write_optional(out, first, "\"icon\":", p.icon);
  write_optional(out, first, "\"now\":", p.now);
  write_optional(out, first, "\"testUrl\":", p.test_url);
  write_optional(out, first, "\"id\":", p.id);
  // With all eight optionals empty this is the first member and takes no comma. From here on a
  // member has certainly been written, so the later commas are fixed.
  if (!first) out.push_back(',');
  out += "\"alive\":";
  json_out::boolean(out, p.alive);
  out.push_back(',');
  serialize_field_delay_history(out, p.history);
  out.push_back(',');
  serialize_field_proxy_extra(out, p.extra);
  out += ",\"name\":";
  json_out::string(out, p.name);
  out += ",\"udp\":";
  json_out::boolean(out, p.udp);
  out += ",\"uot\":";
  json_out::boolean(out, p.uot);
  out.push_back(',');
  serialize_field_proxy_type(out, p.type);
  out += ",\"xudp\":";
  json_out::boolean(out, p.xudp);
  out += ",\"tfo\":";
  json_out::boolean(out, p.tfo);
  out += ",\"mptcp\":";
  json_out::boolean(out, p.mptcp);
  out += ",\"smux\":";
  json_out::boolean(out, p.smux);
  out += ",\"interface\":";
  json_out::string(out, p.interface);
  // This key and the next two differ from the spellings in `kProxyKeys`, so text written here does
  // not fill these three fields when read by `Proxy::deserialize`.
  out += ",\"dialerProxy\":";
  json_out::string(out, p.dialer_proxy);
  out += ",\"routingMark\":";
  json_out::signed_int(out, p.routing_mark);
  out += ",\"providerName\":";
  json_out::string(out, p.provider_name);
  json_out::other_fields(out, p.other_fields);
  out.push_back('}');
}

std::string Proxy::to_json() const {
  std::string out;
  serialize_core_proxy_json(out, *this);
  return out;
}

void serialize_field_proxies(std::string& out, const std::vector<Proxy>& proxies) {
  out += "\"proxies\":";
  write_proxy_list(out, proxies);
}

void serialize_field_delay_history(std::string& out, const std::vector<DelayHistory>& history) {
  out += "\"history\":";
  write_history_entries(out, history);
}

// The map is unordered, so the URLs may be written in another order than the core sent them.
void serialize_field_proxy_extra(std::string& out, const std::unordered_map<std::string, Extra>& extra) {
  out += "\"extra\":{";
  bool first = true;
  for (const auto& [url, e] : extra) {
    json_out::key(out, url, first);
    first = false;
    out += "{\"alive\":";
    json_out::boolean(out, e.alive);
    out.push_back(',');
    serialize_field_delay_history(out, e.history);
    out.push_back('}');
  }
  out.push_back('}');
}

void serialize_field_proxy_type(std::string& out, const ProxyType& type) {
  out += "\"type\":";
  json_out::string(out, type.text());
}

bool type_name_matches(const ProxyType& type, std::string_view name) {
  return ascii_iequals(type.text(), name);
}

// Resumes at `position`, which belongs to the filter and survives between calls. With pairs (G,A),
// (G,B), (H,C), A of type Selector and "selector" excluded, the first call for G skips A and
// returns B, leaving position 2; the second passes C and returns nothing. The returned view points
// into `pairs`, whose strings must outlive it.
std::optional<std::string_view> exclude_type_filter_next(ExcludeTypeFilter& f, std::string_view owner) {
  while (f.position < f.pairs.size()) {
    // Advances before any test, so a returned or skipped pair is not met again. Pairs of other
    // owners are used up too: walking a second owner needs `position` back at 0.
    const auto& [pair_owner, member] = f.pairs[f.position++];
    if (pair_owner != owner) continue;
    bool excluded = false;
    // An empty `type_of` must not be called, since an empty `std::function` throws. Without it,
    // without excluded names, or with a member it does not know, the member is kept.
    if (!f.excluded.empty() && f.type_of) {
      if (const ProxyType* type = f.type_of(member)) {
        for (const auto& name : f.excluded) {
          if (type_name_matches(*type, name)) {
            excluded = true;
            break;
          }
        }
      }
    }
    if (!excluded) return std::string_view(member);
  }
  return std::nullopt;
}

// ---- whole replies -----------------------------------------------------------------------------

Result<ProxyDelay> ProxyDelay::deserialize(std::string_view body) {
  return json::Cursor::run<ProxyDelay>(body, [](json::Cursor& c) {
    // Both {"delay":120} and [120] give 120; {} gives 0.
    return read_single_field_record<ProxyDelay>(c, "struct ProxyDelay", "delay",
                                                [](json::Cursor& c2, ProxyDelay& d) { read_field(c2, d.delay); });
  });
}

std::string ProxyDelay::to_json() const {
  std::string out = "{\"delay\":";
  json_out::unsigned_int(out, delay);
  out.push_back('}');
  return out;
}

Result<Proxies> Proxies::deserialize(std::string_view body) {
  return json::Cursor::run<Proxies>(body, [](json::Cursor& c) {
    return read_single_field_record<Proxies>(c, "struct Proxies", "proxies", [](json::Cursor& c2, Proxies& p) {
      p.proxies.clear();
      c2.begin_object("a map");
      std::string_view key;
      while (c2.next_key(key)) {
        // The map key is the name in the reply's outer object; it is not compared with the "name"
        // inside the proxy.
        std::string name(key);
        p.proxies.insert_or_assign(std::move(name), deserialize_core_proxy_json(c2));
      }
      c2.end_object();
    });
  });
}

// `json_out::key` takes `first` because the loop itself writes no comma. Member order follows the
// unordered map.
std::string Proxies::to_json() const {
  std::string out = "{\"proxies\":{";
  bool first = true;
  for (const auto& [name, proxy] : proxies) {
    json_out::key(out, name, first);
    first = false;
    serialize_core_proxy_json(out, proxy);
  }
  out += "}}";
  return out;
}

Result<Groups> Groups::deserialize(std::string_view body) {
  return json::Cursor::run<Groups>(body, [](json::Cursor& c) {
    return read_single_field_record<Groups>(c, "struct Groups", "proxies",
                                            [](json::Cursor& c2, Groups& g) { g.proxies = read_proxy_list(c2); });
  });
}

std::string Groups::to_json() const {
  std::string out = "{";
  serialize_field_proxies(out, proxies);
  out.push_back('}');
  return out;
}

}  // namespace tolvane::core_controller
