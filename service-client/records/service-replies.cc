/*
 * Decodes the service's JSON replies, and the installer's failure record, into typed values. The
 * public functions at the end run a cursor over the text, usually through the envelope reader, and
 * the read_field overload for each type pulls its part from that cursor, nesting as the types do.
 * Plain records are read straight into their fields, while tagged records are buffered first
 * because their tag may come last. The cursor's fail functions do not return, and several readers
 * rely on that by ending with one where a value would be due. A failed decode therefore yields an
 * error and no partial record.
 */
#include "service-client/records/service-replies.h"

#include <bitset>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/json/cursor.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/json/record.h"

namespace tolvane::service_client::records {

// The readers live in this namespace, not an unnamed one, so that the cursor's generic readers of
// lists and optionals find them by argument lookup.
using json::Cursor;

// ---- plain records: listed keys, required ones checked after the closing brace --------------------

template <std::size_t N, class F>
void read_object(Cursor& c, std::string_view form, const std::string_view (&keys)[N], std::bitset<N> required,
                 F&& on_field) {
  // The form text describes what was expected, for the error when the value is not an object.
  c.begin_object(form);
  std::bitset<N> seen;
  // The index passed on is the key's position in keys, so the branches in each caller must follow
  // the order of its array. Reordering one without the other would send a value to the wrong
  // field.
  json::read_members(c, keys, [&](std::size_t i) {
    seen.set(i);
    on_field(i);
  });
  c.end_object();
  // Missing keys are looked for in array order, so when several are absent the error names the
  // earliest in keys, whatever the order of the input.
  for (std::size_t i = 0; i < N; ++i)
    if (required.test(i) && !seen.test(i)) c.fail("missing field `" + std::string(keys[i]) + "`");
}

template <std::size_t N>
constexpr std::bitset<N> all_required() {
  // N has to equal the length of the key array. A count that differs makes template deduction in
  // read_object fail, so a key added without updating the count does not compile.
  return std::bitset<N>().set();
}

using json::read_field;

void read_field(Cursor& c, ProtocolVersion& v) {
  static constexpr std::string_view keys[] = {"epoch", "revision"};
  read_object(c, "struct ProtocolVersion", keys, all_required<2>(), [&](std::size_t i) {
    if (i == 0) read_field(c, v.epoch);
    else read_field(c, v.revision);
  });
}

void read_field(Cursor& c, ProtocolInfo& v) {
  static constexpr std::string_view keys[] = {"build_version", "protocol", "min_client_revision"};
  read_object(c, "struct ProtocolInfo", keys, all_required<3>(), [&](std::size_t i) {
    switch (i) {
      case 0: read_field(c, v.build_version); break;
      case 1: read_field(c, v.protocol); break;
      default: read_field(c, v.min_client_revision); break;
    }
  });
}

void read_field(Cursor& c, ServiceState& v) {
  // The view returned below may point into this buffer, so it has to outlive every use of text.
  std::string scratch;
  if (c.peek() != '"') c.fail_invalid_type("variant identifier");
  auto text = c.read_string_view(scratch);
  static constexpr std::pair<std::string_view, ServiceState> names[] = {
      {"Starting", ServiceState::Starting},           {"Running", ServiceState::Running},
      {"RecoveringCore", ServiceState::RecoveringCore}, {"RecoveringIpc", ServiceState::RecoveringIpc},
      {"Fatal", ServiceState::Fatal}};
  // The comparison is exact, so "running" is refused where "Running" is accepted. The target is
  // assigned only on a match.
  for (const auto& [name, state] : names)
    if (text == name) {
      v = state;
      return;
    }
  c.fail_unknown_variant(text, {"Starting", "Running", "RecoveringCore", "RecoveringIpc", "Fatal"});
}

void read_field(Cursor& c, ServiceStatusSnapshot& v) {
  static constexpr std::string_view keys[] = {"is_active",
                                              "active_generation",
                                              "service_state",
                                              "core_pid",
                                              "core_started_at",
                                              "last_core_exit_reason",
                                              "restart_count",
                                              "last_recovery_at",
                                              "desired_core_should_be_running",
                                              "desired_generation",
                                              "desired_updated_at"};
  std::bitset<11> required;
  // Keys 1, 3, 4, 5 and 7 are left out: active_generation, core_pid, core_started_at,
  // last_core_exit_reason and last_recovery_at may be absent, and their fields then keep their
  // initial values. The numbers are positions in keys and must move with it.
  for (std::size_t i : {0, 2, 6, 8, 9, 10}) required.set(i);
  read_object(c, "struct ServiceStatusSnapshot", keys, required, [&](std::size_t i) {
    switch (i) {
      case 0: read_field(c, v.is_active); break;
      case 1: read_field(c, v.active_generation); break;
      case 2: read_field(c, v.service_state); break;
      case 3: read_field(c, v.core_pid); break;
      case 4: read_field(c, v.core_started_at); break;
      case 5: read_field(c, v.last_core_exit_reason); break;
      case 6: read_field(c, v.restart_count); break;
      case 7: read_field(c, v.last_recovery_at); break;
      case 8: read_field(c, v.desired_core_should_be_running); break;
      case 9: read_field(c, v.desired_generation); break;
      default: read_field(c, v.desired_updated_at); break;
    }
  });
}

// ---- tagged records: members kept until the tag is known --------------------------------------------

struct Tagged {
  std::string tag;
  // Kept as a list and not a map, so that a repeated key survives until member() looks for it.
  // Members nobody asks for are ignored, which lets {"state":"ready","x":1} decode.
  std::vector<std::pair<std::string, nlohmann::json>> members;
};

std::string describe_found(const nlohmann::json& j) { return json::describe(json::from_nlohmann(j)); }

// A buffered member's value, with a key repeated in any object inside it refused where it stands:
// a generic value keeps only a repeated key's later value, which would let a nested tagged record
// say two things at once.
nlohmann::json read_value_unique(Cursor& c) {
  // Only objects and arrays are walked here, because only they can hold a repeated key further
  // down; any other value goes to the cursor's own reader.
  const char next = c.peek();
  if (next == '{') {
    c.begin_object("any value");
    nlohmann::json obj = nlohmann::json::object();
    std::string_view key;
    while (c.next_key(key)) {
      // For {"a":1,"a":2} this stops at the second "a", before its value is read.
      if (obj.contains(key)) c.fail_duplicate(key);
      // The key is a view that further reading may overwrite, so it is copied before the recursive
      // call advances the cursor.
      std::string k(key);
      obj[std::move(k)] = read_value_unique(c);
    }
    c.end_object();
    return obj;
  }
  if (next == '[') {
    c.begin_array("any value");
    nlohmann::json arr = nlohmann::json::array();
    while (c.next_element()) arr.push_back(read_value_unique(c));
    c.end_array();
    return arr;
  }
  return c.read_value();
}

// The tag's value and the other members of the object the cursor stands before.
Tagged read_tagged(Cursor& c, std::string_view form, std::string_view tag_key,
                   std::initializer_list<std::string_view> variants) {
  c.begin_object(form);
  Tagged out;
  bool have_tag = false;
  std::string_view key;
  // The tag is accepted at any position: {"reason":"r","state":"rejected"} works because "reason"
  // is stored before its meaning is known.
  while (c.next_key(key)) {
    if (key == tag_key) {
      // A second tag is refused at once, since two tags could name two different variants. Other
      // repeated keys are only stored at this point.
      if (have_tag) c.fail_duplicate(tag_key);
      have_tag = true;
      if (c.peek() != '"') c.fail_invalid_type("variant identifier");
      out.tag = c.read_string();
      continue;
    }
    std::string k(key);
    out.members.emplace_back(std::move(k), read_value_unique(c));
  }
  c.end_object();
  if (!have_tag) c.fail("missing field `" + std::string(tag_key) + "`");
  // After this check the tag is one of the listed variants, and callers depend on it by letting
  // their last branch stand for the remaining one.
  for (auto v : variants)
    if (out.tag == v) return out;
  c.fail_unknown_variant(out.tag, variants);
}

// The same from a value already read (a tagged record nested in a buffered member).
Tagged tagged_from(Cursor& c, const nlohmann::json& j, std::string_view form, std::string_view tag_key,
                   std::initializer_list<std::string_view> variants) {
  if (!j.is_object()) c.fail(json::invalid_type_text(describe_found(j), form));
  Tagged out;
  bool have_tag = false;
  // No check for a repeated tag is needed: the value was built by read_value_unique, which has
  // already refused repeated keys inside it.
  for (const auto& [k, value] : j.items()) {
    if (k == tag_key) {
      if (!value.is_string()) c.fail(json::invalid_type_text(describe_found(value), "variant identifier"));
      out.tag = value.get<std::string>();
      have_tag = true;
    } else {
      out.members.emplace_back(k, value);
    }
  }
  if (!have_tag) c.fail("missing field `" + std::string(tag_key) + "`");
  for (auto v : variants)
    if (out.tag == v) return out;
  c.fail_unknown_variant(out.tag, variants);
}

// Returns a reference into t, so t has to stay alive while the result is used.
const nlohmann::json& member(Cursor& c, const Tagged& t, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (const auto& [k, v] : t.members) {
    // The search goes on after a match to catch a repetition. A rejected core with "reason" given
    // twice fails here, while a ready one with the same two members passes, because nothing looks
    // them up.
    if (k != key) continue;
    if (found) c.fail(json::duplicate_field_text(key));
    found = &v;
  }
  if (!found) c.fail("missing field `" + std::string(key) + "`");
  return *found;
}

std::string string_member(Cursor& c, const Tagged& t, std::string_view key) {
  const auto& v = member(c, t, key);
  // A null is refused like any other type that is not a string; it does not become an empty text.
  if (!v.is_string()) c.fail(json::invalid_type_text(describe_found(v), "a string"));
  return v.get<std::string>();
}

std::uint64_t u64_member(Cursor& c, const Tagged& t, std::string_view key) {
  const auto& v = member(c, t, key);
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // So 5 is returned, -5 is reported as an invalid value, and 5.5 or "5" as an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) c.fail(json::invalid_value_text(describe_found(v), "u64"));
  c.fail(json::invalid_type_text(describe_found(v), "u64"));
}

void read_field(Cursor& c, CoreAvailability& v) {
  auto t = read_tagged(c, "internally tagged enum CoreAvailability", "state",
                       {"ready", "missing", "rejected", "digest_mismatch"});
  // The final else means digest_mismatch only because read_tagged admits just these four tags. A
  // variant added to the list without a branch here would be decoded as a digest mismatch.
  if (t.tag == "ready") v = CoreReady{};
  else if (t.tag == "missing") v = CoreMissing{};
  else if (t.tag == "rejected") v = CoreRejected{string_member(c, t, "reason")};
  else v = CoreDigestMismatch{};
}

void read_field(Cursor& c, CoreInspection& v) {
  static constexpr std::string_view keys[] = {"name", "availability"};
  read_object(c, "struct CoreInspection", keys, all_required<2>(), [&](std::size_t i) {
    if (i == 0) read_field(c, v.name);
    else read_field(c, v.availability);
  });
}

void read_field(Cursor& c, InstallationStatus& v) {
  static constexpr std::string_view keys[] = {"service_sha256", "protocol", "cores", "core_busy"};
  // All four keys are required, core_busy included. A service that omits it yields a decoding
  // error, which the takeover check treats as a service that did not confirm, not as one with no
  // session.
  read_object(c, "struct InstallationStatus", keys, all_required<4>(), [&](std::size_t i) {
    switch (i) {
      case 0: read_field(c, v.service_sha256); break;
      case 1: read_field(c, v.protocol); break;
      case 2: read_field(c, v.cores); break;
      default: read_field(c, v.core_busy); break;
    }
  });
}

void read_field(Cursor& c, ProxyApplyOutcome& v) {
  auto t = read_tagged(c, "internally tagged enum ProxyApplyOutcome", "status",
                       {"not_requested", "applied", "direct_fallback"});
  // Only the fallback carries data, so "message" is demanded for that tag alone.
  if (t.tag == "not_requested") v = ProxyNotRequested{};
  else if (t.tag == "applied") v = ProxyApplied{};
  else v = ProxyDirectFallback{string_member(c, t, "message")};
}

void read_field(Cursor& c, OwnerSessionHandle& v) {
  static constexpr std::string_view keys[] = {"generation"};
  // With a single key the index can only be 0, so the callback ignores it.
  read_object(c, "struct OwnerSessionHandle", keys, all_required<1>(), [&](std::size_t) { read_field(c, v.generation); });
}

void read_field(Cursor& c, StartClashResult& v) {
  static constexpr std::string_view keys[] = {"session", "proxy_outcome"};
  read_object(c, "struct StartClashResult", keys, all_required<2>(), [&](std::size_t i) {
    if (i == 0) read_field(c, v.session);
    else read_field(c, v.proxy_outcome);
  });
}

StageRejection stage_rejection(Cursor& c, const nlohmann::json& j) {
  // Works on a buffered value and not on the cursor, which has already moved past this object by
  // the time the outer tag is known.
  auto t = tagged_from(c, j, "internally tagged enum StageRejection", "reason",
                       {"core_not_running", "core_path_changed", "runtime_unwritable", "core_restarted"});
  if (t.tag == "core_not_running") return CoreNotRunning{};
  if (t.tag == "core_path_changed") return CorePathChanged{};
  if (t.tag == "runtime_unwritable") return RuntimeUnwritable{string_member(c, t, "detail")};
  return CoreRestarted{};
}

void read_field(Cursor& c, StageRuntimeOutcome& v) {
  auto t = read_tagged(c, "internally tagged enum StageRuntimeOutcome", "outcome", {"staged", "restart_required"});
  // In {"outcome":"restart_required","reason":{"reason":"runtime_unwritable","detail":"d"}} the
  // outer "reason" is an ordinary member holding an object, and the inner "reason" is that
  // object's tag. The outer tag decides which member is required, so a staged outcome needs
  // "config_path" and no reason.
  if (t.tag == "staged") v = Staged{string_member(c, t, "config_path")};
  else v = RestartRequired{stage_rejection(c, member(c, t, "reason"))};
}

void read_field(Cursor& c, RuntimeFileOutcome& v) {
  auto t = read_tagged(c, "internally tagged enum RuntimeFileOutcome", "outcome", {"chunk", "absent"});
  // The absent case returns before the lookups below, which would fail for want of the chunk's
  // members.
  if (t.tag == "absent") {
    v = RuntimeFileAbsent{};
    return;
  }
  // The chunk is filled in a local and moved out at the end, so the target is not changed when a
  // member is missing or has the wrong type. The first one at fault, in the order hex, len,
  // mtime_ns, is the one reported.
  RuntimeFileChunk chunk;
  chunk.hex = string_member(c, t, "hex");
  chunk.len = u64_member(c, t, "len");
  chunk.mtime_ns = u64_member(c, t, "mtime_ns");
  v = std::move(chunk);
}

// ---- the envelope -----------------------------------------------------------------------------------

template <class T>
Result<Response<T>> read_reply(std::string_view body) {
  return Cursor::run<Response<T>>(body, [](Cursor& c) {
    Response<T> r;
    static constexpr std::string_view keys[] = {"code", "message", "data"};
    // The mask 0b011 sets bits 0 and 1, making code and message required and data optional. When
    // data is missing it stays empty, and the caller decides whether that matters. A code other
    // than 0 is still a successful decode here.
    read_object(c, "struct Response", keys, std::bitset<3>(0b011), [&](std::size_t i) {
      switch (i) {
        case 0: read_field(c, r.code); break;
        case 1: read_field(c, r.message); break;
        default: read_field(c, r.data); break;
      }
    });
    return r;
  });
}

std::string_view service_state_name(ServiceState state) {
  // These names must stay equal to those the ServiceState reader accepts, or a name produced here
  // could not be read back.
  switch (state) {
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::RecoveringCore: return "RecoveringCore";
    case ServiceState::RecoveringIpc: return "RecoveringIpc";
    case ServiceState::Fatal: return "Fatal";
  }
  // Reached only by a value that is none of the enumerators, for instance one made by a cast.
  return "Starting";
}

// This wrapper and those below only choose the type of data, and with it the reader used for that
// member.
Result<Response<ProtocolInfo>> read_version_response(std::string_view body) { return read_reply<ProtocolInfo>(body); }
Result<Response<ServiceStatusSnapshot>> read_status_response(std::string_view body) {
  return read_reply<ServiceStatusSnapshot>(body);
}
Result<Response<InstallationStatus>> read_installation_response(std::string_view body) {
  return read_reply<InstallationStatus>(body);
}
Result<Response<StartClashResult>> read_start_clash_response(std::string_view body) {
  return read_reply<StartClashResult>(body);
}
Result<Response<ProxyApplyOutcome>> read_system_proxy_response(std::string_view body) {
  return read_reply<ProxyApplyOutcome>(body);
}
Result<Response<StageRuntimeOutcome>> read_stage_runtime_response(std::string_view body) {
  return read_reply<StageRuntimeOutcome>(body);
}
Result<Response<RuntimeFileOutcome>> read_runtime_file_response(std::string_view body) {
  return read_reply<RuntimeFileOutcome>(body);
}
// Strings and lists of strings have no reader of their own here; the generic ones from the json
// library part serve them.
Result<Response<std::vector<std::string>>> read_logs_response(std::string_view body) {
  return read_reply<std::vector<std::string>>(body);
}
Result<Response<std::string>> read_log_snapshot_response(std::string_view body) {
  return read_reply<std::string>(body);
}

Result<ControlResponse> read_control_response(std::string_view body) {
  return Cursor::run<ControlResponse>(body, [](Cursor& c) {
    ControlResponse r;
    static constexpr std::string_view keys[] = {"code", "message", "data"};
    read_object(c, "struct Response", keys, std::bitset<3>(0b011), [&](std::size_t i) {
      switch (i) {
        case 0: read_field(c, r.code); break;
        case 1: read_field(c, r.message); break;
        default:
          // The data of a control reply may be absent or null. Anything else is refused, even an
          // empty object, and nothing is stored for it.
          if (!c.take_null()) c.fail_invalid_type("unit");
          break;
      }
    });
    return r;
  });
}

Result<ProxyApplyOutcome> deserialize_apply_outcome(std::string_view text) {
  // Reads a bare outcome object with no envelope around it, so there is no code or message to
  // check.
  return Cursor::run<ProxyApplyOutcome>(text, [](Cursor& c) {
    ProxyApplyOutcome v;
    read_field(c, v);
    return v;
  });
}

Result<InstallationStatus> read_installation_failure(std::string_view text) {
  return Cursor::run<InstallationStatus>(text, [](Cursor& c) {
    InstallationStatus status;
    static constexpr std::string_view keys[] = {"status"};
    // The status sits under a single required key. A failure here is not final for the installer's
    // judgement, which goes on to its next output line.
    read_object(c, "struct InstallationVerificationError", keys, all_required<1>(),
                [&](std::size_t) { read_field(c, status); });
    return status;
  });
}

}  // namespace tolvane::service_client::records
