// A driver for the enhancement chain's steps: runs one step over a fixture and prints the resulting
// YAML, so that the steps can be looked at by hand and tested as tables of small fixtures.
//
// A fixture is a YAML mapping: "config" is the configuration mapping, the other keys are the step's
// inputs (see `run_step`). A fixture file may hold several fixtures under case names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/yaml/value.h"

namespace tolvane::tools::enhance_driver {

// The fixture `name` of a file (the whole file when `name` is empty).
[[nodiscard]] Result<yaml::Mapping> load_fixture(const std::filesystem::path& file, std::string_view name = {});

// Steps and their inputs besides "config":
//   merge    merge (mapping)                          -> config
//   seq      rules, proxies, groups (list edits; a mapping under "merge" in a slot stands for a Merge
//            item there)                              -> config
//   base     base (mapping), socks, http, controller (booleans) -> config
//   tun      tun (boolean)                            -> config
//   bind     -                                        -> config
//   order    -                                        -> config
//   dns      override (mapping)                       -> {config, applied}
//   patches  core (text, default zelto-mihomo), enhanced (boolean, default true) -> config
//   prune    -                                        -> config
//   walk     -                                        -> {names, providers, members}
//   managed  base (mapping), applied (mapping), items (list of Merge mappings)
//                                                     -> {logs, discarded, config}
[[nodiscard]] Result<std::string> run_step(std::string_view step, yaml::Mapping fixture);

}  // namespace tolvane::tools::enhance_driver
