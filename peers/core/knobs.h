// The stand-in core's test knobs: environment variables that make it behave as a real core does when
// something goes wrong, so that the client's handling of each case can be tested with a real process.
// The knobs that shape what the client's pages see are in view-knobs.h.
//
//   TOLVANE_CORE_TEST_VERDICT   test mode: "check" (default: really read the file), "valid", "invalid",
//                               or a number: the exit code, with the output the check would give
//   TOLVANE_CORE_TEST_FATAL     test mode: also write a "level=fatal" line with this text to stderr
//   TOLVANE_CORE_TEST_STDOUT    test mode: write exactly this to stdout instead of the check's output
//   TOLVANE_CORE_TEST_STDERR    test mode: write exactly this to stderr
//                               (both take \n, \t, \\ and \xHH escapes, so output may be non-UTF-8)
//   TOLVANE_CORE_KILL_SIGNAL    end by this signal (number or name such as KILL, TERM): test mode after
//                               its output, run mode TOLVANE_CORE_KILL_AFTER_MS after it is ready
//   TOLVANE_CORE_KILL_AFTER_MS  run mode: the wait before the kill (default 0)
//   TOLVANE_CORE_START_DELAY_MS wait this long before doing anything (run mode: before listening)
//   TOLVANE_CORE_MIXED_PORT_ANY run mode, "1": a "mixed-port" of 0 takes a free port (reported in the
//                               log and in "/configs") instead of turning the mixed port off
//   TOLVANE_CORE_TEST_ROUTES    run mode, "1": also serve the test-only routes under "/test/" (the
//                               record of streams and log levels, breaking all open streams, opening
//                               a connection, failing the next start)
//   TOLVANE_CORE_FAIL_START_FILE run mode: when this file exists at start, the start fails with its
//                               text and the file is removed, so only that one start fails; the
//                               test route "/test/fail-next-start" writes it while the core runs
//   TOLVANE_CORE_REQUEST_LOG    run mode: an absolute path; every controller request is appended
//                               to it as one JSON line (method, target as received, headers, body)
//   TOLVANE_CORE_MIXED_LOG      run mode: an absolute path; every request the mixed port takes is
//                               appended to it as one JSON line, in the request log's form
//   TOLVANE_CORE_RECORD_FILE    write the command line to this file at start, one item a line,
//                               then "LISTEN_NAMEDPIPE_SDDL=" and that variable's value; each
//                               reload (PUT "/configs") then appends "reload=" and its path
//   TOLVANE_CORE_FAIL_RELOAD_FILE run mode: while this file exists, every reload is refused with
//                               its text
//   TOLVANE_CORE_VERSION_FROM   run mode: "/version" answers only from the Nth request on (503
//                               before), or "never"
//   TOLVANE_CORE_RUN_STDOUT     run mode: write these lines to stdout at start (escapes as above)
//   TOLVANE_CORE_RUN_STDERR     run mode: write these lines to stderr at start
//   TOLVANE_CORE_EXIT_CODE      run mode: exit with this code where the kill signal would end it
//   TOLVANE_CORE_VERSION        "-v": the version word it prints (default the one "/version" answers)
//   TOLVANE_CORE_FAIL_SELECTIONS run mode: "N" or "N:TEXT": the first N selections (PUT
//                               "/proxies/NAME") answer 500 with TEXT as their message
//   TOLVANE_CORE_SLOW_DELAY_MS  run mode: every delay test and health check answers after this long;
//                               the test route "/test/in-flight" reports how many were open at once
//   TOLVANE_CORE_PROVIDERS_AFTER_MS run mode: "GET /providers/proxies" answers after this long
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::peers::core {

enum class Verdict {
  Check,    // read the file and answer what it holds
  Valid,    // answer success whatever the file holds
  Invalid,  // answer failure whatever the file holds
  Exit,     // the check's output, with `exit_code` as the exit code
};

struct Knobs {
  Verdict verdict = Verdict::Check;
  int exit_code = 0;
  std::optional<std::string> fatal;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<int> kill_signal;
  std::uint32_t kill_after_ms = 0;
  std::uint32_t start_delay_ms = 0;
  bool mixed_port_any = false;
  bool test_routes = false;
  std::optional<std::string> fail_start_file;
  std::optional<std::string> request_log;
  std::optional<std::string> mixed_log;
  std::optional<std::string> record_file;
  std::optional<std::string> fail_reload_file;
  std::optional<std::uint32_t> version_from;  // 0: never
  std::optional<std::string> run_stdout;
  std::optional<std::string> run_stderr;
  std::optional<int> run_exit_code;
  std::optional<std::string> cli_version;
  std::uint32_t fail_selections = 0;
  std::string fail_selection_text = "selection failed: the stand-in was told to fail it";
  std::uint32_t slow_delay_ms = 0;
  std::uint32_t providers_after_ms = 0;
};

// Reads the knobs from the environment; a malformed value is an error (the stand-in then refuses to
// start, so a mistyped knob never passes silently).
[[nodiscard]] Result<Knobs> read_knobs();
// The value of one environment variable, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> knob_env(const char* name);
// "\n", "\t", "\\", "\xHH" → bytes.
[[nodiscard]] Result<std::string> unescape(std::string_view text);
// "9", "KILL", "SIGKILL" → 9.
[[nodiscard]] std::optional<int> signal_number(std::string_view text);

}  // namespace tolvane::peers::core
