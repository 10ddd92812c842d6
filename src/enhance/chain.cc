/*
 * Turns a profile list entry into a chain item: the entry's type picks the reader and the variant
 * alternative, its file name gives the path inside the readers' folder. `load_chain_item` moves
 * the entry and the readers into a blocking job that runs `load_chain_item_blocking`, which does
 * the checks and the read in order and gives nothing at the first one that fails. The readers
 * themselves return errors; the reason is dropped where the load turns them into an empty
 * optional.
 */
#include "src/enhance/chain.h"

#include <system_error>

#include "libs/base/utf8.h"
#include "libs/runtime/task.h"
#include "libs/yaml/document.h"
#include "src/config/profiles.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"

namespace tolvane::enhance {

namespace fs = std::filesystem;

std::optional<ChainKind> chain_kind_of(std::string_view type) {
  if (type == "merge") return ChainKind::Merge;
  if (type == "script") return ChainKind::Script;
  if (type == "rules") return ChainKind::Rules;
  if (type == "proxies") return ChainKind::Proxies;
  if (type == "groups") return ChainKind::Groups;
  return std::nullopt;
}

namespace {

Result<std::string> read_bytes(const fs::path& path) {
  auto text = files::read_whole_file(path, files::kConfigFileRule);
  if (!text) return std::unexpected(std::move(text).error().context("failed to read " + path.string()));
  return text;
}

}  // namespace

Result<yaml::Mapping> parse_mapping_text(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return fail(v.error().text());
  if (!v->is_mapping()) return fail("expected a YAML mapping, found " + yaml::describe(*v));
  return std::move(*v->as_mapping());
}

Result<config::SeqMap> parse_seq_map_text(std::string_view text) {
  auto doc = yaml::Document::parse(text);
  return config::SeqMap::deserialize_yaml(doc);
}

Result<std::string> ChainItemFiles::read_script(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) return text;
  if (!valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Without a given folder the application home is looked up on each call, so nothing is remembered
// from a failed lookup.
Result<fs::path> DiskChainItemFiles::profiles_dir() {
  if (dir_) return *dir_;
  auto home = utils::dirs::app_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "profiles";
}

Result<yaml::Mapping> DiskChainItemFiles::read_mapping(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) return std::unexpected(text.error());
  return parse_mapping_text(*text);
}

Result<config::SeqMap> DiskChainItemFiles::read_seq_map(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) return std::unexpected(text.error());
  return parse_seq_map_text(*text);
}

std::optional<ChainItem> load_chain_item_blocking(const config::PrfItem& item, ChainItemFiles& files) {
  if (!item.type || !item.file) return std::nullopt;
  // A missing uid does not stop the load; the item then carries an empty one.
  std::string uid = item.uid.value_or(std::string());
  auto dir = files.profiles_dir();
  if (!dir) return std::nullopt;
  // The file name comes from the profile list on disk: only a plain name inside the folder is read.
  auto checked = config::profile_file_path(*dir, *item.file);
  if (!checked) return std::nullopt;
  fs::path path = std::move(*checked);
  // The overloads taking an error code report a failing query through `ec` instead of throwing, so
  // an unreachable file and a missing one both end as nothing.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::nullopt;
  // An unknown type, or a known one in other case such as "Merge", ends here even though its file
  // exists.
  auto kind = chain_kind_of(*item.type);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ChainKind::Merge: {
      auto m = files.read_mapping(path);
      if (!m) return std::nullopt;
      return ChainItem{std::move(uid), ChainMerge{std::move(*m)}};
    }
    case ChainKind::Script: {
      auto t = files.read_script(path);
      if (!t) return std::nullopt;
      return ChainItem{std::move(uid), ChainScript{std::move(*t)}};
    }
    case ChainKind::Rules:
    case ChainKind::Proxies:
    case ChainKind::Groups: {
      auto s = files.read_seq_map(path);
      if (!s) return std::nullopt;
      // The three list kinds share one reader and one payload type; the variant alternative chosen
      // here is the only thing that still tells them apart in the item.
      if (*kind == ChainKind::Rules) return ChainItem{std::move(uid), ChainRules{std::move(*s)}};
      if (*kind == ChainKind::Proxies) return ChainItem{std::move(uid), ChainProxies{std::move(*s)}};
      return ChainItem{std::move(uid), ChainGroups{std::move(*s)}};
    }
  }
  return std::nullopt;
}

namespace {

// Built outside the coroutine (a lambda temporary inside its co_await is unsafe with g++ 12).
runtime::Task<runtime::JoinedT<std::optional<ChainItem>>> start_load(config::PrfItem item,
                                                                    std::shared_ptr<ChainItemFiles> files) {
  return runtime::spawn_blocking(
      [item = std::move(item), files = std::move(files)] { return load_chain_item_blocking(item, *files); });
}

}  // namespace

runtime::Task<std::optional<ChainItem>> load_chain_item(config::PrfItem item, std::shared_ptr<ChainItemFiles> files) {
  auto op = start_load(std::move(item), std::move(files));
  auto r = co_await std::move(op);
  // Two layers come back: the outer result tells whether the job delivered, the inner optional
  // whether the item loaded. Both failures become nothing.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace tolvane::enhance
