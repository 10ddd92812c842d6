/*
 * Turns request records into compact JSON text by building a tree of JSON values and dumping it
 * once at the end. The helpers each return one subtree, and the payload's subtree is picked by
 * visiting its variant. An absent session leaves its key out, while an absent token, macOS proxy
 * or core digest is written as null.
 */
#include "service-client/records/service-requests.h"

#include <nlohmann/json.hpp>

#include "libs/json/writer.h"

namespace tolvane::service_client::records {

namespace {

// nlohmann's default object keeps its keys in byte order, which is the order on the wire.
using Object = nlohmann::json;

Object identity_value(const OwnerIdentity& identity) {
  if (const auto* w = std::get_if<WindowsIdentity>(&identity)) return Object{{"Windows", Object{{"sid", w->sid}}}};
  const auto& u = std::get<UnixIdentity>(identity);
  return Object{{"Unix", Object{{"uid", u.uid}, {"gid", u.gid}}}};
}

Object credentials_value(const OwnerCredentials& c) {
  Object o = Object::object();
  o["identity"] = identity_value(c.identity);
  o["app_data_dir"] = c.app_data_dir;
  // Parentheses, not braces: Object{x} can take the initializer-list constructor and give a
  // one-element array instead of the string itself.
  o["token"] = c.token ? Object(*c.token) : Object(nullptr);
  return o;
}

Object runtime_value(const RuntimeRequest& r) {
  Object o = Object::object();
  o["yaml"] = r.yaml;
  // Created before the loop because a key first touched inside it would not exist at all for an
  // empty list; this way no assets gives []. The providers below follow the same rule.
  o["assets"] = Object::array();
  for (const auto& a : r.assets) o["assets"].push_back(Object{{"source", a.source}, {"destination", a.destination}});
  o["remote_providers"] = Object::array();
  for (const auto& p : r.remote_providers)
    o["remote_providers"].push_back(Object{{"destination", p.destination}, {"url", p.url}});
  o["core_path"] = r.core_path;
  return o;
}

Object system_proxy_value(const SystemProxyRequest& p) {
  Object o = Object::object();
  if (std::holds_alternative<ProxyDisabled>(p)) {
    o["mode"] = "disabled";
  } else if (const auto* g = std::get_if<ProxyGlobal>(&p)) {
    o["mode"] = "global";
    o["host"] = g->host;
    o["port"] = g->port;
    o["bypass"] = g->bypass;
  } else {
    // Only the PAC form is left here; a further alternative in the variant would make std::get
    // throw std::bad_variant_access until it gets its own branch.
    o["mode"] = "pac";
    o["url"] = std::get<ProxyPac>(p).url;
  }
  return o;
}

struct PayloadValue {
  // The nullptr converts to a JSON null, so the payload key is written even for a request that
  // carries none.
  Object operator()(std::monostate) const { return nullptr; }
  Object operator()(const StartClashRequest& s) const {
    Object o = Object::object();
    o["runtime"] = runtime_value(s.runtime);
    o["proposed_session_token"] = s.proposed_session_token;
    o["macos_proxy"] = s.macos_proxy ? system_proxy_value(*s.macos_proxy) : Object(nullptr);
    return o;
  }
  Object operator()(const RuntimeRequest& r) const { return runtime_value(r); }
  Object operator()(const RuntimeFileRequest& r) const {
    return Object{{"destination", r.destination}, {"offset", r.offset}};
  }
  Object operator()(const SystemProxyRequest& p) const { return system_proxy_value(p); }
  Object operator()(const WriterConfig& w) const {
    return Object{{"directory", w.directory}, {"max_log_size", w.max_log_size}, {"max_log_files", w.max_log_files}};
  }
};

}  // namespace

std::string write_service_request(const ServiceRequest& request) {
  Object body = Object::object();
  body["credentials"] = credentials_value(request.credentials);
  if (request.session)
    body["session"] = Object{{"generation", request.session->generation}, {"token", request.session->token}};
  body["payload"] = std::visit(PayloadValue{}, request.payload);
  return json::dump(body);
}

std::string write_expected_cores(const std::vector<ExpectedCore>& cores) {
  Object list = Object::array();
  for (const auto& core : cores)
    list.push_back(Object{{"name", core.name}, {"sha256", core.sha256 ? Object(*core.sha256) : Object(nullptr)}});
  return json::dump(list);
}

}  // namespace tolvane::service_client::records
