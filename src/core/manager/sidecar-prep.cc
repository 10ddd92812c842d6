/*
 * Helpers for a Sidecar start: one rewrites the YAML configuration with TUN disabled, one adds a
 * translated notice to a particular refusal, and one fetches the child's process group. They work
 * independently of each other and report failures to the caller.
 */
#include "src/core/manager/sidecar-prep.h"

#include "libs/i18n/translate.h"
#include "libs/yaml/yaml.h"

namespace tolvane::core::manager {

Result<std::string> check_sidecar_tun_config(std::string_view yaml_text) {
  auto doc = yaml::parse(yaml_text);
  if (!doc) return fail(doc.error().text());
  yaml::Mapping* config = doc->untagged().as_mapping();
  if (config == nullptr) return fail("invalid Sidecar TUN configuration: the runtime configuration is not a mapping");
  yaml::Value& tun = config->get_or_insert(yaml::Value("tun"), yaml::Value::mapping());
  // For example, `tun: true` becomes an empty mapping here and ends as `tun: {enable: false}`,
  // while an existing mapping keeps its other keys.
  if (!tun.untagged().is_mapping()) tun = yaml::Value::mapping();
  yaml::Mapping* tun_map = tun.untagged().as_mapping();
  if (tun_map == nullptr) return fail("invalid Sidecar TUN configuration");
  tun_map->insert(yaml::Value("enable"), yaml::Value(false));
  yaml::Emitter out;
  TVN_TRY(out.value(*doc));
  return out.text();
}

Error core_already_running_notice(Error error) {
  const std::string& text = error.message();
  if (text.starts_with("process zelto-mihomo") && text.ends_with("; refusing a second core"))
    error.context(i18n::translate("core.alreadyRunning"));
  return error;
}

Result<std::shared_ptr<SidecarJob>> configure_sidecar_job(platform::process::Child& child) {
  auto group = child.group();
  if (!group) return std::unexpected(std::move(group).error().context("failed to put the core into its job"));
  return *group;
}

}  // namespace tolvane::core::manager
