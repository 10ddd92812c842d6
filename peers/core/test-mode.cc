/*
 * Builds the outcome of a configuration check as a value: text for the two output streams and an
 * exit code. The verdict knob either fixes the result without reading the file or leaves it to
 * load_core_config. The text and fatal knobs are applied last, so they change the output whatever
 * the verdict was, but not the exit code.
 */
#include "peers/core/test-mode.h"

#include <fmt/format.h>

#include "peers/core/core-config.h"
#include "peers/core/core-state.h"

namespace tolvane::peers::core {

TestOutput run_test_mode(const std::filesystem::path& file, const std::filesystem::path& home, const Knobs& knobs) {
  TestOutput t;
  std::string success = fmt::format("configuration file {} test is successful\n", file.string());
  auto refusal = [&](const std::string& reason) { return fmt::format("configuration file {} test failed: {}\n", file.string(), reason); };

  switch (knobs.verdict) {
    case Verdict::Valid:
      t.out = success;
      t.exit_code = 0;
      break;
    case Verdict::Invalid:
      t.out = refusal("rejected by TOLVANE_CORE_TEST_VERDICT");
      t.exit_code = 1;
      break;
    case Verdict::Check:
    case Verdict::Exit: {
      auto cfg = load_core_config(file, home);
      t.out = cfg ? success : refusal(cfg.error().full());
      t.exit_code = cfg ? 0 : 1;
      // The message still comes from the real check, so a valid file can print success and yet
      // exit with 3.
      if (knobs.verdict == Verdict::Exit) t.exit_code = knobs.exit_code;
      break;
    }
  }
  if (knobs.stdout_text) t.out = *knobs.stdout_text;
  if (knobs.stderr_text) t.err = *knobs.stderr_text;
  if (knobs.fatal) {
    std::string escaped;
    // Escaping keeps the message one quoted field: say "hi" becomes say \"hi\".
    for (char c : *knobs.fatal) escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    t.err += fmt::format("time=\"{}\" level=fatal msg=\"{}\"\n", rfc3339(std::chrono::system_clock::now()), escaped);
  }
  return t;
}

}  // namespace tolvane::peers::core
