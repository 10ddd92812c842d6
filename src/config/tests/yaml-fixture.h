// Building the configuration mappings the tests start from out of YAML text: a text that does not
// parse to a mapping fails the test and gives an empty mapping.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "libs/yaml/value.h"

namespace tolvane::config::testing {

inline yaml::Mapping parse_mapping(const std::string& text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v || !v->as_mapping()) return {};
  return *v->as_mapping();
}

}  // namespace tolvane::config::testing
