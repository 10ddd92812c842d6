/*
 * Decides whether a page may call a command and which scopes limit the call. admit turns a command
 * and its origin into a route and, for plugin commands, the matching grants; scopes_of gathers the
 * scopes behind that admission, and scopes_admit tests one value against them. Admissions and
 * scope lists point into the gate's tables, so they must not outlive them.
 */
#include "platform/manifest/command-gate.h"

#include <fmt/format.h>

namespace tolvane::platform::manifest {

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

bool context_matches(GrantContext context, const CallOrigin& origin) {
  // admit has already required the program's own origin, so there only Local entries can match.
  return (context == GrantContext::Local) == origin.own_origin;
}

bool grant_matches(const Grant& g, const CallOrigin& origin) {
  if (!context_matches(g.context, origin)) return false;
  // Either label is enough, and an empty pattern list matches nothing.
  return any_match(g.webviews, origin.webview_label) || any_match(g.windows, origin.window_label);
}

}  // namespace

Result<Admission> CommandGate::admit(std::string_view command, const CallOrigin& origin) const {
  if (!origin.top_frame || !origin.own_origin)
    return fail(fmt::format("{} not allowed: only the program's own top-level page may call commands", command));

  constexpr std::string_view kPrefix = "plugin:";
  // These commands leave without a table lookup and carry no grants.
  if (!command.starts_with(kPrefix) || command == kChannelFetchCommand)
    return Admission{Route::Application, {}, std::string(command), {}};

  const std::string_view rest = command.substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return fail(fmt::format("{} not allowed: no such plugin command", command));
  // "plugin:fs|read" gives plugin "fs" and command "read"; the tables are keyed by the whole
  // string.
  Admission a{Route::Plugin, std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)), {}};
  const std::string key(command);

  // Denials come first and ignore window labels, so one in a matching context beats every grant.
  if (auto d = tables_.denied.find(key); d != tables_.denied.end())
    for (const Grant& g : d->second)
      if (context_matches(g.context, origin))
        return fail(fmt::format("{} denied by the permission table", command));

  const auto granted = tables_.grants.find(key);
  // A command no table names is no command at all: it gets the unmatched-command text.
  if (granted == tables_.grants.end() && !tables_.denied.contains(key))
    return fail(ErrorKind::UnknownCommand, fmt::format("Command {} not found", command));
  if (granted != tables_.grants.end())
    for (const Grant& g : granted->second)
      if (grant_matches(g, origin)) a.grants.push_back(&g);
  if (a.grants.empty())
    return fail(fmt::format("{} not allowed for window \"{}\" and webview \"{}\"", command, origin.window_label,
                            origin.webview_label));
  return a;
}

std::vector<const Scope*> CommandGate::scopes_of(const Admission& admission) const {
  std::vector<const Scope*> out;
  // A grant without a scope id, or with an id the table lacks, adds nothing.
  for (const Grant* g : admission.grants)
    if (g->scope_id)
      if (auto it = tables_.command_scopes.find(*g->scope_id); it != tables_.command_scopes.end())
        out.push_back(&it->second);
  if (auto it = tables_.global_scopes.find(admission.plugin); it != tables_.global_scopes.end())
    out.push_back(&it->second);
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Retry with the star taking one more character. For "a*c" on "abcc", mark moves from 1 to 2
      // and then 3, where the last "c" ends both strings.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool entry_matches(const ScopeValue& entry, std::string_view field, std::string_view value) {
  // A bare string speaks only for the "path" field; an object must hold the field as a string.
  if (entry.is_string()) return field == "path" && glob_match(entry.get_ref<const std::string&>(), value);
  if (entry.is_object()) {
    auto it = entry.find(std::string(field));
    return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), value);
  }
  return false;
}

}  // namespace

bool scopes_admit(const std::vector<const Scope*>& scopes, std::string_view field, std::string_view value) {
  // Allowing is only noted while denying returns at once, so a deny in a later scope still wins.
  // With no scopes the answer is false.
  bool allowed = false;
  for (const Scope* s : scopes) {
    for (const auto& e : s->deny)
      if (entry_matches(e, field, value)) return false;
    for (const auto& e : s->allow)
      if (entry_matches(e, field, value)) allowed = true;
  }
  return allowed;
}

}  // namespace tolvane::platform::manifest
