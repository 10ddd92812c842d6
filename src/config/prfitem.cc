#include "src/config/prfitem.h"

#include <array>

#include "src/config/prf-codec.h"
#include "src/config/prf-yaml-read.h"
#include "src/config/prf-yaml-walk.h"

namespace tolvane::config {

using prf::Walker;
using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;

// ---- PrfSelected ----

namespace {
constexpr std::array<std::string_view, 2> kSelectedFields{"name", "now"};
constexpr std::array<std::string_view, 4> kExtraFields{"upload", "download", "total", "expire"};
constexpr std::array<std::string_view, 12> kOptionFields{
    "user_agent", "with_proxy", "self_proxy", "update_interval", "timeout_seconds",
    "danger_accept_invalid_certs", "allow_auto_update", "merge", "script", "rules", "proxies", "groups"};
constexpr std::array<std::string_view, 12> kItemFields{
    "uid", "type", "name", "file", "desc", "url", "selected", "latency_test_urls", "extra", "updated", "option", "home"};
constexpr std::array<std::string_view, 3> kSeqMapFields{"prepend", "append", "delete"};
}  // namespace

ReadResult<PrfSelected> PrfSelected::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                      std::string_view path) {
  PrfSelected out;
  auto map = PRF_TRY(w.record(node, "struct PrfSelected", path));
  if (!map) return out;
  std::vector<bool> seen;
  PRF_TRY(w.fields(*map, kSelectedFields, path, seen,
                   [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                     auto& slot = f == 0 ? out.name : out.now;
                     slot = PRF_TRY(prf::opt_text(w, v, p));
                     return {};
                   }));
  return out;
}

Result<PrfSelected> PrfSelected::deserialize_json(const json::Value& v) {
  auto f = TVN_TRY(prf::json_fields(v, "struct PrfSelected", kSelectedFields));
  PrfSelected out;
  out.name = TVN_TRY(prf::json_opt_text(f[0]));
  out.now = TVN_TRY(prf::json_opt_text(f[1]));
  return out;
}

Status PrfSelected::serialize_yaml(yaml::Emitter& out) const {
  TVN_TRY(out.begin_mapping());
  TVN_TRY(prf::yaml_text(out, "name", name, true));
  TVN_TRY(prf::yaml_text(out, "now", now, true));
  return out.end_mapping();
}

void PrfSelected::serialize_json(json::Writer& out) const {
  out.begin_object();
  prf::json_text(out, "name", name, true);
  prf::json_text(out, "now", now, true);
  out.end_object();
}

// ---- PrfExtra ----

ReadResult<PrfExtra> PrfExtra::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                std::string_view path) {
  PrfExtra out;
  auto map = PRF_TRY(w.record(node, "struct PrfExtra", path));
  std::vector<bool> seen;
  if (map) {
    std::uint64_t* slots[] = {&out.upload, &out.download, &out.total, &out.expire};
    PRF_TRY(w.fields(*map, kExtraFields, path, seen,
                     [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                       *slots[f] = PRF_TRY(w.count(v, p));
                       return {};
                     }));
  }
  PRF_TRY(prf::require(w, map, kExtraFields, seen, path));
  return out;
}

Result<PrfExtra> PrfExtra::deserialize_json(const json::Value& v) {
  auto f = TVN_TRY(prf::json_fields(v, "struct PrfExtra", kExtraFields));
  PrfExtra out;
  std::uint64_t* slots[] = {&out.upload, &out.download, &out.total, &out.expire};
  for (std::size_t i = 0; i < kExtraFields.size(); ++i) {
    if (!f[i]) return std::unexpected(json::missing_field(v, kExtraFields[i]));
    *slots[i] = TVN_TRY(json::read_int<std::uint64_t>(*f[i]));
  }
  return out;
}

Status PrfExtra::serialize_yaml(yaml::Emitter& out) const {
  TVN_TRY(out.begin_mapping());
  const std::uint64_t values[] = {upload, download, total, expire};
  for (std::size_t i = 0; i < kExtraFields.size(); ++i) {
    TVN_TRY(out.string(kExtraFields[i]));
    TVN_TRY(out.unsigned_integer(values[i]));
  }
  return out.end_mapping();
}

void PrfExtra::serialize_json(json::Writer& out) const {
  out.begin_object();
  const std::uint64_t values[] = {upload, download, total, expire};
  for (std::size_t i = 0; i < kExtraFields.size(); ++i) out.key(kExtraFields[i]).number(values[i]);
  out.end_object();
}

// ---- PrfOption ----

ReadResult<PrfOption> PrfOption::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node,
                                                  std::string_view path) {
  PrfOption out;
  auto map = PRF_TRY(w.record(node, "struct PrfOption", path));
  if (!map) return out;
  std::vector<bool> seen;
  PRF_TRY(w.fields(*map, kOptionFields, path, seen,
                   [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                     switch (f) {
                       case 0: out.user_agent = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 1: out.with_proxy = PRF_TRY(prf::opt_flag(w, v, p)); break;
                       case 2: out.self_proxy = PRF_TRY(prf::opt_flag(w, v, p)); break;
                       case 3: out.update_interval = PRF_TRY(prf::opt_count(w, v, p)); break;
                       case 4: out.timeout_seconds = PRF_TRY(prf::opt_count(w, v, p)); break;
                       case 5: out.danger_accept_invalid_certs = PRF_TRY(prf::opt_flag(w, v, p)); break;
                       case 6: out.allow_auto_update = PRF_TRY(prf::opt_flag(w, v, p)); break;
                       case 7: out.merge = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 8: out.script = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 9: out.rules = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 10: out.proxies = PRF_TRY(prf::opt_text(w, v, p)); break;
                       default: out.groups = PRF_TRY(prf::opt_text(w, v, p)); break;
                     }
                     return {};
                   }));
  return out;
}

Result<PrfOption> PrfOption::deserialize_json(const json::Value& v) {
  auto f = TVN_TRY(prf::json_fields(v, "struct PrfOption", kOptionFields));
  PrfOption out;
  out.user_agent = TVN_TRY(prf::json_opt_text(f[0]));
  out.with_proxy = TVN_TRY(prf::json_opt_flag(f[1]));
  out.self_proxy = TVN_TRY(prf::json_opt_flag(f[2]));
  out.update_interval = TVN_TRY(prf::json_opt_count(f[3]));
  out.timeout_seconds = TVN_TRY(prf::json_opt_count(f[4]));
  out.danger_accept_invalid_certs = TVN_TRY(prf::json_opt_flag(f[5]));
  out.allow_auto_update = TVN_TRY(prf::json_opt_flag(f[6]));
  out.merge = TVN_TRY(prf::json_opt_text(f[7]));
  out.script = TVN_TRY(prf::json_opt_text(f[8]));
  out.rules = TVN_TRY(prf::json_opt_text(f[9]));
  out.proxies = TVN_TRY(prf::json_opt_text(f[10]));
  out.groups = TVN_TRY(prf::json_opt_text(f[11]));
  return out;
}

Status PrfOption::serialize_yaml(yaml::Emitter& out) const {
  TVN_TRY(out.begin_mapping());
  TVN_TRY(prf::yaml_text(out, "user_agent", user_agent, false));
  TVN_TRY(prf::yaml_flag(out, "with_proxy", with_proxy));
  TVN_TRY(prf::yaml_flag(out, "self_proxy", self_proxy));
  TVN_TRY(prf::yaml_count(out, "update_interval", update_interval, false));
  TVN_TRY(prf::yaml_count(out, "timeout_seconds", timeout_seconds, false));
  TVN_TRY(prf::yaml_flag(out, "danger_accept_invalid_certs", danger_accept_invalid_certs));
  TVN_TRY(prf::yaml_flag(out, "allow_auto_update", allow_auto_update));
  TVN_TRY(prf::yaml_text(out, "merge", merge, true));
  TVN_TRY(prf::yaml_text(out, "script", script, true));
  TVN_TRY(prf::yaml_text(out, "rules", rules, true));
  TVN_TRY(prf::yaml_text(out, "proxies", proxies, true));
  TVN_TRY(prf::yaml_text(out, "groups", groups, true));
  return out.end_mapping();
}

void PrfOption::serialize_json(json::Writer& out) const {
  out.begin_object();
  prf::json_text(out, "user_agent", user_agent, false);
  prf::json_flag(out, "with_proxy", with_proxy);
  prf::json_flag(out, "self_proxy", self_proxy);
  prf::json_count(out, "update_interval", update_interval, false);
  prf::json_count(out, "timeout_seconds", timeout_seconds, false);
  prf::json_flag(out, "danger_accept_invalid_certs", danger_accept_invalid_certs);
  prf::json_flag(out, "allow_auto_update", allow_auto_update);
  prf::json_text(out, "merge", merge, true);
  prf::json_text(out, "script", script, true);
  prf::json_text(out, "rules", rules, true);
  prf::json_text(out, "proxies", proxies, true);
  prf::json_text(out, "groups", groups, true);
  out.end_object();
}

// ---- PrfItem ----

ReadResult<PrfItem> PrfItem::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  PrfItem out;
  auto map = PRF_TRY(w.record(node, "struct PrfItem", path));
  if (!map) return out;
  std::vector<bool> seen;
  PRF_TRY(w.fields(*map, kItemFields, path, seen,
                   [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                     switch (f) {
                       case 0: out.uid = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 1: out.type = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 2: out.name = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 3: out.file = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 4: out.desc = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 5: out.url = PRF_TRY(prf::opt_text(w, v, p)); break;
                       case 6: out.selected = PRF_TRY(prf::opt_list<PrfSelected>(w, v, p)); break;
                       case 7: out.latency_test_urls = PRF_TRY(prf::opt_text_map(w, v, p)); break;
                       case 8: out.extra = PRF_TRY(prf::opt_record<PrfExtra>(w, v, p)); break;
                       case 9: out.updated = PRF_TRY(prf::opt_count(w, v, p)); break;
                       case 10: out.option = PRF_TRY(prf::opt_record<PrfOption>(w, v, p)); break;
                       default: out.home = PRF_TRY(prf::opt_text(w, v, p)); break;
                     }
                     return {};
                   }));
  return out;
}

Result<PrfItem> PrfItem::deserialize_json(const json::Value& v) {
  auto f = TVN_TRY(prf::json_fields(v, "struct PrfItem", kItemFields));
  PrfItem out;
  out.uid = TVN_TRY(prf::json_opt_text(f[0]));
  out.type = TVN_TRY(prf::json_opt_text(f[1]));
  out.name = TVN_TRY(prf::json_opt_text(f[2]));
  out.file = TVN_TRY(prf::json_opt_text(f[3]));
  out.desc = TVN_TRY(prf::json_opt_text(f[4]));
  out.url = TVN_TRY(prf::json_opt_text(f[5]));
  out.selected = TVN_TRY(prf::json_opt_list<PrfSelected>(f[6]));
  out.latency_test_urls = TVN_TRY(prf::json_opt_text_map(f[7]));
  if (f[8] && !f[8]->is_null()) out.extra = TVN_TRY(PrfExtra::deserialize_json(*f[8]));
  out.updated = TVN_TRY(prf::json_opt_count(f[9]));
  if (f[10] && !f[10]->is_null()) out.option = TVN_TRY(PrfOption::deserialize_json(*f[10]));
  out.home = TVN_TRY(prf::json_opt_text(f[11]));
  return out;
}

Status PrfItem::serialize_yaml(yaml::Emitter& out) const {
  TVN_TRY(out.begin_mapping());
  TVN_TRY(prf::yaml_text(out, "uid", uid, true));
  TVN_TRY(prf::yaml_text(out, "type", type, true));
  TVN_TRY(prf::yaml_text(out, "name", name, true));
  TVN_TRY(prf::yaml_text(out, "file", file, true));
  TVN_TRY(prf::yaml_text(out, "desc", desc, false));
  TVN_TRY(prf::yaml_text(out, "url", url, false));
  if (selected) {
    TVN_TRY(out.string("selected"));
    TVN_TRY(out.begin_sequence());
    for (const auto& s : *selected) TVN_TRY(s.serialize_yaml(out));
    TVN_TRY(out.end_sequence());
  }
  TVN_TRY(prf::yaml_text_map(out, "latency_test_urls", latency_test_urls));
  if (extra) {
    TVN_TRY(out.string("extra"));
    TVN_TRY(extra->serialize_yaml(out));
  }
  TVN_TRY(prf::yaml_count(out, "updated", updated, true));
  if (option) {
    TVN_TRY(out.string("option"));
    TVN_TRY(option->serialize_yaml(out));
  }
  TVN_TRY(prf::yaml_text(out, "home", home, false));
  return out.end_mapping();
}

void PrfItem::serialize_json(json::Writer& out) const {
  out.begin_object();
  prf::json_text(out, "uid", uid, true);
  prf::json_text(out, "type", type, true);
  prf::json_text(out, "name", name, true);
  prf::json_text(out, "file", file, true);
  prf::json_text(out, "desc", desc, false);
  prf::json_text(out, "url", url, false);
  if (selected) {
    out.key("selected").begin_array();
    for (const auto& s : *selected) s.serialize_json(out);
    out.end_array();
  }
  prf::json_text_map(out, "latency_test_urls", latency_test_urls);
  if (extra) {
    out.key("extra");
    extra->serialize_json(out);
  }
  prf::json_count(out, "updated", updated, true);
  if (option) {
    out.key("option");
    option->serialize_json(out);
  }
  prf::json_text(out, "home", home, false);
  out.end_object();
}

// ---- SeqMap ----

namespace {

// A required list of SeqMap: a sequence, or nothing (an empty plain scalar) for an empty list.
template <class F>
ReadStatus seq_list(Walker& w, std::uint32_t v, std::string_view p, F&& element) {
  auto r = PRF_TRY(w.resolve(v, p));
  const yaml::Event& e = w.event(r);
  if (w.is_empty_plain(e) && w.doc().tag(e).empty()) return {};
  if (e.kind != yaml::NodeKind::Sequence) return std::unexpected(w.invalid_type(r, "a sequence", p));
  PRF_TRY(w.enter(r, p));
  yaml::DepthGuard level(w.budget());
  auto elements = PRF_TRY(w.sequence(r, p));
  for (std::size_t n = 0; n < elements.size(); ++n) PRF_TRY(element(elements[n], prf::index_path(p, n)));
  return {};
}

}  // namespace

ReadResult<SeqMap> SeqMap::deserialize_yaml(Walker& w, std::optional<std::uint32_t> node, std::string_view path) {
  SeqMap out;
  auto map = PRF_TRY(w.record(node, "struct SeqMap", path));
  std::vector<bool> seen;
  if (map) {
    PRF_TRY(w.fields(*map, kSeqMapFields, path, seen,
                     [&](std::size_t f, std::uint32_t v, const std::string& p) -> ReadStatus {
                       if (f == 2)
                         return seq_list(w, v, p, [&](std::uint32_t j, const std::string& ep) -> ReadStatus {
                           out.delete_.push_back(PRF_TRY(w.text(j, ep)));
                           return {};
                         });
                       auto& list = f == 0 ? out.prepend : out.append;
                       return seq_list(w, v, p, [&](std::uint32_t j, const std::string& ep) -> ReadStatus {
                         auto value = yaml::load_node(w.doc(), j, w.budget());
                         if (!value) return std::unexpected(std::move(value.error()).locate(w.event(j).mark, ep));
                         list.push_back(std::move(*value));
                         return {};
                       });
                     }));
  }
  PRF_TRY(prf::require(w, map, kSeqMapFields, seen, path));
  return out;
}

ReadResult<SeqMap> SeqMap::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                            std::optional<std::uint32_t> root) {
  Walker w(doc, budget);
  return deserialize_yaml(w, root, "");
}

Result<SeqMap> SeqMap::deserialize_yaml(const yaml::Document& doc) { return prf::read_document<SeqMap>(doc); }

}  // namespace tolvane::config
