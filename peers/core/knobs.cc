#include "peers/core/knobs.h"

#include <csignal>
#include <cstdlib>
#include <charconv>

#include <fmt/format.h>

namespace tolvane::peers::core {

// Keeps unset (no value) apart from set but empty (an empty string). The text is copied because a
// later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> knob_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

std::optional<std::string> env(const char* name) { return knob_env(name); }

// Unset and empty both give 0. The whole text must be digits that fit 32 bits: "250" gives 250,
// while "250ms", "-5" and "4294967296" are refused.
Result<std::uint32_t> millis(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::uint32_t{0};
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc{} || end != v->data() + v->size()) return fail(fmt::format("{}: not a number of milliseconds: {}", name, *v));
  return out;
}

// Gives -1 for a character that is no hex digit, which unescape tests for before it combines two
// digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a lone backslash at the end has none and is
    // refused.
    if (++i == text.size()) return fail("escape at the end of the text");
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Here i stands on the 'x', so both digits exist only if i + 2 is still inside the text.
        // For \x41 the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return fail("\\x needs two hex digits");
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return fail("\\x needs two hex digits");
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own ++i then moves past the last one.
        i += 2;
        break;
      }
      default: return fail(fmt::format("unknown escape \\{}", text[i]));
    }
  }
  return out;
}

std::optional<int> signal_number(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text that is wholly a number is settled here: 1 to 64 is accepted, and "0" or "65" gives none
  // without trying the names.
  if (ec == std::errc{} && end == text.data() + text.size()) return n > 0 && n < 65 ? std::optional<int>(n) : std::nullopt;
  // The prefix is optional, so "SIGTERM" and "TERM" both match. Case matters: "term" gives none.
  if (text.starts_with("SIG")) text.remove_prefix(3);
  static const std::pair<std::string_view, int> names[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT},
                                                           {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
                                                           {"SEGV", SIGSEGV}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  for (const auto& [name, number] : names)
    if (text == name) return number;
  return std::nullopt;
}

// Where a knob is guarded by !v->empty(), an empty variable counts as unset and the field keeps
// its default from Knobs.
Result<Knobs> read_knobs() {
  Knobs k;
  if (auto v = env("TOLVANE_CORE_TEST_VERDICT"); v && !v->empty()) {
    if (*v == "check") k.verdict = Verdict::Check;
    else if (*v == "valid") k.verdict = Verdict::Valid;
    else if (*v == "invalid") k.verdict = Verdict::Invalid;
    else {
      // Any other word must be an exit code; comparing end with the end of the text refuses
      // leftovers such as "3x".
      int code = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), code);
      if (ec != std::errc{} || end != v->data() + v->size() || code < 0 || code > 255)
        return fail(fmt::format("TOLVANE_CORE_TEST_VERDICT: expected check, valid, invalid or an exit code, not {}", *v));
      k.verdict = Verdict::Exit;
      k.exit_code = code;
    }
  }
  // Stored without unescaping, and an empty value stays distinct from an unset one.
  k.fatal = env("TOLVANE_CORE_TEST_FATAL");
  if (auto v = env("TOLVANE_CORE_TEST_STDOUT")) k.stdout_text = TVN_TRY(with_context(unescape(*v), "TOLVANE_CORE_TEST_STDOUT"));
  if (auto v = env("TOLVANE_CORE_TEST_STDERR")) k.stderr_text = TVN_TRY(with_context(unescape(*v), "TOLVANE_CORE_TEST_STDERR"));
  if (auto v = env("TOLVANE_CORE_KILL_SIGNAL"); v && !v->empty()) {
    k.kill_signal = signal_number(*v);
    // signal_number answers none for unknown text, which must fail here or it would pass for no
    // signal requested.
    if (!k.kill_signal) return fail(fmt::format("TOLVANE_CORE_KILL_SIGNAL: unknown signal {}", *v));
  }
  k.kill_after_ms = TVN_TRY(millis("TOLVANE_CORE_KILL_AFTER_MS"));
  k.start_delay_ms = TVN_TRY(millis("TOLVANE_CORE_START_DELAY_MS"));
  // Only the exact text "1" switches these two on; "true" or "yes" leaves them off.
  k.mixed_port_any = env("TOLVANE_CORE_MIXED_PORT_ANY").value_or("") == "1";
  k.test_routes = env("TOLVANE_CORE_TEST_ROUTES").value_or("") == "1";
  if (auto v = env("TOLVANE_CORE_FAIL_START_FILE"); v && !v->empty()) {
    if (!v->starts_with("/")) return fail(fmt::format("TOLVANE_CORE_FAIL_START_FILE: not an absolute path: {}", *v));
    k.fail_start_file = *v;
  }
  if (auto v = env("TOLVANE_CORE_REQUEST_LOG"); v && !v->empty()) {
    if (!v->starts_with("/")) return fail(fmt::format("TOLVANE_CORE_REQUEST_LOG: not an absolute path: {}", *v));
    k.request_log = *v;
  }
  if (auto v = env("TOLVANE_CORE_MIXED_LOG"); v && !v->empty()) {
    if (!v->starts_with("/")) return fail(fmt::format("TOLVANE_CORE_MIXED_LOG: not an absolute path: {}", *v));
    k.mixed_log = *v;
  }
  if (auto v = env("TOLVANE_CORE_RECORD_FILE"); v && !v->empty()) k.record_file = *v;
  if (auto v = env("TOLVANE_CORE_FAIL_RELOAD_FILE"); v && !v->empty()) {
    if (!v->starts_with("/")) return fail(fmt::format("TOLVANE_CORE_FAIL_RELOAD_FILE: not an absolute path: {}", *v));
    k.fail_reload_file = *v;
  }
  if (auto v = env("TOLVANE_CORE_VERSION_FROM"); v && !v->empty()) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // "never" is stored as 0, so a written 0 is refused below to keep that value unambiguous.
    if (*v == "never") k.version_from = 0;
    else if (ec == std::errc{} && end == v->data() + v->size() && n > 0) k.version_from = n;
    else return fail(fmt::format("TOLVANE_CORE_VERSION_FROM: expected a request number from 1 or never, not {}", *v));
  }
  if (auto v = env("TOLVANE_CORE_RUN_STDOUT")) k.run_stdout = TVN_TRY(with_context(unescape(*v), "TOLVANE_CORE_RUN_STDOUT"));
  if (auto v = env("TOLVANE_CORE_RUN_STDERR")) k.run_stderr = TVN_TRY(with_context(unescape(*v), "TOLVANE_CORE_RUN_STDERR"));
  if (auto v = env("TOLVANE_CORE_EXIT_CODE"); v && !v->empty()) {
    int code = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), code);
    if (ec != std::errc{} || end != v->data() + v->size() || code < 0 || code > 255)
      return fail(fmt::format("TOLVANE_CORE_EXIT_CODE: expected an exit code from 0 to 255, not {}", *v));
    k.run_exit_code = code;
  }
  if (auto v = env("TOLVANE_CORE_FAIL_SELECTIONS"); v && !v->empty()) {
    // Only the first colon splits, so the text may hold more: "2:a:b" gives count 2 and text
    // "a:b". Without a colon the whole value is the count, and the text keeps its default.
    const auto colon = v->find(':');
    const std::string count = v->substr(0, colon);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), k.fail_selections);
    if (ec != std::errc{} || end != count.data() + count.size())
      return fail(fmt::format("TOLVANE_CORE_FAIL_SELECTIONS: expected N or N:TEXT, not {}", *v));
    if (colon != std::string::npos) k.fail_selection_text = v->substr(colon + 1);
  }
  k.slow_delay_ms = TVN_TRY(millis("TOLVANE_CORE_SLOW_DELAY_MS"));
  k.providers_after_ms = TVN_TRY(millis("TOLVANE_CORE_PROVIDERS_AFTER_MS"));
  if (auto v = env("TOLVANE_CORE_VERSION"); v && !v->empty()) {
    if (v->find_first_of(" \t\r\n") != std::string::npos)
      return fail(fmt::format("TOLVANE_CORE_VERSION: expected one word, not {}", *v));
    k.cli_version = *v;
  }
  return k;
}

}  // namespace tolvane::peers::core
