// The core's test mode ("-t"): reads the configuration and reports whether a core could run it.
//
// Success prints "configuration file FILE test is successful" and exits 0; a refusal prints
// "configuration file FILE test failed: REASON" and exits 1. The knobs bend the verdict, the output and
// the way the process ends, for the client's tests of its verdict rules.
#pragma once

#include <filesystem>
#include <string>

#include "peers/core/knobs.h"

namespace tolvane::peers::core {

struct TestOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// The outcome without writing it (pure apart from reading the file).
[[nodiscard]] TestOutput run_test_mode(const std::filesystem::path& file, const std::filesystem::path& home,
                                       const Knobs& knobs);

}  // namespace tolvane::peers::core
