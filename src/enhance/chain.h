// Enhancement chain items: one enhancement item of the profile list with its file's content,
// parsed by the item's type, the form in which the runtime pipeline hands items to its steps.
//
// Loading never fails towards the caller: anything that keeps an item from loading gives nothing and
// the pipeline puts its default item in the slot. The file access sits behind `ChainItemFiles`, so
// the pipeline can hand in the store's readers (which report syntax errors to the user) and tests a
// folder of their own; the reads run on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/value.h"
#include "src/config/prfitem.h"

namespace tolvane::enhance {

struct ChainMerge {
  yaml::Mapping mapping;
};
struct ChainScript {
  std::string text;
};
struct ChainRules {
  config::SeqMap seq;
};
struct ChainProxies {
  config::SeqMap seq;
};
struct ChainGroups {
  config::SeqMap seq;
};
using ChainType = std::variant<ChainMerge, ChainScript, ChainRules, ChainProxies, ChainGroups>;

struct ChainItem {
  std::string uid;
  ChainType data;
};

enum class ChainKind { Merge, Script, Rules, Proxies, Groups };
// The kind a profile item's `type` text selects (exact, case-sensitive); nothing for other types.
[[nodiscard]] std::optional<ChainKind> chain_kind_of(std::string_view type);

// Where item files are found and how each kind is read. All calls run on the blocking pool.
class ChainItemFiles {
 public:
  virtual ~ChainItemFiles() = default;
  // The folder "profiles" under the application home.
  [[nodiscard]] virtual Result<std::filesystem::path> profiles_dir() = 0;
  // The file parsed as a YAML mapping.
  [[nodiscard]] virtual Result<yaml::Mapping> read_mapping(const std::filesystem::path& path) = 0;
  // The file parsed as a list edit.
  [[nodiscard]] virtual Result<config::SeqMap> read_seq_map(const std::filesystem::path& path) = 0;
  // The whole file as UTF-8 text.
  [[nodiscard]] virtual Result<std::string> read_script(const std::filesystem::path& path);
};

// Plain reads under a given profiles folder (or the application home's when none is given). Syntax
// errors are not reported to the user here; the store's readers do that.
class DiskChainItemFiles : public ChainItemFiles {
 public:
  DiskChainItemFiles() = default;
  explicit DiskChainItemFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> profiles_dir() override;
  Result<yaml::Mapping> read_mapping(const std::filesystem::path& path) override;
  Result<config::SeqMap> read_seq_map(const std::filesystem::path& path) override;

 private:
  std::optional<std::filesystem::path> dir_;
};

// Text read as a YAML mapping / as a list edit (the parse half of the disk readers).
[[nodiscard]] Result<yaml::Mapping> parse_mapping_text(std::string_view text);
[[nodiscard]] Result<config::SeqMap> parse_seq_map_text(std::string_view text);

// The blocking load: metadata first (a missing file is never read), then the read by kind.
[[nodiscard]] std::optional<ChainItem> load_chain_item_blocking(const config::PrfItem& item, ChainItemFiles& files);

// The blocking load on the blocking pool. The job owns the item and shares the readers, so a
// caller that is aborted or times out leaves nothing dangling behind the job.
[[nodiscard]] runtime::Task<std::optional<ChainItem>> load_chain_item(config::PrfItem item,
                                                                      std::shared_ptr<ChainItemFiles> files);

}  // namespace tolvane::enhance
