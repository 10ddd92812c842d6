// The item readers the runtime pipeline uses: the application's own YAML file routines under a
// profiles folder, so that a Merge file with a YAML syntax error is logged and shown to the user
// ("config_validate::yaml_syntax_error") while the item itself just falls back to its default.
//
// Merge files resolve their merge keys like every other mapping the program reads; list edits are
// read strictly as one document. The calls block; the chain loader runs them on the blocking pool.
#pragma once

#include <filesystem>

#include "src/enhance/chain.h"

namespace tolvane::enhance {

class HomeChainItemFiles : public ChainItemFiles {
 public:
  // Items live in `profiles_dir`; an error (no application home) makes every load give nothing.
  explicit HomeChainItemFiles(Result<std::filesystem::path> profiles_dir) : dir_(std::move(profiles_dir)) {}
  Result<std::filesystem::path> profiles_dir() override { return dir_; }
  Result<yaml::Mapping> read_mapping(const std::filesystem::path& path) override;
  Result<config::SeqMap> read_seq_map(const std::filesystem::path& path) override;

 private:
  Result<std::filesystem::path> dir_;
};

}  // namespace tolvane::enhance
