/*
 * Keeps one downloaded update package on disk beside a small JSON record of its version and
 * download time, so that a later load can use it without a new download. Writing stores the
 * package first and the record last; loading starts from the record and returns the package only
 * if it fits the release now offered and its signature verifies. A package that fails any of these
 * checks is logged and the whole directory removed, so callers see either usable bytes or nothing.
 */
#include "src/core/updater/update-cache.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/clock.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/logging/log.h"
#include "libs/minisign/minisign.h"
#include "src/utils/dirs.h"

namespace tolvane::core::updater {

namespace {

namespace fs = std::filesystem;

// Writing and loading share these names, so after a change the files of an earlier run are no
// longer found.
constexpr std::string_view kDir = "update_cache";
constexpr std::string_view kPackage = "pending_update.bin";
constexpr std::string_view kMeta = "pending_update.json";

Result<fs::path> cache_dir() {
  auto home = TVN_TRY(utils::dirs::app_home_dir());
  return home / kDir;
}

// The system's text becomes the cause and the message its context; ENOENT, for example, gives a
// cause ending in "(os error 2)".
Error os_cause(std::string message, const std::error_code& ec) {
  Error e(ec.message() + fmt::format(" (os error {})", ec.value()));
  e.context(std::move(message));
  return e;
}

// Through the one writer: a kill or a full disk midway leaves the old file (or none), never a cut
// package that a later start would try to install. A new file gets what a plain create gives it.
Status write_whole(const fs::path& path, std::string_view bytes, std::string_view what) {
  Status written = files::replace_file(path, bytes, {.mode = 0666, .keep_target_mode = true});
  if (written) return {};
  // An error without a code is reported as EIO, since code 0 would read as success.
  const int err = written.error().code() != 0 ? written.error().code() : EIO;
  return std::unexpected(os_cause(fmt::format("{} {}", what, path.string()), std::error_code(err, std::generic_category())));
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream itself does not say why the open failed, so errno is read at once; if it is 0,
    // ENOENT stands in.
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return std::unexpected(os_cause(fmt::format("failed to read update cache {}", path.string()), ec));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The package for the offered release: steps 2 to 8 of the load, each failure its own error.
Result<std::string> usable_package(const UpdaterParts& parts, const UpdateCacheMeta& meta, const fs::path& dir,
                                   const AvailableUpdate& update) {
  // The texts must be equal, and this runs first so that a stale package is not even read.
  if (meta.version != update.version) return fail("server offers v" + update.version);
  auto package = TVN_TRY(read_whole(dir / kPackage));
  if (!parts.facility) return fail("updater is not configured");
  auto config = TVN_TRY(platform::updater::UpdaterConfig::from_json(parts.facility->settings().config));
  auto key = TVN_TRY(minisign::decode_public_key(config.pubkey));
  // The signature comes from the current offer, not from the cache, so the stored bytes must be
  // the ones the server offers now.
  auto sig = TVN_TRY(minisign::decode_signature(update.signature));
  auto comment = minisign::verify(key, sig, package);
  if (!comment) return std::unexpected(std::move(comment.error()).context("signature mismatch"));
  // The comment is a list of tab-separated fields, and the first version field decides. With
  // "timestamp:1\tversion:v2.0.3" the first pass finds the tab at 11 and drops 12 characters; the
  // second cuts the 8 of "version:", strips the "v" and compares "2.0.3" with the offer.
  std::string_view rest = *comment;
  for (;;) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view signed_for = field.substr(8);
      std::string_view bare = signed_for;
      while (bare.starts_with('v')) bare.remove_prefix(1);
      if (bare != update.version) return fail(fmt::format("signed for v{}, not v{}", signed_for, update.version));
      return package;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // Without a version field the package passes unless the configuration demands one.
  if (config.require_signed_version) return fail("signature carries no version");
  return package;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the fraction is never negative, even before 1970.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  // Takes the shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250", 1,500
  // ns gives ".000001500", and a whole second gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string meta_json_text(const UpdateCacheMeta& meta) {
  // The ordered type keeps the fields in the order they are set here; the plain one would sort
  // them by name.
  nlohmann::ordered_json j;
  j["version"] = meta.version;
  j["downloaded_at"] = meta.downloaded_at;
  return j.dump(2);
}

Result<UpdateCacheMeta> parse_meta(std::string_view text) {
  auto tree = TVN_TRY(json::parse_strict(text));
  TVN_TRY(json::expect_object(tree, "struct UpdateCacheMeta"));
  std::optional<std::string> version, downloaded_at;
  for (const json::Member& m : tree.members()) {
    // Unknown keys are skipped, while a slot that is already filled marks a duplicate, which is an
    // error.
    std::optional<std::string>* slot = m.key == "version" ? &version : m.key == "downloaded_at" ? &downloaded_at : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(json::duplicate_field(m));
    *slot = TVN_TRY(json::read_string(m.value));
  }
  if (!version) return std::unexpected(json::missing_field(tree, "version"));
  if (!downloaded_at) return std::unexpected(json::missing_field(tree, "downloaded_at"));
  return UpdateCacheMeta{std::move(*version), std::move(*downloaded_at)};
}

Status write_update_cache(std::string_view package, const std::string& version) {
  auto dir = TVN_TRY(cache_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_cause(fmt::format("failed to create update cache directory {}", dir.string()), ec));
  // The package goes before the record. If the second write fails, the old record still names the
  // old version, so an offer of the new one finds a mismatch and clears the cache; with no old
  // record, nothing is loaded.
  TVN_TRY(write_whole(dir / kPackage, package, "failed to write update cache"));
  UpdateCacheMeta meta{version, rfc3339_utc(clock().system_now())};
  TVN_TRY(write_whole(dir / kMeta, meta_json_text(meta), "failed to write update metadata"));
  LOG_INFO(LogType::System, "Update cache written: version={}, size={} bytes", version, package.size());
  return {};
}

Result<UpdateCacheMeta> read_update_cache_meta() {
  auto dir = TVN_TRY(cache_dir());
  auto text = files::read_whole_file(dir / kMeta, files::kPageFileRule);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_meta(*text);
}

std::optional<std::string> load_cached_update(const UpdaterParts& parts, const AvailableUpdate& update) {
  auto meta = read_update_cache_meta();
  // A missing or unreadable record counts as no cache: nothing is logged or deleted.
  if (!meta) return std::nullopt;
  // The lambda catches the early returns of its steps, so every failure reaches the one log line
  // and cleanup below.
  auto package = [&]() -> Result<std::string> {
    auto dir = TVN_TRY(cache_dir());
    return usable_package(parts, *meta, dir, update);
  }();
  if (package) return std::move(*package);
  LOG_INFO(LogType::System, "Update cache v{} is unusable: {}, cleaning up", meta->version, package.error().full());
  clean_update_cache();
  return std::nullopt;
}

void clean_update_cache() {
  auto dir = cache_dir();
  if (!dir) return;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link is still removed. When
  // there is nothing to delete, it returns without a log line.
  if (!fs::exists(fs::symlink_status(*dir, ec)) || ec) return;
  fs::remove_all(*dir, ec);
  if (ec) {
    LOG_WARN(LogType::System, "Failed to delete update cache {}: {}", dir->string(), ec.message());
    return;
  }
  LOG_INFO(LogType::System, "Update cache deleted");
}

}  // namespace tolvane::core::updater
