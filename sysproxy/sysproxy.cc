/*
 * Translates between two small records, a fixed proxy and a PAC address, and the system's Internet
 * Settings. Reads open the key, decode raw registry bytes and build a record, with absent or
 * ill-typed values falling back to defaults. Writes go the other way: a record becomes one option
 * set, which write_everywhere applies to the default connection and to each dial-up entry before
 * it sends the notifications. Switching either record off is the same direct-connection write, so
 * write_proxy_pair depends on its caller's order: the record that is off goes first, or its write
 * would undo the other. Failing calls come back as SysproxySetterError values, which to_error
 * turns into the program's own error.
 */
#include "sysproxy/sysproxy.h"

#include <charconv>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/logging/log.h"
#include "platform/registry/key-store.h"

namespace tolvane::sysproxy {

namespace is = platform::internet_settings;

namespace {

// The system's message for the codes these calls give; others read as unknown.
std::string os_message(std::uint32_t code) {
  // Stays in place for a code without a case below: 5 gives "Access is denied. (os error 5)", 6
  // gives "Unknown error (os error 6)".
  std::string_view text = "Unknown error";
  switch (code) {
    case 2: text = "The system cannot find the file specified."; break;
    case 5: text = "Access is denied."; break;
    case 8: text = "Not enough memory resources are available to process this command."; break;
    case 13: text = "The data is invalid."; break;
    case 29: text = "The system cannot write to the specified device."; break;
    case 87: text = "The parameter is incorrect."; break;
    default: break;
  }
  return fmt::format("{} (os error {})", text, code);
}

// A write the platform has no place for is the setter's `NotSupport`; every other code a failed call.
// Either carries what the platform says of the failure, read right after it.
SysproxySetterError system_call(const ProxyApi& api, std::uint32_t code) {
  const auto kind = code == is::kErrorNotSupported ? SysproxySetterError::Kind::NotSupport : SysproxySetterError::Kind::SystemCall;
  // Without platform text the field stays empty, which display() takes as the sign to build a
  // message from the kind and code instead.
  return {kind, code, api.last_error_text().value_or("")};
}

// Escapes quotes and backslashes alone, so a"b becomes "a\"b"; other characters, line feeds
// included, pass through unchanged.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key, open for one read, closed however the read ends.
class OpenKey {
 public:
  // Takes over an already opened handle and keeps a reference to the api, which must therefore
  // outlive this object. Copying is deleted because two owners would close the same handle twice.
  OpenKey(ProxyApi& api, ProxyApi::KeyHandle key) : api_(api), key_(key) {}
  ~OpenKey() { api_.close_key(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  [[nodiscard]] ProxyApi::KeyHandle get() const { return key_; }

 private:
  ProxyApi& api_;
  ProxyApi::KeyHandle key_;
};

// Hands the key out through a unique_ptr because OpenKey can be neither copied nor moved. When the
// open fails no OpenKey is made, so nothing gets closed.
SetterResult<std::unique_ptr<OpenKey>> open_key(ProxyApi& api) {
  ProxyApi::KeyHandle key = 0;
  if (auto code = api.open_internet_settings(key))
    return std::unexpected(SysproxySetterError{SysproxySetterError::Kind::Io, code, api.last_error_text().value_or("")});
  return std::make_unique<OpenKey>(api, key);
}

// Accepts exactly four bytes of one of the two number types; a missing value, another size or
// another type gives nullopt, so callers cannot tell these apart.
std::optional<std::uint32_t> read_number(ProxyApi& api, const OpenKey& key, std::string_view name) {
  auto v = api.query_value(key.get(), name);
  if (!v || v->bytes.size() != 4) return std::nullopt;
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended and
  // setting the upper bits of the result.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(v->bytes[i])); };
  // Least significant byte first: 01 00 00 00 reads as 1. The big-endian type below reads 00 00 00
  // 01 as 1.
  if (v->type == static_cast<std::uint32_t>(platform::registry::ValueType::Dword)) return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  if (v->type == static_cast<std::uint32_t>(platform::registry::ValueType::DwordBigEndian))
    return b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24;
  return std::nullopt;
}

// Gives the value as text, or nullopt when it is missing or not of a text type. An empty text is
// still a value, a difference get_auto_proxy relies on.
std::optional<std::string> read_text(ProxyApi& api, const OpenKey& key, std::string_view name) {
  using platform::registry::ValueType;
  auto v = api.query_value(key.get(), name);
  if (!v) return std::nullopt;
  const bool sz = v->type == static_cast<std::uint32_t>(ValueType::Sz) || v->type == static_cast<std::uint32_t>(ValueType::ExpandSz);
  const bool multi = v->type == static_cast<std::uint32_t>(ValueType::MultiSz);
  if (!sz && !multi) return std::nullopt;
  std::string bytes = v->bytes;
  // UTF-16 units are two bytes wide, so a stray odd byte at the end is dropped before the pairwise
  // steps below.
  if (bytes.size() % 2) bytes.pop_back();
  while (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) bytes.resize(bytes.size() - 2);
  // The terminators are already stripped here, so just the separators are left: the units a, NUL,
  // b, NUL, NUL become "a", line feed, "b" without trailing line feeds. Setting the low byte is
  // enough, since the high byte is already zero.
  if (multi) {
    // Each NUL between the texts becomes a line feed.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      if (bytes[i] == 0 && bytes[i + 1] == 0) bytes[i] = '\n';
  }
  // Puts back one terminator for the conversion, after the loop above so that it is not taken for
  // a separator.
  bytes += std::string(2, '\0');
  return platform::registry::text_of_utf16(bytes);
}

// Parses a decimal port with at most one leading plus: "+80" gives 80, while "", "-1", "80a" and
// "70000" give nullopt. Zero is accepted.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit string too long for unsigned shows up in ec; one that fits but exceeds 65535 is caught
  // by the last test, before the narrowing cast could wrap it.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One per-connection write on the default connection, then on each dial-up entry, then the two
// notifications; `mode` names the write in the entries' debug lines.
SetterResult<void> write_everywhere(ProxyApi& api, is::PerConnectionOptions options, std::string_view mode) {
  // An unset connection stands for the default one. The options are this function's own copy, so
  // the loop can put each entry's name into it without touching the caller's.
  options.connection.reset();
  if (auto code = api.set_per_connection(options)) return std::unexpected(system_call(api, code));
  // Runs after the default connection is written, so a failed enumeration returns an error
  // although that first write has taken effect.
  auto entries = enumerate_ras_entries(api);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& name : *entries) {
    options.connection = name;
    if (auto code = api.set_per_connection(options)) return std::unexpected(system_call(api, code));
    LOG_DEBUG(LogType::System, "set RAS[{}] {}", name, mode);
  }
  // Sent once every connection holds the new options, because the notifications make running
  // programs read the settings again; an earlier one could show them a half-written state.
  if (auto code = api.set_notification(is::kOptionSettingsChanged)) return std::unexpected(system_call(api, code));
  if (auto code = api.set_notification(is::kOptionRefresh)) return std::unexpected(system_call(api, code));
  return {};
}

}  // namespace

std::string debug_form(const Sysproxy& s) {
  return fmt::format("Sysproxy {{ host: {}, bypass: {}, port: {}, enable: {} }}", debug_quoted(s.host), debug_quoted(s.bypass), s.port,
                     s.enable);
}

std::string debug_form(const Autoproxy& a) {
  return fmt::format("Autoproxy {{ url: {}, enable: {} }}", debug_quoted(a.url), a.enable);
}

std::string SysproxySetterError::display() const {
  switch (kind) {
    case Kind::ParseStr: return fmt::format("failed to parse string `{}`", text);
    // The platform's text wins; the table in os_message serves when there is none.
    case Kind::Io: return text.empty() ? os_message(os_code) : text;
    case Kind::NetworkInterface: return "failed to get default network interface";
    case Kind::NotSupport: return text.empty() ? std::string(kNotSupportText) : fmt::format("{}: {}", kNotSupportText, text);
    case Kind::RequiresAdminPrivileges: return "admin privileges required to modify system proxy";
    case Kind::ProxyWrite: return fmt::format("proxy write failed ({})", text);
    // The platform's own words where it has them: there is no Windows call behind a desktop's setting.
    case Kind::SystemCall: return text.empty() ? "Windows system call failed: " + os_message(os_code) : text;
  }
  return "unknown system proxy failure";
}

Error SysproxySetterError::to_error() const {
  // The desktop's cause follows the fixed text as its cause; the kind tells a write the platform
  // cannot keep here at all (no session bus, a locked key) from a failed call.
  if (kind == Kind::NotSupport && !text.empty()) return Error(ErrorKind::Unavailable, text).context(std::string(kNotSupportText));
  // With no cause to attach, the fixed text stands alone, still as Unavailable. The remaining
  // kinds become an error built from their display text, with no kind given.
  if (kind == Kind::NotSupport) return Error(ErrorKind::Unavailable, display());
  return Error(display());
}

std::pair<std::string, std::uint16_t> parse_proxy_server(std::string_view text) {
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (auto port = port_number(text.substr(colon + 1))) {
      std::string_view host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      return {std::string(host), *port};
    }
  }
  std::string url = "http://" + std::string(text);
  auto parsed = boost::urls::parse_uri(url);
  // Text that is no URL either comes back whole as the host with port 80, which is how the
  // function manages without a failure result.
  if (!parsed) return {std::string(text), 80};
  std::string host(parsed->encoded_host());
  // Lower-cases names alone; an address literal keeps its spelling.
  if (parsed->host_type() == boost::urls::host_type::name) host = ascii_lower(host);
  std::uint16_t port = 80;
  if (parsed->has_port()) {
    auto p = port_number(parsed->port());
    if (!p) return {std::string(text), 80};
    port = *p;
  }
  return {host, port};
}

std::string proxy_server_text(const Sysproxy& s) {
  // Adds the brackets that parse_proxy_server takes off, so "::1" with port 7897 is written as
  // "[::1]:7897" and reads back equal. A host that already starts with a bracket is not wrapped
  // twice.
  if (s.host.find(':') != std::string::npos && !s.host.starts_with('[')) return fmt::format("[{}]:{}", s.host, s.port);
  return fmt::format("{}:{}", s.host, s.port);
}

SetterResult<Sysproxy> get_system_proxy(ProxyApi& api) {
  auto key = open_key(api);
  if (!key) return std::unexpected(key.error());
  Sysproxy s;
  // A missing or ill-typed value is nullopt, which compares unequal to 1 and so reads as off.
  s.enable = read_number(api, **key, "ProxyEnable") == 1u;
  auto server = read_text(api, **key, "ProxyServer");
  if (server && !server->empty()) {
    std::string_view text = *server;
    if (text.find('=') == std::string_view::npos) {
      std::tie(s.host, s.port) = parse_proxy_server(text);
    } else {
      std::vector<std::string_view> entries;
      for (std::size_t start = 0;;) {
        auto semi = text.find(';', start);
        entries.push_back(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      // The first entry serves when no http= entry exists: "https=a:1;ftp=b:2" yields host a and
      // port 1.
      std::string_view chosen = entries.front();
      for (auto entry : entries) {
        std::string_view t = entry;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
        // Compared on the trimmed copy and without regard to case, so " HTTP=a:1" matches too;
        // "https=" does not, as its fifth character is not the equals sign.
        if (t.size() >= 5 && ascii_iequals(t.substr(0, 5), "http=")) {
          chosen = entry;
          break;
        }
      }
      std::string_view piece;
      if (auto eq = chosen.find('='); eq != std::string_view::npos) {
        piece = chosen.substr(eq + 1);
        if (auto next = piece.find('='); next != std::string_view::npos) piece = piece.substr(0, next);
      }
      std::tie(s.host, s.port) = parse_proxy_server(piece);
    }
  }
  s.bypass = read_text(api, **key, "ProxyOverride").value_or("");
  return s;
}

SetterResult<Autoproxy> get_auto_proxy(ProxyApi& api) {
  auto key = open_key(api);
  if (!key) return std::unexpected(key.error());
  Autoproxy a;
  // Enabled follows from the value being present, since the registry holds no separate switch that
  // is read here.
  if (auto url = read_text(api, **key, "AutoConfigURL")) {
    a.enable = true;
    a.url = std::move(*url);
  }
  return a;
}

SetterResult<void> set_system_proxy(ProxyApi& api, const Sysproxy& s) {
  // A record that is off ignores its host, port and bypass and writes a direct connection, which
  // also ends a PAC setting.
  if (!s.enable) return unset_system_proxy(api);
  is::PerConnectionOptions o;
  o.flags = is::kFlagsProxy;
  o.proxy_server = proxy_server_text(s);
  o.proxy_bypass = s.bypass;
  return write_everywhere(api, std::move(o), "global proxy success");
}

SetterResult<void> unset_system_proxy(ProxyApi& api) {
  is::PerConnectionOptions o;
  o.flags = is::kFlagsDirect;
  return write_everywhere(api, std::move(o), "proxy success");
}

SetterResult<void> set_auto_proxy(ProxyApi& api, const Autoproxy& a) {
  if (!a.enable) return unset_system_proxy(api);
  is::PerConnectionOptions o;
  o.flags = is::kFlagsAutoProxy;
  o.auto_config_url = a.url;
  return write_everywhere(api, std::move(o), "auto proxy success");
}

// Describes this run's possible writes, the fixed proxy first and the PAC address if given, and
// hands them to the api before asking it to undo anything, since they are what a leftover is
// recognised by. The enable flags of both records are ignored.
SetterResult<void> put_back_leftover(ProxyApi& api, const Sysproxy& own, const std::optional<Autoproxy>& own_pac) {
  std::vector<is::PerConnectionOptions> writes(1);
  writes[0].flags = is::kFlagsProxy;
  writes[0].proxy_server = proxy_server_text(own);
  writes[0].proxy_bypass = own.bypass;
  if (own_pac) {
    writes.emplace_back().flags = is::kFlagsAutoProxy;
    writes.back().auto_config_url = own_pac->url;
  }
  api.note_own_writes(std::move(writes));
  if (std::uint32_t code = api.put_back_leftover(); code != 0) return std::unexpected(system_call(api, code));
  return {};
}

SetterResult<std::vector<std::string>> enumerate_ras_entries(ProxyApi& api) {
  LOG_DEBUG(LogType::System, "start get RAS connections...");
  std::uint32_t bytes = 0, count = 0;
  // A sizing call: with no buffer, "too small" is the expected answer and leaves the needed size
  // in bytes. Any other code ends with an empty list rather than an error, so write_everywhere
  // carries on with the default connection alone.
  std::uint32_t code = api.ras_enum_entries(nullptr, bytes, count);
  LOG_DEBUG(LogType::System, "get allocate buffer size result code: {}", code);
  std::vector<std::string> names;
  if (code != is::kRasBufferTooSmall) {
    if (count != 0) LOG_ERROR(LogType::System, "The operation failed to acquire the buffer size");
    else LOG_DEBUG(LogType::System, "There were no RAS entry names found");
    return names;
  }
  std::uint32_t error = 0;
  if (!api.process_heap(error)) return std::unexpected(system_call(api, error));
  void* buffer = api.heap_alloc(bytes);
  if (buffer == nullptr) {
    LOG_ERROR(LogType::System, "HeapAlloc failed!");
    return names;
  }
  auto* records = static_cast<is::RasEntryName*>(buffer);
  // The first record must carry the record size before the second call; RAS uses it to tell which
  // layout the caller expects.
  records->size = is::kRasEntryRecordSize;
  code = api.ras_enum_entries(records, bytes, count);
  LOG_DEBUG(LogType::System, "get RAS entries result code: {}", code);
  if (code == 0 && count > 0) {
    auto* base = static_cast<unsigned char*>(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Steps in bytes by the declared record size, not by the C++ type's size, so record 2 starts
      // at twice kRasEntryRecordSize.
      const auto* record = reinterpret_cast<const is::RasEntryName*>(base + std::size_t{i} * is::kRasEntryRecordSize);
      std::string units;
      // Stops at the NUL or at the end of the array, so a name that fills it is not read past.
      // Each unit is split low byte first, as text_of_utf16 is fed elsewhere here: 0x00E9 becomes
      // E9 00.
      for (std::size_t k = 0; k < is::kRasEntryNameUnits && record->name[k] != 0; ++k) {
        units += static_cast<char>(record->name[k] & 0xFF);
        units += static_cast<char>(record->name[k] >> 8);
      }
      units += std::string(2, '\0');
      names.push_back(platform::registry::text_of_utf16(units));
    }
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + debug_quoted(n);
    LOG_DEBUG(LogType::System, "找到 {} 个拨号连接/VPN, [{}]", names.size(), listed);
  }
  // Reached whether or not the second call succeeded, so the buffer is released on both paths; the
  // names are copies and outlive it. A failed release discards them and returns the error.
  if (!api.heap_free(buffer, error)) return std::unexpected(system_call(api, error));
  return names;
}

std::expected<void, PairFailure> write_proxy_pair(ProxyApi& api, const Sysproxy& sys, const Autoproxy& autop,
                                                  PairStep first, PairStep second) {
  // Picks the setter by step and reads the records by reference; whether a write turns something
  // on or off is decided by the record's own enable flag.
  auto write = [&](PairStep step) { return step == PairStep::Sysproxy ? set_system_proxy(api, sys) : set_auto_proxy(api, autop); };
  if (auto w = write(first); !w) return std::unexpected(PairFailure{0, w.error().to_error()});
  // The first write is always the other record's off; where it found nothing to undo (the desktop
  // held none of the program's writes) nothing was applied, so a failure after it is no partial one.
  const bool first_applied = api.last_write_changed();
  if (auto w = write(second); !w) return std::unexpected(PairFailure{first_applied ? std::uint8_t{1} : std::uint8_t{0}, w.error().to_error()});
  return {};
}

}  // namespace tolvane::sysproxy
