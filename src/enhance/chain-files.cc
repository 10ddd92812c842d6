/*
 * Reads an item file as text through the base class's script reader, so a file that is unreadable
 * or not UTF-8 ends with that error before the application's YAML routines see it.
 */
#include "src/enhance/chain-files.h"

#include "src/config/yaml-file.h"

namespace tolvane::enhance {

Result<yaml::Mapping> HomeChainItemFiles::read_mapping(const std::filesystem::path& path) {
  // The whole file as checked UTF-8 text, as for scripts.
  auto text = ChainItemFiles::read_script(path);
  if (!text) return std::unexpected(std::move(text).error());
  return config::yaml_file::parse_yaml_mapping(*text, path);
}

Result<config::SeqMap> HomeChainItemFiles::read_seq_map(const std::filesystem::path& path) {
  auto text = ChainItemFiles::read_script(path);
  if (!text) return std::unexpected(std::move(text).error());
  return config::yaml_file::parse_yaml_record<config::SeqMap>(*text);
}

}  // namespace tolvane::enhance
