// Runs a driver step over a case of a fixture file in this folder's "fixtures".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libs/yaml/emitter.h"
#include "tools/enhance-driver/driver.h"

namespace tolvane::enhance::testing {

inline std::string fixture_path(std::string_view file) {
  return std::string(TOLVANE_SOURCE_DIR) + "/src/enhance/tests/fixtures/" + std::string(file);
}

inline std::string drive(std::string_view step, std::string_view file, std::string_view name) {
  auto fixture = tools::enhance_driver::load_fixture(fixture_path(file), name);
  if (!fixture) return "fixture error: " + fixture.error().message();
  auto out = tools::enhance_driver::run_step(step, std::move(*fixture));
  if (!out) return "step error: " + out.error().message();
  return *out;
}

struct Row {
  const char* name;
  const char* want;
};

// Every row of a table, each named in a failure.
inline void expect_table(std::string_view step, std::string_view file, std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drive(step, file, row.name), row.want);
  }
}

}  // namespace tolvane::enhance::testing
