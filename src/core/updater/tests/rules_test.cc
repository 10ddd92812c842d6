/*
 * Checks the updater's rules with tables of inputs and expected answers, without the fixture or an
 * endpoint. The tests are independent of each other: version comparison, the installer's language
 * code, the list of download sources, and the text form of the cache record. In the tables the
 * rows next to an accepted form show where the rule stops.
 */
#include <gtest/gtest.h>

#include "src/core/updater/check.h"
#include "src/core/updater/sources.h"
#include "src/core/updater/update-cache.h"
#include "src/core/updater/versions.h"

namespace tolvane::core::updater {
namespace {

TEST(UpdaterVersions, BuildVariantAndTheVersionRule) {
  struct Variant {
    const char* running;
    const char* other;
    bool is;
  };
  // The running version must be the other one plus a build part. Leading small `v`s are dropped
  // from both, so `vv2.0.2+a` matches `v2.0.2`, but a capital `V` is not. The cut is at the first
  // `+`, so `2.0.2+a+b` still counts. An empty build part, a pre-release, or a build part on the
  // other side as well makes it false.
  const Variant variants[] = {
      {"2.0.2+autobuild", "2.0.2", true}, {"vv2.0.2+a", "v2.0.2", true}, {"2.0.2+a+b", "2.0.2", true},
      {"2.0.2", "2.0.2", false},          {"2.0.2+", "2.0.2", false},    {"2.0.2-beta+a", "2.0.2-beta", false},
      {"2.0.2+a", "2.0.2+a", false},      {"2.0.2+a", "2.0.3", false},   {"V2.0.2+a", "2.0.2", false},
  };
  for (const auto& v : variants) EXPECT_EQ(is_build_variant_of(v.running, v.other), v.is) << v.running << " / " << v.other;

  struct Rule {
    const char* running;
    const char* announced;
    bool offered;
  };
  // An announced version is offered when it is higher, or when the running one is a build variant
  // of it: `2.0.2+7` is offered `2.0.2` but not `2.0.1`. Text that is no version is simply not
  // offered.
  const Rule rules[] = {
      {"2.0.2", "2.0.3", true},       {"2.0.2+7", "2.0.2", true},         {"2.0.2", "2.0.3-beta.1", true},
      {"2.0.2", "2.0.2", false},      {"2.0.2-beta+x", "2.0.2-beta", false}, {"2.0.2+7", "2.0.1", false},
      {"2.0.2", "2.0.1", false},      {"2.0.2", "not a version", false},
  };
  for (const auto& r : rules) EXPECT_EQ(offers_update(r.running, r.announced), r.offered) << r.running << " -> " << r.announced;
}

TEST(UpdaterVersions, InstallerLanguageCode) {
  struct Case {
    std::optional<std::string> settings, system;
    const char* code;
  };
  // An empty setting counts as none, so the system's language is used. An unknown one such as `xx`
  // also falls through to the system, and to 2052 when there is none. `ja` is known and does not
  // fall through, yet its code is 1033.
  const Case cases[] = {
      {"zh-TW", std::nullopt, "2052"}, {"ru", std::nullopt, "1049"}, {"ja", "ru-RU", "1033"},
      {std::nullopt, std::nullopt, "2052"}, {"", "ru-RU", "1049"}, {std::nullopt, "ru_RU", "1049"},
      {"xx", "en-US", "1033"}, {"xx", std::nullopt, "2052"}, {"zh", "en-US", "2052"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installer_language_code(installer_locale(c.settings, c.system)), c.code)
        << c.settings.value_or("(none)") << " / " << c.system.value_or("(none)");
}

TEST(UpdaterSources, EachAddressFormGivesItsList) {
  const DownloadSourcePrefixes p{.mirror = "https://mirror.test/", .proxy = "https://proxy.test/",
                                 .release = "https://release.test/"};
  const std::string r = "https://release.test/tolvane/v2.0.3/setup.exe";
  struct Case {
    std::string url;
    std::vector<std::string> sources;
  };
  // The given address leads and its own repeat is dropped: a mirror address is followed by the
  // proxy and then the release host. The release prefix alone still counts as a release address,
  // while `http` in place of `https` does not.
  const Case cases[] = {
      {r, {r, p.mirror + r, p.proxy + r}},
      {p.mirror + r, {p.mirror + r, p.proxy + r, r}},
      {p.proxy + r, {p.proxy + r, p.mirror + r, r}},
      {"https://elsewhere.test/setup.exe", {"https://elsewhere.test/setup.exe"}},
      {p.mirror + p.proxy + r, {p.mirror + p.proxy + r}},
      {p.release, {p.release, p.mirror + p.release, p.proxy + p.release}},
      {"http://release.test/x", {"http://release.test/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_download_sources(c.url, p), c.sources) << c.url;
  // A candidate that is no address is left out.
  const DownloadSourcePrefixes broken{.mirror = "https://mirror.test/", .proxy = "https://bad host/",
                                      .release = "https://release.test/"};
  EXPECT_EQ(update_download_sources(r, broken), (std::vector<std::string>{r, broken.mirror + r}));
}

TEST(UpdaterCacheRecord, TimeFormAndStrictReading) {
  using namespace std::chrono;
  // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the shortest that loses
  // nothing. 123456700 ns is not a whole number of microseconds, so it keeps all nine digits with
  // its trailing zeros.
  const auto base = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(rfc3339_utc(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(rfc3339_utc(base + 120ms), "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 123456us), "2025-03-04T05:06:07.123456+00:00");
  EXPECT_EQ(rfc3339_utc(base + 123456700ns), "2025-03-04T05:06:07.123456700+00:00");

  UpdateCacheMeta meta{"2.0.3", "2025-03-04T05:06:07+00:00"};
  EXPECT_EQ(meta_json_text(meta), "{\n  \"version\": \"2.0.3\",\n  \"downloaded_at\": \"2025-03-04T05:06:07+00:00\"\n}");
  EXPECT_EQ(*parse_meta(meta_json_text(meta)), meta);
  EXPECT_TRUE(parse_meta(R"({"downloaded_at":"t","version":"2.0.3","extra":1})"));
  // Refused in turn: a missing field, a field given twice, a version that is not a string, text
  // after the object, and a value that is not an object. Unknown fields and another order, as
  // above, are accepted.
  for (const char* bad : {R"({"version":"2.0.3"})", R"({"version":"2.0.3","downloaded_at":"t","version":"2.0.4"})",
                          R"({"version":2,"downloaded_at":"t"})", R"({"version":"2.0.3","downloaded_at":"t"} x)", "[]"})
    EXPECT_FALSE(parse_meta(bad)) << bad;
}

}  // namespace
}  // namespace tolvane::core::updater
