/*
 * Converts the TUIC inbound settings between the core's JSON and the form handed to the front end.
 * Reading goes down the nesting: `read_field` takes the braces, `TuicServer::deserialize` the
 * members, and the mux and brutal readers the records inside, all advancing one shared cursor, so
 * each reader must consume its value completely before the next starts. The key tables and the
 * switches below are tied by position. Writing mirrors the nesting by appending to one string,
 * with absent optionals left out.
 */
#include "core-controller/records/tuic-server.h"

#include "core-controller/records/record-fields.h"

namespace tolvane::core_controller {

namespace {

// The optional integers have the range of a signed integer as wide as a pointer, and say so.
void read_isize(json::Cursor& c, std::optional<std::int64_t>& v) {
  if (c.take_null()) {
    v.reset();
    return;
  }
  v = c.read_signed("isize", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Builds the map aside and moves it in once the object is closed, so `users` is not left half
// filled by an error. An empty object yields a present but empty map, which is distinct from null
// and is written back as "users":{}.
void read_users(json::Cursor& c, std::optional<std::unordered_map<std::string, std::string>>& users) {
  if (c.take_null()) {
    users.reset();
    return;
  }
  c.begin_object("a map");
  std::unordered_map<std::string, std::string> map;
  std::string_view key;
  while (c.next_key(key)) {
    // The name is copied before the value is read, so it does not depend on the view outliving the
    // cursor's next step.
    std::string name(key);
    std::string text;
    c.read_string(text, "a string");
    map.insert_or_assign(std::move(name), std::move(text));  // a repeated user keeps the later text
  }
  c.end_object();
  users = std::move(map);
}

// A key's place here is the case number in `TuicServer::deserialize`: "enable" is 0, "mux-option"
// is 17. Inserting or moving a key means renumbering the cases there. The two tables below are
// tied to their switches in the same way.
constexpr std::string_view kTuicKeys[] = {
    "enable", "listen", "token", "users", "client-auth-type", "client-auth-cert", "certificate",
    "private-key", "ech-key", "congestion-controller", "max-idle-time", "authentication-timeout", "alpn",
    "max-udp-relay-packet-size", "max-datagram-frame-size", "cwnd", "bbr-profile", "mux-option"};
constexpr std::string_view kMuxKeys[] = {"padding", "brutal"};
constexpr std::string_view kBrutalKeys[] = {"enabled", "up", "down"};

}  // namespace

std::optional<BrutalOption> BrutalOption::deserialize(json::Cursor& c) {
  if (c.take_null()) return std::nullopt;
  BrutalOption b;
  const char next = c.peek();
  if (next == '[') {
    c.begin_array("struct BrutalOption");
    // Elements are positional and may stop early: [true, "10"] sets `enabled` and `up`, then
    // reaches `end_array` with `down` still absent. An empty list leaves the defaults.
    if (c.next_element()) {
      read_field(c, b.enabled);
      if (c.next_element()) {
        read_field(c, b.up);
        if (c.next_element()) {
          read_field(c, b.down);
          // With all three fields read, `next_element` has not yet been asked what follows the
          // last one, so the full list is closed by a different call than the short one.
          c.end_positional_array();
          return b;
        }
      }
    }
    c.end_array();
    return b;
  }
  c.begin_object("struct BrutalOption");
  read_members(c, kBrutalKeys, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, b.enabled); break;
      case 1: read_field(c, b.up); break;
      case 2: read_field(c, b.down); break;
    }
  });
  c.end_object();
  return b;
}

void BrutalOption::write(std::string& out) const {
  // `enabled` is written unconditionally, so the optional members after it can always follow a
  // comma.
  out += "{\"enabled\":";
  write_field(out, enabled);
  write_member(out, "\"up\":", up);
  write_member(out, "\"down\":", down);
  out.push_back('}');
}

// Null is not accepted here, unlike in `BrutalOption::deserialize`; the caller has to take it
// first. In the list form [true], `padding` is set and `brutal` stays absent.
MuxOption MuxOption::deserialize(json::Cursor& c) {
  MuxOption m;
  if (c.peek() == '[') {
    c.begin_array("struct MuxOption");
    if (c.next_element()) {
      read_field(c, m.padding);
      if (c.next_element()) {
        m.brutal = BrutalOption::deserialize(c);
        c.end_positional_array();
        return m;
      }
    }
    c.end_array();
    return m;
  }
  c.begin_object("struct MuxOption");
  read_members(c, kMuxKeys, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, m.padding); break;
      case 1: m.brutal = BrutalOption::deserialize(c); break;
    }
  });
  c.end_object();
  return m;
}

void MuxOption::write(std::string& out) const {
  out.push_back('{');
  // Both members are optional, so the comma depends on whether `padding` was written: `brutal`
  // alone gives {"brutal":{...}}, and neither gives {}.
  bool first = true;
  if (padding) {
    out += "\"padding\":";
    write_field(out, *padding);
    first = false;
  }
  if (brutal) {
    if (!first) out.push_back(',');
    out += "\"brutal\":";
    brutal->write(out);
  }
  out.push_back('}');
}

void write_field(std::string& out, const MuxOption& value) { value.write(out); }

TuicServer TuicServer::deserialize(json::Cursor& c) {
  TuicServer t;
  // Passing `other_fields` makes this reader keep the keys missing from the table; the two option
  // records use the form without it and drop them.
  read_members(c, kTuicKeys, t.other_fields, [&](std::size_t field) {
    switch (field) {
      case 0: read_field(c, t.enable); break;
      case 1: read_field(c, t.listen); break;
      case 2: read_field(c, t.token); break;
      case 3: read_users(c, t.users); break;
      case 4: read_field(c, t.client_auth_type); break;
      case 5: read_field(c, t.client_auth_cert); break;
      case 6: read_field(c, t.certificate); break;
      case 7: read_field(c, t.private_key); break;
      case 8: read_field(c, t.ech_key); break;
      case 9: read_field(c, t.congestion_controller); break;
      case 10: read_isize(c, t.max_idle_time); break;
      case 11: read_isize(c, t.authentication_timeout); break;
      case 12: read_field(c, t.alpn); break;
      case 13: read_isize(c, t.max_udp_relay_packet_size); break;
      case 14: read_isize(c, t.max_datagram_frame_size); break;
      case 15: read_isize(c, t.cwnd); break;
      case 16: read_field(c, t.bbr_profile); break;
      // Null is taken here because `MuxOption::deserialize` would reject it.
      case 17:
        if (c.take_null())
          t.mux_option.reset();
        else
          t.mux_option = MuxOption::deserialize(c);
        break;
    }
  });
  return t;
}

void TuicServer::write(std::string& out) const {
  out += "{\"enable\":";
  write_field(out, enable);
  write_member(out, "\"listen\":", listen);
  write_member(out, "\"token\":", token);
  // The map is written by hand. The leading comma is right because `enable` always comes before
  // it, while `first` restarts the comma count inside the nested object. Users come out in the
  // hash map's order, which is unspecified, so the text should not be compared byte for byte.
  if (users) {
    out += ",\"users\":{";
    bool first = true;
    for (const auto& [name, text] : *users) {
      json_out::key(out, name, first);
      first = false;
      json_out::string(out, text);
    }
    out.push_back('}');
  }
  write_member(out, "\"clientAuthType\":", client_auth_type);
  write_member(out, "\"clientAuthCert\":", client_auth_cert);
  write_member(out, "\"certificate\":", certificate);
  write_member(out, "\"privateKey\":", private_key);
  write_member(out, "\"echKey\":", ech_key);
  write_member(out, "\"congestionController\":", congestion_controller);
  write_member(out, "\"maxIdleTime\":", max_idle_time);
  write_member(out, "\"authenticationTimeout\":", authentication_timeout);
  write_member(out, "\"alpn\":", alpn);
  write_member(out, "\"maxUdpRelayPacketSize\":", max_udp_relay_packet_size);
  write_member(out, "\"maxDatagramFrameSize\":", max_datagram_frame_size);
  write_member(out, "\"cwnd\":", cwnd);
  write_member(out, "\"bbrProfile\":", bbr_profile);
  write_member(out, "\"muxOption\":", mux_option);
  // Unlisted keys go after the listed ones but before the closing brace.
  json_out::other_fields(out, other_fields);
  out.push_back('}');
}

void read_field(json::Cursor& c, TuicServer& value) {
  c.begin_object("struct TuicServer");
  // The members are read into a fresh record, so `value` keeps its old content if one of them
  // fails.
  value = TuicServer::deserialize(c);
  c.end_object();
}

void write_field(std::string& out, const TuicServer& value) { value.write(out); }

}  // namespace tolvane::core_controller
