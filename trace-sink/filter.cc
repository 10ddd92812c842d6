/*
 * Turns the user's comma-separated directives into a filter in two passes. A lenient pass collects
 * the target=level pairs and skips bare words, which matter only to the choice of default level.
 * The pairs are then written out again together with the default and the fixed targets, and
 * EnvFilter::parse reads that text strictly. If it fails, build_trace_filter warns and repeats the
 * work without any user directives.
 */
#include "trace-sink/filter.h"

#include <algorithm>
#include <cstdio>

#include "libs/base/space.h"

namespace tolvane::trace_sink {
namespace {

// The core controller is left out because its rule carries the default level, not "off".
constexpr std::string_view kQuietOff[] = {kWebViewTarget, kWebSocketClientTarget, kWebSocketProtocolTarget,
                                          kShellTarget};

// Matches a whole target or one continued by "::", so platform::shell::menu is quiet but
// platform::shellfish is not.
bool is_quiet(std::string_view target) {
  auto check = [&](std::string_view q) {
    return target == q || (target.size() >= q.size() + 2 && target.starts_with(q) && target.substr(q.size(), 2) == "::");
  };
  for (auto q : kQuietOff)
    if (check(q)) return true;
  return check(kCoreControllerTarget);
}

std::optional<LevelFilter> parse_level_or_number(std::string_view text) {
  if (auto named = logging::parse_level_filter_name(text)) return named;
  auto digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Leaving inside the loop keeps the value at 59 or less before the test, so a long digit
    // string cannot overflow. Leading zeros pass: "005" is 5.
    if (value > 5) return std::nullopt;
  }
  // Relies on LevelFilter numbering its levels from 0 to 5.
  return static_cast<LevelFilter>(value);
}

}  // namespace

std::vector<FilterDirective> parse_filter_directives(std::optional<std::string_view> env_value) {
  std::vector<FilterDirective> out;
  if (!env_value) return out;
  std::string_view rest = *env_value;
  while (true) {
    auto comma = rest.find(',');
    // Only the ends of the piece are trimmed; "app =debug" keeps the space in its target.
    auto piece = trim_unicode_space(rest.substr(0, comma));
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      FilterDirective d;
      d.target = std::string(piece.substr(0, eq));
      auto level_text = piece.substr(eq + 1);
      if (level_text.empty()) {
        d.level = LevelFilter::Trace;
      } else if (auto lv = parse_level_or_number(level_text)) {
        d.level = *lv;
      } else {
        // The unknown text is kept so that the strict parse later rejects it and the user gets a
        // warning. For a quiet target it is dropped without one.
        d.level = std::string(level_text);
      }
      out.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

LevelFilter choose_default_level(std::optional<std::string_view> env_value, LevelFilter fallback) {
  return logging::bare_level_of(env_value).value_or(fallback);
}

std::string build_env_filter(const std::vector<FilterDirective>& directives, LevelFilter default_level) {
  std::string out;
  for (auto& d : directives) {
    // Needed because the longest target wins: a user's platform::shell::menu=trace would otherwise
    // beat the platform::shell=off added below.
    if (is_quiet(d.target)) continue;
    out += d.target;
    out += '=';
    if (auto* lv = std::get_if<LevelFilter>(&d.level)) {
      out += logging::level_filter_name(*lv);
    } else {
      out += std::get<std::string>(d.level);
    }
    out += ',';
  }
  auto def = logging::level_filter_name(default_level);
  out += def;
  for (auto q : kQuietOff) {
    out += ',';
    out += q;
    out += "=off";
  }
  // An explicit rule is needed even at the default level; without it a shorter user target such as
  // "core" would also match the controller's events.
  out += ',';
  out += kCoreControllerTarget;
  out += '=';
  out += def;
  return out;
}

Result<EnvFilter> EnvFilter::parse(std::string_view text) {
  EnvFilter f;
  bool have_default = false;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    auto piece = rest.substr(0, comma);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // If several bare levels appear, the last one sets the default.
      auto lv = logging::parse_level_filter_name(trim_ascii_space(piece));
      if (!lv) return fail("invalid filter directive \"" + std::string(piece) + "\": not a level");
      f.default_ = *lv;
      have_default = true;
    } else {
      auto target = piece.substr(0, eq);
      auto level_text = piece.substr(eq + 1);
      if (target.empty()) return fail("invalid filter directive \"" + std::string(piece) + "\": empty target");
      if (target.find_first_of("[]{}\"") != std::string_view::npos)
        return fail("invalid filter directive \"" + std::string(piece) + "\": span and field filters are not supported");
      auto lv = logging::parse_level_filter_name(level_text);
      if (!lv)
        return fail("invalid filter directive \"" + std::string(piece) + "\": unknown level \"" +
                    std::string(level_text) + "\"");
      // A later directive for the same target replaces the earlier one.
      auto same = std::find_if(f.rules_.begin(), f.rules_.end(), [&](const Rule& r) { return r.target == target; });
      if (same != f.rules_.end()) {
        same->level = *lv;
      } else {
        f.rules_.push_back(Rule{std::string(target), *lv});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!have_default) f.default_ = LevelFilter::Error;
  // level_for takes the first match, so longer targets must come first. Two different targets of
  // equal length cannot both be a prefix of the same target, so their order does not matter.
  std::stable_sort(f.rules_.begin(), f.rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.target.size() > b.target.size(); });
  return f;
}

// A plain prefix test without a "::" boundary: a rule for "app" also covers "apple", unlike the
// check in is_quiet.
LevelFilter EnvFilter::level_for(std::string_view target) const {
  for (auto& r : rules_)
    if (target.starts_with(r.target)) return r.level;
  return default_;
}

bool EnvFilter::enabled(logging::Level level, std::string_view target) const {
  return logging::passes(level, level_for(target));
}

// Relies on LevelFilter values growing with verbosity. It is an upper bound over all targets, so a
// single target may still allow less.
LevelFilter EnvFilter::max_level() const {
  auto m = default_;
  for (auto& r : rules_) m = std::max(m, r.level);
  return m;
}

EnvFilter build_trace_filter(const std::vector<FilterDirective>& directives, LevelFilter default_level,
                             std::string* warning_out) {
  auto parsed = EnvFilter::parse(build_env_filter(directives, default_level));
  if (parsed) return std::move(*parsed);
  std::string warning = std::string(kSinkLabel) + ": ignoring invalid " + std::string(logging::kLogFilterEnvVar) +
                        " directives: " + parsed.error().full();
  if (warning_out) {
    *warning_out = warning;
  } else {
    std::fprintf(stderr, "%s\n", warning.c_str());
  }
  // Dereferenced without a check, so this text must always parse: level_filter_name has to produce
  // names that parse_level_filter_name accepts, and the fixed targets must contain no comma,
  // equals sign, bracket, brace or quote.
  return std::move(*EnvFilter::parse(build_env_filter({}, default_level)));
}

}  // namespace tolvane::trace_sink
