/*
 * Turns environment variables into a ViewKnobs value and proxy names into delay answers. Reading
 * stops at the first malformed number or usage item and returns its error, so a caller gets a
 * complete set of knobs or none. Name lookup is separate: it keeps no state and treats text it
 * cannot read as no choice.
 */
#include "peers/core/view-knobs.h"

#include <charconv>

#include "peers/core/knobs.h"

namespace tolvane::peers::core {
namespace {

// An unset or empty variable gives the fallback. Otherwise the whole text must be digits: "12x"
// stops before its end and "-1" does not parse as unsigned, so both are errors, as is a number
// above max.
Result<std::uint32_t> bounded(const char* name, std::uint32_t fallback, std::uint32_t max) {
  auto v = knob_env(name);
  if (!v || v->empty()) return fallback;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size() || n > max)
    return fail(std::string(name) + ": expected a number from 0 to " + std::to_string(max) + ", got \"" + *v + "\"");
  return n;
}

// Calls `each` with every non-empty item of a comma-separated list.
template <class F>
void for_each_item(std::string_view rest, F each) {
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// "NAME:UPLOAD:DOWNLOAD:TOTAL:EXPIRE".
Result<std::pair<std::string, ProviderUsage>> usage_item(std::string_view item) {
  auto bad = [&] {
    return fail("TOLVANE_CORE_PROVIDER_USAGE: expected NAME:UPLOAD:DOWNLOAD:TOTAL:EXPIRE, got \"" + std::string(item) + "\"");
  };
  auto colon = item.find(':');
  if (colon == 0 || colon == std::string_view::npos) return bad();
  std::pair<std::string, ProviderUsage> out{std::string(item.substr(0, colon)), {}};
  std::string_view rest = item.substr(colon + 1);
  for (std::int64_t* field : {&out.second.upload, &out.second.download, &out.second.total, &out.second.expire}) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *field);
    // from_chars accepts a minus sign for these signed fields, so negative values need a check of
    // their own.
    if (ec != std::errc{} || end == rest.data() || *field < 0) return bad();
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // A colon must follow each field but the last; whatever remains after the last is refused
    // below.
    if (field != &out.second.expire) {
      if (!rest.starts_with(':')) return bad();
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return bad();
  return out;
}

}  // namespace

Result<ViewKnobs> read_view_knobs() {
  ViewKnobs k;
  k.connections = TVN_TRY(bounded("TOLVANE_CORE_CONNECTIONS", 3, 10000));
  k.churn_percent = TVN_TRY(bounded("TOLVANE_CORE_CONNECTION_CHURN", 0, 100));
  if (auto v = knob_env("TOLVANE_CORE_MODE"); v && !v->empty()) k.mode = *v;
  if (auto v = knob_env("TOLVANE_CORE_FAIL_PROVIDER"))
    for_each_item(*v, [&](std::string_view name) { k.failing_providers.emplace(name); });
  if (auto v = knob_env("TOLVANE_CORE_PROVIDER_USAGE")) {
    std::optional<Error> failure;
    for_each_item(*v, [&](std::string_view item) {
      // The list walk cannot be broken off from inside the callback, so later items are skipped
      // and the first error is kept.
      if (failure) return;
      auto usage = usage_item(item);
      if (!usage) failure = usage.error();
      else k.provider_usage.insert_or_assign(std::move(usage->first), usage->second);
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  return k;
}

// Only the first "~" counts, and text after the digits is ignored: "HK ~120 b" gives 120 ms. A
// number too large for 32 bits gives None.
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
