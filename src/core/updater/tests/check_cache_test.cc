/*
 * Runs the update check against scripted endpoint answers, and the update cache against real files
 * in the fixture's directory. The check tests set an answer, run `check_for_update` and look at
 * the error, the empty result or the offered release. The cache tests write a package with its
 * record and load it against an offered release, whose version and signature decide whether the
 * package comes back or the whole cache directory goes. Refusals are told apart by their log
 * lines, so a test that counts lines depends on what was logged before it and clears the log where
 * that matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "src/core/updater/check.h"
#include "src/core/updater/update-cache.h"
#include "src/core/updater/tests/updater-fixture.h"

namespace tolvane::core::updater::testing {
namespace {

class UpdaterCheck : public UpdaterTest {};

TEST_F(UpdaterCheck, EndpointAnswersAndTheirOutcomes) {
  auto p = parts();
  endpoint.answer(500, Json{{"error", "down"}});
  auto failed = run(check_for_update(p));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Could not fetch a valid release JSON from the remote");

  // A newer version without any `url` is an error that names the missing field, not a release
  // without a download.
  endpoint.answer(200, Json{{"version", "2.0.3"}, {"signature", "s"}});
  failed = run(check_for_update(p));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the `url` field was not set on the updater response");

  // The running version, announced without this platform's entry: an error, not "no update".
  endpoint.answer(200, Json{{"version", "2.0.2"}, {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}}}}}});
  EXPECT_FALSE(run(check_for_update(p)));

  // A 204 is a success that holds no update, so the outer result is true and the inner optional
  // empty.
  endpoint.answer(204);
  auto none = run(check_for_update(p));
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(*none);

  // A complete release record for the version already running, 2.0.2, also gives an empty success.
  offer("2.0.2", release_url(), "s");
  none = run(check_for_update(p));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Goes over all the requests made above, so path and headers must be the same whatever the
  // endpoint answered.
  for (auto req : endpoint.requests()) {
    EXPECT_EQ(req["path"], "/v2/update.php");
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"]["user-agent"], "tolvane-updater/1.0");
  }
}

TEST_F(UpdaterCheck, OfferedReleaseCarriesTheInstallerLanguage) {
  struct Case {
    const char* settings;  // zelto.yaml's language, or none
    std::optional<std::string> system;
    std::string arg;
  };
  // The settings language comes before the system's: `ja` with a `ru-RU` system gives 1033, not
  // the 1049 that `ru` gets. With neither set the argument is 2052.
  const Case cases[] = {{"zh-TW", std::nullopt, "/LANG=2052"}, {"ru", std::nullopt, "/LANG=1049"},
                        {"ja", "ru-RU", "/LANG=1033"}, {nullptr, std::nullopt, "/LANG=2052"}};
  offer("2.0.3", release_url(), "sig", "notes of 2.0.3");
  for (const auto& c : cases) {
    put(home_ / "zelto.yaml", c.settings ? std::string("language: ") + c.settings + "\n" : std::string("{}\n"));
    renew_store();
    system_language = c.system;
    if (!c.settings) {
      // The template takes the environment's language; none here stands for none at all.
      auto s = store()->settings();
      s->edit_draft([](config::IZelto& z) { z.language.reset(); });
      s->apply();
    }
    auto found = run(check_for_update(parts()));
    // There are two layers to test: the result may be an error, and a success may hold no update.
    // The message tells which of them it was.
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().full());
    const auto& u = **found;
    EXPECT_EQ(u.version, "2.0.3");
    EXPECT_EQ(u.current_version, "2.0.2");
    EXPECT_EQ(u.notes, "notes of 2.0.3");
    EXPECT_EQ(u.installer_args, std::vector<std::string>{c.arg}) << (c.settings ? c.settings : "none");
    EXPECT_EQ(u.raw_json["version"], "2.0.3");
  }
}

class UpdaterCache : public UpdaterTest {
 protected:
  // Fills only the version and the signature, the two fields the loads below vary; the rest keep
  // their defaults.
  AvailableUpdate offered(const std::string& version, const std::string& signature) {
    AvailableUpdate u;
    u.version = version;
    u.signature = signature;
    return u;
  }
};

TEST_F(UpdaterCache, WrittenReplacedAndReadBack) {
  ASSERT_TRUE(write_update_cache(std::string(1000, 'a'), "2.0.3"));
  EXPECT_EQ(fs::file_size(cache_dir() / "pending_update.bin"), 1000u);
  auto meta = read_update_cache_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, "2.0.3");
  EXPECT_TRUE(meta->downloaded_at.ends_with("+00:00"));
  EXPECT_EQ(lines_with("Update cache written"), std::vector<std::string>{"[System] Update cache written: version=2.0.3, size=1000 bytes"});
  ASSERT_TRUE(write_update_cache("bb", "2.0.4"));
  EXPECT_EQ(slurp(cache_dir() / "pending_update.bin"), "bb");
  EXPECT_EQ(read_update_cache_meta()->version, "2.0.4");
  // Two entries are the package and its record, so replacing them leaves no third file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir()), fs::directory_iterator()), 2);
}

// A full disk (a file-size limit, which refuses writes as one does, root included) fails each write
// with its own words and the system's reason, and leaves the file it could not write whole: the old
// package and record, never a cut package for the next start to try.
class WholeUpdateCache : public UpdaterCache {};

TEST_F(WholeUpdateCache, AFullDiskLeavesTheOldFilesAndAnswersTheSystemsReason) {
  const std::string old_package = package_bytes(20000);
  ASSERT_TRUE(write_update_cache(old_package, "2.0.3"));
  const std::string old_meta = slurp(cache_dir() / "pending_update.json");
  // The expected text is built from the system's own words for EFBIG, the error a write past the
  // file-size limit gives, so it does not depend on how the platform phrases it.
  const std::string reason = fmt::format("{} (os error {})", std::strerror(EFBIG), EFBIG);
  {
    // The limit is 16384 bytes and the new package 40000, so the package write fails. The old
    // package of 20000 bytes is over the limit too, which is why it is written before the limit is
    // set.
    config::testing::FileSizeLimit full(16 << 10);
    auto failed = write_update_cache(package_bytes(40000), "2.0.4");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "failed to write update cache " + (cache_dir() / "pending_update.bin").string() + ": " + reason);
  }
  // Compares inside EXPECT_TRUE and prints only the size, which keeps 20000 binary bytes out of a
  // failure message.
  EXPECT_TRUE(slurp(cache_dir() / "pending_update.bin") == old_package) << fs::file_size(cache_dir() / "pending_update.bin");
  EXPECT_EQ(slurp(cache_dir() / "pending_update.json"), old_meta);
  {
    // The package fits, the record does not.
    config::testing::FileSizeLimit full(16);
    // Two bytes fit under a limit of 16; the record, with its field names, version and time, does
    // not. The failure therefore names the metadata file instead of the package.
    auto failed = write_update_cache("MZ", "2.0.4");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "failed to write update metadata " + (cache_dir() / "pending_update.json").string() + ": " + reason);
  }
  EXPECT_EQ(slurp(cache_dir() / "pending_update.json"), old_meta);
  EXPECT_EQ(read_update_cache_meta()->version, "2.0.3");
  // Neither failed write may leave a partial file beside the two that were there.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir()), fs::directory_iterator()), 2);
}

TEST_F(UpdaterCache, LoadAcceptsOnlyTheOfferedVerifiedPackage) {
  const std::string package = package_bytes(4096);
  std::string changed = package;
  changed[100] ^= 1;
  std::string edited = keys.sign(package, "timestamp:1\tfile:setup.exe\tversion:v2.0.3");
  // The text replaced is 14 characters long. The version is changed after signing, so the package
  // bytes still match but the comment no longer does. `edited` is the plain signature text, which
  // is why its case below encodes it in base64 itself.
  edited.replace(edited.find("version:v2.0.3"), 14, "version:v2.0.4");
  struct Case {
    std::string name, cached_version, offered_version, cached_bytes, signature;
    std::optional<std::string> unusable;  // none: accepted
  };
  // A leading `v` in the signed version is ignored, but a blank is not: `version: 2.0.3` is
  // reported as `v 2.0.3` and refused. The offered version is compared as it stands, so `v2.0.3`
  // does not match a cached `2.0.3` and the message shows `vv2.0.3`. A comment without a version
  // field is accepted here, because these parts do not demand one.
  const Case cases[] = {
      {"signed version with v", "2.0.3", "2.0.3", package, sign(package, "timestamp:1\tfile:setup.exe\tversion:v2.0.3"), {}},
      {"legacy form", "2.0.3", "2.0.3", package, sign(package, "version:2.0.3", true), {}},
      {"no version field", "2.0.3", "2.0.3", package, sign(package, "timestamp:1"), {}},
      {"one byte changed", "2.0.3", "2.0.3", changed, sign(package), "signature mismatch: "},
      {"signed for another version", "2.0.3", "2.0.3", package, sign(package, "version:2.0.4"), "signed for v2.0.4, not v2.0.3"},
      {"blank after the colon", "2.0.3", "2.0.3", package, sign(package, "version: 2.0.3"), "signed for v 2.0.3, not v2.0.3"},
      {"trusted comment edited", "2.0.3", "2.0.3", package, encoding::base64_encode(edited), "signature mismatch: "},
      {"server offers another", "2.0.3", "2.0.4", package, sign(package), "server offers v2.0.4"},
      {"v in the offered version", "2.0.3", "v2.0.3", package, sign(package), "server offers vv2.0.3"},
  };
  auto p = parts();
  for (const auto& c : cases) {
    // Each case starts with an empty log, so the count of one line below belongs to this case
    // alone.
    log->clear();
    // Written anew for each case, since a refused load deletes the whole directory.
    ASSERT_TRUE(write_update_cache(c.cached_bytes, c.cached_version));
    auto got = load_cached_update(p, offered(c.offered_version, c.signature));
    if (!c.unusable) {
      ASSERT_TRUE(got) << c.name << ": " << ::testing::PrintToString(lines_with("unusable"));
      EXPECT_EQ(*got, package) << c.name;
      // An accepted load leaves the cache in place; loading alone does not use it up.
      EXPECT_TRUE(fs::exists(cache_dir())) << c.name;
      continue;
    }
    EXPECT_FALSE(got) << c.name;
    auto lines = lines_with("is unusable");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Only the start is compared, because a signature mismatch goes on with a further reason after
    // the colon.
    EXPECT_TRUE(lines[0].starts_with("[System] Update cache v2.0.3 is unusable: " + *c.unusable)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(", cleaning up")) << lines[0];
    EXPECT_FALSE(fs::exists(cache_dir())) << c.name;
  }
}

TEST_F(UpdaterCache, IncompleteContentsAndAMissingConfiguration) {
  const std::string package = package_bytes(100);
  // No record: nothing, nothing logged, the lone package stays.
  fs::create_directories(cache_dir());
  put(cache_dir() / "pending_update.bin", package);
  EXPECT_FALSE(load_cached_update(parts(), offered("2.0.3", sign(package))));
  EXPECT_TRUE(log->lines().empty());
  EXPECT_TRUE(fs::exists(cache_dir() / "pending_update.bin"));

  // A record without its package.
  ASSERT_TRUE(write_update_cache(package, "2.0.3"));
  fs::remove(cache_dir() / "pending_update.bin");
  EXPECT_FALSE(load_cached_update(parts(), offered("2.0.3", sign(package))));
  // Exactly one line, because the load without a record above logged nothing.
  ASSERT_EQ(lines_with("is unusable").size(), 1u);
  EXPECT_NE(lines_with("is unusable")[0].find("failed to read update cache " + (cache_dir() / "pending_update.bin").string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(cache_dir()));

  // No "updater" entry; a demanded version that the comment lacks.
  ASSERT_TRUE(write_update_cache(package, "2.0.3"));
  UpdaterParts unconfigured = parts();
  // Without the facility there is nothing to verify a signature with, so even a matching package
  // is refused.
  unconfigured.facility = nullptr;
  EXPECT_FALSE(load_cached_update(unconfigured, offered("2.0.3", sign(package))));
  // Reads the last line, because the log still holds the one from the missing package.
  EXPECT_NE(lines_with("is unusable").back().find("updater is not configured"), std::string::npos);
  ASSERT_TRUE(write_update_cache(package, "2.0.3"));
  // The same comment, `timestamp:1`, passes in the table above; `requireSignedVersion` alone turns
  // it into a refusal.
  auto strict = parts(Json{{"endpoints", {endpoint.endpoint()}}, {"pubkey", keys.public_key_base64()},
                           {"requireSignedVersion", true}});
  EXPECT_FALSE(load_cached_update(strict, offered("2.0.3", sign(package, "timestamp:1"))));
  EXPECT_NE(lines_with("is unusable").back().find("signature carries no version"), std::string::npos);
  EXPECT_FALSE(fs::exists(cache_dir()));

  // Cleaning what is not there says nothing; what is there goes with everything in it.
  log->clear();
  clean_update_cache();
  EXPECT_TRUE(log->lines().empty());
  // A file inside a subdirectory shows that the removal is recursive and not limited to the two
  // known files.
  put(cache_dir() / "stray" / "file", "x");
  clean_update_cache();
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(lines_with("Update cache deleted").size(), 1u);
}

}  // namespace
}  // namespace tolvane::core::updater::testing
