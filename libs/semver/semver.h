// Semantic versions (Semantic Versioning 2.0.0): the strict text form, its canonical rendering and
// its order. Precedence compares the three numbers, then the pre-release identifiers (a version
// without any ranks above the same version with some); `compare` goes on to the build metadata as
// the last tie-breaker, where none ranks below some and two build texts order by their bytes, so
// two texts compare equal only when they mean the same version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers, none for a release
  std::vector<std::string> build;  // build metadata identifiers

  friend bool operator==(const Version&, const Version&) = default;
};

// "1.2.3", "1.2.3-beta.1+7": no leading zeros in numbers or numeric pre-release identifiers, no
// empty identifier, only ASCII letters, digits and hyphens in identifiers.
[[nodiscard]] Result<Version> parse(std::string_view text);

// major.minor.patch, then "-" and the pre-release, then "+" and the build, where present.
[[nodiscard]] std::string to_string(const Version& v);

// The order of precedence, build metadata ignored.
[[nodiscard]] std::strong_ordering precedence(const Version& a, const Version& b);
// Precedence, then the build metadata: none below some; two build texts by their bytes.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tolvane::semver
