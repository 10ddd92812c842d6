/*
 * Decides whether an announced version is offered over the running one, and maps locale codes to
 * installer language identifiers.
 */
#include "src/core/updater/versions.h"

#include "libs/semver/semver.h"

namespace tolvane::core::updater {

namespace {
std::string_view skip_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}
}  // namespace

bool is_build_variant_of(std::string_view running, std::string_view other) {
  running = skip_v(running);
  auto plus = running.find('+');
  if (plus == std::string_view::npos) return false;
  std::string_view base = running.substr(0, plus);
  // Refuses an empty build part, as in "1.2.3+", and a pre-release base.
  if (running.size() == plus + 1 || base.find('-') != std::string_view::npos) return false;
  return skip_v(other) == base;
}

bool offers_update(std::string_view running, std::string_view announced) {
  auto r = semver::parse(skip_v(running));
  auto a = semver::parse(skip_v(announced));
  if (!r || !a) return false;
  if (semver::compare(*a, *r) > 0) return true;
  // Running "1.2.3+abc" orders above announced "1.2.3", so the comparison alone would refuse it;
  // the variant test offers it.
  return is_build_variant_of(semver::to_string(*r), semver::to_string(*a));
}

std::string_view installer_language_code(std::string_view locale) {
  if (locale == "zh" || locale == "zhtw") return "2052";
  if (locale == "ru") return "1049";
  return "1033";
}

}  // namespace tolvane::core::updater
