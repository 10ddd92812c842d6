// The profile list: which entry is current and all entries in the order the user sees them.
//
// It lives in "profiles.yaml" in the application home and, while the program runs, in the profile
// layer of the configuration store. An absent `items` differs from an empty one in the file, so the
// record keeps that difference; operations that add to the list first make it an empty list.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/yaml/yaml.h"
#include "src/config/prfitem.h"

namespace tolvane::config {

struct IProfiles {
  std::optional<std::string> current;
  std::optional<std::vector<PrfItem>> items;

  friend bool operator==(const IProfiles&, const IProfiles&) = default;

  // ---- the record's forms ----

  [[nodiscard]] static yaml::ReadResult<IProfiles> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                    std::string_view path);
  // The one document of "profiles.yaml". A document without content reads as a list with `current`
  // and `items` absent; a syntax error or a second document fails.
  [[nodiscard]] static Result<IProfiles> deserialize_yaml(const yaml::Document& doc);
  // The form the YAML file helpers read and write through.
  [[nodiscard]] static yaml::ReadResult<IProfiles> deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                                    std::optional<std::uint32_t> root);
  [[nodiscard]] Result<std::string> serialize_yaml() const { return to_yaml(); }
  [[nodiscard]] static Result<IProfiles> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
  // The written YAML form (no header line).
  [[nodiscard]] Result<std::string> to_yaml() const;
  // The compact JSON form.
  [[nodiscard]] std::string to_json() const;

  // ---- the file ----

  // Reads "profiles.yaml" from the application home and cleans it (see clean_loaded), saving it
  // when a web page was dropped. Never fails: a file that cannot be read gives a list with `current`
  // and `items` absent, logged; such a file is kept aside (".bad-" and a time stamp) by the next
  // save before that save replaces it.
  [[nodiscard]] static runtime::Task<IProfiles> load();
  [[nodiscard]] static runtime::Task<IProfiles> load(std::filesystem::path path);
  // Writes the whole list to "profiles.yaml" atomically, after its header line and an empty line.
  [[nodiscard]] runtime::Task<Status> save_file() const;
  [[nodiscard]] runtime::Task<Status> save_file(std::filesystem::path path) const;

  // ---- the list ----

  // The first item whose uid is present and equal byte for byte; else the item-not-found error
  // "failed to get the profile item "uid:UID"".
  [[nodiscard]] Result<const PrfItem*> get_item(std::string_view uid) const;
  [[nodiscard]] Result<const PrfItem*> find_item(std::string_view uid) const { return get_item(uid); }

  // Makes current the item with the patch's `current`; a uid no item has is ignored. Always turns
  // an absent `items` into an empty list.
  void switch_current(const IProfiles& patch);

  // Appends the item (taken over). Its `file_data`, when there is one, is written to its file in
  // `profiles_dir` first. The first "remote" or "local" item of a list without `current` becomes
  // current. The list is not saved.
  [[nodiscard]] runtime::Task<Status> append_item(PrfItem item, std::filesystem::path profiles_dir);
  // The same in the application home's "profiles" folder.
  [[nodiscard]] runtime::Task<Status> append_item(PrfItem item);

  // The YAML mapping in the current profile's file in `profiles_dir` (merge keys resolved); an empty
  // mapping without a current profile. Fails with "failed to find the current profile "uid:UID"",
  // "failed to get the file field", the file-name check, or the mapping reader's error.
  [[nodiscard]] runtime::Task<Result<yaml::Mapping>> current_mapping(std::filesystem::path profiles_dir) const;
  [[nodiscard]] runtime::Task<Result<yaml::Mapping>> current_mapping() const;

  // Removes the item and its companions (merge, script, rules, proxies, groups, in that order).
  // Answers whether it was current (so is any item of a list without a current profile) and the
  // file names of the removed items in removal order; when it was current, the first remaining
  // "remote" or "local" item becomes current. No file is touched.
  [[nodiscard]] Result<std::pair<bool, std::vector<std::string>>> delete_item(std::string_view uid);

  // Moves the item `active_uid` to the index the item `over_uid` had: it lands right after that item
  // when it came from above, right before it when it came from below. False, and nothing moved,
  // when either uid names no item.
  bool reorder(std::string_view active_uid, std::string_view over_uid);

  // Overwrites each field the patch carries (type, name, desc, file, url, selected,
  // latency_test_urls, extra, updated, option), whole; uid and home never change. Fails with the
  // file-name check of a patched `file`, or with "failed to find the profile item "uid:UID"".
  [[nodiscard]] Status patch_item(std::string_view uid, const PrfItem& patch);

  // Start-up clean-up of a freshly read list: uids for items without one (letter d), auto-update on
  // for remote items that do not say, and web pages that are no http(s) address dropped. Answers
  // whether the file needs saving (only a dropped web page does).
  bool clean_loaded();
};
BOOST_DESCRIBE_STRUCT(IProfiles, (), (current, items))

// An item's `file` is a plain name inside the "profiles" folder: no separators, no "." or "..", no
// drive prefix. Else "profile file must be a single filename".
[[nodiscard]] Status validate_profile_file_name(std::string_view file);

// `profiles_dir` joined with the item's file, once the name has passed validate_profile_file_name.
[[nodiscard]] Result<std::filesystem::path> profile_file_path(const std::filesystem::path& profiles_dir,
                                                              std::string_view file);

// Writes an item's file whole (through the one file writer): a failure is "failed to write to file
// "FILE"" with the system's reason as cause, and leaves the old file, or none, as it was. `hook`
// runs once, half of the bytes written: a test ends the process there to see what a kill leaves.
using ItemWriteHook = std::function<void()>;
[[nodiscard]] Status write_profile_item_file(const std::filesystem::path& path, std::string_view file,
                                             std::string_view text, const ItemWriteHook& hook = {});

// Removes the first item with this uid and answers its `file` (nullopt when none matched or it had
// no file).
std::optional<std::string> remove_item_by_uid(std::vector<PrfItem>& items, std::string_view uid);

// Removes the named files from `profiles_dir` after a delete, one after the other. A missing file is
// passed over; a failed removal, or a name that is not a plain file name, is logged and skipped.
[[nodiscard]] runtime::Task<void> remove_profile_files(std::vector<std::string> names,
                                                       std::filesystem::path profiles_dir);
// The same in the application home's "profiles" folder; without a home nothing is removed.
[[nodiscard]] runtime::Task<void> remove_profile_files(std::vector<std::string> names);

// Appends the item through the optimistic edit of the store's profile layer: the item's file is
// written while the edit flag is held, and the committed list changes only when no other commit
// came in between. "profiles.yaml" is not written.
[[nodiscard]] runtime::Task<Status> append_profile_item(std::shared_ptr<draft::Draft<IProfiles>> layer,
                                                        PrfItem item, std::filesystem::path profiles_dir);
[[nodiscard]] runtime::Task<Status> append_profile_item(std::shared_ptr<draft::Draft<IProfiles>> layer,
                                                        PrfItem item);

// Writes "profiles.yaml" from the committed list through the same optimistic edit; fails with the
// optimistic-lock error when another commit came in meanwhile (the file then holds the list copied).
[[nodiscard]] runtime::Task<Status> commit_and_save_profiles(std::shared_ptr<draft::Draft<IProfiles>> layer);

inline constexpr std::string_view kProfilesHeader = "# Profiles Config for Clash Zelto";


}  // namespace tolvane::config
