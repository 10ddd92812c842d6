// The records of one profile entry: the entry itself (`PrfItem`), its download options and companion
// uids (`PrfOption`), a remembered proxy choice (`PrfSelected`), a subscription's traffic figures
// (`PrfExtra`), and the list edit stored in a rules, proxies or groups item file (`SeqMap`).
//
// Each record has one written form, the same in YAML ("profiles.yaml") and JSON (command answers):
// keys in declaration order, some absent values written as null and the others left out. Readers
// yield the whole record or one error for the whole document; they never half-read. The members are
// listed once, with Boost.Describe after each struct, for the codecs of src/config/prf-codec.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/json/writer.h"
#include "libs/runtime/task-type.h"
#include "libs/yaml/yaml.h"

namespace tolvane::config {

namespace prf {
class Walker;
}

// One remembered proxy selection: the group and the node chosen in it.
struct PrfSelected {
  std::optional<std::string> name;
  std::optional<std::string> now;

  friend bool operator==(const PrfSelected&, const PrfSelected&) = default;

  [[nodiscard]] static yaml::ReadResult<PrfSelected> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                      std::string_view path);
  [[nodiscard]] static Result<PrfSelected> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
};
BOOST_DESCRIBE_STRUCT(PrfSelected, (), (name, now))

// A subscription's traffic and expiry, from its "subscription-userinfo" header. All four figures are
// required when the record is present.
struct PrfExtra {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::uint64_t expire = 0;

  friend bool operator==(const PrfExtra&, const PrfExtra&) = default;

  [[nodiscard]] static yaml::ReadResult<PrfExtra> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                   std::string_view path);
  [[nodiscard]] static Result<PrfExtra> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
};
BOOST_DESCRIBE_STRUCT(PrfExtra, (), (upload, download, total, expire))

// A profile's download options, its update interval in minutes and its five companion uids.
struct PrfOption {
  std::optional<std::string> user_agent{};
  std::optional<bool> with_proxy{};
  std::optional<bool> self_proxy{};
  std::optional<std::uint64_t> update_interval{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<bool> danger_accept_invalid_certs{};
  std::optional<bool> allow_auto_update{};
  std::optional<std::string> merge{};
  std::optional<std::string> script{};
  std::optional<std::string> rules{};
  std::optional<std::string> proxies{};
  std::optional<std::string> groups{};

  friend bool operator==(const PrfOption&, const PrfOption&) = default;

  [[nodiscard]] static yaml::ReadResult<PrfOption> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                    std::string_view path);
  [[nodiscard]] static Result<PrfOption> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
};
BOOST_DESCRIBE_STRUCT(PrfOption, (), (user_agent, with_proxy, self_proxy, update_interval, timeout_seconds,
                                      danger_accept_invalid_certs, allow_auto_update, merge, script, rules, proxies,
                                      groups))

// One profile entry: a subscription, a local configuration file or an enhancement file.
struct PrfItem {
  std::optional<std::string> uid;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> file;
  std::optional<std::string> desc;
  std::optional<std::string> url;
  std::optional<std::vector<PrfSelected>> selected;
  std::optional<std::map<std::string, std::string>> latency_test_urls;  // ascending byte order
  std::optional<PrfExtra> extra;
  std::optional<std::uint64_t> updated;
  std::optional<PrfOption> option;
  std::optional<std::string> home;
  // The text for the entry's file until the entry is appended to the list; never serialized.
  std::optional<std::string> file_data;

  friend bool operator==(const PrfItem&, const PrfItem&) = default;

  [[nodiscard]] static yaml::ReadResult<PrfItem> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                  std::string_view path);

  // The whole text of this item's file in `profiles_dir` (UTF-8). Fails with "could not find the
  // file" without a `file`, with "profile file must be a single filename" for a name that would
  // leave the folder, and with "failed to read the file "PATH"" and the cause.
  [[nodiscard]] runtime::Task<Result<std::string>> read_file(std::filesystem::path profiles_dir) const;
  // The same in the application home's "profiles" folder.
  [[nodiscard]] runtime::Task<Result<std::string>> read_file() const;
  [[nodiscard]] static Result<PrfItem> deserialize_json(const json::Value& v);
  [[nodiscard]] Status serialize_yaml(yaml::Emitter& out) const;
  void serialize_json(json::Writer& out) const;
};
// Every member but `file_data`, which is never coded.
BOOST_DESCRIBE_STRUCT(PrfItem, (), (uid, type, name, file, desc, url, selected, latency_test_urls, extra, updated,
                                    option, home))

// The list edit of a rules, proxies or groups item: nodes to put before and after the existing ones
// and the names to remove. Read from the item's file only; never written.
struct SeqMap {
  std::vector<yaml::Value> prepend;
  std::vector<yaml::Value> append;
  std::vector<std::string> delete_;  // the key "delete"

  friend bool operator==(const SeqMap&, const SeqMap&) = default;

  [[nodiscard]] static yaml::ReadResult<SeqMap> deserialize_yaml(prf::Walker& w, std::optional<std::uint32_t> node,
                                                                 std::string_view path);
  // The single document of an enhancement file; an empty document fails with "missing field `prepend`".
  [[nodiscard]] static Result<SeqMap> deserialize_yaml(const yaml::Document& doc);
  // The form the YAML file reader uses.
  [[nodiscard]] static yaml::ReadResult<SeqMap> deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                                 std::optional<std::uint32_t> root);
};
BOOST_DESCRIBE_STRUCT(SeqMap, (), (prepend, append, delete_))

}  // namespace tolvane::config
