// The core's TUIC server inbound: the "tuic-server" member of the core's reply to GET "/configs".
//
// The client does not act on these settings; it checks their shape, fills defaults and passes them to
// the front end. Multi-word keys are read only in the core's kebab-case ("private-key") and written in
// camelCase ("privateKey"). The two option records inside it (`MuxOption`, `BrutalOption`) also accept
// the positional list form the core's decoder allows, and drop keys they do not list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core-controller/records/json-value.h"

namespace tolvane::json {
class Cursor;
}  // namespace tolvane::json

namespace tolvane::core_controller {

// Brutal congestion settings.
struct BrutalOption {
  bool enabled = false;
  std::optional<std::string> up;    // bandwidth text, as the core understands it
  std::optional<std::string> down;

  // Reads the value of a "brutal" key: null (absent), an object or the list [enabled, up, down].
  [[nodiscard]] static std::optional<BrutalOption> deserialize(json::Cursor& cursor);
  void write(std::string& out) const;
  friend bool operator==(const BrutalOption&, const BrutalOption&) = default;
};

// Multiplexing options.
struct MuxOption {
  std::optional<bool> padding;
  std::optional<BrutalOption> brutal;

  // Reads an object or the list [padding, brutal]; anything else fails naming "struct MuxOption".
  [[nodiscard]] static MuxOption deserialize(json::Cursor& cursor);
  void write(std::string& out) const;
  friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

struct TuicServer {
  bool enable = false;
  std::string listen;
  std::optional<std::vector<std::string>> token;
  std::optional<std::unordered_map<std::string, std::string>> users;
  std::optional<std::string> client_auth_type;
  std::optional<std::string> client_auth_cert;
  std::string certificate;
  std::string private_key;
  std::string ech_key;
  std::optional<std::string> congestion_controller;
  std::optional<std::int64_t> max_idle_time;
  std::optional<std::int64_t> authentication_timeout;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::int64_t> max_udp_relay_packet_size;
  std::optional<std::int64_t> max_datagram_frame_size;
  std::optional<std::int64_t> cwnd;
  std::optional<std::string> bbr_profile;
  std::optional<MuxOption> mux_option;
  OtherFields other_fields;

  // Reads the members of the "tuic-server" object: the caller has consumed the opening brace; this
  // stops before the closing brace. Throws `json::CursorError`.
  [[nodiscard]] static TuicServer deserialize(json::Cursor& cursor);
  // The written form: optional fields only when present, never as null.
  void write(std::string& out) const;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

// "tuic-server" as a member value: a JSON object only (else the invalid-type error naming
// "struct TuicServer").
void read_field(json::Cursor& cursor, TuicServer& value);
void write_field(std::string& out, const TuicServer& value);

}  // namespace tolvane::core_controller
