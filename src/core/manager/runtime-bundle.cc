/*
 * Turns the provider paths of a runtime configuration into relative destinations inside the
 * runtime folder and lists what belongs there. `stage_runtime_providers` resolves the root, then
 * runs both provider sections and the geo databases through one `Staging`, whose claimed set is
 * shared by them, and returns assets, remote providers and the rewritten configuration.
 * `build_runtime_bundle` edits a configuration in place, giving remote providers that share a
 * cache path but not a url separate paths, a clash that staging refuses.
 */
#include "src/core/manager/runtime-bundle.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

namespace {

// The components of a declared path, split at both separators; a leading separator is a root.
struct Split {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// Empty components vanish: "a//b/" gives "a" and "b". The parts are views into `path`, whose text
// must outlive them.
Split split_components(std::string_view path) {
  Split out;
  out.rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_drive(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// `path` lies under `root`, compared component by component; `rest` gets what follows.
bool under_root(const fs::path& root, const fs::path& path, fs::path& rest) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing empty component of the root ("/a/") matches anything.
  if (r != root.end() && !(std::next(r) == root.end() && r->empty())) return false;
  rest.clear();
  for (; p != path.end(); ++p) rest /= *p;
  return true;
}

std::string key_debug(const yaml::Value& key) {
  if (const auto* text = key.untagged().as_string()) return fmt::format("String({:?})", *text);
  return "non-text key";
}

std::string key_name(const yaml::Value& key) {
  if (const auto* text = key.untagged().as_string()) return *text;
  return {};
}

// `root` must be canonical before the first use; `claimed` holds the destinations given out so far
// in both sections.
struct Staging {
  fs::path root;
  std::set<std::string> claimed;
  std::vector<RuntimeAsset> assets;
  std::vector<RemoteProviderEntry> remote;
};

Status collect_runtime_providers(yaml::Value& config, std::string_view section, Staging& st) {
  yaml::Mapping* top = config.untagged().as_mapping();
  // A missing or oddly shaped section, provider or path is no error; it is passed over and stays
  // as declared.
  if (!top) return {};
  yaml::Value* sec = top->get(section);
  if (!sec) return {};
  yaml::Mapping* providers = sec->untagged().as_mapping();
  if (!providers) return {};
  for (auto& entry : *providers) {
    yaml::Mapping* provider = entry.value.untagged().as_mapping();
    if (!provider) continue;
    yaml::Value* path_value = provider->get("path");
    if (!path_value || !path_value->untagged().as_string()) continue;
    const std::string declared = *path_value->untagged().as_string();
    const yaml::Value* type = provider->get("type");
    // Anything but the exact text "http", also a missing type, is handled as a local file.
    const bool remote = type && type->untagged().as_string() && *type->untagged().as_string() == "http";
    const yaml::Value* url_value = provider->get("url");
    const std::string* url = url_value ? url_value->untagged().as_string() : nullptr;
    std::string destination;
    if (remote && url) {
      destination = TVN_TRY(check_provider_destination(st.root, declared));
      auto same = std::find_if(st.remote.begin(), st.remote.end(),
                               [&](const RemoteProviderEntry& r) { return r.destination == destination; });
      // Providers with one destination and one url share a single entry; a second url is refused,
      // since both downloads would write the same file.
      if (same != st.remote.end()) {
        if (same->url != *url)
          return fail(fmt::format("runtime provider destination {} is declared for two different sources", destination));
      } else {
        if (!st.claimed.insert(destination).second)
          return fail(fmt::format("runtime provider destination {} is claimed more than once", destination));
        st.remote.push_back({key_name(entry.key()), destination, *url, std::string(section)});
      }
    } else if (remote) {
      LOG_WARN(LogType::Config, "remote provider {} declares no url; leaving its path to the core", key_debug(entry.key()));
      continue;
    } else {
      auto source = resolve_local_provider(st.root, declared);
      if (!source) {
        LOG_WARN(LogType::Config, "local provider {} is unavailable at {}; leaving its path to the core",
                 key_debug(entry.key()), declared);
        continue;
      }
      // The result can be ignored, as `resolve_local_provider` has already tested this root.
      // `rest` follows the resolved file: links/a.yaml linking to rules/a.yaml gives rules/a.yaml.
      fs::path rest;
      (void)under_root(st.root, *source, rest);
      destination = TVN_TRY(check_local_provider_destination(rest.generic_string()));
      if (st.claimed.insert(destination).second) st.assets.push_back({source->string(), destination});
    }
    *path_value = yaml::Value(destination);
  }
  return {};
}

}  // namespace

// Works on text alone, without touching the disk: "./rules\a.yaml" becomes "rules/a.yaml". A ".."
// is refused even where it would stay inside, as in "a/../b", and a path of nothing but "." is
// refused as empty.
Result<std::string> check_local_provider_destination(std::string_view path) {
  Split split = split_components(path);
  if (split.rooted) return fail("local runtime provider destination traverses outside the runtime");
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    std::string_view part = split.parts[i];
    if (part == ".") continue;
    if (part == ".." || (i == 0 && is_drive(part)))
      return fail("local runtime provider destination traverses outside the runtime");
    kept.push_back(part);
  }
  if (kept.empty()) return fail("local runtime provider destination is empty");
  std::string out;
  for (auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// `root` must be canonical. The file need not exist, as a remote provider's cache may not have
// been downloaded yet; a path without a leading '/' gets the textual check only.
Result<std::string> check_provider_destination(const fs::path& root, std::string_view path) {
  Split split = split_components(path);
  // Must come first: the missing tail is put back unresolved, so a ".." in it could lead out again
  // after the ancestor was resolved.
  if (std::find(split.parts.begin(), split.parts.end(), "..") != split.parts.end())
    return fail("runtime provider destination traverses outside the runtime");
  if (path.empty() || path.front() != '/') return check_local_provider_destination(path);
  // The nearest existing ancestor, canonical, with the missing tail put back.
  fs::path q(path);
  std::vector<fs::path> tail;
  std::error_code ec;
  // With root /cfg and only /cfg/rules present, /cfg/rules/new/a.yaml climbs twice, collecting
  // a.yaml and new; put back in reverse they give rules/new/a.yaml. A lookup error counts as not
  // existing.
  while (!fs::exists(q, ec) || ec) {
    if (!q.has_filename() || !q.has_parent_path() || q.parent_path() == q)
      return fail(fmt::format("runtime provider path has no existing ancestor: {}", path));
    tail.push_back(q.filename());
    q = q.parent_path();
  }
  fs::path resolved = fs::canonical(q, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to canonicalize {}", q.string())));
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved /= *it;
  fs::path rest;
  if (!under_root(root, resolved, rest))
    return fail(fmt::format("runtime provider path is outside the config root: {}", resolved.string()));
  return check_local_provider_destination(rest.generic_string());
}

// Here the file must exist, as `canonical` fails otherwise. Dots and links are allowed in `path`
// because the test against `root` is made on the resolved result.
Result<fs::path> resolve_local_provider(const fs::path& root, std::string_view path) {
  fs::path source = (!path.empty() && path.front() == '/') ? fs::path(path) : root / fs::path(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(source, ec);
  if (ec)
    return fail(Error(ec.message()).context(fmt::format("local runtime provider is unavailable: {}", source.string())));
  fs::path rest;
  if (!under_root(root, canonical, rest))
    return fail(fmt::format("local runtime provider is outside the config root: {}", canonical.string()));
  return canonical;
}

Result<StagedRuntime> stage_runtime_providers(yaml::Value config, const fs::path& root) {
  std::error_code ec;
  Staging st;
  st.root = fs::canonical(root, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to canonicalize {}", root.string())));
  TVN_TRY(collect_runtime_providers(config, "proxy-providers", st));
  TVN_TRY(collect_runtime_providers(config, "rule-providers", st));
  for (std::string_view name : kGeoDatabases) {
    const fs::path file = st.root / name;
    auto status = fs::status(file, ec);
    // `fs::status` follows links, so it takes the second query to recognise and skip a link. An
    // absent database is no error.
    if (ec || !fs::is_regular_file(status) || fs::is_symlink(fs::symlink_status(file, ec))) continue;
    if (!st.claimed.insert(std::string(name)).second) continue;
    fs::path canonical = fs::canonical(file, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("failed to canonicalize {}", file.string())));
    st.assets.push_back({canonical.string(), std::string(name)});
  }
  return StagedRuntime{std::move(st.assets), std::move(st.remote), std::move(config)};
}

Status build_runtime_bundle(yaml::Mapping& config, const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to canonicalize {}", root.string())));
  // A position, looked up again when the path is changed; it stays right because no entries are
  // added or removed in between.
  struct ProviderRef {
    std::string_view section;
    std::size_t index;
  };
  struct Row {
    std::map<std::string, std::vector<ProviderRef>> urls;
    bool local_claim = false;
  };
  std::map<std::string, Row> rows;
  std::set<std::string> known;
  for (std::string_view section : {std::string_view("proxy-providers"), std::string_view("rule-providers")}) {
    yaml::Value* sec = config.get(section);
    yaml::Mapping* providers = sec ? sec->untagged().as_mapping() : nullptr;
    if (!providers) continue;
    for (std::size_t i = 0; i < providers->size(); ++i) {
      const yaml::Mapping* provider = providers->at(i).value.untagged().as_mapping();
      if (!provider) continue;
      const yaml::Value* path_value = provider->get("path");
      const std::string* declared = path_value ? path_value->untagged().as_string() : nullptr;
      if (!declared) continue;
      const yaml::Value* type = provider->get("type");
      const bool remote = type && type->untagged().as_string() && *type->untagged().as_string() == "http";
      // Starts as a failure, so a local file that is missing or outside the root falls through to
      // the check of its declared path.
      Result<std::string> destination = fail("");
      if (remote) {
        destination = check_provider_destination(canonical_root, *declared);
      } else {
        fs::path rest;
        auto source = resolve_local_provider(canonical_root, *declared);
        if (source && under_root(canonical_root, *source, rest)) destination = check_local_provider_destination(rest.generic_string());
        if (!destination) destination = check_provider_destination(canonical_root, *declared);
      }
      if (!destination) continue;
      known.insert(*destination);
      Row& row = rows[*destination];
      const yaml::Value* url_value = provider->get("url");
      const std::string* url = url_value ? url_value->untagged().as_string() : nullptr;
      // An http provider without a url counts as a local claim too.
      if (remote && url) row.urls[*url].push_back({section, i});
      else row.local_claim = true;
    }
  }
  for (auto& [destination, row] : rows) {
    // Providers with one url can share the file, and a destination that is also claimed locally is
    // left as declared.
    if (row.urls.size() < 2 || row.local_claim) continue;
    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? destination : destination.substr(slash + 1);
    // From "rules/ads.yaml" this keeps "rules/" and ".yaml" for the new name; ".cache" has no
    // suffix, because a dot at position 0 does not count.
    const auto dot = last.rfind('.');
    const std::string suffix = dot != std::string::npos && dot != 0 ? last.substr(dot) : std::string();
    for (auto& [url, refs] : row.urls) {
      // The zero byte marks where the destination ends, so "ab" with "c" and "a" with "bc" hash
      // differently. The digest does not depend on the order of the providers.
      std::string input = destination;
      input += '\0';
      input += url;
      const std::string digest = platform::pipe::sha256_hex(input);
      std::string candidate;
      // `known` holds the destinations found above and the names given out since, so a number is
      // added just when the plain name is taken.
      for (unsigned n = 0;; ++n) {
        candidate = folder + "kzb-" + digest + (n > 0 ? fmt::format("-{}", n) : std::string()) + suffix;
        if (!known.contains(candidate)) break;
      }
      known.insert(candidate);
      // Every url group of the row gets a new path, none keeps the shared one; providers with the
      // same url get the same candidate and go on sharing.
      for (const auto& ref : refs) {
        yaml::Mapping* providers = config.get(ref.section)->untagged().as_mapping();
        auto& entry = providers->at(ref.index);
        *entry.value.untagged().as_mapping()->get("path") = yaml::Value(candidate);
        LOG_WARN(LogType::Config, "provider {}/{} shared cache {} with another source; using {}", ref.section,
                 key_debug(entry.key()), destination, candidate);
      }
    }
  }
  return {};
}

}  // namespace tolvane::core::manager
