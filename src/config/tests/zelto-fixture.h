/*
 * Reads a named test fixture from the source tree byte for byte; a missing file gives an empty
 * string.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tolvane::config::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tolvane::config::testing
