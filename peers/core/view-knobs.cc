#include "peers/core/view-knobs.h"

#include <charconv>

#include "peers/core/knobs.h"

namespace tolvane::peers::core {
namespace {

Result<std::uint32_t> bounded(const char* name, std::uint32_t fallback, std::uint32_t max) {
  auto v = knob_env(name);
  if (!v || v->empty()) return fallback;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size() || n > max)
    return fail(std::string(name) + ": expected a number from 0 to " + std::to_string(max) + ", got \"" + *v + "\"");
  return n;
}

}  // namespace

Result<ViewKnobs> read_view_knobs() {
  ViewKnobs k;
  k.connections = TVN_TRY(bounded("TOLVANE_CORE_CONNECTIONS", 3, 10000));
  k.churn_percent = TVN_TRY(bounded("TOLVANE_CORE_CONNECTION_CHURN", 0, 100));
  if (auto v = knob_env("TOLVANE_CORE_MODE"); v && !v->empty()) k.mode = *v;
  if (auto v = knob_env("TOLVANE_CORE_FAIL_PROVIDER")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      if (!name.empty()) k.failing_providers.emplace(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return k;
}

NamedDelayAnswer named_delay(std::string_view name) {
  auto at = name.find('~');
  if (at == std::string_view::npos) return {};
  std::string_view tail = name.substr(at + 1);
  if (tail.starts_with("timeout")) return {NamedDelay::Timeout, 0};
  if (tail.starts_with("error")) return {NamedDelay::Error, 0};
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), ms);
  if (ec != std::errc{} || end == tail.data()) return {};
  return {NamedDelay::Value, ms};
}

}  // namespace tolvane::peers::core
