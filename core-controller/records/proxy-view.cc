/*
 * Turns a finished proxy view into compact JSON by appending to a single string. ProxyView::write
 * sets the outer key order and hands groups, records and providers to their own write methods,
 * which in turn call those of members and sources. Every write emits one complete object, so
 * callers only place commas and keys around it. The small text functions give the fixed words for
 * the enumerations, and the member factories fill the fields that do not apply with fixed values.
 */
#include "core-controller/records/proxy-view.h"

#include "core-controller/records/json-out.h"

namespace tolvane::core_controller {

std::string_view order_source_text(ProxyViewOrderSource v) {
  return v == ProxyViewOrderSource::Runtime ? "runtime" : "fallback";
}

std::string_view provider_state_text(ProxyViewProviderState v) {
  return v == ProxyViewProviderState::Ready ? "ready" : "unavailable";
}

std::string_view unresolved_reason_text(UnresolvedReason v) {
  switch (v) {
    case UnresolvedReason::Missing: return "missing";
    case UnresolvedReason::Ambiguous: return "ambiguous";
    case UnresolvedReason::ProviderUnavailable: return "provider-unavailable";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "missing";
}

std::string_view vehicle_type_text(ProxyViewVehicleType v) {
  switch (v) {
    case ProxyViewVehicleType::Http: return "HTTP";
    case ProxyViewVehicleType::File: return "File";
    case ProxyViewVehicleType::Inline: return "Inline";
  }
  return "File";
}

namespace {

// An absent value adds neither key nor comma. A present one always starts with a comma, so this
// can only follow a member already written; an empty text still counts as present.
void text_member(std::string& out, std::string_view quoted_key, const std::optional<std::string>& v) {
  if (!v) return;
  json_out::raw_key(out, quoted_key);
  json_out::string(out, *v);
}

void flag_member(std::string& out, std::string_view quoted_key, const std::optional<bool>& v) {
  if (!v) return;
  json_out::raw_key(out, quoted_key);
  json_out::boolean(out, *v);
}

// "udp", "xudp", "tfo", "mptcp", "smux", each after a comma.
void transport_flags(std::string& out, bool udp, bool xudp, bool tfo, bool mptcp, bool smux) {
  json_out::raw_key(out, "\"udp\":");
  json_out::boolean(out, udp);
  json_out::raw_key(out, "\"xudp\":");
  json_out::boolean(out, xudp);
  json_out::raw_key(out, "\"tfo\":");
  json_out::boolean(out, tfo);
  json_out::raw_key(out, "\"mptcp\":");
  json_out::boolean(out, mptcp);
  json_out::raw_key(out, "\"smux\":");
  json_out::boolean(out, smux);
}

// Needs a T whose write appends one whole JSON value. An empty vector gives [], so the key before
// it never lacks a value.
template <class T>
void array_of(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    item.write(out);
  }
  out.push_back(']');
}

}  // namespace

// The reason has no meaning for a node but takes part in operator==, so it is held at Missing to
// let equal nodes compare equal.
ProxyViewMember ProxyViewMember::node(std::string name, std::string record_id) {
  return {Kind::Node, std::move(name), std::move(record_id), UnresolvedReason::Missing};
}

ProxyViewMember ProxyViewMember::group(std::string name) { return {Kind::Group, std::move(name), {}, UnresolvedReason::Missing}; }

ProxyViewMember ProxyViewMember::unresolved(std::string name, UnresolvedReason reason) {
  return {Kind::Unresolved, std::move(name), {}, reason};
}

// Each case leaves its object open, and the brace after the switch closes whichever shape was
// written. A group named "A" gives {"kind":"group","name":"A"}.
void ProxyViewMember::write(std::string& out) const {
  switch (kind) {
    case Kind::Node:
      out += "{\"kind\":\"node\",\"name\":";
      json_out::string(out, name);
      out += ",\"recordId\":";
      json_out::string(out, record_id);
      break;
    case Kind::Group:
      out += "{\"kind\":\"group\",\"name\":";
      json_out::string(out, name);
      break;
    case Kind::Unresolved:
      out += "{\"kind\":\"unresolved\",\"name\":";
      json_out::string(out, name);
      out += ",\"reason\":";
      json_out::string(out, unresolved_reason_text(reason));
      break;
  }
  out.push_back('}');
}

void ProxyViewGroup::write(std::string& out) const {
  out += "{\"name\":";
  json_out::string(out, name);
  // Commas come from two places: raw_key and the optional member helpers add their own, while the
  // serialize_field functions get one pushed by hand. Changing the order of members means keeping
  // that pairing, or a comma is doubled or lost.
  out.push_back(',');
  serialize_field_proxy_type(out, type);
  json_out::raw_key(out, "\"alive\":");
  json_out::boolean(out, alive);
  text_member(out, "\"now\":", now);
  text_member(out, "\"fixed\":", fixed);
  flag_member(out, "\"hidden\":", hidden);
  text_member(out, "\"icon\":", icon);
  text_member(out, "\"testUrl\":", test_url);
  out.push_back(',');
  serialize_field_delay_history(out, history);
  out.push_back(',');
  serialize_field_proxy_extra(out, extra);
  transport_flags(out, udp, xudp, tfo, mptcp, smux);
  json_out::raw_key(out, "\"members\":");
  array_of(out, members);
  out.push_back('}');
}

void ProxyViewSource::write(std::string& out) const {
  // Presence decides the kind, not content: an empty provider name still writes a "provider"
  // source. Both branches leave the object open for "proxyName".
  if (provider_name) {
    out += "{\"kind\":\"provider\",\"providerName\":";
    json_out::string(out, *provider_name);
  } else {
    out += "{\"kind\":\"core\"";
  }
  out += ",\"proxyName\":";
  json_out::string(out, proxy_name);
  out.push_back('}');
}

void ProxyViewRecord::write(std::string& out) const {
  out += "{\"recordId\":";
  json_out::string(out, record_id);
  out += ",\"name\":";
  json_out::string(out, name);
  out.push_back(',');
  serialize_field_proxy_type(out, type);
  json_out::raw_key(out, "\"alive\":");
  json_out::boolean(out, alive);
  out.push_back(',');
  serialize_field_delay_history(out, history);
  out.push_back(',');
  serialize_field_proxy_extra(out, extra);
  // These four optional members may all be absent; the flags after them bring their own commas, so
  // the object stays well formed either way.
  text_member(out, "\"id\":", id);
  flag_member(out, "\"hidden\":", hidden);
  text_member(out, "\"icon\":", icon);
  text_member(out, "\"testUrl\":", test_url);
  transport_flags(out, udp, xudp, tfo, mptcp, smux);
  json_out::raw_key(out, "\"source\":");
  source.write(out);
  out.push_back('}');
}

void ProxyViewProvider::write(std::string& out) const {
  out += "{\"name\":";
  json_out::string(out, name);
  out += ",\"vehicleType\":";
  json_out::string(out, vehicle_type_text(vehicle_type));
  text_member(out, "\"updatedAt\":", updated_at);
  // Left out entirely when absent, and written with lower-case keys, whereas ProxyProvider::write
  // uses "Upload" and its siblings and writes null.
  if (subscription_info) {
    out += ",\"subscriptionInfo\":{\"upload\":";
    json_out::signed_int(out, subscription_info->upload);
    out += ",\"download\":";
    json_out::signed_int(out, subscription_info->download);
    out += ",\"total\":";
    json_out::signed_int(out, subscription_info->total);
    out += ",\"expire\":";
    json_out::signed_int(out, subscription_info->expire);
    out.push_back('}');
  }
  out += ",\"proxyRecordIds\":";
  json_out::string_list(out, proxy_record_ids);
  out.push_back('}');
}

void ProxyView::write(std::string& out) const {
  out += "{\"schemaVersion\":";
  // The version is a std::uint8_t, widened to 64 bits by unsigned_int, so it comes out as the
  // number 1 and not as a character.
  json_out::unsigned_int(out, kSchemaVersion);
  out += ",\"orderSource\":";
  json_out::string(out, order_source_text(order_source));
  out += ",\"providerState\":";
  json_out::string(out, provider_state_text(provider_state));
  out += ",\"global\":";
  // The key is already in the buffer at this point, so an absent group needs an explicit null to
  // keep the JSON valid; the same holds for "direct".
  if (global) global->write(out);
  else out += "null";
  out += ",\"direct\":";
  if (direct) json_out::string(out, *direct);
  else out += "null";
  out += ",\"groups\":";
  array_of(out, groups);
  out += ",\"records\":{";
  bool first = true;
  // The id is written twice, here as the member name and again by the record as "recordId". The
  // two come from separate fields, so whoever fills the map must keep them equal.
  for (const auto& [id, record] : records) {
    json_out::key(out, id, first);
    first = false;
    record.write(out);
  }
  // Closes the "records" object before the next key. With no records the loop writes nothing and
  // the result is "records":{}.
  out += "},\"standalone\":";
  json_out::string_list(out, standalone);
  out += ",\"providers\":";
  array_of(out, providers);
  out.push_back('}');
}

std::string ProxyView::to_json() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace tolvane::core_controller
