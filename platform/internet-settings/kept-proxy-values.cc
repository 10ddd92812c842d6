/*
 * Turns the kept proxy values into JSON text and back, one object member per store name. Writing
 * builds the whole tree and checks its text before the file is replaced, so a value that cannot be
 * stored leaves the earlier file in place. Reading goes the other way through one reader per
 * level, and the first member of the wrong shape fails the whole read, so a caller gets a complete
 * map or an error.
 */
#include "platform/internet-settings/kept-proxy-values.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/json/reader.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json endpoint_json(const ProxyEndpoint& e) { return Json{{"host", e.host}, {"port", e.port}}; }

Json settings_json(const DesktopProxySettings& s) {
  return Json{{"mode", mode_name(s.mode)},
              {"autoconfig_url", s.autoconfig_url},
              {"ignore_hosts", s.ignore_hosts},
              {"http", endpoint_json(s.http)},
              {"https", endpoint_json(s.https)},
              {"socks", endpoint_json(s.socks)}};
}

// Each key becomes a two-element array, which keeps the order of the keys and tells a key without
// a value from an empty one: no text gives ["httpProxy", null], empty text gives ["httpProxy",
// ""].
Json keys_json(const StoreKeys& keys) {
  Json out = Json::array();
  for (const auto& [name, text] : keys) out.push_back(Json::array({name, text ? Json(*text) : Json(nullptr)}));
  return out;
}

// Each reader fails with what it expected; the caller adds where.
std::unexpected<Error> bad(std::string_view what) { return fail(fmt::format("{} is not what this program writes", what)); }

Result<std::string> text_of(const Json& j, std::string_view what) {
  if (!j.is_string()) return bad(what);
  return j.get<std::string>();
}

// The object check comes first because nlohmann's `value` throws on anything else. A missing
// "host" becomes null, which `text_of` refuses, while an empty host passes.
Result<ProxyEndpoint> endpoint_of_json(const Json& j, std::string_view what) {
  // The range is checked on the 64-bit number, before the narrowing below: 65535 passes, but 65616
  // would otherwise wrap to port 80.
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_unsigned() || j["port"].get<std::uint64_t>() > 65535)
    return bad(what);
  ProxyEndpoint e;
  e.host = TVN_TRY(text_of(j.value("host", Json()), what));
  e.port = static_cast<std::uint16_t>(j["port"].get<std::uint64_t>());
  return e;
}

// Every member is required: `value` gives null for a missing one, and the check for that member
// then fails, so a partly filled setting is never returned.
Result<DesktopProxySettings> settings_of_json(const Json& j) {
  if (!j.is_object()) return bad("\"written\"");
  DesktopProxySettings s;
  const auto mode = mode_named(TVN_TRY(text_of(j.value("mode", Json()), "\"mode\"")));
  if (!mode) return bad("\"mode\"");
  s.mode = *mode;
  s.autoconfig_url = TVN_TRY(text_of(j.value("autoconfig_url", Json()), "\"autoconfig_url\""));
  const Json hosts = j.value("ignore_hosts", Json());
  if (!hosts.is_array()) return bad("\"ignore_hosts\"");
  for (const auto& h : hosts) s.ignore_hosts.push_back(TVN_TRY(text_of(h, "\"ignore_hosts\"")));
  s.http = TVN_TRY(endpoint_of_json(j.value("http", Json()), "\"http\""));
  s.https = TVN_TRY(endpoint_of_json(j.value("https", Json()), "\"https\""));
  s.socks = TVN_TRY(endpoint_of_json(j.value("socks", Json()), "\"socks\""));
  return s;
}

Result<StoreKeys> keys_of_json(const Json& j) {
  if (!j.is_array()) return bad("\"user\"");
  StoreKeys out;
  for (const auto& pair : j) {
    // The size is tested before the elements are indexed; the second may be null, which reads back
    // as a key without a value.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !(pair[1].is_string() || pair[1].is_null()))
      return bad("a kept key");
    out.emplace_back(pair[0].get<std::string>(),
                     pair[1].is_null() ? std::nullopt : std::optional<std::string>(pair[1].get<std::string>()));
  }
  return out;
}

Result<KeptValues> values_of_text(std::string_view text) {
  auto tree = TVN_TRY(json::parse_strict(text));
  const Json j = json::to_nlohmann(tree);
  if (!j.is_object()) return bad("the file");
  KeptValues out;
  for (const auto& [name, store] : j.items()) {
    if (!store.is_object() || !store.contains("user") || !store.contains("written")) return bad("a store's entry");
    KeptStore kept;
    kept.user = TVN_TRY(keys_of_json(store["user"]));
    kept.written = TVN_TRY(settings_of_json(store["written"]));
    // Optional, as the writer leaves it out when no earlier write is pending.
    if (store.contains("written_before")) kept.written_before = TVN_TRY(settings_of_json(store["written_before"]));
    out.emplace(name, std::move(kept));
  }
  return out;
}

}  // namespace

Result<KeptValues> read_kept_values(const fs::path& path) {
  auto text = files::read_whole_file(path, files::ReadRule{kKeptMaxBytes, false, true});
  if (!text) {
    // A missing file is the normal state with nothing kept, since writing an empty map removes it;
    // other failures stay errors.
    if (text.error().is(ErrorKind::NotFound)) return KeptValues{};
    return std::unexpected(std::move(text).error().context(fmt::format("the kept proxy values in {} are not trusted", path.string())));
  }
  auto values = values_of_text(*text);
  if (!values) return std::unexpected(std::move(values).error().context(fmt::format("the kept proxy values in {} cannot be read", path.string())));
  return values;
}

Status write_kept_values(const fs::path& path, const KeptValues& values) {
  // Removing a file that is already gone sets no error code, so clearing twice succeeds.
  if (values.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(fmt::format("failed to remove {}: {}", path.string(), ec.message()));
    return {};
  }
  Json j = Json::object();
  for (const auto& [name, kept] : values) {
    j[name] = Json{{"user", keys_json(kept.user)}, {"written", settings_json(kept.written)}};
    if (kept.written_before) j[name]["written_before"] = settings_json(*kept.written_before);
  }
  std::string text;
  try {
    text = j.dump(2) + "\n";
  } catch (const Json::exception&) {
    // Put back byte for byte or not at all: a line that is no UTF-8 text is not kept mangled.
    return fail("the proxy values to keep are not all UTF-8 text");
  }
  // The same bound as in `read_kept_values`: a larger file would be written but refused at the
  // next read.
  if (text.size() > kKeptMaxBytes)
    return fail(fmt::format("the proxy values to keep take more than {}", files::limit_text(kKeptMaxBytes)));
  return files::replace_file(path, text, 0600);
}

}  // namespace tolvane::platform::internet_settings
